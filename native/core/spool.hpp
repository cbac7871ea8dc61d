// The spool of undelivered feed groups: one JSON object a line, appended whole and synced to disk
// before the call returns, so that a crash right after leaves a readable file.
#pragma once

#include "core/files.hpp"

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kmp::core {

// Why a group was not delivered: the service's answer (status and reason), or, with status 0,
// the error that kept any answer from coming.
struct Undelivered {
  long status = 0;
  std::string reason;
  std::string error;
};

struct SpooledGroup {
  std::string url;
  Undelivered why;
  std::vector<std::pair<std::string, long long>> feeds;  // count by kind, in the body's order
  const std::string *body = nullptr;                    // the form body, as posted
  std::string key;  // the group's key, posted with it and with every resend; empty when none
  std::string run_end;  // the Kmp-Run-End header it carries (the run's last group); or empty
  // For a feed set aside (JSON cannot carry it, so there is no body): what it looked like.
  std::string set_aside;
};

// The spool line of `group` (with its final newline), stamped with the local time now.
std::string spool_line(const SpooledGroup &group);

// The file in `folder` for `name` and this process: "{name}-{pid}.jsonl". The name is reduced to
// letters, digits, '-', '_' and '.' (never leading), so it cannot lead out of the folder.
std::string spool_file_path(const std::string &folder, const std::string &name);

// The bytes of a spool file locked, as open-file-description locks (which threads of one process
// respect as other processes do), by the two sides that share it. An appending writer holds the
// append byte for the length of one append. `resend` holds the claim byte for as long as it works
// on the file (a second `resend` finds it taken and leaves the file alone), and the append byte
// only while it reads what writers appended and renames its rewrite into place.
constexpr off_t kSpoolAppendLockByte = 0;
constexpr off_t kSpoolClaimLockByte = 1;

// Appends `line` (one whole line) to `path`, creating its folder (mode 0700) and the file (mode
// 0600) as needed, neither reached through a symbolic link and the file only a regular one: under
// the append lock, after a newline when an older crash left the last line torn, synced before it
// returns. On failure nothing of `line` stays in the file. Throws FileError.
void append_spool_line(const std::string &path, const std::string &line);

// The command line that sends the groups kept in `path` with the interpreter `python` (each
// quoted for a POSIX shell where it needs to be).
std::string resend_command(const std::string &python, const std::string &path);

}  // namespace kmp::core
