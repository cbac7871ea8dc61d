// Version-1 UUIDs: the field layout, and what the generator promises.
#include <doctest/doctest.h>

#include "core/uuid_text.hpp"

#include <set>
#include <string>

using namespace kmp::core;

TEST_CASE("the fields of a version-1 UUID are laid out with its version and variant") {
  // The example of a version-1 UUID in RFC 9562 (appendix A.1).
  Uuid1Fields example{0x1EC9414C232AB00ULL, 0x33C8, 0x9F6BDECED846ULL};
  CHECK(uuid1_text(example) == "c232ab00-9414-11ec-b3c8-9f6bdeced846");
  // Bits beyond each field's width never reach the version, the variant or a neighbour.
  Uuid1Fields all_ones{~0ULL, 0xFFFF, ~0ULL};
  CHECK(uuid1_text(all_ones) == "ffffffff-ffff-1fff-bfff-ffffffffffff");
  Uuid1Fields zeros{0, 0, 0};
  CHECK(uuid1_text(zeros) == "00000000-0000-1000-8000-000000000000");
}

TEST_CASE("new UUIDs differ and share the process's clock sequence and multicast node") {
  std::set<std::string> seen;
  std::string first = new_uuid1_text();
  for (int i = 0; i < 10000; ++i) seen.insert(new_uuid1_text());
  CHECK(seen.size() == 10000);
  for (const std::string &text : seen) {
    REQUIRE(text.size() == 36);
    CHECK(text[14] == '1');
    CHECK(std::string("89ab").find(text[19]) != std::string::npos);
    CHECK(text.substr(19) == first.substr(19));  // clock sequence and node
    // The node's first octet is the 12 hexadecimal digits' first two; its low bit is set.
    CHECK((std::stoi(text.substr(24, 2), nullptr, 16) & 1) == 1);
  }
}
