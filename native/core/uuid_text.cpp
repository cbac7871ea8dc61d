#include "core/uuid_text.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace kmp::core {

namespace {

// 100-ns intervals from the start of the Gregorian calendar to the Unix epoch.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;
constexpr std::uint64_t kTimestampMask = (1ULL << 60) - 1;
constexpr std::uint64_t kNodeMask = (1ULL << 48) - 1;
// The least significant bit of the node's first octet.
constexpr std::uint64_t kMulticastBit = 1ULL << 40;

std::uint64_t clock_timestamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ((std::uint64_t)ts.tv_sec * 10000000ULL + (std::uint64_t)ts.tv_nsec / 100ULL +
          kGregorianToUnix) &
         kTimestampMask;
}

std::uint64_t random_bits() {
  try {
    std::random_device device;
    return ((std::uint64_t)device() << 32) ^ device();
  } catch (const std::exception &) {
    // No entropy source: a mix of what tells this process and moment apart.
    std::uint64_t x = (std::uint64_t)::getpid() * 0x9E3779B97F4A7C15ULL ^
                      (std::uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    return x ^ (x >> 29);
  }
}

// The generator's state, for the process that drew it: a child after fork has another pid and
// draws its own.
struct Generator {
  std::mutex mutex;
  pid_t owner = -1;
  std::uint64_t node = 0;
  std::uint16_t clock_sequence = 0;
  std::uint64_t last = 0;

  Uuid1Fields next() {
    std::lock_guard<std::mutex> lock(mutex);
    pid_t pid = ::getpid();
    if (pid != owner) {
      owner = pid;
      std::uint64_t bits = random_bits();
      node = (bits & kNodeMask) | kMulticastBit;
      clock_sequence = (std::uint16_t)((bits >> 48) & 0x3FFF);
      last = 0;
    }
    std::uint64_t now = clock_timestamp();
    last = now > last ? now : (last + 1) & kTimestampMask;
    return Uuid1Fields{last, clock_sequence, node};
  }
};

Generator &generator() {
  static Generator instance;
  return instance;
}

}  // namespace

std::string uuid1_text(const Uuid1Fields &f) {
  auto time_low = (unsigned)(f.timestamp & 0xFFFFFFFFULL);
  auto time_mid = (unsigned)((f.timestamp >> 32) & 0xFFFF);
  unsigned time_hi_and_version = (unsigned)((f.timestamp >> 48) & 0x0FFF) | 0x1000;
  unsigned clock_seq_hi_and_variant = ((f.clock_sequence >> 8) & 0x3F) | 0x80;
  unsigned clock_seq_low = f.clock_sequence & 0xFF;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%012llx", time_low, time_mid,
                time_hi_and_version, clock_seq_hi_and_variant, clock_seq_low,
                (unsigned long long)(f.node & kNodeMask));
  return std::string(text, 36);
}

std::string new_uuid1_text() { return uuid1_text(generator().next()); }

}  // namespace kmp::core
