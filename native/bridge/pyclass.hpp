// Building a real Python class (one that derives from Python base classes, such as the host's
// AbstractMod or logbook's Handler) whose methods are C++ functions.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace kmp {

namespace nb = nanobind;

class PyClassBuilder {
 public:
  // `module` is the extension module that will hold the class; `bases` the Python base classes.
  PyClassBuilder(nb::module_ module, const char *name, nb::tuple bases)
      : module_(std::move(module)), name_(name), bases_(std::move(bases)) {}

  // Adds a method. The C++ callable takes `self` (nb::handle or nb::object) as its first
  // parameter; `extra` are nanobind annotations (nb::arg, defaults, ...), `self` included.
  template <typename Func, typename... Extra>
  PyClassBuilder &def(const char *name, Func &&func, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(func), nb::name(name), extra...);
    // An instancemethod binds `self` as a plain Python function does.
    namespace_[name] = nb::steal(PyInstanceMethod_New(fn.ptr()));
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
