/*
 * Gives Python a connection and cursor modelled on sqlite3, backed by core::Database, with errors
 * raised as the classes of Python's own sqlite3 module. A statement's parameters are converted to
 * C++ values first, the database then runs it with the GIL released, and its whole result is
 * stored in the cursor. Fetching converts stored rows to Python objects one at a time without
 * going back to the database. Connections and their cursors share ownership of one Database.
 * Transaction wraps a group of statements and must see commit() succeed before it ends, or it
 * rolls back. The statement compiler is registered here as well.
 */
#include "modules/runenv/sqlite_classes.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/py.hpp"

#include <nanobind/stl/string.h>

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kmp {

namespace {

// The class is looked up in Python's sqlite3 module, so an existing "except
// sqlite3.OperationalError" catches what is raised here. A `code` of 0 means there is no SQLite
// result code to report, and sqlite_errorcode is then left unset.
[[noreturn]] void raise_sqlite_class(const char *class_name, const std::string &message,
                                     int code = 0) {
  nb::object type = nb::module_::import_("sqlite3").attr(class_name);
  // Decoded with "replace" so that a message holding invalid UTF-8 still reaches the user instead
  // of being displaced by a decoding error.
  nb::object text = nb::steal(
      PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "replace"));
  if (!text.is_valid()) throw nb::python_error();
  nb::object exc = type(text);
  if (code != 0) {
    nb::object number = checked(PyLong_FromLong(code));
    if (PyObject_SetAttrString(exc.ptr(), "sqlite_errorcode", number.ptr()) < 0)
      throw nb::python_error();
  }
  // The Python error has to be set before python_error is constructed, because its constructor
  // takes over the error that is pending.
  PyErr_SetObject(type.ptr(), exc.ptr());
  throw nb::python_error();
}

[[noreturn]] void raise_stop_iteration() {
  PyErr_SetNone(PyExc_StopIteration);
  throw nb::python_error();
}

// The grouping of result codes that Python's sqlite3 module applies.
const char *class_for(int code) {
  // The low byte of an extended result code is its primary code. SQLITE_CONSTRAINT_UNIQUE, 2067,
  // gives 2067 & 0xff = 19, which is SQLITE_CONSTRAINT, and so becomes IntegrityError.
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return "InternalError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return "OperationalError";
    case SQLITE_CORRUPT: return "DatabaseError";
    case SQLITE_TOOBIG: return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return "InterfaceError";
    default: return "DatabaseError";
  }
}

// Copies the text out with its full length, so the result outlives the str object and keeps
// embedded null characters. A str that has no UTF-8 form, such as one with a lone surrogate,
// raises here.
std::string utf8_of(nb::handle text, const char *what) {
  if (!PyUnicode_Check(text.ptr()))
    raise_python(PyExc_TypeError,
                 std::string(what) + " must be str, not " + Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t n = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!data) throw nb::python_error();
  return std::string(data, (std::size_t)n);
}

}  // namespace

std::vector<nb::object> sequence_items(PyObject *sequence, const char *not_a_sequence) {
  // A list or tuple comes back as itself and any other iterable as a new list. `not_a_sequence` is
  // the TypeError message for an object that cannot be iterated.
  nb::object seq = checked(PySequence_Fast(sequence, not_a_sequence));
  // Taken with their references before any Python code runs: that code may change the sequence.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<nb::object> items;
  items.reserve((std::size_t)n);
  for (Py_ssize_t i = 0; i < n; ++i)
    items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  return items;
}

std::vector<std::pair<nb::object, nb::object>> mapping_pairs(PyObject *mapping) {
  std::vector<std::pair<nb::object, nb::object>> pairs;
  // The list made by PyMapping_Items may be gone before the loop body runs. The items stay valid
  // because the vector holds its own reference to each.
  for (nb::object &item :
       sequence_items(checked(PyMapping_Items(mapping)).ptr(), "items() must give a sequence")) {
    // The usual case, an exact two-item tuple, is read directly. Its size cannot change and
    // reading it runs no Python code.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      pairs.emplace_back(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)),
                         nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)));
      continue;
    }
    // An items() of another kind may give pairs of a different type, for example lists. They are
    // accepted as long as they hold exactly two items.
    std::vector<nb::object> pair = sequence_items(item.ptr(), "a mapping item must be a pair");
    if (pair.size() != 2) raise_python(PyExc_ValueError, "a mapping item must be a pair");
    pairs.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return pairs;
}

