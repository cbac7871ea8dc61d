// The one place that imports the host's modules: what the modules need of the host, each looked
// up when it is asked for (the host may not have imported it yet, and tests put stand-ins in
// sys.modules). Each raises nb::python_error when the host lacks it.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp::host {

namespace nb = nanobind;

// The host's logger module, and its user_system_log logger.
nb::object logger_module();
nb::object user_system_log();

// The host's Environment class (its get_instance() is the running environment).
nb::object environment_class();

// The host's EVENT enumeration.
nb::object event_enum();

// The host's Risk class, which computes a run's risk figures.
nb::object risk_class();

// The host's AbstractMod, the base class of a mod.
nb::object abstract_mod();

}  // namespace kmp::host
