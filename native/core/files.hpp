// Plain file-system work: whole files read, text appended, folders made, with the refusal of
// paths that are not regular files (a FIFO or a device would hold a read or an open until a peer
// appears, or never end). No Python here: callers release the GIL around these and turn the
// errors into Python's OSError subclasses.
#pragma once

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
// a device, a socket. Its st_mode in mode(); code() is EINVAL.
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

// Appends `text` at the end of `path`, creating it when missing; a late write error that only the
// close reports is raised too.
void append_to_file(const std::string &path, const std::string &text);

// Refuses, before anything is written anywhere, a path where a file to be appended to exists and
// is not a regular file. A path that is not there passes.
void refuse_non_regular(const std::string &path);

// Makes `folder` and any missing folders above it.
void make_folders(const std::string &folder);

bool path_exists(const std::string &path);

}  // namespace kmp::core
