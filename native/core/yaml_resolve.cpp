#include "core/yaml_resolve.hpp"

#include <cstring>
#include <initializer_list>

namespace kmp::core {

namespace {

constexpr std::string_view kPrefix = "tag:yaml.org,2002:";

struct TagName {
  YamlTag tag;
  const char *name;
};

constexpr TagName kTagNames[] = {
    {YamlTag::null_, "null"},
    {YamlTag::bool_, "bool"},
    {YamlTag::int_, "int"},
    {YamlTag::float_, "float"},
    {YamlTag::str, "str"},
    {YamlTag::binary, "binary"},
    {YamlTag::timestamp, "timestamp"},
    {YamlTag::omap, "omap"},
    {YamlTag::pairs, "pairs"},
    {YamlTag::set, "set"},
    {YamlTag::seq, "seq"},
    {YamlTag::map, "map"},
    {YamlTag::merge, "merge"},
    {YamlTag::value, "value"},
    {YamlTag::yaml, "yaml"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A left-to-right reader over a scalar's text; each matcher below is a full match.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  bool take_any(const char *set) {
    if (i < s.size() && s[i] != '\0' && std::strchr(set, s[i])) return ++i, true;
    return false;
  }
  bool take_digit() {
    if (i < s.size() && is_digit(s[i])) return ++i, true;
    return false;
  }
  std::size_t take_while(const char *set) {
    std::size_t from = i;
    while (take_any(set)) {
    }
    return i - from;
  }
  void take_sign() { take_any("-+"); }
  // Exactly n digits.
  bool take_digits(int n, int *value = nullptr) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || !is_digit(s[i])) return false;
      v = v * 10 + (s[i++] - '0');
    }
    if (value) *value = v;
    return true;
  }
  // One digit, and a second one when there is one (the regular expression [0-9][0-9]?, whose
  // matches here are always followed by something that is not a digit).
  bool take_one_or_two_digits(int *value) {
    if (!take_digits(1, value)) return false;
    int second = 0;
    if (i < s.size() && is_digit(s[i]) && take_digits(1, &second)) *value = *value * 10 + second;
    return true;
  }
  // ":" then [0-5]?[0-9], a base-60 place.
  bool take_sexagesimal_place() {
    if (!take(':')) return false;
    std::size_t from = i;
    std::size_t digits = take_while("0123456789");
    if (digits == 1) return true;
    return digits == 2 && s[from] <= '5';
  }
};

// Python's `$`, with which every pattern of the loader ends, also matches before a final line
// break: "12\n" under the tag "!" is an int as much as "12" is.
std::string_view without_final_break(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// bool: yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF
bool yaml11_bool(std::string_view s) {
  return is_one_of(s, {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false",
                       "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"});
}

// float: a point is needed, and an exponent needs its sign.
//   [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
//   \.[0-9][0-9_]*([eE][-+][0-9]+)?
//   [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*          base 60
//   [-+]?\.(inf|Inf|INF)
//   \.(nan|NaN|NAN)
bool exponent_then_end(Cursor c) {
  if (c.take_any("eE")) {
    if (!c.take_any("-+")) return false;
    if (c.take_while("0123456789") == 0) return false;
  }
  return c.done();
}

bool yaml11_float(std::string_view s) {
  if (is_one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                    ".nan", ".NaN", ".NAN"}))
    return true;
  {  // \.[0-9][0-9_]*(exponent)?
    Cursor c{s};
    if (c.take('.') && c.take_digit()) {
      c.take_while("0123456789_");
      if (exponent_then_end(c)) return true;
    }
  }
  Cursor c{s};
  c.take_sign();
  if (!c.take_digit()) return false;
  c.take_while("0123456789_");
  if (c.take('.')) {  // the decimal form
    c.take_while("0123456789_");
    return exponent_then_end(c);
  }
  if (!c.take_sexagesimal_place()) return false;
  while (c.peek(':'))
    if (!c.take_sexagesimal_place()) return false;
  if (!c.take('.')) return false;
  c.take_while("0123456789_");
  return c.done();
}

// int:
//   [-+]?0b[0-1_]+
//   [-+]?0[0-7_]+                      octal
//   [-+]?(0|[1-9][0-9_]*)
//   [-+]?0x[0-9a-fA-F_]+
//   [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+   base 60
bool yaml11_int(std::string_view s) {
  Cursor c{s};
  c.take_sign();
  if (c.take('0')) {
    if (c.done()) return true;
    if (c.take('b')) return c.take_while("01_") > 0 && c.done();
    if (c.take('x')) return c.take_while("0123456789abcdefABCDEF_") > 0 && c.done();
    return c.take_while("01234567_") > 0 && c.done();
  }
  if (!c.take_any("123456789")) return false;
  c.take_while("0123456789_");
  if (c.done()) return true;
  while (c.peek(':'))
    if (!c.take_sexagesimal_place()) return false;
  return c.done();
}

bool yaml11_merge(std::string_view s) { return s == "<<"; }

// null: ~|null|Null|NULL|(empty)
bool yaml11_null(std::string_view s) { return is_one_of(s, {"~", "null", "Null", "NULL", ""}); }

