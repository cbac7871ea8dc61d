#include "bridge/json_writer.hpp"

#include "bridge/errors.hpp"
#include "bridge/py.hpp"
#include "core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kmp {

namespace {

struct NumpyTypes {
  bool loaded = false;
  PyTypeObject *integer = nullptr;
  PyTypeObject *floating = nullptr;
  PyTypeObject *boolean = nullptr;
  PyTypeObject *datetime64 = nullptr;
  PyTypeObject *timedelta64 = nullptr;
  PyTypeObject *longdouble = nullptr;
};

NumpyTypes numpy_types;  // guarded by the GIL; references kept for the life of the process

// The NumPy type `name`, kept for the life of the process; null when this NumPy has none.
PyTypeObject *numpy_type(nb::handle module, const char *name) {
  nb::object t = nb::getattr(module, name, nb::none());  // never raises
  if (!PyType_Check(t.ptr())) return nullptr;
  return reinterpret_cast<PyTypeObject *>(keep_for_process(std::move(t)));
}

// NumPy is looked up only once something unknown shows up and only if the program imported it:
// without NumPy loaded, no value can be one of its scalars.
const NumpyTypes *loaded_numpy() {
  if (numpy_types.loaded) return &numpy_types;
  static PyObject *name = intern_name("numpy");
  nb::object module = imported_module(name);
  if (!module.is_valid()) return nullptr;
  numpy_types.integer = numpy_type(module, "integer");
  numpy_types.floating = numpy_type(module, "floating");
  numpy_types.boolean = numpy_type(module, "bool_");
  numpy_types.datetime64 = numpy_type(module, "datetime64");
  numpy_types.timedelta64 = numpy_type(module, "timedelta64");
  numpy_types.longdouble = numpy_type(module, "longdouble");
  numpy_types.loaded = true;
  return &numpy_types;
}

bool subtype(PyTypeObject *t, PyTypeObject *base) { return base && PyType_IsSubtype(t, base); }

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

void write_float(JsonWriter &out, double v) {
  out.done(core::put_float_text(out.room(core::kFloatTextRoom), v));
}

// Python's int.__repr__, also for subclasses that override __repr__ / __str__.
// Reads an int of one internal digit (most feed values) without a call; false for others.
inline bool small_int(PyObject *o, long long &v) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact((PyLongObject *)o)) return false;
  v = (long long)PyUnstable_Long_CompactValue((PyLongObject *)o);
  return true;
#else
  Py_ssize_t size = Py_SIZE(o);
  if (size < -1 || size > 1) return false;
  v = size * (long long)((PyLongObject *)o)->ob_digit[0];
  return true;
#endif
}

void write_int(JsonWriter &out, PyObject *o) {
  long long v;
  if (small_int(o, v)) {
    char *p = out.room(24);
    out.done(std::to_chars(p, p + 24, v).ptr);
    return;
  }
  int overflow = 0;
  v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    char *p = out.room(24);
    out.done(std::to_chars(p, p + 24, v).ptr);
    return;
  }
  nb::object text = checked(PyLong_Type.tp_repr(o));
  Py_ssize_t n = 0;
  const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw nb::python_error();
  out.put(s, (size_t)n);
}

// Short text is written straight into room for its longest escaping; long text is sized first so
// that a huge string does not reserve several times its size.
constexpr Py_ssize_t kLongText = 65536;  // characters

template <typename Char>
void write_chars(JsonWriter &out, const Char *s, Py_ssize_t n) {
  size_t size = 2 + (size_t)n * core::kWidestJsonEscape<Char>;
  if (n > kLongText) {
    size = 2;
    for (Py_ssize_t i = 0; i < n; ++i) size += core::json_escaped_size(s[i]);
  }
  char *p = out.room(size);
  *p++ = '"';
  p = core::put_json_escaped(p, s, (size_t)n);
  *p++ = '"';
  out.done(p);
}

void write_str(JsonWriter &out, PyObject *o) {
  if (PyUnicode_READY(o) < 0) throw nb::python_error();
  Py_ssize_t n = PyUnicode_GET_LENGTH(o);
  const void *data = PyUnicode_DATA(o);
  switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND:
      if (PyUnicode_IS_ASCII(o)) {
        // Stretches that need no escape are copied whole.
        const char *a = (const char *)data;
        size_t size = 2;
        for (Py_ssize_t i = 0; i < n; ++i) size += core::json_escaped_size((unsigned char)a[i]);
        if (size == (size_t)n + 2) {
          char *p = out.room(size);
          *p++ = '"';
          std::memcpy(p, a, (size_t)n);
          p[n] = '"';
          out.done(p + n + 1);
          return;
        }
      }
      return write_chars(out, (const Py_UCS1 *)data, n);
    case PyUnicode_2BYTE_KIND: return write_chars(out, (const Py_UCS2 *)data, n);
    default: return write_chars(out, (const Py_UCS4 *)data, n);
  }
}

