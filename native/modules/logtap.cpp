// The log handler that the mod appends to the host's loggers: every record it takes becomes one
// line "{dt} {level} {msg}" handed to the feeder's send operation.
#include <nanobind/nanobind.h>

#include <datetime.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/pyclass.hpp"

namespace nb = nanobind;

namespace {

// Looked up once at import and kept for the life of the process (kmp::keep_for_process).
struct Cache {
  PyObject *environment = nullptr;  // kelvane.environment.Environment
  PyObject *logger = nullptr;       // kelvane.utils.logger
  PyObject *builtins = nullptr;
  PyObject *handler_init = nullptr;  // logbook.Handler.__init__
  PyObject *mixin_init = nullptr;    // logbook.StringFormatterHandlerMixin.__init__
  PyObject *log_formatter = nullptr;
  PyObject *zero = nullptr;
  PyObject *fallback_date = nullptr;
  PyObject *empty = nullptr;
  PyObject *default_pattern = nullptr;  // the host's usual DATETIME_FORMAT
  PyObject *s_get_instance = nullptr, *s_calendar_dt = nullptr, *s_datetime_format = nullptr,
           *s_strftime = nullptr, *s_level_name = nullptr, *s_message = nullptr,
           *s_send_logtap = nullptr, *s_format = nullptr, *s_lock = nullptr, *s_acquire = nullptr,
           *s_release = nullptr, *s_write = nullptr, *s_print = nullptr;
};
Cache cache;

PyObject *keep(nb::object o) { return kmp::keep_for_process(std::move(o)); }
PyObject *intern(const char *s) { return keep(kmp::checked(PyUnicode_InternFromString(s))); }

// Clears a pending Exception and returns true; leaves an interrupt or exit request pending.
bool clear_if_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// A value's text as "{}".format gives it.
PyObject *as_text(PyObject *value) {
  if (PyUnicode_CheckExact(value)) {
    Py_INCREF(value);
    return value;
  }
  return PyObject_Format(value, cache.empty);
}

// The calendar time in the host's pattern; a new reference, or null with an error pending
// (any Exception means the fallback).
PyObject *date_part() {
  nb::object env = nb::steal(PyObject_CallMethodNoArgs(cache.environment, cache.s_get_instance));
  if (!env.is_valid()) return nullptr;
  nb::object dt = nb::steal(PyObject_GetAttr(env.ptr(), cache.s_calendar_dt));
  if (!dt.is_valid()) return nullptr;
  if (dt.is_none()) {
    // Would fail in strftime anyway; spare raising and discarding an AttributeError.
    Py_INCREF(cache.fallback_date);
    return cache.fallback_date;
  }
  nb::object pattern = nb::steal(PyObject_GetAttr(cache.logger, cache.s_datetime_format));
  if (!pattern.is_valid()) return nullptr;
  if (PyDateTime_CheckExact(dt.ptr()) && PyUnicode_CheckExact(pattern.ptr()) &&
      (pattern.ptr() == cache.default_pattern ||
       PyUnicode_Compare(pattern.ptr(), cache.default_pattern) == 0)) {
    // strftime itself costs more than the rest of the line; this pattern is plain digits.
    int year = PyDateTime_GET_YEAR(dt.ptr());
    if (year >= 1000) {
      char buf[32];
      int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year,
                            PyDateTime_GET_MONTH(dt.ptr()), PyDateTime_GET_DAY(dt.ptr()),
                            PyDateTime_DATE_GET_HOUR(dt.ptr()), PyDateTime_DATE_GET_MINUTE(dt.ptr()),
                            PyDateTime_DATE_GET_SECOND(dt.ptr()));
      return PyUnicode_FromStringAndSize(buf, n);
    }
  }
  nb::object text = nb::steal(PyObject_CallMethodOneArg(dt.ptr(), cache.s_strftime, pattern.ptr()));
  if (!text.is_valid()) return nullptr;
  return as_text(text.ptr());
}

// "a b c" in one allocation.
nb::object join3(PyObject *a, PyObject *b, PyObject *c) {
  PyObject *parts[] = {a, b, c};
  Py_ssize_t length = 2;
  Py_UCS4 widest = 127;
  for (PyObject *part : parts) {
    length += PyUnicode_GET_LENGTH(part);
    Py_UCS4 w = PyUnicode_MAX_CHAR_VALUE(part);
    if (w > widest) widest = w;
  }
  nb::object out = nb::steal(PyUnicode_New(length, widest));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) PyUnicode_WRITE(PyUnicode_KIND(out.ptr()), PyUnicode_DATA(out.ptr()), at++, ' ');
    Py_ssize_t n = PyUnicode_GET_LENGTH(parts[i]);
    if (PyUnicode_CopyCharacters(out.ptr(), at, parts[i], 0, n) < 0) throw nb::python_error();
    at += n;
  }
  return out;
}

