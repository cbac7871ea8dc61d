// JSON text of Python values (None, bool, int, float, str, list, tuple, dict with str keys,
// NumPy integer / floating / bool scalars), written in one pass in C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kmp {

namespace nb = nanobind;

struct JsonStyle {
  // true: ", " between items and ": " after keys (json.dumps' default separators);
  // false: "," and ":" with no blanks.
  bool spaced = false;
};

// Appends the JSON text of `value` to `out`. Output is plain ASCII: every other character is a
// \u escape (surrogate pairs for characters beyond the BMP, lone surrogates as themselves).
// Non-finite floats are the bare words NaN, Infinity, -Infinity; floats are written as Python's
// repr writes them; ints in full. Raises TypeError naming the value for anything else.
void append_json(std::string &out, nb::handle value, const JsonStyle &style = {});

// Python's repr of a float (shortest round-trip digits, "1.0", "1e+16"), or NaN / Infinity /
// -Infinity.
void append_float_repr(std::string &out, double value);

// Which NumPy scalar type `type` is, as far as JSON can carry it. datetime64 and timedelta64 are
// none: they are not plain numbers. Without NumPy imported, always none.
enum class NumpyScalar { none, boolean, integer, floating };
NumpyScalar numpy_scalar(PyTypeObject *type);

inline std::string to_json(nb::handle value, const JsonStyle &style = {}) {
  std::string out;
  append_json(out, value, style);
  return out;
}

}  // namespace kmp