[[noreturn]] void raise_not_serialisable(PyObject *o) {
  std::string msg = "Object of type ";
  msg += Py_TYPE(o)->tp_name;
  msg += " is not JSON serializable: ";
  msg += short_repr(o);
  raise_python(PyExc_TypeError, msg);
}

template <size_t N>
void lit(JsonWriter &out, const char (&text)[N]) {
  out.put(text, N - 1);
}

// The layout of NumPy's longdouble scalar: the object header, then the value.
struct LongDoubleScalar {
  PyObject_HEAD
  long double value;
};

}  // namespace

bool numpy_float_fits_double(PyObject *o) {
  if constexpr (sizeof(long double) == sizeof(double)) {
    return true;
  } else {
    const NumpyTypes *np = loaded_numpy();
    if (!np || !subtype(Py_TYPE(o), np->longdouble)) return true;
    long double v = reinterpret_cast<LongDoubleScalar *>(o)->value;
    return std::isnan(v) || (long double)(double)v == v;
  }
}

JsonWriter::JsonWriter(std::string &out, const JsonStyle &style)
    : s_(out), n_(out.size()), spaced_(style.spaced) {}

void JsonWriter::grow(size_t k) { s_.resize(std::max(s_.size() * 2, n_ + k + 256)); }

void JsonWriter::put(const char *d, size_t k) {
  std::memcpy(room(k), d, k);
  n_ += k;
}

void JsonWriter::item_sep() {
  if (spaced_)
    lit(*this, ", ");
  else
    put(',');
}

void JsonWriter::key_sep() {
  if (spaced_)
    lit(*this, ": ");
  else
    put(':');
}

namespace {

// Writes `o` when it is of a type whose writing runs no Python code (so it need not be owned);
// false, with nothing written, for anything else.
inline bool write_plain(JsonWriter &out, PyObject *o) {
  PyTypeObject *t = Py_TYPE(o);
  if (t == &PyUnicode_Type) return write_str(out, o), true;
  if (t == &PyFloat_Type) return write_float(out, PyFloat_AS_DOUBLE(o)), true;
  if (t == &PyLong_Type) return write_int(out, o), true;
  if (o == Py_None) return lit(out, "null"), true;
  if (o == Py_True) return lit(out, "true"), true;
  if (o == Py_False) return lit(out, "false"), true;
  // Subclasses (NumPy's float64 among them) are read without calling into them.
  if (PyFloat_Check(o)) return write_float(out, PyFloat_AS_DOUBLE(o)), true;
  if (PyUnicode_Check(o)) return write_str(out, o), true;
  if (PyLong_Check(o)) return write_int(out, o), true;
  return false;
}

// A NumPy scalar that JSON can carry, converted as its own type says (which may run Python code).
void write_numpy_scalar(JsonWriter &out, PyObject *o) {
  switch (numpy_scalar(Py_TYPE(o))) {
    case NumpyScalar::boolean:
      if (truthy(o))
        lit(out, "true");
      else
        lit(out, "false");
      return;
    case NumpyScalar::integer: write_int(out, checked(PyNumber_Index(o)).ptr()); return;
    case NumpyScalar::floating: {
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
      write_float(out, d);
      return;
    }
    case NumpyScalar::none: break;
  }
  raise_not_serialisable(o);
}

}  // namespace

bool JsonWriter::scalar(PyObject *o) {
  if (write_plain(*this, o)) return true;
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return false;
  write_numpy_scalar(*this, o);
  return true;
}

Py_ssize_t JsonWriter::flat_prefix(PyObject *c) {
  bool list = PyList_Check(c);
  put('[');
  // No Python code runs while plain items are written, so the size cannot change meanwhile.
  Py_ssize_t n = list ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = list ? PyList_GET_ITEM(c, i) : PyTuple_GET_ITEM(c, i);
    size_t mark = n_;
    if (i) item_sep();
    if (!write_plain(*this, item)) {
      n_ = mark;
      return i;
    }
  }
  put(']');
  return -1;
}

void JsonWriter::too_deep() {
  raise_python(PyExc_RecursionError, "containers nest deeper than " +
                                         std::to_string(kJsonMaxDepth) +
                                         " levels (or hold themselves) while writing JSON");
}

// Starts writing `container` (owned), unless it is a list or tuple of plain values, which is
// written at once.
void JsonWriter::enter(nb::object container) {
  check_depth();
  PyObject *c = container.ptr();
  if (PyDict_Check(c)) {
    put('{');
    stack_.push_back(Frame{std::move(container), 0, true});
    return;
  }
  Py_ssize_t at = flat_prefix(c);
  if (at >= 0) stack_.push_back(Frame{std::move(container), at, true});
}

