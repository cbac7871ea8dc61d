// The host events the feeder listens to, and their registration on the host's event bus.
#include "modules/feeder/feeder.hpp"

#include <cstddef>
#include <utility>

#include "bridge/host.hpp"

namespace kmp::feeder {

namespace {

// The feeder's listeners: each host event with the method that takes it.
constexpr std::pair<PyObject * Names::*, PyObject * Names::*> kListeners[] = {
    {&Names::TRADE, &Names::_on_trade},
    {&Names::PRE_SETTLEMENT, &Names::_on_pre_settlement},
    {&Names::POST_SYSTEM_INIT, &Names::_on_post_system_init},
};
constexpr size_t kListenerCount = sizeof(kListeners) / sizeof(kListeners[0]);

}  // namespace

void Feeder::register_event(nb::handle self) {
  nb::object host_env = env;
  nb::object bus = get_attr(host_env, interned.event_bus);
  nb::object event_enum = kmp::host::event_enum();
  // Everything is looked up first, so that a missing name registers nothing at all.
  nb::object types[kListenerCount], listeners[kListenerCount];
  for (size_t i = 0; i < kListenerCount; ++i) {
    types[i] = get_attr(event_enum, interned.*kListeners[i].first);
    listeners[i] = get_attr(self, interned.*kListeners[i].second);
  }
  for (size_t i = 0; i < kListenerCount; ++i)
    call_method(bus, interned.add_listener, types[i], listeners[i]);
}

}  // namespace kmp::feeder
