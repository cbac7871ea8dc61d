// The log handler that the mod appends to the host's loggers: every record it takes becomes one
// line "{dt} {level} {msg}" handed to the feeder's send operation.
#include <nanobind/nanobind.h>

#include <cstring>
#include <utility>
#include <vector>

#include "bridge/attrs.hpp"
#include "bridge/datetime_api.hpp"
#include "bridge/datetime_text.hpp"
#include "bridge/host.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "bridge/pyclass.hpp"

namespace nb = nanobind;

namespace {

// The date part of a line whose calendar time cannot be had or formatted. Peers match this text
// byte for byte: it must stay as it is.
constexpr const char *kNoDateText = "0000-00-00";

// The names the handler reads and calls, interned once at import: a line's, the handler's own,
// and those its lock is made with.
// clang-format off
#define LOGTAP_NAMES(NAME, TEXT)                                                                   \
  NAME(get_instance) NAME(calendar_dt) NAME(DATETIME_FORMAT) NAME(strftime) NAME(level_name)       \
  NAME(message) NAME(send_logtap) NAME(format) NAME(formatter) NAME(lock) NAME(acquire)            \
  NAME(release) NAME(write) NAME(print) NAME(encoding) NAME(log_formatter)                         \
  NAME(new_fine_grained_lock) NAME(RLock) NAME(catch_warnings) NAME(suppressed_deprecations)       \
  TEXT(enter, "__enter__") TEXT(exit, "__exit__") NAME(simplefilter) NAME(ignore)                  \
  TEXT(concurrency_module, "logbook.concurrency") TEXT(utils_module, "logbook.utils")              \
  TEXT(threading_module, "threading") TEXT(warnings_module, "warnings")                            \
  TEXT(logtap_module, "kelvane_mod_pro.feeder.logtap")
// clang-format on

KMP_INTERNED_NAMES(Names, LOGTAP_NAMES);
Names names;

// A host object found once and then held weakly. Held strongly for the life of the process, the
// host's Environment class (which holds the running environment) or its logger module (whose
// loggers hold the handlers) would keep the whole run alive past the interpreter's last
// collection at exit; looked up at every line, they would cost a tenth of the line.
class WeakHostObject {
 public:
  explicit WeakHostObject(nb::object (*find)()) : find_(find) {}

  nb::object get() {
    if (ref_) {
      nb::object alive = referent();
      if (alive.is_valid()) return alive;
    }
    nb::object found = find_();
    PyObject *ref = PyWeakref_NewRef(found.ptr(), nullptr);
    if (!ref) PyErr_Clear();  // not weakly referenceable: found again at each use
    Py_XSETREF(ref_, ref);
    return found;
  }

 private:
  // The object while it lives, else an empty object.
  nb::object referent() const {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *alive = nullptr;
    if (PyWeakref_GetRef(ref_, &alive) < 0) throw nb::python_error();
    return alive ? nb::steal(alive) : nb::object();
#else
    PyObject *alive = PyWeakref_GetObject(ref_);  // borrowed; None once it is gone
    return alive && alive != Py_None ? nb::borrow(alive) : nb::object();
#endif
  }

