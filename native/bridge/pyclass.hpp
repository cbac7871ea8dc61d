// Building a real Python class (one that derives from Python base classes, such as the host's
// AbstractMod or logbook's Handler) whose methods are C++ functions.
#pragma once

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <string>
#include <utility>

#include "bridge/py.hpp"

namespace kmp {

namespace nb = nanobind;

namespace detail {

// A method of such a class. It binds `self` as a Python function does (and, flagged as a method
// descriptor, lets the interpreter call it without making a bound method first), forwards every
// call to the C++ function unchanged, and carries __doc__ and __text_signature__ so that help()
// and inspect.signature describe it as they describe a built-in method.
struct Method {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *func;  // the nanobind function that does the work
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *text_signature;
};

inline PyObject *method_call(PyObject *self, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<Method *>(self)->func, args, nargsf, kwnames);
}

inline PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// The references a Method owns, visited and cleared alike.
inline constexpr PyObject *Method::*kMethodRefs[] = {&Method::func,     &Method::name,
                                                     &Method::qualname, &Method::module,
                                                     &Method::doc,      &Method::text_signature};

inline int method_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *m = reinterpret_cast<Method *>(self);
  Py_VISIT(Py_TYPE(self));
  for (PyObject *Method::*ref : kMethodRefs) Py_VISIT(m->*ref);
  return 0;
}

inline int method_clear(PyObject *self) {
  auto *m = reinterpret_cast<Method *>(self);
  for (PyObject *Method::*ref : kMethodRefs) Py_CLEAR(m->*ref);
  return 0;
}

inline void method_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyObject *method_repr(PyObject *self) {
  auto *m = reinterpret_cast<Method *>(self);
  return PyUnicode_FromFormat("<method %R of a kelvane_mod_pro class>", m->qualname);
}

// One type per extension module that includes this header (each keeps it for its lifetime).
inline PyTypeObject *method_type() {
  static PyTypeObject *type = [] {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(Method, vectorcall), READONLY, nullptr},
        {"__name__", T_OBJECT, offsetof(Method, name), READONLY, nullptr},
        {"__qualname__", T_OBJECT, offsetof(Method, qualname), READONLY, nullptr},
        {"__module__", T_OBJECT, offsetof(Method, module), READONLY, nullptr},
        {"__doc__", T_OBJECT, offsetof(Method, doc), READONLY, nullptr},
        {"__text_signature__", T_OBJECT, offsetof(Method, text_signature), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(method_get)},
        {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec method_type = {"kelvane_mod_pro.method", sizeof(Method), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                          Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                                      slots};
    PyObject *created = PyType_FromSpec(&method_type);
    if (!created) throw nb::python_error();
    return reinterpret_cast<PyTypeObject *>(created);
  }();
  return type;
}

inline nb::object make_method(nb::object func, const std::string &cls, const char *name,
                              nb::handle module, const char *signature, const char *doc) {
  PyTypeObject *type = method_type();
  nb::object self = checked(type->tp_alloc(type, 0));
  auto *m = reinterpret_cast<Method *>(self.ptr());
  m->vectorcall = method_call;
  m->func = func.release().ptr();
  m->name = nb::str(name).release().ptr();
  m->qualname = nb::str((cls + "." + name).c_str()).release().ptr();
  m->module = nb::borrow(module).release().ptr();
  m->doc = nb::str(doc).release().ptr();
  m->text_signature = nb::str(signature).release().ptr();
  return self;
}

}  // namespace detail

class PyClassBuilder {
 public:
  // `module` is the extension module that will hold the class; `bases` the Python base classes.
  PyClassBuilder(nb::module_ module, const char *name, nb::tuple bases)
      : module_(std::move(module)), name_(name), bases_(std::move(bases)) {}

  // Adds a method. `signature` is its parameter list as inspect reads a built-in's
  // __text_signature__, `$self` first (e.g. "($self, env, mod_config)"); `doc` its docstring.
  // The C++ callable takes `self` (nb::handle or nb::object) as its first parameter; `extra` are
  // nanobind annotations (nb::arg, defaults, ...), `self` included.
  template <typename Func, typename... Extra>
  PyClassBuilder &def(const char *name, const char *signature, const char *doc, Func &&func,
                      const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(func), nb::name(name), extra...);
    namespace_[name] = detail::make_method(std::move(fn), name_, name,
                                           nb::getattr(module_, "__name__"), signature, doc);
    return *this;
  }

  // Adds a plain class attribute.
  PyClassBuilder &attr(const char *name, nb::handle value) {
    namespace_[name] = value;
    return *this;
  }

  // Creates the class with the metaclass of its bases and stores it in the module.
  nb::object finish() {
    namespace_["__module__"] = nb::getattr(module_, "__name__");
    namespace_["__qualname__"] = nb::str(name_.c_str());
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type(nb::str(name_.c_str()), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
  }

 private:
  nb::module_ module_;
  std::string name_;
  nb::tuple bases_;
  nb::dict namespace_;
};

}  // namespace kmp
