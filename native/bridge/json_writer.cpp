#include "bridge/json_writer.hpp"

#include "bridge/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kmp {

namespace {

// Deep enough for any real document, shallow enough for a small thread stack.
constexpr int kMaxDepth = 1000;

const char kHex[] = "0123456789abcdef";

struct NumpyTypes {
  bool loaded = false;
  PyTypeObject *integer = nullptr;
  PyTypeObject *floating = nullptr;
  PyTypeObject *boolean = nullptr;
  PyTypeObject *datetime64 = nullptr;
  PyTypeObject *timedelta64 = nullptr;
};

NumpyTypes numpy_types;  // guarded by the GIL; references kept for the life of the process

PyTypeObject *numpy_type(PyObject *module, const char *name) {
  PyObject *t = PyObject_GetAttrString(module, name);
  if (!t) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyType_Check(t)) {
    Py_DECREF(t);
    return nullptr;
  }
  return (PyTypeObject *)t;
}

// NumPy is looked up only once something unknown shows up and only if the program imported it:
// without NumPy loaded, no value can be one of its scalars.
const NumpyTypes *loaded_numpy() {
  if (numpy_types.loaded) return &numpy_types;
  PyObject *name = PyUnicode_FromString("numpy");
  if (!name) throw nb::python_error();
  PyObject *module = PyImport_GetModule(name);
  Py_DECREF(name);
  if (!module) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nullptr;
  }
  numpy_types.integer = numpy_type(module, "integer");
  numpy_types.floating = numpy_type(module, "floating");
  numpy_types.boolean = numpy_type(module, "bool_");
  numpy_types.datetime64 = numpy_type(module, "datetime64");
  numpy_types.timedelta64 = numpy_type(module, "timedelta64");
  Py_DECREF(module);
  numpy_types.loaded = true;
  return &numpy_types;
}

bool subtype(PyTypeObject *t, PyTypeObject *base) {
  return base && PyType_IsSubtype(t, base);
}

}  // namespace

NumpyScalar numpy_scalar(PyTypeObject *t) {
  const NumpyTypes *np = loaded_numpy();
  if (!np) return NumpyScalar::none;
  // timedelta64 derives from signedinteger, but its value is a duration, not a number.
  if (subtype(t, np->datetime64) || subtype(t, np->timedelta64)) return NumpyScalar::none;
  if (subtype(t, np->boolean)) return NumpyScalar::boolean;
  if (subtype(t, np->integer)) return NumpyScalar::integer;
  if (subtype(t, np->floating)) return NumpyScalar::floating;
  return NumpyScalar::none;
}

namespace {

void append_ll(std::string &out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Python's int.__repr__, also for subclasses that override __repr__ / __str__.
void append_pylong(std::string &out, PyObject *o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    append_ll(out, v);
    return;
  }
  nb::object text = nb::steal(PyLong_Type.tp_repr(o));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw nb::python_error();
  out.append(s, (size_t)n);
}

}  // namespace

void append_float_repr(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest round-trip digits, then laid out as float.__repr__ lays them out.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char *p = buf;
  const char *end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp10 = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  int decpt = exp10 + 1;  // digits are 0.d1d2... * 10^decpt
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append((size_t)-decpt, '0');
      out.append(digits, (size_t)nd);
    } else if (decpt >= nd) {
      out.append(digits, (size_t)nd);
      out.append((size_t)(decpt - nd), '0');
      out += ".0";
    } else {
      out.append(digits, (size_t)decpt);
      out += '.';
      out.append(digits + decpt, (size_t)(nd - decpt));
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, (size_t)(nd - 1));
  }
  int e = decpt - 1;
  out += 'e';
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10) out += '0';
  append_ll(out, e);
}

