/*
 * Runs SQL for Python over core::Database and translates values, rows and errors between the two.
 * A Connection and the cursors made from it share one Database through a shared_ptr. An execute
 * converts the Python arguments first, runs the statement without the GIL, and keeps the whole
 * result in the cursor, from which the fetch methods convert one row at a time. Failures surface
 * as classes looked up in Python's sqlite3 module, so callers can catch them by those names. The
 * statement compilers only build text and a value list; running them is a separate step.
 */
#include "bridge/gil.hpp"
#include "bridge/sqlite_bridge.hpp"

#include "bridge/errors.hpp"

#include <nanobind/stl/string.h>

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kmp {

namespace {

// Looks the class up by name at the time of the error, so `except sqlite3.OperationalError` and
// the like match. Needs the GIL. A `code` of 0 means there is no SQLite result code to report, and
// sqlite_errorcode is then left unset.
[[noreturn]] void raise_sqlite_class(const char *class_name, const std::string &message,
                                     int code = 0) {
  nb::object type = nb::module_::import_("sqlite3").attr(class_name);
  // Decoded with "replace" so that a message holding invalid UTF-8 still reaches the caller
  // instead of turning into a decoding error.
  nb::object text = nb::steal(
      PyUnicode_DecodeUTF8(message.data(), (Py_ssize_t)message.size(), "replace"));
  if (!text.is_valid()) throw nb::python_error();
  nb::object exc = type(text);
  if (code != 0) exc.attr("sqlite_errorcode") = code;
  PyErr_SetObject(type.ptr(), exc.ptr());
  // python_error takes over the error set on the line above, so an error must be pending before it
  // is thrown.
  throw nb::python_error();
}

// The grouping of result codes that Python's sqlite3 module applies.
const char *class_for(int code) {
  // The low byte of an extended result code is its primary code. SQLITE_CONSTRAINT_UNIQUE is 2067,
  // or 8 * 256 + 19, so it is reduced to 19, SQLITE_CONSTRAINT, and gives IntegrityError.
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

// Copies the text by length, so an embedded null character survives. A str with a lone surrogate
// has no UTF-8 form and raises Python's own error. `what` only names the argument in the
// TypeError.
std::string utf8_of(nb::handle text, const char *what) {
  if (!PyUnicode_Check(text.ptr()))
    raise_python(PyExc_TypeError, std::string(what) + " must be str, not " +
                                      Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t n = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!data) throw nb::python_error();
  return std::string(data, (std::size_t)n);
}

// Runs `body` without the GIL, so `body` must not touch Python objects: callers convert arguments
// before and wrap results after. Only SqliteError is translated here; other exceptions pass
// through.
template <typename F>
auto with_database(F &&body) -> decltype(body()) {
  try {
    // Declared inside the try block so that unwinding destroys it before the handler runs, because
    // the handler builds a Python exception and needs the GIL.
    GilRelease unlocked;
    return body();
  } catch (const core::SqliteError &e) {
    raise_sqlite_error(e);
  }
}

struct Connection {
  std::shared_ptr<core::Database> db;
};

// Holds the complete result of the last statement, so fetching reads memory and does not go back
// to the database. `rows[next]` is the next row to hand out, and rows before it have been moved
// from.
struct Cursor {
  nb::object connection;
  std::shared_ptr<core::Database> db;
  std::vector<std::string> columns;
  std::vector<std::vector<core::SqlValue>> rows;
  std::size_t next = 0;
  // Until the first successful execute, lastrowid is None and rowcount is -1.
  nb::object lastrowid = nb::none();
  std::int64_t rowcount = -1;
  bool closed = false;

  void check_open() const {
    if (closed) raise_sqlite_class("ProgrammingError", "Cannot operate on a closed cursor.");
  }

  // The new result replaces the old one only after the statement has succeeded. If a conversion or
  // the statement fails, the columns, rows and position of the previous statement stay as they
  // were.
  void execute(nb::handle sql, nb::handle parameters) {
    check_open();
    std::string text = utf8_of(sql, "the statement");
    core::SqlParams params = to_sql_params(parameters);
    // A local reference keeps the Database alive for the whole call, whatever other threads do to
    // this cursor while the GIL is released.
    std::shared_ptr<core::Database> database = db;
    core::SqlResult result = with_database([&] { return database->run(text, params); });
    columns = std::move(result.columns);
    rows = std::move(result.rows);
    next = 0;
    lastrowid = nb::int_(result.last_insert_rowid);
    rowcount = result.rowcount;
  }

  nb::object fetchone() {
    check_open();
    if (next >= rows.size()) return nb::none();
    // Taken out first: raising a conversion error runs Python code, and with it maybe another
    // thread that re-executes this cursor.
    std::vector<core::SqlValue> row = std::move(rows[next]);
    std::vector<std::string> names = columns;
    // Advanced before the conversion, because the row has already been moved out. A row that fails
    // to convert is therefore skipped, and the next call goes on with the one after it.
    ++next;
    nb::object tuple = nb::steal(PyTuple_New((Py_ssize_t)row.size()));
    if (!tuple.is_valid()) throw nb::python_error();
    // PyTuple_SET_ITEM takes over the reference, hence the release(). If a value throws midway,
    // the tuple is freed with its remaining slots still null, which Python allows.
    for (std::size_t i = 0; i < row.size(); ++i)
      PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, from_sql_value(row[i], names[i]).release().ptr());
    return tuple;
  }

  // Stops at `size` or at the last row: with 5 rows, 3 of them fetched, a size of 10 gives 2.
  // Callers check for a closed cursor first, since closing empties `rows` and the loop would then
  // just return an empty list. If a row fails to convert, the rows already collected by this call
  // are lost with it.
  nb::list fetchmany(std::size_t size) {
    nb::list out;
    for (std::size_t i = 0; i < size && next < rows.size(); ++i) out.append(fetchone());
    return out;
  }

  nb::list fetchall() {
    check_open();
    // The total row count is an upper bound, as it includes rows already fetched; the loop ends
    // when they run out.
    return fetchmany(rows.size());
  }

  // One 7-item tuple for each column, as the Python DB-API lays it out, with only the name filled
  // in. A statement without result columns gives None.
  nb::object description() const {
    if (columns.empty()) return nb::none();
    nb::list out;
    for (const std::string &name : columns)
      out.append(nb::make_tuple(nb::str(name.c_str(), name.size()), nb::none(), nb::none(),
                                nb::none(), nb::none(), nb::none(), nb::none()));
    return nb::tuple(out);
  }
};

// The cursor holds a reference to the Python connection object, which keeps that object alive as
// long as the cursor, and it shares the connection's Database.
nb::object new_cursor(nb::handle connection_obj) {
  Connection &connection = nb::cast<Connection &>(connection_obj);
  Cursor cursor;
  cursor.connection = nb::borrow(connection_obj);
  cursor.db = connection.db;
  return nb::cast(std::move(cursor));
}

}  // namespace

void raise_sqlite_error(const core::SqliteError &error) {
  // Misuse is tested before the code is looked at, and is raised without sqlite_errorcode.
  if (error.is_misuse()) raise_sqlite_class("ProgrammingError", error.what());
  // Running out of memory becomes Python's MemoryError rather than an sqlite3 class.
  if ((error.code() & 0xff) == SQLITE_NOMEM) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
  raise_sqlite_class(class_for(error.code()), error.what(), error.code());
}

// `index` is the 1-based position of the parameter and is used only in the error message. A bool
// is an int to PyLong_Check, so True binds as 1.
core::SqlValue to_sql_value(nb::handle value, std::size_t index) {
  PyObject *o = value.ptr();
  if (o == Py_None) return core::SqlValue::null();
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // SQLite integers have 64 bits: 9223372036854775807 is accepted, one more is refused, and so
    // is anything below the negative limit.
    if (overflow) raise_python(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
    // -1 is also a valid value, so only a pending Python error tells a failure apart.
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
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous block, so a memoryview with a stride raises here. The
    // bytes are copied before the buffer is released, because the exporter may change or free them
    // afterwards.
    if (PyObject_GetBuffer(o, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::string bytes(static_cast<const char *>(view.buf), (std::size_t)view.len);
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
  // PyMapping_Check also accepts sequence-like classes that define __getitem__, so an object that
  // is not a dict must have `keys` as well to be bound by name.
  bool mapping = PyDict_Check(o) ||
                 (!PyList_Check(o) && !PyTuple_Check(o) && PyMapping_Check(o) &&
                  PyObject_HasAttrString(o, "keys"));
  if (mapping) {
    params.named = true;
    nb::object items = nb::steal(PyMapping_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    std::size_t index = 0;
    for (nb::handle item : items) {
      ++index;
      nb::handle key = item[0];
      if (!PyUnicode_Check(key.ptr()))
        raise_sqlite_class("ProgrammingError", "parameter names must be str");
      params.by_name[utf8_of(key, "a parameter name")] = to_sql_value(item[1], index);
    }
    return params;
  }
  // Strings and bytes are sequences too; without this test "abc" would bind as three separate
  // values. Sets and generators are not sequences and are refused as well.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
    raise_sqlite_class("ProgrammingError", "parameters are of unsupported type");
  nb::object seq = nb::steal(PySequence_Fast(o, "parameters are of unsupported type"));
  if (!seq.is_valid()) throw nb::python_error();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  params.positional.reserve((std::size_t)n);
  for (Py_ssize_t i = 0; i < n; ++i)
    params.positional.push_back(
        to_sql_value(PySequence_Fast_GET_ITEM(seq.ptr(), i), (std::size_t)i + 1));
  return params;
}

nb::object from_sql_value(const core::SqlValue &value, const std::string &column) {
  PyObject *o = nullptr;
  switch (value.kind) {
    case core::SqlValue::Kind::Null: return nb::none();
    case core::SqlValue::Kind::Integer: o = PyLong_FromLongLong(value.integer); break;
    case core::SqlValue::Kind::Real: o = PyFloat_FromDouble(value.real); break;
    case core::SqlValue::Kind::Text:
      o = PyUnicode_DecodeUTF8(value.bytes.data(), (Py_ssize_t)value.bytes.size(), "strict");
      if (!o && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // The decoding error is cleared first, because raise_sqlite_class calls into Python, which
        // must not happen with an error pending. Other failures, such as a MemoryError, are kept
        // and raised below.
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

// For example, a"b becomes "a""b". A null character is refused because SQLite reads statement text
// only up to the first one, which would cut the statement short.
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

// Empty on purpose: it gives the Python class a C++ type, while the free functions below do the
// work.
struct SqliteCompiler {};

// (quoted column names, values) of a mapping, in its order.
void columns_of(nb::handle values, std::vector<std::string> &names, nb::list &bound) {
  if (!PyDict_Check(values.ptr()) && !PyObject_HasAttrString(values.ptr(), "items"))
    raise_python(PyExc_TypeError, std::string("values must be a mapping of column names, not ") +
                                      Py_TYPE(values.ptr())->tp_name);
  nb::object items = nb::steal(PyMapping_Items(values.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle item : items) {
    // `names` and `bound` grow together, so the placeholder written for names[i] matches bound[i].
    // Values are passed on unconverted; to_sql_value checks their types when the statement is
    // executed.
    names.push_back(quote_identifier(utf8_of(item[0], "a column name")));
    bound.append(item[1]);
  }
}

// The table "runs" with {"a": 1, "b": 2} gives INSERT INTO "runs" ("a", "b") VALUES (?, ?) and the
// list [1, 2].
nb::tuple compile_insert(nb::handle table, nb::handle values) {
  std::string sql = "INSERT INTO " + quote_identifier(utf8_of(table, "the table name"));
  std::vector<std::string> names;
  nb::list bound;
  columns_of(values, names, bound);
  if (names.empty()) {
    // SQLite has no syntax for an empty column list, so an empty mapping uses this form, which
    // fills the row with defaults.
    sql += " DEFAULT VALUES";
  } else {
    std::string marks;
    sql += " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
      sql += (i ? ", " : "") + names[i];
      marks += i ? ", ?" : "?";
    }
    sql += ") VALUES (" + marks + ")";
  }
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

nb::tuple compile_update(nb::handle table, nb::handle values, nb::handle id) {
  std::string sql = "UPDATE " + quote_identifier(utf8_of(table, "the table name")) + " SET ";
  std::vector<std::string> names;
  nb::list bound;
  columns_of(values, names, bound);
  // With no columns the SET clause would be empty, which is not valid SQL.
  if (names.empty()) raise_python(PyExc_ValueError, "an update needs at least one column");
  for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i] + " = ?";
  sql += " WHERE \"id\" = ?";
  // Added last because its placeholder is the last one in the text. {"a": 1} with id 7 gives SET
  // "a" = ? WHERE "id" = ? and the list [1, 7].
  bound.append(id);
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

}  // namespace

nb::object open_connection(const std::string &path, int busy_timeout_ms) {
  Connection connection;
  connection.db = with_database(
      [&] { return std::make_shared<core::Database>(path, busy_timeout_ms); });
  // Wrapped as a Python object only after with_database has returned, when the GIL is held again.
  return nb::cast(std::move(connection));
}

void bind_sqlite_classes(nb::module_ &m) {
  nb::class_<Cursor>(m, "Cursor", "Rows of one statement, read like a sqlite3 cursor.")
      .def(
          "execute",
          [](Cursor &self, nb::handle sql, nb::handle parameters) {
            self.execute(sql, parameters);
            // Finds the Python object that already wraps this cursor, so execute() returns that
            // same object and calls can be chained.
            return nb::find(&self);
          },
          nb::arg("sql"), nb::arg("parameters") = nb::tuple(),
          "Runs one statement with its values bound to the placeholders; returns this cursor.")
      .def("fetchone", &Cursor::fetchone, "The next row as a tuple, or None after the last.")
      .def("fetchmany", [](Cursor &self, std::size_t size) { self.check_open(); return self.fetchmany(size); },
           nb::arg("size") = 1, "A list of up to `size` next rows.")
      .def("fetchall", &Cursor::fetchall, "A list of the rows not yet fetched.")
      .def("close", [](Cursor &self) { self.closed = true; self.rows.clear(); },
           "Drops the rows not yet fetched; using the cursor later raises sqlite3.ProgrammingError.")
      .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__",
           [](Cursor &self) {
             nb::object row = self.fetchone();
             // A row is a tuple, even when its values are all NULL, so None can only mean that the
             // rows have run out.
             if (row.is_none()) throw nb::stop_iteration();
             return row;
           })
      .def_ro("connection", &Cursor::connection)
      .def_ro("lastrowid", &Cursor::lastrowid)
      .def_ro("rowcount", &Cursor::rowcount)
      .def_prop_ro("description", &Cursor::description);

  nb::class_<Connection>(m, "Connection",
                         "A connection to the run-record database (busy time-out 5 s).")
      .def("cursor", [](nb::handle self) { return new_cursor(self); }, "A new cursor on this connection.")
      .def(
          "execute",
          [](nb::handle self, nb::handle sql, nb::handle parameters) {
            nb::object cursor = new_cursor(self);
            // Cast to a reference so that the statement runs on the cursor inside the returned
            // object and not on a copy.
            nb::cast<Cursor &>(cursor).execute(sql, parameters);
            return cursor;
          },
          nb::arg("sql"), nb::arg("parameters") = nb::tuple(),
          "Runs one statement on a new cursor and returns that cursor.")
      .def("commit",
           [](Connection &self) {
             std::shared_ptr<core::Database> db = self.db;
             with_database([&] { db->commit(); });
           },
           "Commits the open transaction, if any.")
      .def("rollback",
           [](Connection &self) {
             std::shared_ptr<core::Database> db = self.db;
             with_database([&] { db->rollback(); });
           },
           "Rolls the open transaction back, if any.")
      .def("close",
           [](Connection &self) {
             std::shared_ptr<core::Database> db = self.db;
             // The cursors of this connection share the Database being closed, but rows they have
             // already loaded can still be fetched.
             with_database([&] { db->close(); });
           },
           "Closes the connection; an open transaction is rolled back.")
      .def_prop_ro("in_transaction",
                   [](Connection &self) {
                     std::shared_ptr<core::Database> db = self.db;
                     return with_database([&] { return db->in_transaction(); });
                   })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](Connection &self, nb::handle type, nb::handle, nb::handle) {
        std::shared_ptr<core::Database> db = self.db;
        // The type is None when the with block ended normally: that commits, and an exception
        // rolls back. Neither closes the connection.
        if (type.is_none())
          with_database([&] { db->commit(); });
        else
          with_database([&] { db->rollback(); });
        // A false result lets an exception from the with block go on to the caller.
        return false;
      }, nb::arg().none(), nb::arg().none(), nb::arg().none());

  nb::class_<SqliteCompiler>(m, "SqliteCompiler",
                             "Builds run-record statements: quoted identifiers, '?' placeholders.")
      .def(nb::init<>(), "A statement compiler; it holds no state.")
      .def("compile_insert",
           [](const SqliteCompiler &, nb::handle table, nb::handle values) {
             return compile_insert(table, values);
           },
           nb::arg("table"), nb::arg("values"),
           "(INSERT statement text, list of values) for the mapping `values`, in its order.")
      .def("compile_update",
           [](const SqliteCompiler &, nb::handle table, nb::handle values, nb::handle id) {
             return compile_update(table, values, id);
           },
           nb::arg("table"), nb::arg("values"), nb::arg("id").none(),
           "(UPDATE statement text setting `values` WHERE \"id\" = ?, list of values then id).")
      .def_static("quote_identifier",
                  [](nb::handle name) {
                    std::string q = quote_identifier(utf8_of(name, "an identifier"));
                    return nb::str(q.c_str(), q.size());
                  },
                  nb::arg("name"));
}

}  // namespace kmp
