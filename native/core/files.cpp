/*
 * Opens, reads and appends to files and makes folders, reporting failures as FileError with the
 * errno and the path. Both file openers work in the same order: open without blocking, examine the
 * descriptor itself with fstat, refuse what is not regular, and only then restore blocking mode.
 * They differ over links: open_regular_file, behind the reads, follows them, while open_own_file,
 * behind the appends, does not. Descriptors are handed over as UniqueFd, so a throw part way
 * through does not leak them.
 */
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

// Back to blocking I/O, which a regular file ignores anyway.
void clear_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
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
  // The errno is copied into the exception before unwinding closes the descriptor, which could
  // change it.
  if (::fstat(fd, &st) != 0) throw FileError(errno, path);
  if (!S_ISREG(st.st_mode)) refuse(st.st_mode, path);
  clear_nonblocking(fd);
  if (size) *size = st.st_size;
  return file;
}

// `size` only reserves memory. The loop runs until read() returns 0, so a file that grew or shrank
// after the fstat, or one that reports size 0 but has content, is still read to its end.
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
    : FileError(S_ISLNK(mode) ? ELOOP : EINVAL, path), mode_(mode) {}

UniqueFd open_own_file(int dirfd, const std::string &name, const std::string &shown, int flags,
                       unsigned mode) {
  int fd;
  do fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved because the fstatat below may overwrite errno.
    int err = errno;
    struct stat st;
    // ELOOP is what O_NOFOLLOW answers for a link (dangling or not): say so plainly.
    if (err == ELOOP && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      throw NotRegularFile(st.st_mode, shown);
    throw FileError(err, shown);
  }
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw FileError(errno, shown);
  if (!S_ISREG(st.st_mode)) refuse(st.st_mode, shown);
  clear_nonblocking(fd);
  return file;
}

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
  UniqueFd file = open_own_file(AT_FDCWD, path, path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    // write() may take only part: if it takes 4 of 10 bytes, the next turn starts at offset 4 with
    // 6 left.
    done += (std::size_t)n;
  }
  // Closed by hand because a destructor could not report the error.
  if (int err = file.close()) throw FileError(err, path);
}

void refuse_non_regular(const std::string &path) {
  struct stat st;
  // Any failed lstat passes, not just a missing path; such an error is left for the later open to
  // meet.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(st.st_mode, path);
}

void make_folders(const std::string &folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw FileError(ec.value(), folder);
}

namespace {

// mkdir -p, the folders made here 0700.
void make_private_folders(const std::string &folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR, folder);
    return;
  }
  if (errno != ENOENT) throw FileError(errno, folder);
  // Finds the parent, ignoring trailing slashes: "/a/b/" gives "/a". A bare "b" has no slash and
  // "/a" has its slash at 0, so neither recurses.
  std::size_t cut = folder.find_last_not_of('/');
  cut = cut == std::string::npos ? std::string::npos : folder.rfind('/', cut);
  if (cut != std::string::npos && cut > 0) make_private_folders(folder.substr(0, cut));
  // EEXIST is accepted because another process may have made the folder since the stat.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(errno, folder);
}

}  // namespace

UniqueFd open_private_folder(const std::string &folder) {
  make_private_folders(folder);
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    // Asked whatever the errno: with O_DIRECTORY and O_NOFOLLOW together, a link may be answered
    // with ENOTDIR instead of ELOOP.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw NotRegularFile(st.st_mode, folder);
    throw FileError(err, folder);
  }
  return UniqueFd(fd);
}

// Follows links, so a dangling one counts as absent, as does a path whose stat fails for any other
// reason.
bool path_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kmp::core
