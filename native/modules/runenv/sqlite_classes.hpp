// SQLite seen from Python: errors as the classes of Python's sqlite3 module, Python values bound
// to placeholders, and small Python-visible connection, cursor and statement-compiler classes.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/gil.hpp"
#include "bridge/py.hpp"
#include "core/sqlite_db.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// Raises the sqlite3 exception class that Python's own sqlite3 module uses for this failure
// (OperationalError, IntegrityError, ProgrammingError, ...), message as SQLite gave it.
[[noreturn]] void raise_sqlite_error(const core::SqliteError &error);

// Runs `body` (work on a core::Database, which may wait for a lock up to the busy time-out) with
// the GIL released; a thread still waiting when the interpreter exits parks instead of taking
// the GIL back. SQLite failures become the sqlite3 exception classes.
template <typename F>
auto with_database(F &&body) -> decltype(body()) {
  try {
    GilRelease unlocked;
    return body();
  } catch (const core::SqliteError &e) {
    raise_sqlite_error(e);
  }
}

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

// The database of a Connection, shared: it stays open while the caller works on it with the GIL
// released, whatever another thread does with the Connection meanwhile. TypeError for anything
// that is not a Connection.
std::shared_ptr<core::Database> database_of(nb::handle connection);

// An all-or-nothing group of statements on a run-record connection (ours, or any object with
// commit() and rollback()): rolled back when it ends without a successful commit(), whether by
// an error or an early return, so no lock lingers and the connection is clean for the next one.
class Transaction {
 public:
  explicit Transaction(nb::handle connection) : connection_(nb::borrow(connection)) {}
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // Commits; a failed commit is rolled back too, when the guard ends.
  void commit();

 private:
  nb::object connection_;
  bool committed_ = false;
};

// The items of a sequence, each owned, taken before any Python code runs (which may change the
// sequence); `not_a_sequence` is the TypeError's text otherwise.
std::vector<nb::object> sequence_items(PyObject *sequence, const char *not_a_sequence);
// The (key, value) pairs of mapping.items(), each owned.
std::vector<std::pair<nb::object, nb::object>> mapping_pairs(PyObject *mapping);

// Text of `table` / `column` as an SQL identifier: double quotes, embedded quotes doubled.
std::string quote_identifier(const std::string &name);

// The INSERT statement SqliteCompiler.compile_insert makes for `columns` (in their order) of
// `table`: quoted identifiers, one '?' a column.
std::string insert_statement(const std::string &table, const std::vector<std::string> &columns);

}  // namespace kmp
