// The one way native code holds, calls and fails with Python objects: owned results, references
// kept for the life of the process, construction that cannot be re-entered, and the GC slots of
// classes whose C++ members hold Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// Owns the new reference `result` of a C-API call; null means the call failed and its Python
// exception is raised as nb::python_error.
inline nb::object checked(PyObject *result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// A tuple / list of `items` (which are taken): made only once every item exists, and filled with
// nothing in between that allocates or runs Python code, so that no half-filled container is
// ever visible (a collection started by an allocation walks every tracked object).
nb::object tuple_of(std::vector<nb::object> &items);
nb::object list_of(std::vector<nb::object> &items);

// Keeps `value` for the life of the process (module-level caches: the modules are never
// unloaded) and returns its pointer, borrowed from that reference.
PyObject *keep_for_process(nb::object value);

// Marks one instance as under construction for its lifetime. A second construction of the same
// instance while the first one runs (Python code called by the first may reach the instance, a
// gc.get_objects() walk for one) raises RuntimeError and touches nothing of the instance.
// Construct with the GIL held.
class ConstructionGuard {
 public:
  ConstructionGuard(const void *instance, const char *type_name);
  ~ConstructionGuard();
  ConstructionGuard(const ConstructionGuard &) = delete;
  ConstructionGuard &operator=(const ConstructionGuard &) = delete;

 private:
  const void *instance_;
};

// Raises RuntimeError: `__init__` called on an instance that is already initialised.
[[noreturn]] void raise_already_initialised(const char *type_name);

// The body of a nanobind class's `__init__(self, ...)` (bound with `self` as nb::handle): `build()`
// makes the C++ object on the side, running whatever Python code it needs while the instance is
// untouched, and only then is the result moved into the instance and the instance marked ready.
// A call on an instance already initialised, or one re-entered while `build()` runs, raises
// RuntimeError and changes nothing.
template <typename T, typename Build>
void initialise_once(nb::handle self, const char *type_name, Build &&build) {
  if (!nb::isinstance<T>(self)) {
    PyErr_Format(PyExc_TypeError, "%s.__init__() needs a %s instance, not %s", type_name,
                 type_name, Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
  }
  if (nb::inst_ready(self)) raise_already_initialised(type_name);
  ConstructionGuard guard(self.ptr(), type_name);
  T built = build();
  new (nb::inst_ptr<T>(self)) T(std::move(built));
  nb::inst_mark_ready(self);
}

// tp_traverse / tp_clear of a nanobind class T whose members hold Python objects. T provides
// `gc_refs()`, a range of pointers to its nb::object members. An instance that is not (yet)
// constructed has nothing to visit or clear.
template <typename T>
struct GcSlots {
  static int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (nb::object *ref : nb::inst_ptr<T>(self)->gc_refs()) Py_VISIT(ref->ptr());
    return 0;
  }

  // Each member is set to None before its old value is released, so code run by that release
  // finds the instance whole.
  static int clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    for (nb::object *ref : nb::inst_ptr<T>(self)->gc_refs()) *ref = nb::none();
    return 0;
  }

  static inline PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void *>(&traverse)},
                                       {Py_tp_clear, reinterpret_cast<void *>(&clear)},
                                       {0, nullptr}};
};

}  // namespace kmp
