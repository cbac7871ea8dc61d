// Version-1 (time-based) UUIDs in their text form, made here: no system library needed.
#pragma once

#include <cstdint>
#include <string>

namespace kmp::core {

// The fields of a version-1 UUID before they are laid out.
struct Uuid1Fields {
  std::uint64_t timestamp;  // 60 bits: 100-ns intervals since 1582-10-15 00:00:00 UTC
  std::uint16_t clock_sequence;  // 14 bits
  std::uint64_t node;  // 48 bits
};

// 36 characters: lower-case hexadecimal in groups of 8-4-4-4-12 joined by hyphens, with the
// version (1) and the variant (binary 10) in their places.
std::string uuid1_text(const Uuid1Fields &fields);

// A new version-1 UUID. Its timestamp is the wall clock's, and later than that of every UUID
// this process made before (several within one clock tick, or a clock set back, still differ).
// The node is random with the multicast bit set (never a real interface address, so it neither
// reveals the machine nor collides with one), and the clock sequence random: both are drawn
// anew in a child after fork, so parent and child never make the same sequence. Thread-safe.
std::string new_uuid1_text();

}  // namespace kmp::core
