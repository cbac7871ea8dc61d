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

ConstructionGuard::ConstructionGuard(const void *instance, const char *type_name)
    : instance_(instance) {
  std::vector<const void *> &active = under_construction();
  if (std::find(active.begin(), active.end(), instance) != active.end()) {
    std::string message = std::string(type_name) +
                          ".__init__ called again while the same instance is being initialised";
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw nb::python_error();
  }
  active.push_back(instance);
}

ConstructionGuard::~ConstructionGuard() {
  std::vector<const void *> &active = under_construction();
  auto at = std::find(active.begin(), active.end(), instance_);
  if (at != active.end()) active.erase(at);
}

void raise_already_initialised(const char *type_name) {
  std::string message = std::string(type_name) + " is already initialised; its __init__ cannot run again";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw nb::python_error();
}

}  // namespace kmp
