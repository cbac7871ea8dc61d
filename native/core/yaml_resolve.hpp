// The YAML 1.1 tags that Python's safe loader knows, and its implicit typing of plain scalars:
// one table of matchers, tried in the loader's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmp::core {

// The standard tags ("tag:yaml.org,2002:NAME"); `other` is any tag outside them.
enum class YamlTag : std::uint8_t {
  null_,
  bool_,
  int_,
  float_,
  str,
  binary,
  timestamp,
  omap,
  pairs,
  set,
  seq,
  map,
  merge,  // the merge key "<<"
  value,  // the value key "="
  yaml,  // "!", "&" and "*" as scalars (kept for the table's sake: plain scalars cannot be them)
  other,
};

// The tag of a tag text as the parser reports it (full form, e.g. "tag:yaml.org,2002:int").
YamlTag standard_tag(std::string_view tag);

// "!!int" for a standard tag.
std::string tag_name(YamlTag tag);

// The tag as a user writes it ("!!int" for the standard ones, others as they are).
std::string short_tag(std::string_view tag);

// The tag that the safe loader gives a plain scalar (or one tagged "!") with this text.
YamlTag resolve_implicit(std::string_view text);

// The fields of a timestamp, as the safe loader's timestamp constructor reads them.
struct YamlTimestamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;  // the first six digits of the fraction, padded with zeros
  enum class Zone : std::uint8_t { none, utc, offset } zone = Zone::none;
  int offset_sign = 1, offset_hours = 0, offset_minutes = 0;
};

// `text` read as a !!timestamp (a date, or a date and time with an optional fraction and zone,
// 1- or 2-digit month, day and hour); nullopt when it is not one.
std::optional<YamlTimestamp> match_timestamp(std::string_view text);

}  // namespace kmp::core
