/*
 * Implements the helpers that native code uses to build Python containers and strings, look up
 * modules and raise errors. A failed C-API call leaves as nb::python_error, except in
 * python_executable and the name lookup of exception_text, which fall back to other text. State
 * that outlives a call is a few Python strings kept for the process and the list of instances
 * under construction, which ConstructionGuard adds to and removes from.
 */
#include "bridge/py.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kmp {

namespace {

// The instances under construction; only touched with the GIL held.
std::vector<const void *> &under_construction() {
  static std::vector<const void *> instances;
  return instances;
}

}  // namespace

nb::object tuple_of(std::vector<nb::object> &items) {
  nb::object tuple = checked(PyTuple_New((Py_ssize_t)items.size()));
  // PyTuple_SET_ITEM takes over the reference, so release() hands it on without touching the
  // count. Afterwards `items` keeps its size but holds empty objects.
  for (std::size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, items[i].release().ptr());
  return tuple;
}

nb::object list_of(std::vector<nb::object> &items) {
  nb::object list = checked(PyList_New((Py_ssize_t)items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, items[i].release().ptr());
  return list;
}

PyObject *keep_for_process(nb::object value) { return value.release().ptr(); }

void raise_fixed_list_misuse(const char *message) {
  PyErr_SetString(PyExc_SystemError, message);
  throw nb::python_error();
}

nb::object str_of(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

nb::object format_non_str(nb::handle value) {
  static PyObject *empty = keep_for_process(checked(PyUnicode_FromStringAndSize("", 0)));
  return checked(PyObject_Format(value.ptr(), empty));
}

nb::object exception_text(nb::handle exception, nb::object text) {
  // The str test comes before the length macro, which is valid only on a str; text that is not a
  // str is returned as it came.
  if (!PyExceptionInstance_Check(exception.ptr()) || !PyUnicode_Check(text.ptr()) ||
      PyUnicode_GET_LENGTH(text.ptr()) != 0)
    return text;
  PyTypeObject *type = Py_TYPE(exception.ptr());
  try {
    nb::object name = checked(PyObject_GetAttrString((PyObject *)type, "__qualname__"));
    nb::object module = checked(PyObject_GetAttrString((PyObject *)type, "__module__"));
    // The comparison gives 0 on a match, so a class Name in pkg.mod becomes "pkg.mod.Name", while
    // a built-in, or a class whose __module__ is not a str, keeps its bare qualified name.
    if (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins"))
      return concat({str_of(module), nb::str("."), str_of(name)});
    return str_of(name);
  } catch (nb::python_error &) {
    // A metaclass whose names cannot be read must not cost the run its stored failure: the
    // name the interpreter keeps for the type stands in.
    return str_of(std::string(type->tp_name));
  }
}

bool truthy(nb::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  // Without this test, -1 would pass the comparison below and a failed __bool__ would read as
  // true.
  if (r < 0) throw nb::python_error();
  return r != 0;
}

nb::str str_of(const std::string &text) {
  // The explicit size keeps any NUL bytes inside the text.
  return checked<nb::str>(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size()));
}

nb::object concat(std::initializer_list<nb::handle> parts) {
  nb::object out = nb::str("");
  for (nb::handle part : parts) out = checked(PyUnicode_Concat(out.ptr(), part.ptr()));
  return out;
}

nb::object imported_module(PyObject *name) {
  // Null with no error set: not imported yet.
  if (PyObject *module = PyImport_GetModule(name)) return nb::steal(module);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::object();
}

nb::object import_module(PyObject *name) {
  nb::object module = imported_module(name);
  return module.is_valid() ? module : checked(PyImport_Import(name));
}

PyObject *items_name() {
  static PyObject *name = keep_for_process(checked(PyUnicode_InternFromString("items")));
  return name;
}

ConstructionGuard::ConstructionGuard(const void *instance, const char *type_name)
    : instance_(instance) {
  std::vector<const void *> &active = under_construction();
  if (std::find(active.begin(), active.end(), instance) != active.end()) {
    std::string message = std::string(type_name) +
                          ".__init__ called again while the same instance is being initialised";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    // Throwing here skips the push_back, and a guard whose constructor threw runs no destructor,
    // so the outer construction's entry stays in place.
    throw nb::python_error();
  }
  active.push_back(instance);
}

ConstructionGuard::~ConstructionGuard() {
  std::vector<const void *> &active = under_construction();
  // Searched by address, not popped from the end: threads can switch while Python code runs, so
  // guards of different instances may end in another order.
  auto at = std::find(active.begin(), active.end(), instance_);
  if (at != active.end()) active.erase(at);
}

void raise_already_initialised(const char *type_name) {
  std::string message = std::string(type_name) +
                        " is already initialised; its __init__ cannot run again";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw nb::python_error();
}

std::string python_executable() {
  std::string python = "python";
  nb::object executable = nb::borrow(PySys_GetObject("executable"));
  Py_ssize_t n = 0;
  const char *text = executable.is_valid() && PyUnicode_Check(executable.ptr())
                         ? PyUnicode_AsUTF8AndSize(executable.ptr(), &n)
                         : nullptr;
  if (text && n > 0) python.assign(text, (size_t)n);
  // A str with lone surrogates cannot be encoded as UTF-8; that error is dropped and "python" is
  // returned.
  PyErr_Clear();
  return python;
}

}  // namespace kmp
