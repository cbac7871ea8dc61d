// The log handler that the mod appends to the host's loggers: every record it takes becomes one
// line "{dt} {level} {msg}" handed to the feeder's send operation.
#include <nanobind/nanobind.h>

#include <datetime.h>

#include <cstring>
#include <utility>
#include <vector>

#include "bridge/attrs.hpp"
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

// Looked up once at import and kept for the life of the process (kmp::keep_for_process).
struct Cache {
  PyObject *environment = nullptr;  // kelvane.environment.Environment
  PyObject *logger = nullptr;       // kelvane.utils.logger
  PyObject *builtins = nullptr;
  PyObject *handler_init = nullptr;  // logbook.Handler.__init__
  PyObject *handler_format = nullptr;       // logbook.Handler.format, the function
  PyObject *handler_format_code = nullptr;  // and the code it had at import
  PyObject *write_method = nullptr;         // LogHandler.write as the class holds it
  PyObject *mixin_init = nullptr;    // logbook.StringFormatterHandlerMixin.__init__
  PyObject *log_formatter = nullptr;
  PyObject *zero = nullptr;
  PyObject *fallback_date = nullptr;
  PyObject *default_pattern = nullptr;  // the host's usual DATETIME_FORMAT
  PyObject *s_get_instance = nullptr, *s_calendar_dt = nullptr, *s_datetime_format = nullptr,
           *s_strftime = nullptr, *s_level_name = nullptr, *s_message = nullptr,
           *s_send_logtap = nullptr, *s_format = nullptr, *s_lock = nullptr, *s_acquire = nullptr,
           *s_release = nullptr, *s_write = nullptr, *s_print = nullptr, *s_formatter = nullptr;
};
Cache cache;

using kmp::intern_name;
PyObject *keep(nb::object o) { return kmp::keep_for_process(std::move(o)); }

// Clears a pending Exception and returns true; leaves an interrupt or exit request pending.
bool clear_if_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// The date part of a line: its text, or, for the host's usual pattern, the date-time itself,
// whose digits go straight into the line (strftime costs more than the rest of the line).
struct DatePart {
  nb::object text;
  nb::object digits_of;
};

// The first year whose text the digits of the default pattern write as strftime does: "%Y" writes
// earlier years without leading zeros, so those go through strftime.
constexpr int kFirstFourDigitYear = 1000;

// The calendar time in the host's pattern; false with an error pending when it cannot be had
// (any Exception means the fallback).
bool read_date_part(DatePart *out) {
  nb::object env = nb::steal(PyObject_CallMethodNoArgs(cache.environment, cache.s_get_instance));
  if (!env.is_valid()) return false;
  nb::object dt = nb::steal(PyObject_GetAttr(env.ptr(), cache.s_calendar_dt));
  if (!dt.is_valid()) return false;
  if (dt.is_none()) {
    // Would fail in strftime anyway; spare raising and discarding an AttributeError.
    out->text = nb::borrow(cache.fallback_date);
    return true;
  }
  nb::object pattern = nb::steal(PyObject_GetAttr(cache.logger, cache.s_datetime_format));
  if (!pattern.is_valid()) return false;
  if (PyDateTime_CheckExact(dt.ptr()) && PyDateTime_GET_YEAR(dt.ptr()) >= kFirstFourDigitYear &&
      PyUnicode_CheckExact(pattern.ptr()) &&
      (pattern.ptr() == cache.default_pattern ||
       PyUnicode_Compare(pattern.ptr(), cache.default_pattern) == 0)) {
    out->digits_of = std::move(dt);
    return true;
  }
  nb::object text = nb::steal(PyObject_CallMethodOneArg(dt.ptr(), cache.s_strftime, pattern.ptr()));
  if (!text.is_valid()) return false;
  try {
    out->text = kmp::format_text(text);
  } catch (nb::python_error &error) {
    error.restore();
    return false;
  }
  return true;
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
  nb::object out = nb::steal(PyUnicode_New(length, widest));
  if (!out.is_valid()) throw nb::python_error();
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
  DatePart date;
  if (!read_date_part(&date)) {
    if (!clear_if_exception()) throw nb::python_error();
    date = DatePart{nb::borrow(cache.fallback_date), nb::object()};
  }
  nb::object level = nb::steal(PyObject_GetAttr(record.ptr(), cache.s_level_name));
  if (!level.is_valid()) throw nb::python_error();
  level = kmp::format_text(level);
  nb::object message = nb::steal(PyObject_GetAttr(record.ptr(), cache.s_message));
  if (!message.is_valid()) throw nb::python_error();
  message = kmp::format_text(message);
  return make_line(date, level.ptr(), message.ptr());
}

