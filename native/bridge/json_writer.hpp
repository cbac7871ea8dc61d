// JSON text of Python values (None, bool, int, float, str, list, tuple, dict with str keys,
// NumPy integer / floating / bool scalars), written in one pass in C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kmp {

namespace nb = nanobind;

struct JsonStyle {
  // true: ", " between items and ": " after keys (json.dumps' default separators);
  // false: "," and ":" with no blanks.
  bool spaced = false;
};

// Containers nest at most this deep; deeper (or a container holding itself) is a RecursionError.
// Nesting is followed on the heap, so the limit does not depend on the thread's stack.
constexpr int kJsonMaxDepth = 1000;

// Appends JSON text to a string: grown ahead, cut to the written length when the writer ends
// (also when an exception leaves early). Output is plain ASCII: every other character is a \u
// escape (surrogate pairs beyond the BMP, lone surrogates as themselves). Non-finite floats are
// the bare words NaN, Infinity, -Infinity; floats are written as Python's repr writes them; ints
// in full. Python code that a value runs (a NumPy subclass's __index__, ...) may change any
// container being written: every object is owned while it is written and containers are indexed
// afresh at each item.
class JsonWriter {
 public:
  explicit JsonWriter(std::string &out, const JsonStyle &style = {});
  ~JsonWriter() { s_.resize(n_); }
  JsonWriter(const JsonWriter &) = delete;
  JsonWriter &operator=(const JsonWriter &) = delete;

  // Appends the JSON text of `value`. Raises TypeError naming a value that JSON cannot carry; what
  // was written of `value` before then stays (cut it off with truncate()).
  void value(nb::handle value);

  size_t size() const { return n_; }
  void truncate(size_t n) { n_ = n < n_ ? n : n_; }
  void put(char c) { *room(1) = c, ++n_; }
  void put(const char *d, size_t k);

  // Internal, for the writing functions.
  char *room(size_t k) {
    if (n_ + k > s_.size()) grow(k);
    return &s_[n_];
  }
  void done(char *end) { n_ = (size_t)(end - s_.data()); }

 private:
  struct Frame {
    nb::object container;
    Py_ssize_t index = 0;  // next item (list, tuple) or dict position
    bool first = true;
  };

  void grow(size_t k);
  bool scalar(PyObject *o);  // writes `o` unless it is a container; false for a container
  // Writes "[" and the leading items of a list or tuple that need no Python code; returns the
  // index of the first other item, or -1 when all were written, "]" included.
  Py_ssize_t flat_prefix(PyObject *sequence);
  void check_depth() const {
    if (stack_.size() >= (size_t)kJsonMaxDepth) too_deep();
  }
  [[noreturn]] static void too_deep();
  void enter(nb::object container);
  // For an item that is not plain: true, with it in `child`, when it is a container to go into.
  bool descend_into(PyObject *item, nb::object &child);
  void item_sep();
  void key_sep();
  void run();
  bool resume_sequence(Frame &f, nb::object &child, Py_ssize_t &child_at);
  bool resume_dict(Frame &f, nb::object &child);

  std::string &s_;
  size_t n_;
  bool spaced_;
  std::vector<Frame> stack_;
};

// Appends the JSON text of `value` to `out`, as JsonWriter writes it.
void append_json(std::string &out, nb::handle value, const JsonStyle &style = {});

// Python's repr of a float (shortest round-trip digits, "1.0", "1e+16"), or NaN / Infinity /
// -Infinity.
void append_float_repr(std::string &out, double value);

// Which NumPy scalar type `type` is, as far as JSON can carry it. datetime64 and timedelta64 are
// none: they are not plain numbers. Without NumPy imported, always none.
enum class NumpyScalar { none, boolean, integer, floating };
NumpyScalar numpy_scalar(PyTypeObject *type);

// For a NumPy floating scalar: whether a double holds its value exactly (always, but for a
// longdouble wider than a double). Runs no Python code.
bool numpy_float_fits_double(PyObject *value);

inline std::string to_json(nb::handle value, const JsonStyle &style = {}) {
  std::string out;
  append_json(out, value, style);
  return out;
}

}  // namespace kmp
