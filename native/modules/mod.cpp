// The plug-in object the host drives: settings merge and wiring at start-up, the profiler relay,
// and the last flush (and the record of a failed run) at tear-down.
#include <nanobind/nanobind.h>

#include <optional>

#include "bridge/datetime_text.hpp"
#include "bridge/host.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "bridge/pyclass.hpp"
#include "core/spool.hpp"

namespace nb = nanobind;

namespace {

// Kept for the life of the process (the module is never unloaded).
PyObject *datetime_class = nullptr;

// The log time format "%Y-%m-%d %H:%M:%S.00": the date-time to the second and a fixed ".00".
const char *const kTimeSuffix = ".00";

// Between the time and the bundle path of the log line sent when the data bundle is missing.
// Peers match this text byte for byte: it must stay as it is.
const char *const kNoBundleText = " 找不到bundle ";

struct MergeRow {
  const char *key;
  const char *node[2];  // path under env.config
  const char *name;
};

const MergeRow kMerge[] = {
    {"mivora_username", {"mod", "tallmark_data"}, "mivora_client_username"},
    {"mivora_password", {"mod", "tallmark_data"}, "mivora_client_password"},
    {"mivora_host", {"mod", "tallmark_data"}, "mivora_client_addr"},
    {"mivora_port", {"mod", "tallmark_data"}, "mivora_client_port"},
    {"bundle_path", {"base", nullptr}, "data_bundle_path"},
};

// The machine's local wall-clock time, naive, and its text in the log time format, both from one
// reading of the clock.
std::pair<nb::object, nb::object> local_now() {
  nb::object now = nb::handle(datetime_class).attr("now")();
  nb::object text = kmp::datetime_seconds_text(now, kTimeSuffix);
  return {now, text};
}

using kmp::concat;
using kmp::format_text;
using kmp::truthy;

void init(nb::handle self) {
  nb::setattr(self, "env", nb::none());
  nb::setattr(self, "mod_config", nb::none());
  nb::setattr(self, "runenv", nb::none());
  nb::setattr(self, "feeder", nb::none());
  nb::setattr(self, "active", nb::bool_(false));
}

// Paths that are not text (None, a number) count as missing: os.path.exists would take a number
// for a file descriptor.
bool bundle_exists(nb::handle path) {
  nb::module_ os = nb::module_::import_("os");
  bool path_like = PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr());
  if (!path_like) {
    int r = PyObject_IsInstance(path.ptr(), os.attr("PathLike").ptr());
    if (r < 0) throw nb::python_error();
    path_like = r != 0;
  }
  return path_like && truthy(os.attr("path").attr("exists")(path));
}

void start_up_steps(nb::handle self, nb::handle env, nb::handle mod_config) {
  nb::object settings = nb::module_::import_("kelvane_mod_pro.conf").attr("get_conf")();
  if (settings.is_none()) return;

  for (const MergeRow &row : kMerge) {
    // The value is looked up before its destination is touched.
    nb::object value = nb::steal(PyObject_GetItem(settings.ptr(), nb::str(row.key).ptr()));
    if (!value.is_valid()) throw nb::python_error();
    nb::object node = env.attr("config");
    for (const char *part : row.node)
      if (part) node = node.attr(part);
    nb::setattr(node, row.name, value);
  }
  nb::setattr(self, "env", env);
  nb::setattr(self, "mod_config", mod_config);

  // Looked up at each start-up, so a host or a test may put its own in place.
  nb::object runenv =
      nb::module_::import_("kelvane_mod_pro.runenv").attr("ProEnv")(env, mod_config);
  nb::setattr(self, "runenv", runenv);
  if (!truthy(runenv.attr("activate"))) return;

  nb::object feeder = nb::module_::import_("kelvane_mod_pro.feeder.feeder").attr("Feeder")(runenv);
  nb::setattr(self, "feeder", feeder);
  self.attr("_register_event")();

  nb::object log_handler = nb::module_::import_("kelvane_mod_pro.feeder.logtap").attr("LogHandler");
  nb::object own_env = self.attr("env");
  nb::object user_handler = log_handler(feeder.attr("send_log"), nb::arg("bubble") = true);
  own_env.attr("user_log").attr("handlers").attr("append")(user_handler);
  nb::object system_handler = log_handler(feeder.attr("send_log"), nb::arg("bubble") = true);
  kmp::host::user_system_log().attr("handlers").attr("append")(system_handler);
  nb::setattr(self, "active", nb::bool_(true));

  nb::object bundle = own_env.attr("config").attr("base").attr("data_bundle_path");
  if (!bundle_exists(bundle)) {
    auto [now, text] = local_now();
    nb::object line = concat({text, nb::str(kNoBundleText), format_text(bundle)});
    self.attr("feeder").attr("send_log")(now, line, 0);
  }
}

// A failed start-up says where the settings are and how to find what is wrong with them; the
// exception itself stays what callers expect (KeyError, TypeError, OSError, sqlite3 errors ...).
void add_setup_note(nb::python_error &error) {
  if (!error.matches(PyExc_Exception) || !nb::hasattr(error.value(), "add_note")) return;
  try {
    nb::object home = nb::module_::import_("os").attr("path").attr("expanduser")(nb::str("~"));
    nb::object note = concat({nb::str("kelvane_mod_pro: settings file "), nb::str(home),
                              nb::str("/.zentor/zentor.yml; `python -m kelvane_mod_pro check` "
                                      "reports everything a run needs that is missing")});
    error.value().attr("add_note")(note);
  } catch (nb::python_error &) {
    // The start-up failure is the one to report.
  }
}