// One attempt to hand the line on; false with an error pending when it failed.
bool send(nb::handle self, nb::handle item) {
  nb::object env = nb::steal(PyObject_CallMethodNoArgs(cache.environment, cache.s_get_instance));
  if (!env.is_valid()) return false;
  nb::object dt = nb::steal(PyObject_GetAttr(env.ptr(), cache.s_calendar_dt));
  if (!dt.is_valid()) return false;
  nb::object target = nb::steal(PyObject_GetAttr(self.ptr(), cache.s_send_logtap));
  if (!target.is_valid()) return false;
  if (target.is_none()) return true;
  // The spare first slot lets a bound method put its self there instead of copying the args.
  PyObject *args[] = {nullptr, dt.ptr(), item.ptr(), cache.zero};
  nb::object result = nb::steal(
      PyObject_Vectorcall(target.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return result.is_valid();
}

void handler_write(nb::handle self, nb::handle item) {
  if (send(self, item)) return;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  // The host's logging must go on: report the failure on standard output, as print() does.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  nb::object error = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  nb::object pair = nb::steal(
      PyTuple_Pack(2, nb::str("LogHandler").ptr(), error.is_valid() ? error.ptr() : Py_None));
  if (!pair.is_valid()) throw nb::python_error();
  nb::object print = nb::steal(PyObject_GetAttr(cache.builtins, cache.s_print));
  nb::object printed;
  if (print.is_valid()) printed = nb::steal(PyObject_CallOneArg(print.ptr(), pair.ptr()));
  if (!printed.is_valid() && !clear_if_exception()) throw nb::python_error();
}

// The method `name` of `self` without making a bound method where the interpreter does not:
// *unbound is true when the result is the class's function, to be called with `self` first.
nb::object find_method(nb::handle self, PyObject *name, bool *unbound) {
#if PY_VERSION_HEX < 0x030C0000
  PyObject *method = nullptr;
  int found = _PyObject_GetMethod(self.ptr(), name, &method);
  if (!method) throw nb::python_error();
  *unbound = found == 1;
  return nb::steal(method);
#else
  *unbound = false;
  return kmp::checked(PyObject_GetAttr(self.ptr(), name));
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
  if (unbound) return kmp::checked(PyObject_Vectorcall(method.ptr(), args, 2, nullptr));
  return kmp::checked(
      PyObject_Vectorcall(method.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.format(record). When that is logbook's own Handler.format, its two lines run here, and
// the mod's formatter is called without a trip through Python: same reads, same calls.
nb::object format_record(nb::handle self, nb::handle record) {
  bool unbound;
  nb::object format = find_method(self, cache.s_format, &unbound);
  bool base_format = cache.handler_format &&
                     is_class_function(format, unbound, self, cache.handler_format) &&
                     PyFunction_GET_CODE(cache.handler_format) == cache.handler_format_code;
  if (!base_format) return call_found(format, unbound, self, record);
  nb::object formatter = kmp::checked(PyObject_GetAttr(self.ptr(), cache.s_formatter));
  if (formatter.is_none()) return kmp::checked(PyObject_GetAttr(record.ptr(), cache.s_message));
  formatter = kmp::checked(PyObject_GetAttr(self.ptr(), cache.s_formatter));
  if (formatter.ptr() == cache.log_formatter) return log_formatter(record, self);
  PyObject *args[] = {record.ptr(), self.ptr()};
  return kmp::checked(PyObject_Vectorcall(formatter.ptr(), args, 2, nullptr));
}

// self.write(line); the mod's own write is called directly. True when it succeeded, false with
// the error pending.
bool write_line(nb::handle self, nb::handle line) {
  try {
    bool unbound;
    nb::object write = find_method(self, cache.s_write, &unbound);
    if (is_class_function(write, unbound, self, cache.write_method))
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
  nb::object lock = nb::steal(PyObject_GetAttr(self.ptr(), cache.s_lock));
  if (!lock.is_valid()) throw nb::python_error();
  nb::object acquired = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), cache.s_acquire));
  if (!acquired.is_valid()) throw nb::python_error();

  bool written = write_line(self, line);
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!written) PyErr_Fetch(&type, &value, &tb);
  nb::object released = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), cache.s_release));
  if (type) {
    // The write's failure is the one to report, not a later one of the release.
    if (!released.is_valid()) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw nb::python_error();
  }
  if (!released.is_valid()) throw nb::python_error();
}

