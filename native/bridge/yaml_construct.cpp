#include "bridge/yaml_construct.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bridge/datetime_api.hpp"
#include "bridge/errors.hpp"
#include "bridge/py.hpp"

namespace kmp {

namespace {

using core::YamlDocument;
using core::YamlKind;
using core::YamlNode;
using core::YamlPair;
using core::YamlTag;

// The names the constructor calls by, interned on the first document that needs them.
// clang-format off
#define CONSTRUCT_NAMES(NAME, TEXT)                                                                \
  NAME(lower) NAME(a2b_base64) TEXT(binascii_module, "binascii")
// clang-format on

KMP_INTERNED_NAMES(Names, CONSTRUCT_NAMES);

const Names &names() {
  static const Names interned = [] {
    Names made;
    made.intern();
    return made;
  }();
  return interned;
}

[[noreturn]] void refuse(const YamlNode &node, const std::string &reason) {
  throw core::YamlError(reason, node.mark);
}

// After a Python call that failed while building a value: the safe loader would have raised
// that error, so the value is refused with Python's own words. A MemoryError, or anything that
// is not an Exception (an interrupt), propagates as it is.
[[noreturn]] void refuse_failed_call(const YamlNode &node, const std::string &reason) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
    throw nb::python_error();
  nb::python_error failure;
  std::string words;
  try {
    nb::object str = checked(PyObject_Str(failure.value().ptr()));
    const char *text = PyUnicode_AsUTF8(str.ptr());
    if (!text) throw nb::python_error();
    words = text;
  } catch (nb::python_error &) {
    // Refused with the reason alone.
  }
  refuse(node, words.empty() ? reason : reason + ": " + words);
}

// A new reference from a Python call whose failure refuses the value (the idiom's checked(),
// for the calls that fail on the document's content rather than for want of memory).
nb::object checked_or_refuse(PyObject *result, const YamlNode &node, const std::string &reason) {
  if (!result) refuse_failed_call(node, reason);
  return nb::steal(result);
}

std::string invalid(YamlTag tag, nb::handle text) {
  return "invalid " + core::tag_name(tag) + " value " + short_repr(text.ptr(), 60);
}

bool text_is(nb::handle s, const char *ascii) {
  return PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

bool starts_with(nb::handle s, const char *ascii) {
  nb::object prefix = checked(PyUnicode_FromString(ascii));
  Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

bool contains_colon(nb::handle s) {
  Py_ssize_t r = PyUnicode_FindChar(s.ptr(), ':', 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

nb::object tail(nb::handle s, Py_ssize_t from) {
  return checked(PyUnicode_Substring(s.ptr(), from, PY_SSIZE_T_MAX));
}

// s.replace("_", "")
nb::object without_underscores(nb::handle s) {
  nb::object underscore = checked(PyUnicode_FromString("_"));
  nb::object empty = checked(PyUnicode_FromString(""));
  return checked(PyUnicode_Replace(s.ptr(), underscore.ptr(), empty.ptr(), -1));
}

// The sign of a number's text, taken off: -1 for "-", else +1 (a "+" is dropped too).
int take_sign(nb::object &s) {
  Py_UCS4 first = PyUnicode_ReadChar(s.ptr(), 0);
  if (first != '-' && first != '+') return 1;
  s = tail(s, 1);
  return first == '-' ? -1 : 1;
}

// sign * value, as Python multiplies (an int sign times an int or a float).
nb::object signed_(int sign, nb::handle value) {
  if (sign > 0) return nb::borrow(value);
  nb::object minus_one = checked(PyLong_FromLong(-1));
  return checked(PyNumber_Multiply(minus_one.ptr(), value.ptr()));
}

// The loader's one NaN object, made as it makes it (-inf / inf): every ".nan" is that object, so
// ".nan" keys of a map are one key, as they are in Python. Kept for the life of the process.
PyObject *the_nan() {
  static PyObject *nan = nullptr;
  if (!nan) {
    nb::object inf = checked(PyFloat_FromDouble(HUGE_VAL));
    nb::object minus_inf = checked(PyNumber_Negative(inf.ptr()));
    nan = checked(PyNumber_TrueDivide(minus_inf.ptr(), inf.ptr())).release().ptr();
  }
  return nan;
}

// What a node's generator fills in later (the loader builds a collection empty, then fills it
// once everything that is already under way is built, so a collection may contain itself).
struct Pending {
  std::size_t id;
  YamlTag as;
};

class Constructor {
 public:
  explicit Constructor(YamlDocument &doc) : doc_(doc), built_(doc.nodes.size()) {}

  nb::object document() {
    if (!doc_.root) return nb::none();
    nb::object data = object(*doc_.root);
    while (!pending_.empty()) {
      std::vector<Pending> round;
      round.swap(pending_);
      for (const Pending &p : round) fill(p);
    }
    return data;
  }

 private:
  nb::object object(std::size_t id) {
    if (built_[id].is_valid()) return built_[id];
    nb::object data = construct(id);
    built_[id] = data;
    return data;
  }

  // The value of a node; a collection is made empty here and filled once its turn comes.
  nb::object construct(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    switch (node.tag) {
      case YamlTag::null_: scalar_text(id, node.tag); return nb::none();
      case YamlTag::bool_: return construct_bool(id);
      case YamlTag::int_: return construct_int(id);
      case YamlTag::float_: return construct_float(id);
      case YamlTag::str: return scalar_text(id, node.tag);
      case YamlTag::binary: return construct_binary(id);
      case YamlTag::timestamp: return construct_timestamp(id);
      case YamlTag::seq:
      case YamlTag::omap:
      case YamlTag::pairs: return filled_later(id, checked(PyList_New(0)));
      case YamlTag::map: return filled_later(id, checked(PyDict_New()));
      case YamlTag::set: return filled_later(id, checked(PySet_New(nullptr)));
      case YamlTag::merge: refuse(node, "'<<' (a merge key) is only allowed as a key of a map");
      case YamlTag::value: refuse(node, "'=' (a value key) is only allowed as a key of a map");
      case YamlTag::yaml:
      case YamlTag::other: break;
    }
    refuse(node, "the tag " +
                     (node.tag == YamlTag::other ? core::short_tag(node.other_tag)
                                                 : core::tag_name(node.tag)) +
                     " is not allowed (only standard YAML types are)");
  }

  nb::object filled_later(std::size_t id, nb::object empty) {
    pending_.push_back(Pending{id, doc_.nodes[id].tag});
    return empty;
  }

  // The text of a scalar; of a map, the text of its value key ("=") if it has one.
  nb::object scalar_text(std::size_t id, YamlTag as) {
    std::size_t at = id;
    std::vector<bool> seen;  // maps passed through, when there are any
    for (;;) {
      const YamlNode &node = doc_.nodes[at];
      if (node.kind == YamlKind::mapping) {
        const YamlPair *value_key = nullptr;
        for (const YamlPair &pair : node.pairs)
          if (doc_.nodes[pair.key].tag == YamlTag::value) {
            value_key = &pair;
            break;
          }
        if (value_key) {
          if (seen.empty()) seen.resize(doc_.nodes.size());
          if (seen[at]) refuse(node, "a value key ('=') leads back to its own map");
          seen[at] = true;
          at = value_key->value;
          continue;
        }
      }
      if (node.kind != YamlKind::scalar)
        refuse(node, "the tag " + core::tag_name(as) + " needs a scalar, but this is a " +
                         core::kind_name(node.kind));
      return checked_or_refuse(
          PyUnicode_DecodeUTF8(node.text.data(), (Py_ssize_t)node.text.size(), "strict"), node,
          "text that is not UTF-8");
    }
  }

  nb::object construct_bool(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    nb::object text = scalar_text(id, YamlTag::bool_);
    nb::object word = call_method(text, names().lower);
    for (const char *yes : {"yes", "true", "on"})
      if (text_is(word, yes)) return nb::bool_(true);
    for (const char *no : {"no", "false", "off"})
      if (text_is(word, no)) return nb::bool_(false);
    refuse(node, invalid(YamlTag::bool_, text) + " (yes, no, true, false, on or off)");
  }

  nb::object construct_int(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    nb::object text = scalar_text(id, YamlTag::int_);
    const std::string reason = invalid(YamlTag::int_, text);
    nb::object value = without_underscores(text);
    if (PyUnicode_GetLength(value.ptr()) == 0) refuse(node, reason);
    const int sign = take_sign(value);
    if (text_is(value, "0")) return checked(PyLong_FromLong(0));
    nb::object number;
    if (starts_with(value, "0b")) {
      number = checked_or_refuse(PyLong_FromUnicodeObject(tail(value, 2).ptr(), 2), node, reason);
    } else if (starts_with(value, "0x")) {
      number = checked_or_refuse(PyLong_FromUnicodeObject(tail(value, 2).ptr(), 16), node, reason);
    } else if (PyUnicode_GetLength(value.ptr()) == 0) {
      refuse(node, reason);
    } else if (PyUnicode_ReadChar(value.ptr(), 0) == '0') {
      number = checked_or_refuse(PyLong_FromUnicodeObject(value.ptr(), 8), node, reason);
    } else if (contains_colon(value)) {
      number = base_60_int(node, value, reason);
    } else {
      number = checked_or_refuse(PyLong_FromUnicodeObject(value.ptr(), 10), node, reason);
    }
    return signed_(sign, number);
  }

  nb::object base_60_int(const YamlNode &node, nb::handle value, const std::string &reason) {
    constexpr Py_ssize_t kMaxPlaces = 1000;  // as the safe loader caps them
    nb::object places = base_60_places(value, kMaxPlaces);
    if (PyList_GET_SIZE(places.ptr()) > kMaxPlaces)
      refuse(node, "a base-60 !!int has more than " + std::to_string(kMaxPlaces) + " places");
    auto decimal = [](PyObject *place) { return PyLong_FromUnicodeObject(place, 10); };
    return sum_base_60(node, places, decimal, checked(PyLong_FromLong(0)), reason);
  }

  nb::object construct_float(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    nb::object text = scalar_text(id, YamlTag::float_);
    const std::string reason = invalid(YamlTag::float_, text);
    nb::object value = call_method(without_underscores(text), names().lower);
    if (PyUnicode_GetLength(value.ptr()) == 0) refuse(node, reason);
    const int sign = take_sign(value);
    if (text_is(value, ".inf")) return signed_(sign, checked(PyFloat_FromDouble(HUGE_VAL)));
    if (text_is(value, ".nan")) return nb::borrow(the_nan());
    if (contains_colon(value)) return signed_(sign, base_60_float(node, value, reason));
    return signed_(sign, checked_or_refuse(PyFloat_FromString(value.ptr()), node, reason));
  }

  nb::object base_60_float(const YamlNode &node, nb::handle value, const std::string &reason) {
    nb::object places = base_60_places(value, -1);
    return sum_base_60(node, places, PyFloat_FromString, checked(PyFloat_FromDouble(0.0)), reason);
  }

  // The text between the colons of a base-60 value, split `max_splits` times at most (-1: no
  // limit).
  static nb::object base_60_places(nb::handle value, Py_ssize_t max_splits) {
    nb::object colon = checked(PyUnicode_FromString(":"));
    return checked(PyUnicode_Split(value.ptr(), colon.ptr(), max_splits));
  }

  // "1:30" = 90: places of base 60, the first one the highest, each read by `parse_place` (a new
  // reference, or null with a Python error), added to `zero`. A place that cannot be read refuses
  // the value, and so does a place times its power of 60 that fails: a float times a big int may
  // overflow, as the loader fails there (an int times an int fails only for want of memory, which
  // is raised as it is).
  template <typename ParsePlace>
  static nb::object sum_base_60(const YamlNode &node, nb::handle places, ParsePlace parse_place,
                                nb::object zero, const std::string &reason) {
    std::vector<nb::object> digits;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(places.ptr()); ++i)
      digits.push_back(
          checked_or_refuse(parse_place(PyList_GET_ITEM(places.ptr(), i)), node, reason));
    nb::object sixty = checked(PyLong_FromLong(60));
    nb::object base = checked(PyLong_FromLong(1));
    nb::object total = std::move(zero);
    for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
      nb::object place = checked_or_refuse(PyNumber_Multiply(digit->ptr(), base.ptr()), node,
                                           reason);
      total = checked(PyNumber_Add(total.ptr(), place.ptr()));
      base = checked(PyNumber_Multiply(base.ptr(), sixty.ptr()));
    }
    return total;
  }

  nb::object construct_binary(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    nb::object text = scalar_text(id, YamlTag::binary);
    nb::object ascii = checked_or_refuse(PyUnicode_AsASCIIString(text.ptr()), node,
                                         "a !!binary value must be base64 text (ASCII)");
    nb::object binascii = import_module(names().binascii_module);
    nb::object decode = get_attr(binascii, names().a2b_base64);
    return checked_or_refuse(PyObject_CallOneArg(decode.ptr(), ascii.ptr()), node,
                             "invalid !!binary value");
  }

  nb::object construct_timestamp(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    nb::object text = scalar_text(id, YamlTag::timestamp);
    // The loader matches the node's own text; a map (with a value key) has none.
    std::optional<core::YamlTimestamp> t;
    if (node.kind == YamlKind::scalar) t = core::match_timestamp(node.text);
    const std::string reason = invalid(YamlTag::timestamp, text);
    if (!t) refuse(node, reason + " (expected YYYY-MM-DD, with a time and a zone if any)");
    const PyDateTime_CAPI &api = datetime_api();
    if (!t->has_time)
      return checked_or_refuse(api.Date_FromDate(t->year, t->month, t->day, api.DateType), node,
                               reason);
    nb::object zone = nb::none();
    if (t->zone == core::YamlTimestamp::Zone::utc) {
      zone = nb::borrow(api.TimeZone_UTC);
    } else if (t->zone == core::YamlTimestamp::Zone::offset) {
      const int seconds = t->offset_sign * (t->offset_hours * 3600 + t->offset_minutes * 60);
      nb::object delta = checked_or_refuse(api.Delta_FromDelta(0, seconds, 0, 1, api.DeltaType),
                                           node, reason);
      zone = checked_or_refuse(api.TimeZone_FromTimeZone(delta.ptr(), nullptr), node, reason);
    }
    return checked_or_refuse(api.DateTime_FromDateAndTime(t->year, t->month, t->day, t->hour,
                                                          t->minute, t->second, t->microsecond,
                                                          zone.ptr(), api.DateTimeType),
                             node, reason);
  }

  void fill(const Pending &p) {
    switch (p.as) {
      case YamlTag::seq: return fill_sequence(p.id);
      case YamlTag::omap:
      case YamlTag::pairs: return fill_pairs(p.id, p.as);
      case YamlTag::map:
      case YamlTag::set: return fill_mapping(p.id, p.as);
      default: return;
    }
  }

  void fill_sequence(std::size_t id) {
    const YamlNode &node = doc_.nodes[id];
    if (node.kind != YamlKind::sequence)
      refuse(node, "the tag !!seq needs a sequence, but this is a " +
                       std::string(core::kind_name(node.kind)));
    nb::handle list = built_[id];
    for (const auto &child : node.items) {
      nb::object item = object(child);
      if (PyList_Append(list.ptr(), item.ptr()) != 0) throw nb::python_error();
    }
  }

  // !!omap and !!pairs: a list of (key, value) tuples from a sequence of one-pair maps.
  void fill_pairs(std::size_t id, YamlTag as) {
    const std::string name = core::tag_name(as);
    if (doc_.nodes[id].kind != YamlKind::sequence)
      refuse(doc_.nodes[id], "the tag " + name +
                                 " needs a sequence of one-pair maps, but this is a " +
                                 core::kind_name(doc_.nodes[id].kind));
    nb::handle list = built_[id];
    for (std::size_t i = 0; i < doc_.nodes[id].items.size(); ++i) {
      const YamlNode &entry = doc_.nodes[doc_.nodes[id].items[i]];
      if (entry.kind != YamlKind::mapping)
        refuse(entry, "the tag " + name + " needs maps of one pair each, but this is a " +
                          core::kind_name(entry.kind));
      if (entry.pairs.size() != 1)
        refuse(entry, "the tag " + name + " needs maps of one pair each, but this one has " +
                          std::to_string(entry.pairs.size()));
      const YamlPair pair = entry.pairs[0];
      nb::object key = object(pair.key);
      nb::object value = object(pair.value);
      nb::object both = checked(PyTuple_Pack(2, key.ptr(), value.ptr()));
      if (PyList_Append(list.ptr(), both.ptr()) != 0) throw nb::python_error();
    }
  }

  // !!map and !!set (a set is a map whose values are dropped, built and checked all the same).
  void fill_mapping(std::size_t id, YamlTag as) {
    if (doc_.nodes[id].kind != YamlKind::mapping)
      refuse(doc_.nodes[id], "the tag " + core::tag_name(as) + " needs a mapping, but this is a " +
                                 core::kind_name(doc_.nodes[id].kind));
    core::flatten_mapping(doc_, id);
    nb::handle target = built_[id];
    for (std::size_t i = 0; i < doc_.nodes[id].pairs.size(); ++i) {
      const YamlPair pair = doc_.nodes[id].pairs[i];
      nb::object key = object(pair.key);
      if (Py_TYPE(key.ptr())->tp_hash == PyObject_HashNotImplemented)
        refuse(doc_.nodes[pair.key],
               std::string("found an unhashable key (a ") + Py_TYPE(key.ptr())->tp_name + ")");
      nb::object value = object(pair.value);
      int rc = as == YamlTag::set ? PySet_Add(target.ptr(), key.ptr())
                                  : PyDict_SetItem(target.ptr(), key.ptr(), value.ptr());
      if (rc != 0) refuse_failed_call(doc_.nodes[pair.key], "this key cannot be used");
    }
  }

  YamlDocument &doc_;
  std::vector<nb::object> built_;
  std::vector<Pending> pending_;
};

}  // namespace

nb::object construct_yaml(core::YamlDocument &doc) { return Constructor(doc).document(); }

}  // namespace kmp
