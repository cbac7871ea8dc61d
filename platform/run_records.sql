-- Run-record database: the tables kelvane_mod_pro writes into. Created outside the mod,
-- e.g. `sqlite3 runs.sqlite3 < platform/run_records.sql`.
CREATE TABLE IF NOT EXISTS algorithms (
    id            INTEGER PRIMARY KEY,
    name          TEXT,
    securities    TEXT,
    code          TEXT,
    config        TEXT,
    last_modified TEXT
);

CREATE TABLE IF NOT EXISTS backtests (
    id           INTEGER PRIMARY KEY,
    algorithm_id INTEGER REFERENCES algorithms(id),
    config       TEXT,
    state        TEXT,
    comment      TEXT,
    time_spent   INTEGER,
    uuid         TEXT,
    code         TEXT,
    exception    TEXT
);