namespace {

// What Python holds as a Connection. Cursors copy the shared pointer, so the Database lives until
// the last connection, cursor or running call lets go of it.
struct Connection {
  std::shared_ptr<core::Database> db;
};

// Calls `method` of the connection's database with the GIL released, the database kept alive
// meanwhile.
template <typename Method>
auto on_database(const Connection &connection, Method method) {
  std::shared_ptr<core::Database> db = connection.db;
  // This runs without the GIL, so it must use only the C++ database and no Python object.
  return with_database([&] { return ((*db).*method)(); });
}

// Holds the complete result of the last statement that succeeded. `next` is the index of the first
// row not yet fetched. Before the first execute there are no rows, lastrowid is None and rowcount
// is -1. The Python connection object is held as well, both to keep it alive and to serve the
// `connection` attribute.
struct Cursor {
  nb::object connection;
  std::shared_ptr<core::Database> db;
  std::vector<std::string> columns;
  std::vector<std::vector<core::SqlValue>> rows;
  std::size_t next = 0;
  nb::object lastrowid = nb::none();
  std::int64_t rowcount = -1;
  bool closed = false;

  void check_open() const {
    if (closed) raise_sqlite_class("ProgrammingError", "Cannot operate on a closed cursor.");
  }

  void execute(nb::handle sql, nb::handle parameters) {
    check_open();
    // Text and parameters are turned into plain C++ copies while the GIL is still held, since the
    // run below cannot touch Python objects.
    std::string text = utf8_of(sql, "the statement");
    core::SqlParams params = to_sql_params(parameters);
    // A local owner keeps the database alive during the run, when other Python threads may
    // proceed.
    std::shared_ptr<core::Database> database = db;
    core::SqlResult result = with_database([&] { return database->run(text, params); });
    // Reached only when the statement succeeded. If conversion or the run raises, the cursor keeps
    // its earlier rows and its place in them.
    columns = std::move(result.columns);
    rows = std::move(result.rows);
    next = 0;
    lastrowid = nb::int_(result.last_insert_rowid);
    rowcount = result.rowcount;
  }

  // The next row as a tuple. Its values are converted first and the tuple made last, so that
  // no half-filled tuple is ever visible; a row that fails to convert stays the next row.
  nb::object fetchone() {
    check_open();
    if (next >= rows.size()) return nb::none();
    // Copied: raising a conversion error runs Python code, and with it maybe another thread
    // that re-executes this cursor.
    std::vector<core::SqlValue> row = rows[next];
    std::vector<std::string> names = columns;
    std::vector<nb::object> values;
    values.reserve(row.size());
    // Values and names run in parallel. The name is needed only for the message when text cannot
    // be decoded.
    for (std::size_t i = 0; i < row.size(); ++i) values.push_back(from_sql_value(row[i], names[i]));
    nb::object tuple = tuple_of(values);
    // The bound is tested again because the rows may have changed during the conversion. After a
    // close() in between, for instance, they are empty and `next` stays put.
    if (next < rows.size()) ++next;
    return tuple;
  }

  nb::list fetchmany(std::size_t size) {
    nb::list out;
    // The end is tested before each fetch, so the None that fetchone gives after the last row does
    // not land in the list. With 2 rows left, a size of 5 gives 2.
    for (std::size_t i = 0; i < size && next < rows.size(); ++i) {
      nb::object row = fetchone();
      if (PyList_Append(out.ptr(), row.ptr()) < 0) throw nb::python_error();
    }
    return out;
  }

  nb::list fetchall() {
    check_open();
    // The total count serves as an upper limit. With 10 rows of which 3 are fetched, it asks for
    // 10 and the loop stops after the remaining 7.
    return fetchmany(rows.size());
  }

