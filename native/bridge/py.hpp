// The one way native code holds, calls and fails with Python objects: owned results, references
// kept for the life of the process, construction that cannot be re-entered, and the GC slots of
// classes whose C++ members hold Python objects.
//
// Calling Python, the one idiom:
//  - A C-API call that returns a new reference goes straight into `checked(...)`, which owns
//    it and turns a null into nb::python_error with the Python exception kept. A borrowed
//    result is owned at once with nb::borrow when it is used across anything that may run
//    Python code. A status result (-1 on failure) is tested where it is made and raises
//    nb::python_error.
//  - Two ways of naming attributes, by how often the code runs. Hot paths (a write, an event's
//    record, a log line, the daily settlement) use names interned once per module, in one table
//    listed with KMP_INTERNED_NAMES: attributes are read and set with get_attr /
//    get_optional_attr / lookup_attr / set_attr (bridge/attrs.hpp), modules found with
//    import_module / imported_module, and calls made with call / call_method below, all by those
//    names (vectorcalls: no tuple, no str made per call). Code that runs once per run or less,
//    or only on a failure's way out (module initialisation, a run's start and tear-down, a
//    message about what went wrong), uses nanobind's own calls by text: `.attr("name")`,
//    nb::module_::import_.
//  - A Python error that must stay raised across code that may call Python (clean-up while a
//    failure propagates) is parked in an nb::error_scope for that code, and comes back when the
//    scope ends.
//  - A core::FileError becomes the OSError subclass Python's own file functions raise through
//    raise_file_error (bridge/errors.hpp), the one place that maps errno and path to Python.
//  - A path that must not raise (the log handler reporting its own failure) catches
//    nb::python_error where it decides, rather than testing nulls along the way.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bridge/attrs.hpp"
#include "bridge/errors.hpp"

namespace kmp {

namespace nb = nanobind;

// Owns the new reference `result` of a C-API call (as a T: nb::str for a call that makes a str,
// say); null means the call failed and its Python exception is raised as nb::python_error.
template <typename T = nb::object>
T checked(PyObject *result) {
  if (!result) throw nb::python_error();
  return nb::steal<T>(result);
}

// A tuple / list of `items` (which are taken): made only once every item exists, and filled with
// nothing in between that allocates or runs Python code, so that no half-filled container is
// ever visible (a collection started by an allocation walks every tracked object).
nb::object tuple_of(std::vector<nb::object> &items);
nb::object list_of(std::vector<nb::object> &items);

// str(value) / format(value, "") ("{}".format's text) / bool(value); errors raise
// nb::python_error.
nb::object str_of(nb::handle value);
nb::object format_non_str(nb::handle value);
inline nb::object format_text(nb::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);  // its own text
  return format_non_str(value);
}
bool truthy(nb::handle value);
// The text a run's failure is stored and sent as: `text` (the exception's str or format), or, for
// an exception whose text is empty (str(KeyboardInterrupt()) is ''), its type's name:
// "KeyboardInterrupt" for a built-in, "module.Name" for any other class.
nb::object exception_text(nb::handle exception, nb::object text);
// The str of UTF-8 `text`; bytes that are not UTF-8 raise UnicodeDecodeError.
nb::str str_of(const std::string &text);

// The concatenation of str `parts`.
nb::object concat(std::initializer_list<nb::handle> parts);

