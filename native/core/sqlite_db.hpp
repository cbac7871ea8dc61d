// An SQLite connection and its statements, owned RAII-style; no Python here.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kmp::core {

// A failure reported by SQLite (code is the extended result code), or a misuse found before
// SQLite saw the statement (code 0: wrong number of bindings, several statements, closed
// connection), which Python callers know as ProgrammingError.
class SqliteError : public std::exception {
 public:
  SqliteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  int code() const noexcept { return code_; }
  bool is_misuse() const noexcept { return code_ == 0; }
  const char *what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

struct SqlValue {
  enum class Kind { Null, Integer, Real, Text, Blob };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string bytes;  // Text (UTF-8) or Blob

  static SqlValue null() { return {}; }
  static SqlValue of_integer(std::int64_t v) {
    SqlValue s;
    s.kind = Kind::Integer;
    s.integer = v;
    return s;
  }
  static SqlValue of_real(double v) {
    SqlValue s;
    s.kind = Kind::Real;
    s.real = v;
    return s;
  }
  static SqlValue of_text(std::string v) {
    SqlValue s;
    s.kind = Kind::Text;
    s.bytes = std::move(v);
    return s;
  }
  static SqlValue of_blob(std::string v) {
    SqlValue s;
    s.kind = Kind::Blob;
    s.bytes = std::move(v);
    return s;
  }
};

// Values for the placeholders of one statement: by position, or by name (without its prefix).
struct SqlParams {
  bool named = false;
  std::vector<SqlValue> positional;
  std::map<std::string, SqlValue> by_name;
};

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  std::int64_t last_insert_rowid = 0;
  std::int64_t rowcount = -1;  // rows changed by a data-changing statement, else -1
};

struct StatementDeleter {
  void operator()(sqlite3_stmt *stmt) const noexcept;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// One connection. Every call takes the connection's own mutex, so threads may share it; calls
// may block (a lock held by another process is waited for up to the busy time-out).
class Database {
 public:
  // Opens (creating when missing) the file at `path`, in the file system's encoding.
  Database(const std::string &path, int busy_timeout_ms);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // Runs one statement to its end, collecting every row. A data-changing statement outside a
  // transaction first opens one (as Python's sqlite3 module does), which lasts until commit().
  SqlResult run(const std::string &sql, const SqlParams &params);

  // No-ops outside a transaction.
  void commit();
  void rollback();
  // Rolls back an open transaction and swallows any failure: the caller is already failing.
  void rollback_quietly() noexcept;

  bool in_transaction();
  void close();
  bool closed();

 private:
  sqlite3 *handle_locked();  // throws when closed
  void exec_locked(const char *sql);
  [[noreturn]] void fail_locked(int rc);

  std::mutex mutex_;
  sqlite3 *db_ = nullptr;
};

// An all-or-nothing group of statements on `db`: the statements' own implicit transaction ends
// in commit(), or, when the guard ends without a successful one (an error, an early return), is
// rolled back quietly, so no lock lingers and the connection is clean for the next group. Both
// may wait for a lock held elsewhere.
class TransactionGuard {
 public:
  explicit TransactionGuard(Database &db) noexcept : db_(db) {}
  ~TransactionGuard() {
    if (!committed_) db_.rollback_quietly();
  }
  TransactionGuard(const TransactionGuard &) = delete;
  TransactionGuard &operator=(const TransactionGuard &) = delete;

  // A failed commit is rolled back too, when the guard ends.
  void commit() {
    db_.commit();
    committed_ = true;
  }

 private:
  Database &db_;
  bool committed_ = false;
};

}  // namespace kmp::core
