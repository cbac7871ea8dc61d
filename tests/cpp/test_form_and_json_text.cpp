// Form encoding and the JSON scalar texts of the feed writer.
#include <doctest/doctest.h>

#include "core/form_encode.hpp"
#include "core/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>

using namespace kmp::core;

TEST_CASE("form components keep the unreserved bytes and percent-encode the rest") {
  struct Case {
    std::string text, encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"[1,\"x\"]", "%5B1%2C%22x%22%5D"},
      {"+&=%", "%2B%26%3D%25"},
      {std::string("\0\n", 2), "%00%0A"},
      {"\xc3\xa9", "%C3%A9"},
      // kept by some encoders, never by a form's: the service decodes them either way
      {"*!'()", "%2A%21%27%28%29"},
      {"/?#", "%2F%3F%23"},
      {"\x7f\xff", "%7F%FF"},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    std::string out = "x=";
    append_form_component(out, c.text);
    CHECK(out == "x=" + c.encoded);
  }
}

TEST_CASE("a float's text always reads back as a float") {
  struct Case {
    double value;
    const char *text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {5e-324, "5e-324"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // where repr switches between the fixed and the exponent form
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {-1.5e-7, "-1.5e-07"},
      {1e22, "1e+22"},
      {123456789012345.6, "123456789012345.6"},
      // JSON has no words for these; the feed service reads Python's
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case &c : cases) {
    CAPTURE(c.text);
    std::string out;
    append_float_text(out, c.value);
    CHECK(out == c.text);
  }
}

TEST_CASE("JSON strings escape what json.dumps escapes") {
  struct Case {
    std::u32string text;
    std::string json;
  };
  const Case cases[] = {
      {U"", "\"\""},
      {U"a\"b\\c", "\"a\\\"b\\\\c\""},
      {U"\n\t\x01", "\"\\n\\t\\u0001\""},
      {U"\u00e9", "\"\\u00e9\""},
      {U"\U0001F600", "\"\\ud83d\\ude00\""},
      {U"\b\f\r\x1f\x7f", "\"\\b\\f\\r\\u001f\\u007f\""},
      {U"\u2028\uffff/", "\"\\u2028\\uffff/\""},
      {std::u32string(1, char32_t(0xD800)), "\"\\ud800\""},  // a lone surrogate, as itself
  };
  for (const Case &c : cases) {
    CAPTURE(c.json);
    std::string out;
    append_json_string(out, c.text.data(), c.text.size());
    CHECK(out == c.json);
  }
}