nb::object log_formatter(nb::handle record, nb::handle /* handler */) {
  nb::object date = nb::steal(date_part());
  if (!date.is_valid()) {
    if (!clear_if_exception()) throw nb::python_error();
    date = nb::borrow(cache.fallback_date);
  }
  nb::object level = nb::steal(PyObject_GetAttr(record.ptr(), cache.s_level_name));
  if (!level.is_valid()) throw nb::python_error();
  level = nb::steal(as_text(level.ptr()));
  if (!level.is_valid()) throw nb::python_error();
  nb::object message = nb::steal(PyObject_GetAttr(record.ptr(), cache.s_message));
  if (!message.is_valid()) throw nb::python_error();
  message = nb::steal(as_text(message.ptr()));
  if (!message.is_valid()) throw nb::python_error();
  return join3(date.ptr(), level.ptr(), message.ptr());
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
  PyObject *args[] = {dt.ptr(), item.ptr(), cache.zero};
  nb::object result = nb::steal(PyObject_Vectorcall(target.ptr(), args, 3, nullptr));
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
  nb::object pair = nb::steal(PyTuple_Pack(2, nb::str("LogHandler").ptr(),
                                           error.is_valid() ? error.ptr() : Py_None));
  if (!pair.is_valid()) throw nb::python_error();
  nb::object print = nb::steal(PyObject_GetAttr(cache.builtins, cache.s_print));
  nb::object printed;
  if (print.is_valid()) printed = nb::steal(PyObject_CallOneArg(print.ptr(), pair.ptr()));
  if (!printed.is_valid() && !clear_if_exception()) throw nb::python_error();
}

void handler_emit(nb::handle self, nb::handle record) {
  // Formatting may be slow or fail; neither happens under the lock.
  nb::object line = nb::steal(PyObject_CallMethodOneArg(self.ptr(), cache.s_format, record.ptr()));
  if (!line.is_valid()) throw nb::python_error();
  nb::object lock = nb::steal(PyObject_GetAttr(self.ptr(), cache.s_lock));
  if (!lock.is_valid()) throw nb::python_error();
  nb::object acquired = nb::steal(PyObject_CallMethodNoArgs(lock.ptr(), cache.s_acquire));
  if (!acquired.is_valid()) throw nb::python_error();

  nb::object written = nb::steal(PyObject_CallMethodOneArg(self.ptr(), cache.s_write, line.ptr()));
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (!written.is_valid()) PyErr_Fetch(&type, &value, &tb);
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

void handler_init(nb::handle self, nb::handle send_logtap, nb::handle level, nb::handle format_string,
          nb::handle encoding, nb::handle filter, nb::handle bubble) {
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
  // The mod's objects live until the process ends, held by the host's environment and loggers;
  // some are still alive when the interpreter tears the modules down, which is not a leak.
  nb::set_leak_warnings(false);
  m.doc() = "Log capture: a logbook handler that forwards each formatted record as a log feed.";

  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();
  nb::module_ logbook = nb::module_::import_("logbook");
  nb::object handler = logbook.attr("Handler");
  nb::object mixin = logbook.attr("StringFormatterHandlerMixin");
  nb::object notset = logbook.attr("NOTSET");

  cache.environment = keep(nb::module_::import_("kelvane.environment").attr("Environment"));
  cache.logger = keep(nb::module_::import_("kelvane.utils.logger"));
  cache.builtins = keep(nb::module_::import_("builtins"));
  cache.handler_init = keep(handler.attr("__init__"));
  cache.mixin_init = keep(mixin.attr("__init__"));
  cache.zero = keep(nb::int_(0));
  cache.fallback_date = keep(nb::str("0000-00-00"));
  cache.empty = keep(nb::str(""));
  cache.default_pattern = keep(nb::str("%Y-%m-%d %H:%M:%S"));
  cache.s_get_instance = intern("get_instance");
  cache.s_calendar_dt = intern("calendar_dt");
  cache.s_datetime_format = intern("DATETIME_FORMAT");
  cache.s_strftime = intern("strftime");
  cache.s_level_name = intern("level_name");
  cache.s_message = intern("message");
  cache.s_send_logtap = intern("send_logtap");
  cache.s_format = intern("format");
  cache.s_lock = intern("lock");
  cache.s_acquire = intern("acquire");
  cache.s_release = intern("release");
  cache.s_write = intern("write");
  cache.s_print = intern("print");

  m.def("log_formatter", &log_formatter, nb::arg("record").none(), nb::arg("handler").none(),
        "The line of a record: the host's calendar time in its DATETIME_FORMAT (\"0000-00-00\" "
        "when there is none to format), the level name and the message, separated by blanks.");
  cache.log_formatter = keep(m.attr("log_formatter"));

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
}
