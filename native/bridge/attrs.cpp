#include "bridge/attrs.hpp"

#include "bridge/py.hpp"

namespace kmp {

PyObject *intern_name(const char *text) {
  return keep_for_process(checked(PyUnicode_InternFromString(text)));
}

nb::object get_attr(nb::handle obj, PyObject *name) {
  return checked(PyObject_GetAttr(obj.ptr(), name));
}

void set_attr(nb::handle obj, PyObject *name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

bool lookup_attr(nb::handle obj, PyObject *name, nb::object *out) {
  PyObject *value = nullptr;
  // Both calls skip building the AttributeError at all for ordinary objects, which keeps
  // missing attributes cheap; an AttributeError raised by a property is cleared too.
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj.ptr(), name, &value);
#else
  int found = _PyObject_LookupAttr(obj.ptr(), name, &value);
#endif
  if (found < 0) throw nb::python_error();
  if (found == 0) return false;
  *out = nb::steal(value);  // found: a new reference
  return true;
}

nb::object get_optional_attr(nb::handle obj, PyObject *name) {
  nb::object value;
  if (!lookup_attr(obj, name, &value)) return nb::none();
  return value;
}

}  // namespace kmp
