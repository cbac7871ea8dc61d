// The plug-in object the host drives: settings merge and wiring at start-up, the profiler relay,
// and the last flush (and the record of a failed run) at tear-down.
#include <nanobind/nanobind.h>

#include <optional>

#include "bridge/datetime_text.hpp"
#include "bridge/host.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "bridge/pyclass.hpp"
#include "core/settings_table.hpp"
#include "core/spool.hpp"

namespace nb = nanobind;

namespace {

namespace settings = kmp::core::settings;

// The names the mod reads, calls and sets, interned once at import: its own attributes and
// methods, the settings merged into the host configuration, the wiring, tear-down, and the
// standard library's.
// clang-format off
#define MOD_NAMES(NAME, TEXT)                                                                      \
  NAME(env) NAME(mod_config) NAME(runenv) NAME(feeder) NAME(active) NAME(_register_event)          \
  NAME(_on_line_profiler_result)                                                                   \
  TEXT(mivora_username, settings::kMivoraUsername.name)                                           \
  TEXT(mivora_password, settings::kMivoraPassword.name)                                           \
  TEXT(mivora_host, settings::kMivoraHost.name) TEXT(mivora_port, settings::kMivoraPort.name)     \
  TEXT(bundle_path, settings::kBundlePath.name) NAME(config) NAME(mod) NAME(tallmark_data)        \
  NAME(base)                                                                                       \
  NAME(mivora_client_username) NAME(mivora_client_password) NAME(mivora_client_addr)               \
  NAME(mivora_client_port) NAME(data_bundle_path)                                                  \
  NAME(get_conf) NAME(ProEnv) NAME(activate) NAME(Feeder) NAME(LogHandler) NAME(send_log)          \
  NAME(bubble) NAME(user_log) NAME(handlers) NAME(append) NAME(register_event)                     \
  NAME(ON_LINE_PROFILER_RESULT) NAME(event_bus) NAME(add_listener) NAME(result)                    \
  NAME(feeds_writer) NAME(flush) NAME(save_exception) NAME(spool_queued) NAME(spool_dir)           \
  NAME(error) NAME(add_note) NAME(tell_run_end) NAME(algorithm_id) NAME(backtest_id)              \
  NAME(now) NAME(path) NAME(exists) NAME(expanduser) NAME(PathLike)                                \
  TEXT(os_module, "os")                                                                            \
  TEXT(conf_module, "kelvane_mod_pro.conf")                                                        \
  TEXT(runenv_module, "kelvane_mod_pro.runenv")                                                    \
  TEXT(feeder_module, "kelvane_mod_pro.feeder.feeder")                                             \
  TEXT(logtap_module, "kelvane_mod_pro.feeder.logtap")
// clang-format on

KMP_INTERNED_NAMES(Names, MOD_NAMES);
Names names;

using kmp::call;
using kmp::call_method;
using kmp::checked;
using kmp::concat;
using kmp::format_text;
using kmp::get_attr;
using kmp::import_module;
using kmp::set_attr;
using kmp::truthy;

// Kept for the life of the process (the module is never unloaded).
PyObject *datetime_class = nullptr;

// The log time format "%Y-%m-%d %H:%M:%S.00": the date-time to the second and a fixed ".00".
const char *const kTimeSuffix = ".00";

// Between the time and the bundle path of the log line sent when the data bundle is missing.
// Peers match this text byte for byte: it must stay as it is.
const char *const kNoBundleText = " 找不到bundle ";

// A settings value written into the host configuration: settings[key] goes to
// env.config.<node...>.<name>.
struct MergeRow {
  PyObject *Names::*key;
  PyObject *Names::*node[2];  // path under env.config; the second may be unused
  PyObject *Names::*name;
};

const MergeRow kMerge[] = {
    {&Names::mivora_username, {&Names::mod, &Names::tallmark_data}, &Names::mivora_client_username},
    {&Names::mivora_password, {&Names::mod, &Names::tallmark_data}, &Names::mivora_client_password},
    {&Names::mivora_host, {&Names::mod, &Names::tallmark_data}, &Names::mivora_client_addr},
    {&Names::mivora_port, {&Names::mod, &Names::tallmark_data}, &Names::mivora_client_port},
    {&Names::bundle_path, {&Names::base, nullptr}, &Names::data_bundle_path},
};

// The machine's local wall-clock time, naive, and its text in the log time format, both from one
// reading of the clock.
std::pair<nb::object, nb::object> local_now() {
  nb::object now = call_method(datetime_class, names.now);
  nb::object text = kmp::datetime_seconds_text(now, kTimeSuffix);
  return {now, text};
}

// A member of one of the mod's own modules, looked up at each use, so that a host or a test may
// put its own in place.
nb::object own_member(PyObject *module, PyObject *name) {
  return get_attr(import_module(module), name);
}

void init(nb::handle self) {
  for (PyObject *name : {names.env, names.mod_config, names.runenv, names.feeder})
    set_attr(self, name, Py_None);
  set_attr(self, names.active, Py_False);
}

// Paths that are not text (None, a number) count as missing: os.path.exists would take a number
// for a file descriptor.
bool bundle_exists(nb::handle path) {
  nb::object os = import_module(names.os_module);
  bool path_like = PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr());
  if (!path_like) {
    int r = PyObject_IsInstance(path.ptr(), get_attr(os, names.PathLike).ptr());
    if (r < 0) throw nb::python_error();
    path_like = r != 0;
  }
  return path_like && truthy(call_method(get_attr(os, names.path), names.exists, path));
}

