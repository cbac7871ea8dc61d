#include "bridge/host.hpp"

#include "bridge/attrs.hpp"
#include "bridge/py.hpp"

namespace kmp::host {
namespace {

// A member of one of the host's modules, its names interned when first asked for.
struct Member {
  const char *module;
  const char *name;
  PyObject *interned_module = nullptr;
  PyObject *interned_name = nullptr;

  nb::object get() {
    if (!interned_module) interned_module = intern_name(module);
    if (!interned_name) interned_name = intern_name(name);
    return get_attr(import_module(interned_module), interned_name);
  }
};

}  // namespace

nb::object logger_module() {
  static PyObject *name = intern_name("kelvane.utils.logger");
  return import_module(name);
}

nb::object user_system_log() {
  static Member m{"kelvane.utils.logger", "user_system_log"};
  return m.get();
}

nb::object environment_class() {
  static Member m{"kelvane.environment", "Environment"};
  return m.get();
}

nb::object event_enum() {
  static Member m{"kelvane.events", "EVENT"};
  return m.get();
}

nb::object risk_class() {
  static Member m{"kelvane.utils.risk", "Risk"};
  return m.get();
}

nb::object abstract_mod() {
  static Member m{"kelvane.interface", "AbstractMod"};
  return m.get();
}

}  // namespace kmp::host