// A list, tuple or dict is put in `child` (owned), for the caller to go into; a scalar is
// written here, owned while it is: its conversion may run Python code that drops the container's
// reference to it.
inline bool JsonWriter::descend_into(PyObject *item, nb::object &child) {
  nb::object owned = nb::borrow(item);
  if (PyList_Check(item) || PyTuple_Check(item) || PyDict_Check(item)) {
    child = std::move(owned);
    return true;
  }
  scalar(item);  // may run Python code
  return false;
}

// The writing of a nested value, one production a function: value() starts it, run() goes
// through the frames, resume_sequence() and resume_dict() write a frame's items up to the next
// container to go into. The helpers are inlined into run(), so that the loop is compiled as one.

namespace {

// Dict keys must be str (json.dumps' other key types are never feed content).
void require_str_key(PyObject *key) {
  if (PyUnicode_Check(key)) return;
  std::string msg = "keys must be str, not ";
  msg += Py_TYPE(key)->tp_name;
  raise_python(PyExc_TypeError, msg);
}

}  // namespace

// The items of the list or tuple frame `f` from where it stopped. Returns true at an item to go
// into, which is in `child` (with `child_at` >= 0 when that is a list or tuple already begun up
// to there); false when the frame is finished, "]" written.
[[gnu::always_inline]] inline bool JsonWriter::resume_sequence(Frame &f, nb::object &child,
                                                               Py_ssize_t &child_at) {
  PyObject *c = f.container.ptr();
  bool list = PyList_Check(c);
  Py_ssize_t i = f.index;
  bool descend = false;
  // The size is read afresh at each item: a value's conversion may change a list.
  while (!descend && i < (list ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c))) {
    PyObject *item = list ? PyList_GET_ITEM(c, i) : PyTuple_GET_ITEM(c, i);
    if (i++) item_sep();
    PyTypeObject *t = Py_TYPE(item);
    if (t == &PyList_Type || t == &PyTuple_Type) {
      // A flat feed is written here and then: no frame, no reference taken.
      check_depth();
      Py_ssize_t at = flat_prefix(item);
      if (at < 0) continue;
      child = nb::borrow(item);
      child_at = at;
      descend = true;
    } else if (!write_plain(*this, item)) {
      descend = descend_into(item, child);
    }
  }
  f.index = i;
  if (!descend) put(']');
  return descend;
}

// The entries of the dict frame `f` from where it stopped, as resume_sequence() does its items.
[[gnu::always_inline]] inline bool JsonWriter::resume_dict(Frame &f, nb::object &child) {
  PyObject *key = nullptr;
  PyObject *item = nullptr;
  while (PyDict_Next(f.container.ptr(), &f.index, &key, &item)) {
    require_str_key(key);
    if (!f.first) item_sep();
    f.first = false;
    write_str(*this, key);  // runs no Python code
    key_sep();
    if (!write_plain(*this, item) && descend_into(item, child)) return true;
  }
  put('}');
  return false;
}

// Writes the frames on the stack to the end.
void JsonWriter::run() {
  while (!stack_.empty()) {
    // `f` stays valid until the next enter(): Python code run by a value cannot reach stack_.
    Frame &f = stack_.back();
    nb::object child;
    Py_ssize_t child_at = -1;
    bool sequence = PyList_Check(f.container.ptr()) || PyTuple_Check(f.container.ptr());
    bool descend = sequence ? resume_sequence(f, child, child_at) : resume_dict(f, child);
    if (!descend)
      stack_.pop_back();
    else if (child_at >= 0)
      stack_.push_back(Frame{std::move(child), child_at, true});
    else
      enter(std::move(child));
  }
}

void JsonWriter::value(nb::handle root) {
  PyObject *r = root.ptr();
  bool sequence = PyList_Check(r) || PyTuple_Check(r);
  Py_ssize_t at = 0;
  if (sequence && (at = flat_prefix(r)) < 0) return;  // the common case: a flat feed
  stack_.clear();
  // Frames hold their containers; whatever happens, none outlives this call.
  struct Unwind {
    std::vector<Frame> &stack;
    ~Unwind() { stack.clear(); }
  } unwind{stack_};
  nb::object keep = nb::borrow(root);
  if (sequence) {
    stack_.push_back(Frame{std::move(keep), at, true});  // goes on from the first other item
  } else {
    if (scalar(r)) return;
    enter(std::move(keep));
  }
  run();
}

void append_float_repr(std::string &out, double value) {
  JsonWriter w(out);
  write_float(w, value);
}

void append_json(std::string &out, nb::handle value, const JsonStyle &style) {
  JsonWriter w(out, style);
  w.value(value);
}

}  // namespace kmp
