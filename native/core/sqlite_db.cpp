/*
 * Runs SQL text against one SQLite connection and gives back rows, column names and counts as
 * plain values. run() keeps a fixed order: it compiles the text, refuses leftovers, binds the
 * parameters, opens a transaction when the statement changes data, then steps to the end. The
 * handle db_ is the shared state: the methods take mutex_ first and then use the _locked helpers,
 * which expect it held. Once close() has cleared db_, run(), commit(), rollback() and
 * in_transaction() throw a misuse error.
 */
#include "core/sqlite_db.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

namespace kmp::core {

void StatementDeleter::operator()(sqlite3_stmt *stmt) const noexcept { sqlite3_finalize(stmt); }

namespace {

// Skips blanks and SQL comments from `p`.
const char *skip_blank(const char *p, const char *end) {
  while (p < end) {
    if (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      // Starts past the opener, so that its own star is not taken for the start of a closing mark.
      // A comment with no end runs to `end`.
      const char *close = p + 2;
      while (close + 1 < end && !(close[0] == '*' && close[1] == '/')) ++close;
      p = (close + 1 < end) ? close + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

// `word` must be in upper case, since only the text is folded. The character after the match
// decides: "insert into" matches INSERT, while "INSERTED" and "INSERT_X" do not.
bool starts_with_keyword(const char *p, const char *end, const char *word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(end - p) < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(p[i])) != word[i]) return false;
  return p + n == end || !(std::isalnum(static_cast<unsigned char>(p[n])) || p[n] == '_');
}

// Statements that open a transaction implicitly, by their first keyword.
bool changes_data(const std::string &sql) {
  const char *end = sql.data() + sql.size();
  const char *p = skip_blank(sql.data(), end);
  for (const char *word : {"INSERT", "UPDATE", "DELETE", "REPLACE"})
    if (starts_with_keyword(p, end, word)) return true;
  return false;
}

[[noreturn]] void misuse(std::string message) { throw SqliteError(0, std::move(message)); }

void bind_one(sqlite3_stmt *stmt, int index, const SqlValue &v, int &rc) {
  switch (v.kind) {
    case SqlValue::Kind::Null: rc = sqlite3_bind_null(stmt, index); break;
    case SqlValue::Kind::Integer: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
    case SqlValue::Kind::Real: rc = sqlite3_bind_double(stmt, index, v.real); break;
    case SqlValue::Kind::Text:
      // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns. An empty string
      // still has a non-null data(), so it is bound as empty text and not as NULL.
      rc = sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case SqlValue::Kind::Blob:
      rc = sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
      break;
  }
}

SqlValue column_value(sqlite3_stmt *stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return SqlValue::of_integer(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return SqlValue::of_real(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      // The text is fetched before its length, because the fetch may convert the value and so
      // change the byte count. Copying by length keeps zero bytes inside the text.
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return SqlValue::of_text(text ? std::string(text, static_cast<std::size_t>(n))
                                    : std::string());
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a zero-length blob, which becomes an empty Blob value
      // here, not a Null one.
      const auto *blob = static_cast<const char *>(sqlite3_column_blob(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return SqlValue::of_blob(blob ? std::string(blob, static_cast<std::size_t>(n))
                                    : std::string());
    }
    default: return SqlValue::null();
  }
}

}  // namespace

Database::Database(const std::string &path, int busy_timeout_ms) {
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. The message and code are copied from
    // it before it is closed, and it must be closed here, because a throwing constructor never
    // reaches the destructor.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, message);
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  db_ = db;
}

Database::~Database() { sqlite3_close_v2(db_); }

sqlite3 *Database::handle_locked() {
  if (!db_) misuse("Cannot operate on a closed database.");
  return db_;
}

void Database::fail_locked(int rc) {
  // When run() fails, its statement is still alive here: unwinding finalizes it only after the
  // code and message have been copied into the exception.
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_OK) code = rc;
  throw SqliteError(code, sqlite3_errmsg(db_));
}

void Database::exec_locked(const char *sql) {
  int rc = sqlite3_exec(handle_locked(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail_locked(rc);
}

SqlResult Database::run(const std::string &sql, const SqlParams &params) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3 *db = handle_locked();
  // SQLite stops reading at a zero byte, so whatever followed it would be dropped silently.
  if (std::memchr(sql.data(), '\0', sql.size())) misuse("the query contains a null character");

  sqlite3_stmt *raw = nullptr;
  const char *tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) fail_locked(rc);
  StatementPtr stmt(raw);
  // `tail` points just past the first statement. In "SELECT 1; -- done" only a blank and a comment
  // remain, which is accepted; "SELECT 1; SELECT 2" is refused before anything has run.
  if (tail && skip_blank(tail, sql.data() + sql.size()) != sql.data() + sql.size())
    misuse("You can only execute one statement at a time.");

  SqlResult result;
  if (!stmt) {  // only blanks or comments
    result.last_insert_rowid = sqlite3_last_insert_rowid(db);
    return result;
  }

  // The count is the highest parameter index: a lone ?3 gives 3, so three positional values are
  // expected.
  int count = sqlite3_bind_parameter_count(stmt.get());
  if (!params.named) {
    if (params.positional.size() != static_cast<std::size_t>(count))
      misuse("Incorrect number of bindings supplied. The current statement uses " +
             std::to_string(count) + ", and there are " + std::to_string(params.positional.size()) +
             " supplied.");
  }
  for (int i = 1; i <= count; ++i) {
    const SqlValue *value;
    if (params.named) {
      const char *name = sqlite3_bind_parameter_name(stmt.get(), i);
      if (!name)
        misuse("Binding " + std::to_string(i) +
               " has no name, but you supplied a dictionary (which has only names).");
      // SQLite's name includes the prefix character: for ":id" the lookup is "id". Entries that no
      // parameter asks for are ignored.
      auto found = params.by_name.find(name + 1);
      if (found == params.by_name.end())
        misuse(std::string("You did not supply a value for binding parameter ") + name + ".");
      value = &found->second;
    } else {
      value = &params.positional[static_cast<std::size_t>(i - 1)];
    }
    rc = SQLITE_OK;
    bind_one(stmt.get(), i, *value, rc);
    if (rc != SQLITE_OK) fail_locked(rc);
  }

  bool dml = changes_data(sql);
  // Comes after binding, so that wrong parameters do not leave a new transaction open. Autocommit
  // is off inside a transaction, so a second INSERT joins the one already open.
  if (dml && sqlite3_get_autocommit(db)) exec_locked("BEGIN");

  int ncol = sqlite3_column_count(stmt.get());
  for (int i = 0; i < ncol; ++i) {
    const char *name = sqlite3_column_name(stmt.get(), i);
    result.columns.emplace_back(name ? name : "");
  }
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail_locked(rc);
    std::vector<SqlValue> row;
    row.reserve(static_cast<std::size_t>(ncol));
    for (int i = 0; i < ncol; ++i) row.push_back(column_value(stmt.get(), i));
    result.rows.push_back(std::move(row));
  }
  result.last_insert_rowid = sqlite3_last_insert_rowid(db);
  // The change counter keeps the value of an earlier INSERT, UPDATE or DELETE, so it is read only
  // when this statement was one.
  result.rowcount = dml ? sqlite3_changes64(db) : -1;
  return result;
}

void Database::commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  // SQLite reports an error for COMMIT with no transaction open, hence the test.
  if (!sqlite3_get_autocommit(handle_locked())) exec_locked("COMMIT");
}

void Database::rollback() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sqlite3_get_autocommit(handle_locked())) exec_locked("ROLLBACK");
}

void Database::rollback_quietly() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tests db_ directly: handle_locked() throws on a closed connection, and an exception leaving a
  // noexcept function ends the program.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Database::in_transaction() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !sqlite3_get_autocommit(handle_locked());
}

void Database::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_close_v2(db_);
  // Cleared so that a second close() or the destructor does not close the handle twice. SQLite
  // rolls back a transaction still open at this point.
  db_ = nullptr;
}

bool Database::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ == nullptr;
}

}  // namespace kmp::core
