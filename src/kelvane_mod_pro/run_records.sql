-- Run-record database: the two tables kelvane_mod_pro writes into. `python -m kelvane_mod_pro init`
-- creates them; `sqlite3 runs.sqlite3 < run_records.sql` does the same.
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
