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

// What the mod takes from the host, module by module.
Member user_system_log_member{"kelvane.utils.logger", "user_system_log"};
Member environment_member{"kelvane.environment", "Environment"};
Member event_member{"kelvane.events", "EVENT"};
Member risk_member{"kelvane.utils.risk", "Risk"};
Member abstract_mod_member{"kelvane.interface", "AbstractMod"};

}  // namespace

nb::object logger_module() {
  static PyObject *name = intern_name("kelvane.utils.logger");
  return import_module(name);
}

nb::object user_system_log() { return user_system_log_member.get(); }
nb::object environment_class() { return environment_member.get(); }
nb::object event_enum() { return event_member.get(); }
nb::object risk_class() { return risk_member.get(); }
nb::object abstract_mod() { return abstract_mod_member.get(); }

}  // namespace kmp::host
