// The implicit typing of plain scalars and the timestamp reader of the settings file, against
// what Python's safe YAML loader does with the same texts.
#include <doctest/doctest.h>

#include "core/yaml_resolve.hpp"

#include <optional>
#include <string>

using namespace kmp::core;

TEST_CASE("plain scalars get the safe loader's implicit tags") {
  struct Case {
    const char *text;
    YamlTag tag;
  };
  const Case cases[] = {
      // null, and near misses
      {"", YamlTag::null_},
      {"~", YamlTag::null_},
      {"Null", YamlTag::null_},
      {"nULL", YamlTag::str},
      // YAML 1.1 booleans, whole words only
      {"yes", YamlTag::bool_},
      {"No", YamlTag::bool_},
      {"ON", YamlTag::bool_},
      {"y", YamlTag::str},
      {"tRue", YamlTag::str},
      // ints: octal, binary, hex, underscores, base 60
      {"0", YamlTag::int_},
      {"010", YamlTag::int_},
      {"08", YamlTag::str},
      {"0_7", YamlTag::int_},
      {"0_8", YamlTag::str},
      {"0o10", YamlTag::str},
      {"0b101", YamlTag::int_},
      {"0b", YamlTag::str},
      {"-0x1f", YamlTag::int_},
      {"0x", YamlTag::str},
      {"1__", YamlTag::int_},
      {"1:30", YamlTag::int_},
      {"-1:30", YamlTag::int_},
      {"190:20:30", YamlTag::int_},
      {"1:60", YamlTag::str},
      {"0:30", YamlTag::str},
      {"12\n", YamlTag::int_},  // Python's `$` matches before a final line break
      // floats need a point, and an exponent needs its sign
      {"1.", YamlTag::float_},
      {".5", YamlTag::float_},
      {"1_0.5", YamlTag::float_},
      {"1.0e+5", YamlTag::float_},
      {"1.0E-5", YamlTag::float_},
      {"1e5", YamlTag::str},
      {"1e+5", YamlTag::str},
      {"1.0e5", YamlTag::str},
      {"1:30.5", YamlTag::float_},
      {"-.Inf", YamlTag::float_},
      {".NaN", YamlTag::float_},
      {"._5", YamlTag::str},
      {"-.", YamlTag::str},
      // the date alone needs two-digit month and day; with a time, one digit will do
      {"2001-12-14", YamlTag::timestamp},
      {"2001-1-4", YamlTag::str},
      {"2001-1-4 1:02:03", YamlTag::timestamp},
      {"2001-1-4 1:2:03", YamlTag::str},
      {"2001-12-14 21:59", YamlTag::str},
      {"2001-12-14T 21:59:43", YamlTag::str},
      {"2001-12-14\t 1:59:43", YamlTag::timestamp},
      {"2001-12-14 21:59:43 Z", YamlTag::timestamp},
      {"2001-12-14 21:59:43+05:3", YamlTag::str},
      // the rest
      {"<<", YamlTag::merge},
      {"=", YamlTag::value},
      {"&", YamlTag::yaml},
      {"-", YamlTag::str},
      {"abc", YamlTag::str},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    CHECK(tag_name(resolve_implicit(c.text)) == tag_name(c.tag));
  }
}

TEST_CASE("a timestamp's fields are read as the loader's constructor reads them") {
  using Zone = YamlTimestamp::Zone;
  struct Case {
    const char *text;
    bool has_time;
    int year, month, day, hour, minute, second, microsecond;
    Zone zone;
    int offset_sign, offset_hours, offset_minutes;
  };
  const Case cases[] = {
      {"2001-12-14", false, 2001, 12, 14, 0, 0, 0, 0, Zone::none, 1, 0, 0},
      {"2001-1-4", false, 2001, 1, 4, 0, 0, 0, 0, Zone::none, 1, 0, 0},
      {"2001-12-14t21:59:43.10-05:00", true, 2001, 12, 14, 21, 59, 43, 100000, Zone::offset, -1, 5,
       0},
      {"2001-12-14 21:59:43.10 -5", true, 2001, 12, 14, 21, 59, 43, 100000, Zone::offset, -1, 5, 0},
      {"2001-12-14T21:59:43Z", true, 2001, 12, 14, 21, 59, 43, 0, Zone::utc, 1, 0, 0},
      // digits past the sixth are dropped, not rounded
      {"2001-12-14 21:59:43.1234567", true, 2001, 12, 14, 21, 59, 43, 123456, Zone::none, 1, 0, 0},
      {"2001-12-14 1:59:43.", true, 2001, 12, 14, 1, 59, 43, 0, Zone::none, 1, 0, 0},
      {"2001-12-14 21:59:43+5:30", true, 2001, 12, 14, 21, 59, 43, 0, Zone::offset, 1, 5, 30},
      {"2001-12-14 21:59:43\n", true, 2001, 12, 14, 21, 59, 43, 0, Zone::none, 1, 0, 0},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    std::optional<YamlTimestamp> t = match_timestamp(c.text);
    REQUIRE(t.has_value());
    CHECK(t->has_time == c.has_time);
    CHECK(t->year == c.year);
    CHECK(t->month == c.month);
    CHECK(t->day == c.day);
    CHECK(t->hour == c.hour);
    CHECK(t->minute == c.minute);
    CHECK(t->second == c.second);
    CHECK(t->microsecond == c.microsecond);
    CHECK(t->zone == c.zone);
    CHECK(t->offset_sign == c.offset_sign);
    CHECK(t->offset_hours == c.offset_hours);
    CHECK(t->offset_minutes == c.offset_minutes);
  }
}

TEST_CASE("texts that are not timestamps are refused") {
  const char *const cases[] = {
      "",
      "200-12-14",
      "2001-12",
      "2001-123-14",
      "2001-12-14 ",            // a separator with no time after it
      "2001-12-14 21:59",       // no seconds
      "2001-12-14 21:5:43",     // one-digit minute
      "2001-12-14 121:59:43",   // three-digit hour
      "2001-12-14 21:59:43 X",  // not a zone
      "2001-12-14 21:59:43+",   // a sign with no hours
      "2001-12-14 21:59:43+05:",
      "2001-12-14 21:59:43Z junk",
      "2001-12-14 21:59:43.5.6",
  };
  for (const char *text : cases) {
    CAPTURE(text);
    CHECK_FALSE(match_timestamp(text).has_value());
  }
}