  nb::object (*find_)();
  PyObject *ref_ = nullptr;
};

WeakHostObject environment_class{&kmp::host::environment_class};
WeakHostObject logger_module{&kmp::host::logger_module};

// Looked up once at import and kept for the life of the process (kmp::keep_for_process).
struct Cache {
  PyObject *builtins = nullptr;
  PyObject *handler_init = nullptr;  // logbook.Handler.__init__
  PyObject *mixin_init = nullptr;    // logbook.StringFormatterHandlerMixin.__init__
  PyObject *zero = nullptr;
  PyObject *fallback_date = nullptr;
  PyObject *default_pattern = nullptr;  // the host's usual DATETIME_FORMAT
};
Cache cache;

// What the fast paths recognise, each only to skip a call through Python: released when the
// interpreter starts to exit (release_shortcuts), after which the same calls go through Python.
// They are the module's own functions and logbook's, whose owners go away at exit.
struct Shortcuts {
  PyObject *handler_format = nullptr;       // logbook.Handler.format, the function
  PyObject *handler_format_code = nullptr;  // and the code it had at import
  PyObject *write_method = nullptr;         // LogHandler.write as the class holds it
  PyObject *log_formatter = nullptr;
};
Shortcuts shortcuts;

// The module's log_formatter, which a new handler formats with.
nb::object the_log_formatter() {
  if (shortcuts.log_formatter) return nb::borrow(shortcuts.log_formatter);
  return kmp::get_attr(kmp::import_module(names.logtap_module), names.log_formatter);
}

void release_shortcuts() {
  Py_CLEAR(shortcuts.handler_format);
  Py_CLEAR(shortcuts.handler_format_code);
  Py_CLEAR(shortcuts.write_method);
  Py_CLEAR(shortcuts.log_formatter);
}

using kmp::call;
using kmp::call_method;
using kmp::checked;
using kmp::get_attr;
using kmp::set_attr;
PyObject *keep(nb::object o) { return kmp::keep_for_process(std::move(o)); }

// The date part of a line: its text, or, for the host's usual pattern, the date-time itself,
// whose digits go straight into the line (strftime costs more than the rest of the line).
struct DatePart {
  nb::object text;
  nb::object digits_of;
};

// The first year whose text the digits of the default pattern write as strftime does: "%Y" writes
// earlier years without leading zeros, so those go through strftime.
constexpr int kFirstFourDigitYear = 1000;

// The host's calendar time.
nb::object calendar_time() {
  nb::object env = call_method(environment_class.get(), names.get_instance);
  return get_attr(env, names.calendar_dt);
}

// The calendar time in the host's pattern.
DatePart read_date_part() {
  nb::object dt = calendar_time();
  // Would fail in strftime anyway; spare raising and discarding an AttributeError.
  if (dt.is_none()) return DatePart{nb::borrow(cache.fallback_date), nb::object()};
  nb::object pattern = get_attr(logger_module.get(), names.DATETIME_FORMAT);
  if (PyDateTime_CheckExact(dt.ptr()) && PyDateTime_GET_YEAR(dt.ptr()) >= kFirstFourDigitYear &&
      PyUnicode_CheckExact(pattern.ptr()) &&
      (pattern.ptr() == cache.default_pattern ||
       PyUnicode_Compare(pattern.ptr(), cache.default_pattern) == 0))
    return DatePart{nb::object(), std::move(dt)};
  return DatePart{kmp::format_text(call_method(dt, names.strftime, pattern)), nb::object()};
}

// The date part of a line, or the fallback when the calendar time cannot be had or formatted
// (any Exception; an interrupt or exit request goes on).
DatePart date_part_or_fallback() {
  try {
    return read_date_part();
  } catch (nb::python_error &error) {
    if (!error.matches(PyExc_Exception)) throw;
    return DatePart{nb::borrow(cache.fallback_date), nb::object()};
  }
}

void put_text(PyObject *line, Py_ssize_t at, const char *ascii, Py_ssize_t n) {
  if (PyUnicode_KIND(line) == PyUnicode_1BYTE_KIND) {
    std::memcpy(PyUnicode_1BYTE_DATA(line) + at, ascii, static_cast<size_t>(n));
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    PyUnicode_WRITE(PyUnicode_KIND(line), PyUnicode_DATA(line), at + i, ascii[i]);
}

void put_text(PyObject *line, Py_ssize_t at, PyObject *part) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(part);
  if (PyUnicode_KIND(line) == PyUnicode_1BYTE_KIND) {  // then so is every part
    std::memcpy(PyUnicode_1BYTE_DATA(line) + at, PyUnicode_1BYTE_DATA(part),
                static_cast<size_t>(n));
    return;
  }
  if (PyUnicode_CopyCharacters(line, at, part, 0, n) < 0) throw nb::python_error();
}

// "{date} {level} {message}" in one allocation.
nb::object make_line(const DatePart &date, PyObject *level, PyObject *message) {
  char digits[kmp::kDateTimeDigits];
  if (date.digits_of.is_valid()) kmp::write_datetime_digits(date.digits_of.ptr(), digits);
  PyObject *parts[] = {date.digits_of.is_valid() ? nullptr : date.text.ptr(), level, message};
  Py_ssize_t length = 2;
  Py_UCS4 widest = 127;
  for (PyObject *part : parts) {
    if (!part) {
      length += kmp::kDateTimeDigits;
      continue;
    }
    length += PyUnicode_GET_LENGTH(part);
    Py_UCS4 w = PyUnicode_MAX_CHAR_VALUE(part);
    if (w > widest) widest = w;
  }
  nb::object out = checked(PyUnicode_New(length, widest));
  Py_ssize_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) put_text(out.ptr(), at++, " ", 1);
    if (!parts[i]) {
      put_text(out.ptr(), at, digits, kmp::kDateTimeDigits);
      at += kmp::kDateTimeDigits;
      continue;
    }
    put_text(out.ptr(), at, parts[i]);
    at += PyUnicode_GET_LENGTH(parts[i]);
  }
  return out;
}