// The factory is deprecated in recent logbook, which logs a deprecation message on each call.
nb::object new_lock() {
  nb::module_ concurrency = nb::module_::import_("logbook.concurrency");
  if (!nb::hasattr(concurrency, "new_fine_grained_lock"))
    return nb::module_::import_("threading").attr("RLock")();

  nb::module_ warnings = nb::module_::import_("warnings");
  nb::module_ utils = nb::module_::import_("logbook.utils");
  std::vector<nb::object> contexts;
  contexts.push_back(warnings.attr("catch_warnings")());
  if (nb::hasattr(utils, "suppressed_deprecations"))
    contexts.push_back(utils.attr("suppressed_deprecations")());
  std::size_t entered = 0;
  auto leave = [&]() {
    while (entered > 0) contexts[--entered].attr("__exit__")(nb::none(), nb::none(), nb::none());
  };
  try {
    for (; entered < contexts.size(); ++entered) contexts[entered].attr("__enter__")();
    warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
    nb::object lock = concurrency.attr("new_fine_grained_lock")();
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
  PyObject *handler_args[] = {self.ptr(), level.ptr(), filter.ptr(), bubble.ptr()};
  nb::object r = nb::steal(PyObject_Vectorcall(cache.handler_init, handler_args, 4, nullptr));
  if (!r.is_valid()) throw nb::python_error();
  PyObject *mixin_args[] = {self.ptr(), format_string.ptr()};
  r = nb::steal(PyObject_Vectorcall(cache.mixin_init, mixin_args, 2, nullptr));
  if (!r.is_valid()) throw nb::python_error();
  nb::setattr(self, "encoding", encoding);
  nb::setattr(self, "lock", new_lock());
  nb::setattr(self, "send_logtap", send_logtap);
  nb::setattr(self, "formatter", cache.log_formatter);
}

}  // namespace

NB_MODULE(logtap, m) {
  kmp::begin_module(
      m, "Log capture: a logbook handler that forwards each formatted record as a log feed.");

  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();
  nb::module_ logbook = nb::module_::import_("logbook");
  nb::object handler = logbook.attr("Handler");
  nb::object mixin = logbook.attr("StringFormatterHandlerMixin");
  nb::object notset = logbook.attr("NOTSET");

  cache.environment = keep(kmp::host::environment_class());
  cache.logger = keep(kmp::host::logger_module());
  cache.builtins = keep(nb::module_::import_("builtins"));
  cache.handler_init = keep(handler.attr("__init__"));
  {
    // The format operation as the class defines it (a plain function), else nothing to match.
    PyObject *format = PyDict_GetItemString(
        reinterpret_cast<PyTypeObject *>(handler.ptr())->tp_dict, "format");
    if (format && PyFunction_Check(format)) {
      cache.handler_format_code = keep(nb::borrow(PyFunction_GET_CODE(format)));
      cache.handler_format = keep(nb::borrow(format));
    }
  }
  cache.mixin_init = keep(mixin.attr("__init__"));
  cache.zero = keep(nb::int_(0));
  cache.fallback_date = keep(nb::str(kNoDateText));
  {
    // The host's own pattern object when it is the usual one, so that a pointer test finds it.
    nb::str usual("%Y-%m-%d %H:%M:%S");
    nb::object host_pattern = nb::getattr(nb::handle(cache.logger), "DATETIME_FORMAT", nb::none());
    bool same = PyUnicode_CheckExact(host_pattern.ptr()) &&
                PyUnicode_Compare(host_pattern.ptr(), usual.ptr()) == 0;
    cache.default_pattern = keep(same ? host_pattern : nb::object(usual));
  }
  cache.s_get_instance = intern_name("get_instance");
  cache.s_calendar_dt = intern_name("calendar_dt");
  cache.s_datetime_format = intern_name("DATETIME_FORMAT");
  cache.s_strftime = intern_name("strftime");
  cache.s_level_name = intern_name("level_name");
  cache.s_message = intern_name("message");
  cache.s_send_logtap = intern_name("send_logtap");
  cache.s_format = intern_name("format");
  cache.s_lock = intern_name("lock");
  cache.s_acquire = intern_name("acquire");
  cache.s_release = intern_name("release");
  cache.s_write = intern_name("write");
  cache.s_print = intern_name("print");
  cache.s_formatter = intern_name("formatter");

  m.def("log_formatter", &log_formatter, nb::arg("record").none(), nb::arg("handler").none(),
        "The line of a record: the host's calendar time in its DATETIME_FORMAT (\"0000-00-00\" "
        "when there is none to format), the level name and the message, separated by blanks.");
  cache.log_formatter = keep(m.attr("log_formatter"));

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
  cache.write_method = keep(nb::borrow(write));
}
