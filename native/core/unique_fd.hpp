// A file descriptor with one owner, closed when the owner goes unless given up first.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kmp::core {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that a late write error (reported by close) is not lost. 0 or an errno.
  int close() { return ::close(release()) == 0 ? 0 : errno; }

 private:
  int fd_;
};

}  // namespace kmp::core