nb::object log_formatter(nb::handle record, nb::handle /* handler */) {
  DatePart date = date_part_or_fallback();
  nb::object level = kmp::format_text(get_attr(record, names.level_name));
  nb::object message = kmp::format_text(get_attr(record, names.message));
  return make_line(date, level.ptr(), message.ptr());
}

// Hands the line on to send_logtap(calendar_dt, line, 0).
void send(nb::handle self, nb::handle item) {
  nb::object dt = calendar_time();
  nb::object target = get_attr(self, names.send_logtap);
  if (!target.is_none()) call(target, dt, item, cache.zero);
}

// print("LogHandler", error) on sys.stdout; a failure of the print itself is dropped too.
void report_failed_send(nb::python_error &error) {
  try {
    nb::object print = get_attr(cache.builtins, names.print);
    nb::object pair = checked(PyTuple_Pack(2, nb::str("LogHandler").ptr(), error.value().ptr()));
    call(print, pair);
  } catch (nb::python_error &failure) {
    if (!failure.matches(PyExc_Exception)) throw;
  }
}

void handler_write(nb::handle self, nb::handle item) {
  try {
    send(self, item);
  } catch (nb::python_error &error) {
    if (!error.matches(PyExc_Exception)) throw;
    // The host's logging must go on: report the failure on standard output, as print() does.
    report_failed_send(error);
  }
}

// The method `name` of `self` without making a bound method where the interpreter does not:
// *unbound is true when the result is the class's function, to be called with `self` first.
nb::object find_method(nb::handle self, PyObject *name, bool *unbound) {
#if PY_VERSION_HEX < 0x030C0000
  PyObject *method = nullptr;
  *unbound = _PyObject_GetMethod(self.ptr(), name, &method) == 1;
  return checked(method);
#else
  *unbound = false;
  return checked(PyObject_GetAttr(self.ptr(), name));
#endif
}

// True when `method`, found by find_method, is `function` of the class, called on `self`.
bool is_class_function(nb::handle method, bool unbound, nb::handle self, PyObject *function) {
  if (unbound) return method.ptr() == function;
  return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
         PyMethod_GET_FUNCTION(method.ptr()) == function;
}

