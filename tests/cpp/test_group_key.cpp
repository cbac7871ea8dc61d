// Group keys: their form, and that no two are alike.
#include <doctest/doctest.h>

#include "core/group_key.hpp"

#include <set>
#include <string>

using namespace kmp::core;

// Draws 1000 keys in one run and checks each one's form, then its novelty: inserting into the set
// reports false for a key already seen.
TEST_CASE("a group key is 32 lower-case hex digits, a new one at each call") {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string key = new_group_key();
    CAPTURE(key);
    CHECK(is_group_key(key));
    CHECK(seen.insert(key).second);
  }
}

TEST_CASE("is_group_key refuses what a key never looks like") {
  // In order: empty, 31 digits, upper case at the right length, 33 digits, and 32 characters with
  // a space inside.
  const char *refused[] = {"", "0123456789abcdef0123456789abcde",
                           "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdefa",
                           "0123456789abcdef 123456789abcdef"};
  for (const char *text : refused) {
    CAPTURE(text);
    CHECK_FALSE(is_group_key(text));
  }
}