// callable(args...): a vectorcall with a spare first slot, so that a bound method puts its self
// there instead of copying the arguments.
template <typename... Args>
nb::object call(nb::handle callable, const Args &...args) {
  PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
  return checked(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.<name>(args...) for an interned `name`, without making a bound method.
template <typename... Args>
nb::object call_method(nb::handle obj, PyObject *name, const Args &...args) {
  PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return checked(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(Args), nullptr));
}

// The module of the interned dotted `name`: the one in sys.modules, else imported.
nb::object import_module(PyObject *name);
// The module of `name` when the program has imported it, else an empty (invalid) object.
nb::object imported_module(PyObject *name);

// Raises SystemError(message): a FixedList used against its rules. Out of line and cold, so
// that the checks stay small in the code that fills records.
[[noreturn, gnu::cold]] void raise_fixed_list_misuse(const char *message);

// Up to N items gathered on the C++ side and made into a list only once all `size` are there:
// filling them runs Python code, which must never meet a list with empty slots (a
// gc.get_objects() walk, say). Every item held is owned.
template <Py_ssize_t N>
class FixedList {
 public:
  static constexpr Py_ssize_t kMaxSize = N;

  explicit FixedList(Py_ssize_t size) : size_(size) {
    if (size > kMaxSize) raise_fixed_list_misuse("feed list too long");
  }
  ~FixedList() { release_items(); }
  FixedList(const FixedList &) = delete;
  FixedList &operator=(const FixedList &) = delete;

  void add(nb::object value) {
    if (next_ == size_) raise_fixed_list_misuse("feed record overfull");
    items_[next_++] = value.release().ptr();
  }
  void add(nb::handle borrowed) { add(nb::borrow(borrowed)); }
  nb::object take() {
    if (next_ != size_) raise_fixed_list_misuse("feed record left incomplete");
    nb::object list = checked(PyList_New(size_));
    for (Py_ssize_t i = 0; i < size_; ++i) PyList_SET_ITEM(list.ptr(), i, items_[i]);
    next_ = 0;
    return list;
  }

 private:
  // Only the slots filled so far hold references; the rest are never read. The count drops
  // first, so that a release running Python code finds nothing left to release twice.
  void release_items() {
    while (next_ > 0) {
      PyObject *item = items_[--next_];
      Py_DECREF(item);
    }
  }

  PyObject *items_[N];
  Py_ssize_t size_;
  Py_ssize_t next_ = 0;
};

// The interned "items".
PyObject *items_name();

// Calls `f(key, value)` for each entry of a mapping, in the mapping's own order; both are owned
// while `f` runs. A dict that changes size meanwhile raises RuntimeError, as Python's own
// iteration does.
template <typename F>
void for_each_item(nb::handle mapping, F &&f) {
  if (PyDict_CheckExact(mapping.ptr())) {
    Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      // Held before any Python code runs: an attribute read may change the dictionary.
      nb::object k = nb::borrow(key), v = nb::borrow(value);
      f(k, v);
      if (PyDict_GET_SIZE(mapping.ptr()) != size)
        raise_python(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return;
  }
  nb::object items = call_method(mapping, items_name());
  nb::object iter = checked(PyObject_GetIter(items.ptr()));
  while (PyObject *raw = PyIter_Next(iter.ptr())) {
    nb::object item = nb::steal(raw);  // non-null: a new reference
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      f(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)));
      continue;
    }
    nb::object pair = checked(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
      raise_python(PyExc_ValueError, "mapping item is not a pair");
    f(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

// sys.executable as text, or "python" when it is unset or empty (a command shown to the user).
std::string python_executable();

// Keeps `value` for the life of the process (module-level caches: the modules are never
// unloaded) and returns its pointer, borrowed from that reference.
PyObject *keep_for_process(nb::object value);

// A module's interned names, declared once as a list from which the struct and its initialiser
// follow. The list names each member with NAME(member), interned as its own spelling, or with
// TEXT(member, text) where the text is not an identifier:
//   #define FEEDER_NAMES(NAME, TEXT) NAME(algorithm_id) NAME(write) TEXT(numpy_module, "numpy")
//   KMP_INTERNED_NAMES(Names, FEEDER_NAMES);
// gives `struct Names { PyObject *algorithm_id, ...; void intern(); }`; intern() is called once,
// at module initialisation, and the names are kept for the life of the process.
#define KMP_NAME_MEMBER_(member) PyObject *member = nullptr;
#define KMP_TEXT_MEMBER_(member, text) PyObject *member = nullptr;
#define KMP_NAME_INTERN_(member) member = ::kmp::intern_name(#member);
#define KMP_TEXT_INTERN_(member, text) member = ::kmp::intern_name(text);
#define KMP_INTERNED_NAMES(Type, LIST)                         \
  struct Type {                                                \
    LIST(KMP_NAME_MEMBER_, KMP_TEXT_MEMBER_)                   \
    void intern() { LIST(KMP_NAME_INTERN_, KMP_TEXT_INTERN_) } \
  }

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
    PyErr_Format(PyExc_TypeError, "%s.__init__() needs a %s instance, not %s", type_name, type_name,
                 Py_TYPE(self.ptr())->tp_name);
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