// The timestamp of the safe loader's constructor, one production a function:
//   date ( separator time fraction? ( [ \t]* zone )? )?
//   date      [0-9]{4}-[0-9][0-9]?-[0-9][0-9]?
//   separator [Tt]|[ \t]+
//   time      [0-9][0-9]?:[0-9]{2}:[0-9]{2}
//   fraction  \.[0-9]*
//   zone      Z|[-+][0-9][0-9]?(:[0-9]{2})?
bool take_date(Cursor &c, YamlTimestamp &t) {
  return c.take_digits(4, &t.year) && c.take('-') && c.take_one_or_two_digits(&t.month) &&
         c.take('-') && c.take_one_or_two_digits(&t.day);
}

bool take_date_time_separator(Cursor &c) { return c.take_any("Tt") || c.take_while(" \t") > 0; }

bool take_time(Cursor &c, YamlTimestamp &t) {
  return c.take_one_or_two_digits(&t.hour) && c.take(':') && c.take_digits(2, &t.minute) &&
         c.take(':') && c.take_digits(2, &t.second);
}

// The first six digits are the microseconds (padded with zeros); the rest are read and dropped.
void take_fraction(Cursor &c, YamlTimestamp &t) {
  if (!c.take('.')) return;
  int places = 0;
  for (; c.i < c.s.size() && is_digit(c.s[c.i]); ++c.i)
    if (places < 6) t.microsecond = t.microsecond * 10 + (c.s[c.i] - '0'), ++places;
  for (; places < 6; ++places) t.microsecond *= 10;
}

bool take_offset(Cursor &c, YamlTimestamp &t) {
  if (!c.peek('-') && !c.peek('+')) return false;
  t.offset_sign = c.s[c.i++] == '-' ? -1 : 1;
  if (!c.take_one_or_two_digits(&t.offset_hours)) return false;
  if (c.take(':') && !c.take_digits(2, &t.offset_minutes)) return false;
  t.zone = YamlTimestamp::Zone::offset;
  return true;
}

bool take_zone(Cursor &c, YamlTimestamp &t) {
  c.take_while(" \t");
  if (!c.take('Z')) return take_offset(c, t);
  t.zone = YamlTimestamp::Zone::utc;
  return true;
}

std::optional<YamlTimestamp> match_timestamp_exactly(std::string_view text) {
  Cursor c{text};
  YamlTimestamp t;
  if (!take_date(c, t)) return std::nullopt;
  if (c.done()) return t;
  if (!take_date_time_separator(c) || !take_time(c, t)) return std::nullopt;
  t.has_time = true;
  take_fraction(c, t);
  if (c.done()) return t;
  if (!take_zone(c, t) || !c.done()) return std::nullopt;
  return t;
}

// The resolver's timestamp is stricter than the constructor's for a date alone (two-digit
// month and day):
//   [0-9]{4}-[0-9]{2}-[0-9]{2}
//   [0-9]{4}-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \t]+)[0-9][0-9]?:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
//       ([ \t]*(Z|[-+][0-9][0-9]?(:[0-9]{2})?))?
bool yaml11_timestamp(std::string_view s) {
  Cursor c{s};
  if (c.take_digits(4) && c.take('-') && c.take_digits(2) && c.take('-') && c.take_digits(2) &&
      c.done())
    return true;
  std::optional<YamlTimestamp> t = match_timestamp_exactly(s);
  return t && t->has_time;
}

bool yaml11_value(std::string_view s) { return s == "="; }

bool yaml11_indicator(std::string_view s) { return s == "!" || s == "&" || s == "*"; }

// The safe loader's implicit resolvers, in its order. A rule is tried only on a text that
// starts with one of its characters (the empty text: only null).
struct ImplicitRule {
  YamlTag tag;
  const char *first;
  bool (*matches)(std::string_view);
};

constexpr ImplicitRule kImplicitRules[] = {
    {YamlTag::bool_, "yYnNtTfFoO", yaml11_bool},
    {YamlTag::float_, "-+0123456789.", yaml11_float},
    {YamlTag::int_, "-+0123456789", yaml11_int},
    {YamlTag::merge, "<", yaml11_merge},
    {YamlTag::null_, "~nN", yaml11_null},
    {YamlTag::timestamp, "0123456789", yaml11_timestamp},
    {YamlTag::value, "=", yaml11_value},
    {YamlTag::yaml, "!&*", yaml11_indicator},
};

}  // namespace

YamlTag standard_tag(std::string_view tag) {
  if (tag.substr(0, kPrefix.size()) != kPrefix) return YamlTag::other;
  std::string_view name = tag.substr(kPrefix.size());
  for (const TagName &t : kTagNames)
    if (name == t.name) return t.tag;
  return YamlTag::other;
}

std::string tag_name(YamlTag tag) {
  for (const TagName &t : kTagNames)
    if (t.tag == tag) return std::string("!!") + t.name;
  return "!<other>";
}

std::string short_tag(std::string_view tag) {
  if (tag.substr(0, kPrefix.size()) == kPrefix)
    return "!!" + std::string(tag.substr(kPrefix.size()));
  return std::string(tag);
}

YamlTag resolve_implicit(std::string_view text) {
  if (text.empty()) return YamlTag::null_;
  const char first = text[0];
  std::string_view body = without_final_break(text);
  for (const ImplicitRule &rule : kImplicitRules)
    if (first != '\0' && std::strchr(rule.first, first) && rule.matches(body)) return rule.tag;
  return YamlTag::str;
}

std::optional<YamlTimestamp> match_timestamp(std::string_view text) {
  return match_timestamp_exactly(without_final_break(text));
}

}  // namespace kmp::core
