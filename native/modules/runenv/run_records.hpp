// The run-record database through Python's own sqlite3 module, so that a process holds one
// SQLite library whatever else in it reads the records: opening it, statements that may wait
// for a lock, and all-or-nothing groups of statements.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kmp {

namespace nb = nanobind;

// sqlite3.connect(path) for the file-system bytes `path`: the file is created when missing;
// statements that change data open a transaction that lasts until commit(); a lock held
// elsewhere is waited for up to sqlite3's default 5 s.
nb::object open_run_records(const std::string &path);

// cursor.execute(sql, values).
void execute(nb::handle cursor, nb::handle sql, nb::handle values);

// An all-or-nothing group of statements on a connection (a sqlite3 one, or any object with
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

}  // namespace kmp
