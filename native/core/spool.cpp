#include "core/spool.hpp"

#include "core/text.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace kmp::core {

namespace {

// A JSON string of `s`; bytes that are not UTF-8 (a service's reason may hold any) become U+FFFD.
void append_json_string(std::string &out, const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = (unsigned char)s[i];
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      if (n) {
        out.append(s, i, n);
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += (char)c;
    }
    ++i;
  }
  out += '"';
}

// The local time now as ISO 8601 with milliseconds and the UTC offset:
// 2024-01-02T15:00:00.250+08:00
std::string local_time_text() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char head[32];
  strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the split, so -210 minutes gives -03:30 and not a minus in both
  // halves.
  if (offset < 0) offset = -offset;
  char text[sizeof head + 64];  // room for any long the compiler can imagine
  snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", head, ts.tv_nsec / 1000000, sign,
           offset / 60, offset % 60);
  return text;
}

std::string folder_of(const std::string &path) {
  std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  // "/a" lies in "/", which an empty substring would lose.
  return cut == 0 ? "/" : path.substr(0, cut);
}

std::string name_of(const std::string &path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Waits for a write lock on one agreed byte. The lock belongs to this open of the file, not to the
// process, so it also holds off other threads that open the file themselves.
void lock_for_append(int fd, const std::string &path) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSpoolAppendLockByte;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0)
    if (errno != EINTR) throw FileError(errno, path);
}

// Opens `name` in the folder `dir` for appending and takes the append lock. A `resend` replaces
// the file by a rename (or removes it) while holding that lock, so the lock only counts when the
// locked file is still the one named.
UniqueFd open_locked(int dir, const std::string &name, const std::string &path, bool &created) {
  for (;;) {
    UniqueFd file = open_own_file(dir, name, path, O_RDWR | O_APPEND | O_CREAT, 0600);
    lock_for_append(file.get(), path);
    struct stat held, named;
    if (::fstat(file.get(), &held) != 0) throw FileError(errno, path);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      // Also true for a file that was already there but empty; the size is read under the lock.
      created = held.st_size == 0;
      return file;
    }
  }
}

// Whether the last line lacks its newline, as after a write cut short. A failed read counts as not
// torn.
bool ends_torn(int fd, off_t size) {
  if (size == 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

std::string spool_line(const SpooledGroup &group) {
  std::string line;
  line.reserve((group.body ? group.body->size() : 0) + 256);
  line += "{\"url\":";
  append_json_string(line, group.url);
  line += ",\"time\":";
  append_json_string(line, local_time_text());
  line += ",\"why\":{";
  if (group.why.status) {
    line += "\"status\":";
    line += std::to_string(group.why.status);
    line += ",\"reason\":";
    append_json_string(line, group.why.reason);
  } else {
    line += "\"error\":";
    append_json_string(line, group.why.error);
  }
  line += "},\"feeds\":{";
  bool first = true;
  for (const auto &[kind, count] : group.feeds) {
    if (!first) line += ',';
    first = false;
    append_json_string(line, kind);
    line += ':';
    line += std::to_string(count);
  }
  line += '}';
  if (!group.key.empty()) {
    line += ",\"key\":";
    append_json_string(line, group.key);
  }
  if (!group.run_end.empty()) {
    line += ",\"run_end\":";
    append_json_string(line, group.run_end);
  }
  line += ",\"body\":";
  append_json_string(line, group.body ? *group.body : std::string());
  if (!group.set_aside.empty()) {
    line += ",\"set_aside\":";
    append_json_string(line, group.set_aside);
  }
  line += "}\n";
  return line;
}

std::string spool_file_path(const std::string &folder, const std::string &name) {
  std::string part;
  // Other bytes become '_', and so does a leading dot, so the name can neither leave the folder
  // nor hide the file: "../a b" in "out" for process 42 gives "out/_._a_b-42.jsonl".
  for (char c : name.substr(0, 100)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || (c == '.' && !part.empty());
    part += plain ? c : '_';
  }
  if (part.empty()) part = "feeds";
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += part;
  path += '-';
  path += std::to_string((long long)::getpid());
  path += ".jsonl";
  return path;
}

void append_spool_line(const std::string &path, const std::string &line) {
  UniqueFd folder = open_private_folder(folder_of(path));
  bool created = false;
  UniqueFd file = open_locked(folder.get(), name_of(path), path, created);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw FileError(errno, path);
  // The size to return to on failure. Appenders that take the lock wait meanwhile, so cutting back
  // to it removes only this call's bytes.
  const off_t start = st.st_size;
  std::string data;
  const std::string *out = &line;
  if (ends_torn(file.get(), start)) {
    // Ends the torn line first, or the new record would be glued to it and both would be
    // unreadable.
    data.reserve(line.size() + 1);
    data += '\n';
    data += line;
    out = &data;
  }
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::write(file.get(), out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before ftruncate can overwrite errno. A write of 0 bytes counts as an
      // I/O error, so the loop cannot spin.
      int err = n < 0 ? errno : EIO;
      if (::ftruncate(file.get(), start) != 0) {
        // The torn tail stays; the reader skips it.
      }
      throw FileError(err, path);
    }
    done += (size_t)n;
  }
  if (::fsync(file.get()) != 0) {
    int err = errno;
    // A line reported as failed should not stay behind as if it had been kept.
    if (::ftruncate(file.get(), start) != 0) {
    }
    throw FileError(err, path);
  }
  // A new file's name lives in its folder, which needs a sync of its own.
  if (created) ::fsync(folder.get());  // best effort: the line itself is synced already
}

namespace {

// Quoted for a POSIX shell when it holds anything but plain path characters.
std::string shell_word(const std::string &text) {
  // Empty text must be quoted too, or the argument would vanish from the command.
  bool plain = !text.empty();
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string("/._-+:,=@%").find(c) != std::string::npos))
      plain = false;
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and
  // reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string resend_command(const std::string &python, const std::string &path) {
  return shell_word(python) + " -m kelvane_mod_pro resend " + shell_word(path);
}

}  // namespace kmp::core