void start_up(nb::handle self, nb::handle env, nb::handle mod_config) {
  try {
    start_up_steps(self, env, mod_config);
  } catch (nb::python_error &e) {
    add_setup_note(e);
    throw;
  }
}

void register_event(nb::handle self) {
  self.attr("feeder").attr("register_event")();
  nb::object event = kmp::host::event_enum().attr("ON_LINE_PROFILER_RESULT");
  self.attr("env")
      .attr("event_bus")
      .attr("add_listener")(event, self.attr("_on_line_profiler_result"));
}

void on_line_profiler_result(nb::handle self, nb::handle event) {
  nb::object result = event.attr("result");
  auto [now, text] = local_now();
  nb::object line = concat({text, nb::str(" PERF "), nb::str(result)});
  self.attr("feeder").attr("send_log")(now, line, 1);
}

// Runs one tear-down step; an Exception is kept (the first one) so that the later steps still
// run, anything else (an interrupt, an exit request) goes on at once.
template <typename Step>
void attempt(std::optional<nb::python_error> &first, Step &&step) {
  try {
    step();
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    if (!first) {
      first.emplace(std::move(e));
    } else if (nb::hasattr(first->value(), "add_note")) {
      nb::object note = concat({nb::str("tear_down also failed: "), nb::repr(e.value())});
      first->value().attr("add_note")(note);
    }
  }
}

// The feeds still queued after the last flush go to the spool, named by one error line with the
// command that sends them; that line's own log feed follows them there.
void spool_what_is_left(nb::handle writer) {
  // A host's own writer, or one without a spool folder (its refusals' error lines said so).
  if (!nb::hasattr(writer, "spool_queued") ||
      nb::getattr(writer, "spool_dir", nb::none()).is_none())
    return;
  nb::object path = writer.attr("spool_queued")();
  if (path.is_none()) return;
  std::string file = nb::str(path).c_str();
  std::string line = "feeds not delivered before the run ended are kept in " + file +
                     "; send them with: " +
                     kmp::core::resend_command(kmp::python_executable(), file);
  kmp::host::user_system_log().attr("error")(nb::str(line.c_str(), line.size()));
  writer.attr("spool_queued")();
}

// Whether the run was recorded or joined, so that its failure must be stored even when start-up
// failed after that point and the mod never became active.
bool run_recorded(nb::handle self, nb::handle runenv) {
  return truthy(self.attr("active")) || truthy(nb::getattr(runenv, "activate", nb::bool_(false)));
}

void tear_down(nb::handle self, nb::handle /* code */, nb::handle exception) {
  nb::object runenv = self.attr("runenv");
  if (runenv.is_none()) return;  // never started, or no settings: nothing to flush

  std::optional<nb::python_error> first;
  auto flush = [&] { runenv.attr("feeds_writer").attr("flush")(); };
  attempt(first, flush);
  if (!exception.is_none() && run_recorded(self, runenv)) {
    // The failure is recorded and sent whatever the feed service does; the first failure of
    // these steps is raised once they have all run.
    attempt(first, [&] { runenv.attr("save_exception")(exception); });
    nb::object feeder = self.attr("feeder");
    if (!feeder.is_none()) {
      attempt(first, [&] {
        nb::object now = nb::handle(datetime_class).attr("now")();
        feeder.attr("send_log")(now, format_text(exception), 0);
      });
    }
    attempt(first, flush);
  }
  // Also after a last flush that was answered: its error line about a refused group comes after it.
  attempt(first, [&] { spool_what_is_left(runenv.attr("feeds_writer")); });
  if (first) {
    first->restore();
    throw nb::python_error();
  }
}

}  // namespace

NB_MODULE(mod, m) {
  kmp::begin_module(m, "The kelvane plug-in: run recording and live feeds.");
  datetime_class = kmp::keep_for_process(nb::module_::import_("datetime").attr("datetime"));
  nb::object abstract_mod = kmp::host::abstract_mod();

  kmp::PyClassBuilder(m, "KelvaneProMod", nb::make_tuple(abstract_mod))
      .attr("__doc__",
            nb::str("Records the run and streams it as feeds to the local feed service."))
      .def("__init__", "($self)",
           "A mod not started yet: env, mod_config, runenv and feeder None,\n"
           "active False.",
           &init, nb::arg("self"))
      .def("start_up", "($self, env, mod_config)",
           "Merges the user's settings (~/.zentor/zentor.yml) into the host\n"
           "configuration and creates the run environment, which records the run;\n"
           "when that is activated, creates the feeder, registers the listeners and\n"
           "appends a log handler to each host logger. Without settings the mod\n"
           "stays inactive. A failure keeps its class and carries a note naming the\n"
           "settings file and `python -m kelvane_mod_pro check`.",
           &start_up, nb::arg("self"), nb::arg("env").none(), nb::arg("mod_config").none())
      .def("tear_down", "($self, code, exception=None)",
           "Flushes the feed writer; for a failed run of an active mod also stores\n"
           "the exception in the run record, sends its text as the last log feed and\n"
           "flushes again. Every step is attempted; the first failure is raised.\n"
           "Without a run environment it does nothing.",
           &tear_down, nb::arg("self"), nb::arg("code").none(),
           nb::arg("exception").none() = nb::none())
      .def("_register_event", "($self)",
           "Registers the feeder's listeners, then the line-profiler result listener.",
           &register_event, nb::arg("self"))
      .def("_on_line_profiler_result", "($self, event)",
           "Sends the text of event.result as a log feed with the tag 1.", &on_line_profiler_result,
           nb::arg("self"), nb::arg("event").none())
      .finish();
}
