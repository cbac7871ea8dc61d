#include "core/files.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kmp::core {

namespace {

[[noreturn]] void refuse(unsigned mode, const std::string &path) {
  if (S_ISDIR(mode)) throw FileError(EISDIR, path);
  throw NotRegularFile(mode, path);
}

// Opens `path` without blocking (O_NONBLOCK: a FIFO or a device at the path would hold open() or
// the first read until a peer appears) and refuses anything but a regular file. Its size, for
// reading, in *size.
UniqueFd open_regular_file(const std::string &path, int flags, off_t *size = nullptr) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileError(errno, path);
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw FileError(errno, path);
  if (!S_ISREG(st.st_mode)) refuse(st.st_mode, path);
  // Back to blocking I/O, which a regular file ignores anyway.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (size) *size = st.st_size;
  return file;
}

std::string read_all(const UniqueFd &file, off_t size, const std::string &path) {
  std::string out;
  if (size > 0) out.reserve((std::size_t)size);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, (std::size_t)n);
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      throw FileError(errno, path);
    }
  }
}

}  // namespace

NotRegularFile::NotRegularFile(unsigned mode, const std::string &path)
    : FileError(EINVAL, path), mode_(mode) {}

std::string read_regular_file(const std::string &path) {
  off_t size = 0;
  UniqueFd file = open_regular_file(path, O_RDONLY, &size);
  return read_all(file, size, path);
}

std::optional<std::string> read_file_if_present(const std::string &path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) refuse(st.st_mode, path);
  off_t size = 0;
  UniqueFd file = open_regular_file(path, O_RDONLY, &size);
  return read_all(file, size, path);
}

void append_to_file(const std::string &path, const std::string &text) {
  UniqueFd file = open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    done += (std::size_t)n;
  }
  if (int err = file.close()) throw FileError(err, path);
}

void refuse_non_regular(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(st.st_mode, path);
}

void make_folders(const std::string &folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw FileError(ec.value(), folder);
}

bool path_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kmp::core
