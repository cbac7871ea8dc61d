// Plain file-system work: whole files read, text appended, folders made, with the refusal of
// paths that are not regular files (a FIFO or a device would hold a read or an open until a peer
// appears, or never end). No Python here: callers release the GIL around these and turn the
// errors into Python's OSError subclasses.
#pragma once

#include "core/unique_fd.hpp"

#include <optional>
#include <string>
#include <system_error>

namespace kmp::core {

// A failed file operation: the errno in code() and the path it was about.
class FileError : public std::system_error {
 public:
  FileError(int err, const std::string &path)
      : std::system_error(err, std::generic_category(), path), path_(path) {}
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The path is there but is no regular file nor a folder (a folder is FileError(EISDIR)): a FIFO,
// a device, a socket, or a symbolic link where a link is never followed. Its st_mode in mode();
// code() is ELOOP for a link, else EINVAL.
class NotRegularFile : public FileError {
 public:
  NotRegularFile(unsigned mode, const std::string &path);
  unsigned mode() const { return mode_; }

 private:
  unsigned mode_;
};

// The whole file. Opens without ever blocking and refuses, after the open, anything but a
// regular file.
std::string read_regular_file(const std::string &path);

// The whole file, or nothing when it cannot be found (any failed stat). Refuses a path that is
// not a regular file before opening it (opening some devices has effects of its own), and again
// after a non-blocking open (a FIFO put there after the stat must not hold the open).
std::optional<std::string> read_file_if_present(const std::string &path);

// Opens `name` (relative to the folder `dirfd`, or AT_FDCWD) as a file of the mod's own: never
// through a symbolic link (a link planted there would redirect the write), never blocking (a FIFO
// or device would hold the open), and only when it is a regular file; O_NONBLOCK is cleared
// again. `flags` adds the access mode and O_CREAT / O_APPEND / O_EXCL; created files get `mode`.
// `shown` is the path errors name.
UniqueFd open_own_file(int dirfd, const std::string &name, const std::string &shown, int flags,
                       unsigned mode = 0600);

// Appends `text` at the end of `path`, creating it (0644 less the umask) when missing, through
// open_own_file; a late write error that only the close reports is raised too.
void append_to_file(const std::string &path, const std::string &text);

// Refuses, before anything is written anywhere, a path where a file to be appended to exists and
// is not a regular file (a symbolic link included). A path that is not there passes.
void refuse_non_regular(const std::string &path);

// Makes `folder` and any missing folders above it.
void make_folders(const std::string &folder);

// Makes `folder` and any missing folders above it, those made here private (0700), and opens it;
// the folder itself is never reached through a symbolic link. For openat() and fsync().
UniqueFd open_private_folder(const std::string &folder);

bool path_exists(const std::string &path);

}  // namespace kmp::core