void merge_settings(nb::handle env, nb::handle settings) {
  for (const MergeRow &row : kMerge) {
    // The value is looked up before its destination is touched.
    nb::object value = checked(PyObject_GetItem(settings.ptr(), names.*row.key));
    nb::object node = get_attr(env, names.config);
    for (PyObject *Names::*part : row.node)
      if (part) node = get_attr(node, names.*part);
    set_attr(node, names.*row.name, value);
  }
}

// LogHandler(send_log, bubble=True)
nb::object new_log_handler(nb::handle log_handler, nb::handle send_log) {
  nb::object keywords = checked(PyTuple_Pack(1, names.bubble));
  PyObject *args[] = {nullptr, send_log.ptr(), Py_True};
  return checked(PyObject_Vectorcall(log_handler.ptr(), args + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.ptr()));
}

// handlers.append(handler) on a host logger.
void add_handler(nb::handle logger, nb::handle handler) {
  call_method(get_attr(logger, names.handlers), names.append, handler);
}

void start_up_steps(nb::handle self, nb::handle env, nb::handle mod_config) {
  nb::object settings = call(own_member(names.conf_module, names.get_conf));
  if (settings.is_none()) return;

  merge_settings(env, settings);
  set_attr(self, names.env, env);
  set_attr(self, names.mod_config, mod_config);

  nb::object runenv = call(own_member(names.runenv_module, names.ProEnv), env, mod_config);
  set_attr(self, names.runenv, runenv);
  if (!truthy(get_attr(runenv, names.activate))) return;

  nb::object feeder = call(own_member(names.feeder_module, names.Feeder), runenv);
  set_attr(self, names.feeder, feeder);
  call_method(self, names._register_event);

  nb::object log_handler = own_member(names.logtap_module, names.LogHandler);
  nb::object own_env = get_attr(self, names.env);
  nb::object user_handler = new_log_handler(log_handler, get_attr(feeder, names.send_log));
  add_handler(get_attr(own_env, names.user_log), user_handler);
  nb::object system_handler = new_log_handler(log_handler, get_attr(feeder, names.send_log));
  add_handler(kmp::host::user_system_log(), system_handler);
  set_attr(self, names.active, Py_True);

  nb::object bundle = get_attr(get_attr(get_attr(own_env, names.config), names.base),
                               names.data_bundle_path);
  if (!bundle_exists(bundle)) {
    auto [now, text] = local_now();
    nb::object line = concat({text, nb::str(kNoBundleText), format_text(bundle)});
    call_method(get_attr(self, names.feeder), names.send_log, now, line, nb::int_(0));
  }
}

// error.add_note(make_note()) where the exception has it (Python 3.11 and later).
template <typename MakeNote>
void add_note(nb::handle error, MakeNote &&make_note) {
  nb::object method;
  if (kmp::lookup_attr(error, names.add_note, &method)) call(method, make_note());
}

// A failed start-up says where the settings are and how to find what is wrong with them; the
// exception itself stays what callers expect (KeyError, TypeError, OSError, sqlite3 errors ...).
void add_setup_note(nb::python_error &error) {
  if (!error.matches(PyExc_Exception)) return;
  try {
    add_note(error.value(), [] {
      nb::object path = get_attr(import_module(names.os_module), names.path);
      nb::object home = call_method(path, names.expanduser, nb::str("~"));
      return concat({nb::str("kelvane_mod_pro: settings file "), kmp::str_of(home),
                     nb::str("/.zentor/zentor.yml; `python -m kelvane_mod_pro check` "
                             "reports everything a run needs that is missing")});
    });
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
  call_method(get_attr(self, names.feeder), names.register_event);
  nb::object event = get_attr(kmp::host::event_enum(), names.ON_LINE_PROFILER_RESULT);
  nb::object bus = get_attr(get_attr(self, names.env), names.event_bus);
  call_method(bus, names.add_listener, event, get_attr(self, names._on_line_profiler_result));
}

void on_line_profiler_result(nb::handle self, nb::handle event) {
  nb::object result = get_attr(event, names.result);
  auto [now, text] = local_now();
  nb::object line = concat({text, nb::str(" PERF "), kmp::str_of(result)});
  call_method(get_attr(self, names.feeder), names.send_log, now, line, nb::int_(1));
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
      return;
    }
    add_note(first->value(),
             [&] { return concat({nb::str("tear_down also failed: "), nb::repr(e.value())}); });
  }
}

