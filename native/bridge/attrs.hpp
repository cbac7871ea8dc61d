// Attribute access on host objects: interned names and the optional-attribute rule.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

namespace nb = nanobind;

// An interned str made once, at module initialisation, and kept for the life of the process.
// Returns a borrowed pointer; raises (nb::python_error) when Python cannot make it.
PyObject *intern_name(const char *text);

// obj.<name>; a failure raises nb::python_error with the Python exception kept.
nb::object get_attr(nb::handle obj, PyObject *name);

// obj.<name> = value; a failure raises nb::python_error.
void set_attr(nb::handle obj, PyObject *name, nb::handle value);

// obj.<name>, or None when the object has no such attribute (an AttributeError, which is then
// cleared). Any other exception raised while reading the attribute propagates.
nb::object get_optional_attr(nb::handle obj, PyObject *name);

// True when obj.<name> exists, with its value in *out; false when it is missing (AttributeError).
// Other errors raise nb::python_error.
bool lookup_attr(nb::handle obj, PyObject *name, nb::object *out);

}  // namespace kmp