namespace {

inline void append_u_escape(std::string &out, unsigned c) {
  char esc[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                 kHex[c & 0xF]};
  out.append(esc, 6);
}

inline bool plain_ascii(unsigned c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

inline void append_escaped(std::string &out, unsigned c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (c >= 0x10000) {
    unsigned v = c - 0x10000;
    append_u_escape(out, 0xD800 | (v >> 10));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  } else {
    append_u_escape(out, c);
  }
}

template <typename Char>
void append_chars(std::string &out, const Char *s, Py_ssize_t n) {
  Py_ssize_t run = 0;  // start of the current stretch of characters copied as they are
  for (Py_ssize_t i = 0; i < n; ++i) {
    unsigned c = (unsigned)s[i];
    if (plain_ascii(c)) continue;
    if (sizeof(Char) == 1) {
      out.append((const char *)s + run, (size_t)(i - run));
    } else {
      for (Py_ssize_t j = run; j < i; ++j) out += (char)s[j];
    }
    append_escaped(out, c);
    run = i + 1;
  }
  if (sizeof(Char) == 1) {
    out.append((const char *)s + run, (size_t)(n - run));
  } else {
    for (Py_ssize_t j = run; j < n; ++j) out += (char)s[j];
  }
}

void append_str(std::string &out, PyObject *o) {
  if (PyUnicode_READY(o) < 0) throw nb::python_error();
  Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  const void *data = PyUnicode_DATA(o);
  out += '"';
  switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND: append_chars(out, (const Py_UCS1 *)data, n); break;
    case PyUnicode_2BYTE_KIND: append_chars(out, (const Py_UCS2 *)data, n); break;
    default: append_chars(out, (const Py_UCS4 *)data, n); break;
  }
  out += '"';
}

[[noreturn]] void raise_not_serialisable(PyObject *o) {
  std::string msg = "Object of type ";
  msg += Py_TYPE(o)->tp_name;
  msg += " is not JSON serializable: ";
  PyObject *r = PyObject_Repr(o);
  if (r) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(r, &n);
    if (s) {
      constexpr Py_ssize_t kMax = 200;
      msg.append(s, (size_t)(n > kMax ? kMax : n));
      if (n > kMax) msg += "...";
    }
    Py_DECREF(r);
  }
  PyErr_Clear();
  raise_python(PyExc_TypeError, msg);
}

struct Writer {
  std::string &out;
  const char *item_sep;
  size_t item_sep_len;
  const char *key_sep;
  size_t key_sep_len;

  void sequence(PyObject *const *items, Py_ssize_t n, int depth) {
    out += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out.append(item_sep, item_sep_len);
      value(items[i], depth);
    }
    out += ']';
  }

  void value(PyObject *o, int depth) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return append_str(out, o);
    if (t == &PyFloat_Type) return append_float_repr(out, PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) return append_pylong(out, o);
    if (o == Py_None) {
      out += "null";
      return;
    }
    if (o == Py_True) {
      out += "true";
      return;
    }
    if (o == Py_False) {
      out += "false";
      return;
    }
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return container(o, depth + 1);
    if (PyUnicode_Check(o)) return append_str(out, o);
    if (PyFloat_Check(o)) return append_float_repr(out, PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o)) return append_pylong(out, o);
    switch (numpy_scalar(t)) {
      case NumpyScalar::boolean: {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) throw nb::python_error();
        out += truth ? "true" : "false";
        return;
      }
      case NumpyScalar::integer: {
        nb::object i = nb::steal(PyNumber_Index(o));
        if (!i.is_valid()) throw nb::python_error();
        return append_pylong(out, i.ptr());
      }
      case NumpyScalar::floating: {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return append_float_repr(out, d);
      }
      case NumpyScalar::none: break;
    }
    raise_not_serialisable(o);
  }

  void container(PyObject *o, int depth) {
    if (depth > kMaxDepth)
      raise_python(PyExc_RecursionError, "maximum nesting depth exceeded while writing JSON");
    if (PyList_Check(o)) {
      // A list may change under us if a value's conversion runs Python code, so index afresh.
      out += '[';
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        if (i) out.append(item_sep, item_sep_len);
        nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
        value(item.ptr(), depth);
      }
      out += ']';
      return;
    }
    if (PyTuple_Check(o)) return sequence(((PyTupleObject *)o)->ob_item, PyTuple_GET_SIZE(o), depth);
    out += '{';
    PyObject *key = nullptr;
    PyObject *val = nullptr;
    Py_ssize_t pos = 0;
    bool first = true;
    nb::object keep = nb::borrow(o);
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!PyUnicode_Check(key)) {
        std::string msg = "keys must be str, not ";
        msg += Py_TYPE(key)->tp_name;
        raise_python(PyExc_TypeError, msg);
      }
      if (!first) out.append(item_sep, item_sep_len);
      first = false;
      nb::object k = nb::borrow(key);
      nb::object v = nb::borrow(val);
      append_str(out, k.ptr());
      out.append(key_sep, key_sep_len);
      value(v.ptr(), depth);
    }
    out += '}';
  }
};

}  // namespace

void append_json(std::string &out, nb::handle value, const JsonStyle &style) {
  Writer w{out, style.spaced ? ", " : ",", style.spaced ? 2u : 1u, style.spaced ? ": " : ":",
           style.spaced ? 2u : 1u};
  w.value(value.ptr(), 0);
}

}  // namespace kmp
