/*
 * Turns a table name and a mapping of column names to values into INSERT or UPDATE text and a list
 * of values to bind. The mapping is walked once, so names and values come out in the same order
 * and each '?' meets its own value. Names enter the text through quote_identifier, while values go
 * into the list alone. No database is touched here: Python gets a (text, values) pair to execute
 * on a cursor.
 */
#include "modules/runenv/sql_compiler.hpp"

#include "bridge/errors.hpp"
#include "bridge/py.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <utility>

namespace kmp {

namespace {

// The characters belong to the str object, so they are copied out. The explicit length keeps an
// embedded null character in the copy, where quote_identifier can find and refuse it.
std::string utf8_of(nb::handle text, const char *what) {
  if (!PyUnicode_Check(text.ptr()))
    raise_python(PyExc_TypeError,
                 std::string(what) + " must be str, not " + Py_TYPE(text.ptr())->tp_name);
  Py_ssize_t n = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!data) throw nb::python_error();
  return std::string(data, (std::size_t)n);
}

// The quoted column names and the list of values of a mapping, in its order.
nb::object columns_of(nb::handle values, std::vector<std::string> &names) {
  // Checked up front so that a wrong argument, such as a list, is reported by its type instead of
  // as a missing items().
  if (!PyDict_Check(values.ptr()) && !PyObject_HasAttrString(values.ptr(), "items"))
    raise_python(PyExc_TypeError, std::string("values must be a mapping of column names, not ") +
                                      Py_TYPE(values.ptr())->tp_name);
  std::vector<nb::object> values_in_order;
  for_each_item(values, [&](nb::handle key, nb::handle value) {
    names.push_back(quote_identifier(utf8_of(key, "a column name")));
    values_in_order.push_back(nb::borrow(value));
  });
  return list_of(values_in_order);
}

// `into` ("INSERT INTO" and the quoted table) completed with the quoted `names` and a '?' each.
std::string insert_text(std::string into, const std::vector<std::string> &names) {
  // SQL has no empty column list, so an empty mapping needs this other form of the statement.
  if (names.empty()) return into + " DEFAULT VALUES";
  std::string marks;
  into += " (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first: "a" and "b" give ("a", "b") VALUES (?,
    // ?).
    into += (i ? ", " : "") + names[i];
    marks += i ? ", ?" : "?";
  }
  return into + ") VALUES (" + marks + ")";
}

nb::tuple compile_insert(nb::handle table, nb::handle values) {
  std::string into = "INSERT INTO " + quote_identifier(utf8_of(table, "the table name"));
  std::vector<std::string> names;
  nb::object bound = columns_of(values, names);
  std::string sql = insert_text(std::move(into), names);
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

nb::tuple compile_update(nb::handle table, nb::handle values, nb::handle id) {
  std::string sql = "UPDATE " + quote_identifier(utf8_of(table, "the table name")) + " SET ";
  std::vector<std::string> names;
  nb::object bound = columns_of(values, names);
  // SET with nothing after it is not valid SQL, so an empty mapping is refused here.
  if (names.empty()) raise_python(PyExc_ValueError, "an update needs at least one column");
  for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i] + " = ?";
  sql += " WHERE \"id\" = ?";
  // The id goes last because its '?' does: {"a": 1} with id 7 gives UPDATE "t" SET "a" = ? WHERE
  // "id" = ? and [1, 7].
  if (PyList_Append(bound.ptr(), id.ptr()) < 0) throw nb::python_error();
  return nb::make_tuple(nb::str(sql.c_str(), sql.size()), bound);
}

struct SqliteCompiler {};

}  // namespace

std::string quote_identifier(const std::string &name) {
  // SQLite stops reading statement text at a null character, which would cut the statement off in
  // the middle of the name.
  if (std::memchr(name.data(), '\0', name.size()))
    raise_python(PyExc_ValueError, "an SQL identifier cannot contain a null character");
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is written twice so that it does not end the identifier: a"b becomes
    // "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string insert_statement(const std::string &table, const std::vector<std::string> &columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const std::string &column : columns) names.push_back(quote_identifier(column));
  return insert_text("INSERT INTO " + quote_identifier(table), names);
}

void bind_sql_compiler(nb::module_ &m) {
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
