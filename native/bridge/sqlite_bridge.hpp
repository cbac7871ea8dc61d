// SQLite seen from Python: errors as the classes of Python's sqlite3 module, Python values bound
// to placeholders, and small Python-visible connection, cursor and statement-compiler classes.
#pragma once

#include <nanobind/nanobind.h>

#include "core/sqlite_db.hpp"

#include <string>

namespace kmp {

namespace nb = nanobind;

// Raises the sqlite3 exception class that Python's own sqlite3 module uses for this failure
// (OperationalError, IntegrityError, ProgrammingError, ...), message as SQLite gave it.
[[noreturn]] void raise_sqlite_error(const core::SqliteError &error);

// None, int (and bool), float, str, or a bytes-like object; anything else is ProgrammingError.
core::SqlValue to_sql_value(nb::handle value, std::size_t index);
// A sequence binds by position, a mapping by placeholder name.
core::SqlParams to_sql_params(nb::handle parameters);
nb::object from_sql_value(const core::SqlValue &value, const std::string &column);

// Registers Connection, Cursor and SqliteCompiler in `m`.
void bind_sqlite_classes(nb::module_ &m);

// Opens (creating when missing) the database file at `path` (file-system encoded bytes) and
// returns a Connection; the GIL is released while the file is opened.
nb::object open_connection(const std::string &path, int busy_timeout_ms);

// Text of `table` / `column` as an SQL identifier: double quotes, embedded quotes doubled.
std::string quote_identifier(const std::string &name);

}  // namespace kmp