// The feeds still queued after the last flush go to the spool, named by one error line with the
// command that sends them; that line's own log feed follows them there.
void spool_what_is_left(nb::handle writer) {
  // A host's own writer, or one without a spool folder (its refusals' error lines said so).
  nb::object spool_dir;
  if (!PyObject_HasAttr(writer.ptr(), names.spool_queued) ||
      !kmp::lookup_attr(writer, names.spool_dir, &spool_dir) || spool_dir.is_none())
    return;
  nb::object path = call_method(writer, names.spool_queued);
  if (path.is_none()) return;
  std::string file = nb::str(path).c_str();
  std::string line = "feeds not delivered before the run ended are kept in " + file +
                     "; send them with: " +
                     kmp::core::resend_command(kmp::python_executable(), file) +
                     " (so that the next run does not end so: start the feed service before it, "
                     "or set `feed_delivery: background` in the settings)";
  call_method(kmp::host::user_system_log(), names.error, kmp::str_of(line));
  call_method(writer, names.spool_queued);
}

// Whether the run was recorded or joined, so that its failure must be stored even when start-up
// failed after that point and the mod never became active.
bool run_recorded(nb::handle self, nb::handle runenv) {
  return truthy(get_attr(self, names.active)) ||
         truthy(kmp::get_optional_attr(runenv, names.activate));
}

// How the run ended, as the feed service is told: an interrupt (Ctrl-C, an exit request), a
// failure, or none.
const char *run_end_of(nb::handle exception) {
  if (exception.is_none()) return "finished";
  PyObject *type = PyExceptionInstance_Check(exception.ptr())
                       ? (PyObject *)Py_TYPE(exception.ptr())
                       : (PyType_Check(exception.ptr()) ? exception.ptr() : nullptr);
  bool interrupt = type && PyType_Check(type) &&
                   (PyType_IsSubtype((PyTypeObject *)type,
                                     (PyTypeObject *)PyExc_KeyboardInterrupt) ||
                    PyType_IsSubtype((PyTypeObject *)type, (PyTypeObject *)PyExc_SystemExit));
  return interrupt ? "interrupted" : "failed";
}

// The next flush of our own writer tells the feed service how the run ended (a host's own writer
// has no such call, and is left as it is).
void tell_run_end(nb::handle runenv, nb::handle exception) {
  nb::object writer = get_attr(runenv, names.feeds_writer);
  nb::object tell;
  if (!kmp::lookup_attr(writer, names.tell_run_end, &tell)) return;
  nb::object algorithm_id = get_attr(runenv, names.algorithm_id);
  nb::object backtest_id = get_attr(runenv, names.backtest_id);
  call(tell, nb::str(run_end_of(exception)), algorithm_id, backtest_id);
}

void tear_down(nb::handle self, nb::handle /* code */, nb::handle exception) {
  nb::object runenv = get_attr(self, names.runenv);
  if (runenv.is_none()) return;  // never started, or no settings: nothing to flush

  std::optional<nb::python_error> first;
  auto flush = [&] { call_method(get_attr(runenv, names.feeds_writer), names.flush); };
  bool failure_recorded = !exception.is_none() && run_recorded(self, runenv);
  // The run's end goes with the tear-down's last flush.
  if (!failure_recorded) attempt(first, [&] { tell_run_end(runenv, exception); });
  attempt(first, flush);
  if (failure_recorded) {
    // The failure is recorded and sent whatever the feed service does; the first failure of
    // these steps is raised once they have all run.
    attempt(first, [&] { call_method(runenv, names.save_exception, exception); });
    nb::object feeder = get_attr(self, names.feeder);
    if (!feeder.is_none()) {
      attempt(first, [&] {
        nb::object now = call_method(datetime_class, names.now);
        call_method(feeder, names.send_log, now,
                    kmp::exception_text(exception, format_text(exception)), nb::int_(0));
      });
    }
    attempt(first, [&] { tell_run_end(runenv, exception); });
    attempt(first, flush);
  }
  // Also after a last flush that was answered: its error line about a refused group comes after it.
  attempt(first, [&] { spool_what_is_left(get_attr(runenv, names.feeds_writer)); });
  if (first) {
    first->restore();
    throw nb::python_error();
  }
}

}  // namespace

NB_MODULE(mod, m) {
  kmp::begin_module(m, "The kelvane plug-in: run recording and live feeds.");
  names.intern();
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