nb::object call_found(nb::handle method, bool unbound, nb::handle self, nb::handle arg) {
  PyObject *args[] = {self.ptr(), arg.ptr()};
  if (unbound) return checked(PyObject_Vectorcall(method.ptr(), args, 2, nullptr));
  return checked(
      PyObject_Vectorcall(method.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.format(record). When that is logbook's own Handler.format, its two lines run here, and
// the mod's formatter is called without a trip through Python: same reads, same calls.
nb::object format_record(nb::handle self, nb::handle record) {
  bool unbound;
  nb::object format = find_method(self, names.format, &unbound);
  bool base_format = shortcuts.handler_format &&
                     is_class_function(format, unbound, self, shortcuts.handler_format) &&
                     PyFunction_GET_CODE(shortcuts.handler_format) == shortcuts.handler_format_code;
  if (!base_format) return call_found(format, unbound, self, record);
  nb::object formatter = get_attr(self, names.formatter);
  if (formatter.is_none()) return get_attr(record, names.message);
  formatter = get_attr(self, names.formatter);
  if (shortcuts.log_formatter && formatter.ptr() == shortcuts.log_formatter)
    return log_formatter(record, self);
  PyObject *args[] = {record.ptr(), self.ptr()};
  return checked(PyObject_Vectorcall(formatter.ptr(), args, 2, nullptr));
}

// self.write(line); the mod's own write is called directly. True when it succeeded, false with
// the error pending.
bool write_line(nb::handle self, nb::handle line) {
  try {
    bool unbound;
    nb::object write = find_method(self, names.write, &unbound);
    if (shortcuts.write_method && is_class_function(write, unbound, self, shortcuts.write_method))
      handler_write(self, line);
    else
      call_found(write, unbound, self, line);
  } catch (nb::python_error &e) {
    e.restore();
    return false;
  }
  return true;
}

void handler_emit(nb::handle self, nb::handle record) {
  // Formatting may be slow or fail; neither happens under the lock.
  nb::object line = format_record(self, record);
  nb::object lock = get_attr(self, names.lock);
  call_method(lock, names.acquire);

  if (write_line(self, line)) {
    checked(PyObject_CallMethodNoArgs(lock.ptr(), names.release));
    return;
  }
  {
    // The write's failure is the one to report, not a later one of the release.
    nb::error_scope failure;
    PyObject *released = PyObject_CallMethodNoArgs(lock.ptr(), names.release);
    if (released)
      Py_DECREF(released);
    else
      PyErr_Clear();
  }
  throw nb::python_error();
}

// The factory is deprecated in recent logbook, which logs a deprecation message on each call.
nb::object new_lock() {
  nb::object concurrency = kmp::import_module(names.concurrency_module);
  nb::object factory;
  if (!kmp::lookup_attr(concurrency, names.new_fine_grained_lock, &factory))
    return call_method(kmp::import_module(names.threading_module), names.RLock);

  nb::object warnings = kmp::import_module(names.warnings_module);
  nb::object utils = kmp::import_module(names.utils_module);
  std::vector<nb::object> contexts;
  contexts.push_back(call_method(warnings, names.catch_warnings));
  nb::object suppressed;
  if (kmp::lookup_attr(utils, names.suppressed_deprecations, &suppressed))
    contexts.push_back(call(suppressed));
  std::size_t entered = 0;
  auto leave = [&]() {
    while (entered > 0) call_method(contexts[--entered], names.exit, Py_None, Py_None, Py_None);
  };
  try {
    for (; entered < contexts.size(); ++entered) call_method(contexts[entered], names.enter);
    call_method(warnings, names.simplefilter, names.ignore, PyExc_DeprecationWarning);
    nb::object lock = call(factory);
    leave();
    return lock;
  } catch (...) {
    try {
      leave();
    } catch (...) {
    }
    throw;
  }
}

void handler_init(nb::handle self, nb::handle send_logtap, nb::handle level,
                  nb::handle format_string, nb::handle encoding, nb::handle filter,
                  nb::handle bubble) {
  // The base classes' __init__ runs Python code, which may reach this very handler.
  kmp::ConstructionGuard guard(self.ptr(), "LogHandler");
  call(cache.handler_init, self, level, filter, bubble);
  call(cache.mixin_init, self, format_string);
  set_attr(self, names.encoding, encoding);
  set_attr(self, names.lock, new_lock());
  set_attr(self, names.send_logtap, send_logtap);
  set_attr(self, names.formatter, the_log_formatter());
}

}  // namespace

NB_MODULE(logtap, m) {
  kmp::begin_module(
      m, "Log capture: a logbook handler that forwards each formatted record as a log feed.");

  kmp::datetime_api();
  names.intern();
  nb::module_ logbook = nb::module_::import_("logbook");
  nb::object handler = logbook.attr("Handler");
  nb::object mixin = logbook.attr("StringFormatterHandlerMixin");
  nb::object notset = logbook.attr("NOTSET");
  environment_class.get();  // the host must have it: found now, as the module is imported

  cache.builtins = keep(nb::module_::import_("builtins"));
  cache.handler_init = keep(handler.attr("__init__"));
  {
    // The format operation as the class defines it (a plain function), else nothing to match.
    PyObject *format = PyDict_GetItemString(
        reinterpret_cast<PyTypeObject *>(handler.ptr())->tp_dict, "format");
    if (format && PyFunction_Check(format)) {
      shortcuts.handler_format_code = nb::borrow(PyFunction_GET_CODE(format)).release().ptr();
      shortcuts.handler_format = nb::borrow(format).release().ptr();
    }
  }
  cache.mixin_init = keep(mixin.attr("__init__"));
  cache.zero = keep(nb::int_(0));
  cache.fallback_date = keep(nb::str(kNoDateText));
  {
    // The host's own pattern object when it is the usual one, so that a pointer test finds it.
    nb::str usual("%Y-%m-%d %H:%M:%S");
    nb::object host_pattern = nb::getattr(kmp::host::logger_module(), "DATETIME_FORMAT",
                                          nb::none());
    bool same = PyUnicode_CheckExact(host_pattern.ptr()) &&
                PyUnicode_Compare(host_pattern.ptr(), usual.ptr()) == 0;
    cache.default_pattern = keep(same ? host_pattern : nb::object(usual));
  }
  m.def("log_formatter", &log_formatter, nb::arg("record").none(), nb::arg("handler").none(),
        "The line of a record: the host's calendar time in its DATETIME_FORMAT (\"0000-00-00\" "
        "when there is none to format), the level name and the message, separated by blanks.");
  shortcuts.log_formatter = nb::object(m.attr("log_formatter")).release().ptr();

  nb::object log_handler =
      kmp::PyClassBuilder(m, "LogHandler", nb::make_tuple(handler, mixin))
          .attr("__doc__", nb::str("Hands every record it takes, as one formatted line, to "
                                   "send_logtap(calendar_dt, line, 0)."))
          .def("__init__",
               "($self, send_logtap, level=0, format_string=None, encoding=None, filter=None, "
               "bubble=False)",
               "A handler whose lines go to send_logtap(calendar_dt, line, 0); the other\n"
               "arguments are logbook.Handler's and StringFormatterHandlerMixin's.",
               &handler_init, nb::arg("self"), nb::arg("send_logtap").none(),
               nb::arg("level").none() = notset, nb::arg("format_string").none() = nb::none(),
               nb::arg("encoding").none() = nb::none(), nb::arg("filter").none() = nb::none(),
               nb::arg("bubble").none() = false)
          .def("emit", "($self, record)",
               "Formats the record (outside the lock), then writes the line under the lock.",
               &handler_emit, nb::arg("self"), nb::arg("record").none())
          .def("write", "($self, item)",
               "Sends one line with the host's calendar time and the tag 0; a failure of\n"
               "the send is printed as one line on sys.stdout and goes no further.",
               &handler_write, nb::arg("self"), nb::arg("item").none())
          .finish();
  // The method object the class holds, to know a write that nothing has replaced.
  PyObject *write = PyDict_GetItemString(
      reinterpret_cast<PyTypeObject *>(log_handler.ptr())->tp_dict, "write");
  if (!write) {
    PyErr_SetString(PyExc_SystemError, "LogHandler was made without its write method");
    throw nb::python_error();
  }
  shortcuts.write_method = nb::borrow(write).release().ptr();
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&release_shortcuts));
}
