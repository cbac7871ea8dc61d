#include "core/group_key.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace kmp::core {

namespace {

constexpr size_t kKeyBytes = 16;

bool fill_from_kernel(unsigned char *out, size_t n) {
  size_t got = 0;
#ifdef SYS_getrandom
  // Through syscall(): older C libraries (those a portable wheel is built against) lack the
  // wrapper, while the kernels that run them have the call.
  while (got < n) {
    long r = ::syscall(SYS_getrandom, out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += (size_t)r;
  }
  if (got == n) return true;
#endif
  UniqueFd file(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  got = 0;
  while (got < n) {
    ssize_t r = ::read(file.get(), out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// Unique without randomness: this process, this instant, and a count of such keys.
void fill_from_identity(unsigned char *out) {
  static std::atomic<uint32_t> sequence{0};
  auto pid = (uint32_t)::getpid();
  uint64_t now = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  uint32_t seq = sequence.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(out, &pid, 4);
  std::memcpy(out + 4, &now, 8);
  std::memcpy(out + 12, &seq, 4);
}

}  // namespace

std::string new_group_key() {
  unsigned char bits[kKeyBytes];
  if (!fill_from_kernel(bits, kKeyBytes)) fill_from_identity(bits);
  static const char hex[] = "0123456789abcdef";
  std::string key(2 * kKeyBytes, '0');
  for (size_t i = 0; i < kKeyBytes; ++i) {
    key[2 * i] = hex[bits[i] >> 4];
    key[2 * i + 1] = hex[bits[i] & 15];
  }
  return key;
}

bool is_group_key(const std::string &text) {
  if (text.size() != 2 * kKeyBytes) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kmp::core
