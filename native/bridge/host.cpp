#include "bridge/host.hpp"

#include "bridge/attrs.hpp"
#include "bridge/py.hpp"

namespace kmp::host {
namespace {

// module.<name>, with both names interned once.
nb::object member(const char *module, const char *name, PyObject *&module_name,
                  PyObject *&member_name) {
  if (!module_name) module_name = intern_name(module);
  if (!member_name) member_name = intern_name(name);
  return get_attr(import_module(module_name), member_name);
}

}  // namespace

nb::object logger_module() {
  static PyObject *name = intern_name("kelvane.utils.logger");
  return import_module(name);
}

nb::object user_system_log() {
  static PyObject *name = intern_name("user_system_log");
  return get_attr(logger_module(), name);
}

nb::object environment_class() {
  static PyObject *module = nullptr, *name = nullptr;
  return member("kelvane.environment", "Environment", module, name);
}

nb::object event_enum() {
  static PyObject *module = nullptr, *name = nullptr;
  return member("kelvane.events", "EVENT", module, name);
}

nb::object risk_class() {
  static PyObject *module = nullptr, *name = nullptr;
  return member("kelvane.utils.risk", "Risk", module, name);
}

nb::object abstract_mod() {
  static PyObject *module = nullptr, *name = nullptr;
  return member("kelvane.interface", "AbstractMod", module, name);
}

}  // namespace kmp::host