  nb::object description() const {
    // A result without columns has no description. Otherwise each column gets the seven-item tuple
    // of Python's database API, with only the name filled in.
    if (columns.empty()) return nb::none();
    nb::list out;
    for (const std::string &name : columns)
      out.append(nb::make_tuple(nb::str(name.c_str(), name.size()), nb::none(), nb::none(),
                                nb::none(), nb::none(), nb::none(), nb::none()));
    return nb::tuple(out);
  }
};

// The reference points into the Python object, so it is valid only while the caller keeps that
// object alive. The null test covers a cast that succeeds without an instance, as for None.
Connection &connection_of(nb::handle connection_obj) {
  Connection *connection = nullptr;
  if (!nb::try_cast<Connection *>(connection_obj, connection) || !connection)
    raise_python(PyExc_TypeError, std::string("a run-record Connection is needed, not ") +
                                      Py_TYPE(connection_obj.ptr())->tp_name);
  return *connection;
}

// Gives the cursor both the Python connection object and a direct share of its database, so
// execute need not go through the connection.
nb::object new_cursor(nb::handle connection_obj) {
  Connection &connection = connection_of(connection_obj);
  Cursor cursor;
  cursor.connection = nb::borrow(connection_obj);
  cursor.db = connection.db;
  return nb::cast(std::move(cursor));
}

}  // namespace

// Returns a share of the ownership, so the caller can go on using the database after the Python
// connection object is gone. An object that is not a Connection raises TypeError.
std::shared_ptr<core::Database> database_of(nb::handle connection) {
  return connection_of(connection).db;
}

// The order of the tests matters. Misuse is singled out first and becomes ProgrammingError without
// a code, running out of memory becomes Python's MemoryError, and what remains is classed by
// class_for and carries its full, possibly extended, code.
void raise_sqlite_error(const core::SqliteError &error) {
  if (error.is_misuse()) raise_sqlite_class("ProgrammingError", error.what());
  if ((error.code() & 0xff) == SQLITE_NOMEM) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
  raise_sqlite_class(class_for(error.code()), error.what(), error.code());
}

// `index` is the parameter's position counted from 1 and serves only the error message. Text and
// buffer contents are copied, so the result does not depend on the Python object afterwards.
core::SqlValue to_sql_value(nb::handle value, std::size_t index) {
  PyObject *o = value.ptr();
  if (o == Py_None) return core::SqlValue::null();
  // bool is a subclass of int, so True and False pass here and become 1 and 0.
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // Overflow is reported through the flag with no Python error set, so it is tested first.
    // SQLite integers are signed 64-bit: 9223372036854775807 fits and one more does not.
    if (overflow)
      raise_python(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    // -1 is also an ordinary value, so only a pending Python error tells a failure from it.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return core::SqlValue::of_integer(v);
  }
  if (PyFloat_Check(o)) return core::SqlValue::of_real(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char *data = PyUnicode_AsUTF8AndSize(o, &n);
    if (!data) throw nb::python_error();
    return core::SqlValue::of_text(std::string(data, (std::size_t)n));
  }
  // Takes bytes, bytearray, memoryview and other objects that offer a contiguous buffer.
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string bytes(static_cast<const char *>(view.buf), (std::size_t)view.len);
    // The view is released as soon as the bytes are copied, because a bytearray cannot be resized
    // while a view of it is held.
    PyBuffer_Release(&view);
    return core::SqlValue::of_blob(std::move(bytes));
  }
  raise_sqlite_class("ProgrammingError", "Error binding parameter " + std::to_string(index) +
                                             ": type '" + Py_TYPE(o)->tp_name +
                                             "' is not supported");
}

