// Module kelvane_mod_pro.feeder.feeder: the class Feeder (its parts in native/modules/feeder/)
// and the feed layouts as Python sees them.
#include <nanobind/nanobind.h>

#include <vector>

#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "bridge/pyclass.hpp"
#include "modules/feeder/feeder.hpp"

namespace nb = nanobind;
namespace layouts = kmp::core::feed_layouts;

using kmp::checked;
using kmp::get_attr;
using kmp::feeder::Feeder;
using kmp::feeder::interned;

namespace {

// The feed layouts as Python sees them: a read-only mapping of each kind to its field names.
nb::object feed_layouts_mapping() {
  nb::dict kinds;
  layouts::for_each_layout([&](const auto &layout) {
    std::vector<nb::object> names;
    // Names are taken in the layout's own order, which is also the order the records are filled
    // in, so a name's index here is its value's index in a record.
    for (const layouts::Field &field : layout.fields)
      names.push_back(checked(PyUnicode_FromString(field.name)));
    // A tuple, because the read-only proxy guards only the mapping itself: a list inside it could
    // still be changed.
    kinds[layout.kind] = kmp::tuple_of(names);
  });
  // The proxy keeps the dict alive after this function returns.
  return checked(PyDictProxy_New(kinds.ptr()));
}

// A Python attribute over an object member; any value, None included, can be assigned.
template <nb::object Feeder::*member>
void add_object_attribute(nb::class_<Feeder> &cls, const char *name) {
  cls.def_prop_rw(
      name, [](Feeder &f) { return f.*member; },
      [](Feeder &f, nb::handle value) { f.*member = nb::borrow(value); },
      nb::for_setter(nb::arg("value").none()));
}

}  // namespace

NB_MODULE(feeder, m) {
  kmp::begin_module(
      m, "Feed production: trade, log, risk, portfolio, plot, position and account records.");
  // Has to run before a Feeder can be made: the constructor and the methods look attributes up
  // through the pointers filled here.
  interned.init();
  m.attr("FEED_LAYOUTS") = feed_layouts_mapping();

  // A feeder can be part of a reference cycle: register_event hands its bound methods to the event
  // bus, which is reached from the env it holds. A new object member therefore belongs in gc_refs
  // too.
  nb::class_<Feeder> cls(
      m, "Feeder", nb::type_slots(kmp::GcSlots<Feeder>::slots),
      "Builds the feeds of a run and hands them to the run environment's writer.");
  add_object_attribute<&Feeder::runenv>(cls, "runenv");
  add_object_attribute<&Feeder::env>(cls, "_env");
  // None until system initialisation. Settlement can replace the array with a longer one: slot 250
  // of a 250-slot array gives a new array of 251, so a reference taken earlier goes stale.
  add_object_attribute<&Feeder::daily_returns>(cls, "_daily_returns");
  add_object_attribute<&Feeder::benchmark_daily_returns>(cls, "_benchmark_daily_returns");
  add_object_attribute<&Feeder::risk_free_rate>(cls, "_risk_free_rate");
  // Assigning here leaves the stored datetime64 unit alone; calendar_slot uses that unit only for
  // the very calendar object it was found for.
  add_object_attribute<&Feeder::trading_calendar>(cls, "_trading_calendar");
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle runenv) {
        kmp::initialise_once<Feeder>(self, "Feeder", [&] {
          // Read once: assigning runenv later does not change _env.
          nb::object env = get_attr(runenv, interned.env);
          return Feeder(nb::borrow(runenv), std::move(env));
        });
      },
      nb::arg("runenv").none(), "A feeder on the run environment `runenv` and its host env.");
  // An int comes back without a float conversion, so one too large for a double does not overflow.
  cls.def_static("none_if_nan", &kmp::feeder::none_if_nan, nb::arg("v").none(),
                 "None when v is NaN, else v unchanged; v must be a number.")
      .def(
          "send_log",
          [](Feeder &f, nb::handle when, nb::handle text, nb::handle log_tag) {
            f.send_log(when, text, log_tag);
          },
          nb::arg("datetime").none(), nb::arg("text").none(), nb::arg("log_tag").none(),
          "Writes one log feed; a None text writes nothing.")
      .def(
          "_on_trade", [](Feeder &f, nb::handle event) { f.on_trade(event); },
          nb::arg("event").none())
      .def(
          "register_event",
          [](nb::pointer_and_handle<Feeder> self) { self.p->register_event(self.h); },
          "Adds the trade, pre-settlement and system-initialisation listeners to the host's\n"
          "event bus.")
      .def(
          "_on_post_system_init", [](Feeder &f, nb::handle) { f.on_post_system_init(); },
          nb::arg("event").none())
      .def(
          "_on_pre_settlement", [](Feeder &f, nb::handle) { f.on_pre_settlement(); },
          nb::arg("event").none())
      .def("_send_portfolio_feed", [](Feeder &f) { f.send_portfolio_feed(); });
}