core::SqlParams to_sql_params(nb::handle parameters) {
  core::SqlParams params;
  PyObject *o = parameters.ptr();
  // PyMapping_Check is also true for lists, tuples and str, since they support subscripts. Lists
  // and tuples are therefore ruled out first, and any other object must have keys() to count as a
  // mapping.
  bool mapping = PyDict_Check(o) || (!PyList_Check(o) && !PyTuple_Check(o) && PyMapping_Check(o) &&
                                     PyObject_HasAttrString(o, "keys"));
  if (mapping) {
    params.named = true;
    std::size_t index = 0;
    for (auto &[key, value] : mapping_pairs(o)) {
      ++index;
      // Tested before utf8_of so that a wrong key raises ProgrammingError, as other parameter
      // errors do, and not TypeError.
      if (!PyUnicode_Check(key.ptr()))
        raise_sqlite_class("ProgrammingError", "parameter names must be str");
      params.by_name[utf8_of(key, "a parameter name")] = to_sql_value(value, index);
    }
    return params;
  }
  // str, bytes and bytearray are sequences too, but passing "ab" would bind two parameters, 'a'
  // and 'b', so they are refused. Sets and generators fail the sequence test.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
    raise_sqlite_class("ProgrammingError", "parameters are of unsupported type");
  std::vector<nb::object> items = sequence_items(o, "parameters are of unsupported type");
  params.positional.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    params.positional.push_back(to_sql_value(items[i], i + 1));
  return params;
}

// Each case leaves a new reference in `o`, or null with a Python error set, and the end of the
// function handles both alike. NULL returns None straight away.
nb::object from_sql_value(const core::SqlValue &value, const std::string &column) {
  PyObject *o = nullptr;
  switch (value.kind) {
    case core::SqlValue::Kind::Null: return nb::none();
    case core::SqlValue::Kind::Integer: o = PyLong_FromLongLong(value.integer); break;
    case core::SqlValue::Kind::Real: o = PyFloat_FromDouble(value.real); break;
    case core::SqlValue::Kind::Text:
      o = PyUnicode_DecodeUTF8(value.bytes.data(), (Py_ssize_t)value.bytes.size(), "strict");
      // Only a decoding failure is replaced by the sqlite3 error that names the column. Another
      // failure, such as running out of memory, stays pending and is thrown below.
      if (!o && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        PyErr_Clear();
        raise_sqlite_class("OperationalError", "Could not decode to UTF-8 column '" + column + "'");
      }
      break;
    case core::SqlValue::Kind::Blob:
      o = PyBytes_FromStringAndSize(value.bytes.data(), (Py_ssize_t)value.bytes.size());
      break;
  }
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

// Embedded quotes are doubled, so my"col becomes "my""col" and stays one identifier. An embedded
// null is refused because SQLite would take it as the end of the statement.
std::string quote_identifier(const std::string &name) {
  if (std::memchr(name.data(), '\0', name.size()))
    raise_python(PyExc_ValueError, "an SQL identifier cannot contain a null character");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Carries no data. It exists so that Python has a class on which to find the compile methods.
struct SqliteCompiler {};

// (quoted column names, values) of a mapping, in its order.
void columns_of(nb::handle values, std::vector<std::string> &names, nb::list &bound) {
  if (!PyDict_Check(values.ptr()) && !PyObject_HasAttrString(values.ptr(), "items"))
    raise_python(PyExc_TypeError, std::string("values must be a mapping of column names, not ") +
                                      Py_TYPE(values.ptr())->tp_name);
  std::vector<nb::object> values_in_order;
  // One pass fills both lists, so names[i] belongs to the i-th bound value. The pairs are
  // collected beforehand, so changes to the mapping during the loop do not matter.
  for (auto &[key, value] : mapping_pairs(values.ptr())) {
    names.push_back(quote_identifier(utf8_of(key, "a column name")));
    values_in_order.push_back(value);
  }
  bound = nb::borrow<nb::list>(list_of(values_in_order));
}

// `into` ("INSERT INTO" and the quoted table) completed with the quoted `names` and a '?' each.
std::string insert_text(std::string into, const std::vector<std::string> &names) {
  // An empty mapping still inserts a row, with every column at its default, since SQL does not
  // allow an empty column list.
  if (names.empty()) return into + " DEFAULT VALUES";
  std::string marks;
  into += " (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    into += (i ? ", " : "") + names[i];
    marks += i ? ", ?" : "?";
  }
  return into + ") VALUES (" + marks + ")";
}

nb::tuple compile_insert(nb::handle table, nb::handle values) {
  std::string into = "INSERT INTO " + quote_identifier(utf8_of(table, "the table name"));
  std::vector<std::string> names;
  nb::list bound;
  columns_of(values, names, bound);
  std::string sql = insert_text(std::move(into), names);
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

nb::tuple compile_update(nb::handle table, nb::handle values, nb::handle id) {
  std::string sql = "UPDATE " + quote_identifier(utf8_of(table, "the table name")) + " SET ";
  std::vector<std::string> names;
  nb::list bound;
  columns_of(values, names, bound);
  // Without a column the text would read SET WHERE, which is not valid SQL.
  if (names.empty()) raise_python(PyExc_ValueError, "an update needs at least one column");
  for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i] + " = ?";
  sql += " WHERE \"id\" = ?";
  // Appended after the column values because the '?' of the WHERE clause is the last one. {"a": 1,
  // "b": 2} with id 7 binds [1, 2, 7].
  bound.append(id);
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

}  // namespace

// Shares insert_text with compile_insert, so both give the same text for the same table and
// columns, and no columns gives DEFAULT VALUES here too.
std::string insert_statement(const std::string &table, const std::vector<std::string> &columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const std::string &column : columns) names.push_back(quote_identifier(column));
  return insert_text("INSERT INTO " + quote_identifier(table), names);
}

void Transaction::commit() {
  Connection *ours = nullptr;
  // A Connection of this module is committed directly with the GIL released. Any other object,
  // such as one from Python's sqlite3, is called through its own commit().
  if (nb::try_cast<Connection *>(connection_, ours) && ours) {
    on_database(*ours, &core::Database::commit);
  } else {
    checked(PyObject_CallMethod(connection_.ptr(), "commit", nullptr));
  }
  // Reached only when the commit did not throw. After a failure the flag stays false, and the
  // destructor rolls back.
  committed_ = true;
}

Transaction::~Transaction() {
  if (committed_ || !connection_.is_valid()) return;
  // The failure that ended the transaction is the one worth reporting: kept aside meanwhile.
  PyObject *type, *value, *traceback;
  // Also needed because Python code should not be called with an error pending. Every path below
  // ends in the matching PyErr_Restore.
  PyErr_Fetch(&type, &value, &traceback);
  Connection *ours = nullptr;
  if (nb::try_cast<Connection *>(connection_, ours) && ours) {
    // Declared before `unlocked`, so it is destroyed after it: the GIL is held again by the time
    // this share of the database is dropped and the saved error is restored.
    std::shared_ptr<core::Database> db = ours->db;
    GilRelease unlocked;
    db->rollback_quietly();
  } else {
    // A failed rollback is cleared, not thrown, since an exception must not leave a destructor and
    // would hide the original error.
    PyObject *result = PyObject_CallMethod(connection_.ptr(), "rollback", nullptr);
    if (result)
      Py_DECREF(result);
    else
      PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// Opening may wait on the disk, so it goes through with_database like the other database calls.
// The Connection object is made only once the database is open.
nb::object open_connection(const std::string &path, int busy_timeout_ms) {
  Connection connection;
  connection.db = with_database(
      [&] { return std::make_shared<core::Database>(path, busy_timeout_ms); });
  return nb::cast(std::move(connection));
}

// Cursor and Connection are registered without a constructor, so Python code cannot create them
// itself: connections come from open_connection, and cursors from a connection's cursor() or
// execute().
void bind_sqlite_classes(nb::module_ &m) {
  nb::class_<Cursor>(m, "Cursor", "Rows of one statement, read like a sqlite3 cursor.")
      .def(
          "execute",
          [](Cursor &self, nb::handle sql, nb::handle parameters) {
            self.execute(sql, parameters);
            // Finds the Python object that already wraps this cursor, so a chained call such as
            // execute(...).fetchone() works on the same cursor and not on a copy.
            return nb::find(&self);
          },
          nb::arg("sql"), nb::arg("parameters") = nb::tuple(),
          "Runs one statement with its values bound to the placeholders; returns this cursor.")
      .def("fetchone", &Cursor::fetchone, "The next row as a tuple, or None after the last.")
      .def(
          "fetchmany",
          [](Cursor &self, std::size_t size) {
            // Needed here because close() empties the rows: the loop in fetchmany would then not
            // run, and a closed cursor would give an empty list instead of an error.
            self.check_open();
            return self.fetchmany(size);
          },
          nb::arg("size") = 1, "A list of up to `size` next rows.")
      .def("fetchall", &Cursor::fetchall, "A list of the rows not yet fetched.")
      .def(
          "close",
          [](Cursor &self) {
            self.closed = true;
            // Frees the stored rows at once. The columns are kept, so `description` can still be
            // read after closing.
            self.rows.clear();
          },
          "Drops the rows not yet fetched; using the cursor later raises sqlite3.ProgrammingError.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__",
           [](Cursor &self) {
             nb::object row = self.fetchone();
             // Rows are tuples, even those whose values are all NULL, so None can only mean the
             // end.
             if (row.is_none()) raise_stop_iteration();
             return row;
           })
      .def_ro("connection", &Cursor::connection)
      .def_ro("lastrowid", &Cursor::lastrowid)
      .def_ro("rowcount", &Cursor::rowcount)
      .def_prop_ro("description", &Cursor::description);

  nb::class_<Connection>(m, "Connection",
                         "A connection to the run-record database (busy time-out 5 s).")
      .def(
          "cursor", [](nb::handle self) { return new_cursor(self); },
          "A new cursor on this connection.")
      .def(
          "execute",
          [](nb::handle self, nb::handle sql, nb::handle parameters) {
            nb::object cursor = new_cursor(self);
            // Runs on the Cursor inside the new Python object. If it raises, that object is
            // dropped and the caller sees only the error.
            nb::cast<Cursor &>(cursor).execute(sql, parameters);
            return cursor;
          },
          nb::arg("sql"), nb::arg("parameters") = nb::tuple(),
          "Runs one statement on a new cursor and returns that cursor.")
      .def(
          "commit", [](Connection &self) { on_database(self, &core::Database::commit); },
          "Commits the open transaction, if any.")
      .def(
          "rollback", [](Connection &self) { on_database(self, &core::Database::rollback); },
          "Rolls the open transaction back, if any.")
      .def(
          "close", [](Connection &self) { on_database(self, &core::Database::close); },
          "Closes the connection; an open transaction is rolled back.")
      .def_prop_ro(
          "in_transaction",
          [](Connection &self) { return on_database(self, &core::Database::in_transaction); })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def(
          "__exit__",
          [](Connection &self, nb::handle type, nb::handle, nb::handle) {
            // `type` is None when the with block ended normally, which commits; an exception rolls
            // back instead. Returning false lets that exception go on to the caller. The
            // connection stays open after the block.
            on_database(self, type.is_none() ? &core::Database::commit : &core::Database::rollback);
            return false;
          },
          nb::arg().none(), nb::arg().none(), nb::arg().none());

  nb::class_<SqliteCompiler>(m, "SqliteCompiler",
                             "Builds run-record statements: quoted identifiers, '?' placeholders.")
      .def(nb::init<>(), "A statement compiler; it holds no state.")
      .def(
          "compile_insert",
          [](const SqliteCompiler &, nb::handle table, nb::handle values) {
            return compile_insert(table, values);
          },
          nb::arg("table"), nb::arg("values"),
          "(INSERT statement text, list of values) for the mapping `values`, in its order.")
      .def(
          "compile_update",
          [](const SqliteCompiler &, nb::handle table, nb::handle values, nb::handle id) {
            return compile_update(table, values, id);
          },
          nb::arg("table"), nb::arg("values"), nb::arg("id").none(),
          "(UPDATE statement text setting `values` WHERE \"id\" = ?, list of values then id).")
      .def_static(
          "quote_identifier",
          [](nb::handle name) {
            std::string q = quote_identifier(utf8_of(name, "an identifier"));
            return nb::str(q.c_str(), q.size());
          },
          nb::arg("name"));
}

}  // namespace kmp
