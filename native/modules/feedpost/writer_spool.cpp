// The feed writer's spool of undelivered groups and its back-off after failed POSTs.
#include "modules/feedpost/writer_spool.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "bridge/py.hpp"
#include "modules/feedpost/feed_writer.hpp"

#include <cmath>
#include <utility>

namespace kmp {

namespace {

std::string status_text(const core::PostResult &result) {
  std::string text = std::to_string(result.status);
  if (!result.reason.empty()) text += " " + result.reason;
  return text;
}

// The OSError of a failed spool write, with a note saying what could not be kept.
[[noreturn]] void raise_spool_error(const core::FileError &e, const std::string &what) {
  try {
    if (auto *special = dynamic_cast<const core::NotRegularFile *>(&e))
      raise_not_regular_file(special->mode(), special->path());
    raise_os_error(e.code().value(), e.path());
  } catch (nb::python_error &error) {
    if (nb::hasattr(error.value(), "add_note"))
      error.value().attr("add_note")(nb::str((what + " could not be kept in the spool").c_str()));
    throw;
  }
}

}  // namespace

std::string feed_count_text(const KindCounts &counts) {
  long long total = 0;
  for (long long n : counts) total += n;
  return std::to_string(total) + (total == 1 ? " feed" : " feeds");
}

void log_system_error(const std::string &message) {
  host::user_system_log().attr("error")(nb::str(message.c_str(), message.size()));
}

nb::object FeedWriter::spool_dir() const {
  if (!spool_.dir) return nb::none();
  return nb::steal(
      PyUnicode_DecodeFSDefaultAndSize(spool_.dir->data(), (Py_ssize_t)spool_.dir->size()));
}

void FeedWriter::set_spool_dir(nb::handle folder) {
  if (folder.is_none()) {
    spool_.dir.reset();
    return;
  }
  nb::object path = nb::steal(PyOS_FSPath(folder.ptr()));
  if (!path.is_valid()) throw nb::python_error();
  if (!PyUnicode_Check(path.ptr()))
    raise_python(PyExc_TypeError, "spool_dir must be a str path or None");
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  std::string text(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
  if (text.empty()) raise_python(PyExc_ValueError, "spool_dir must not be empty");
  if (text.find('\0') != std::string::npos)
    raise_python(PyExc_ValueError, "spool_dir contains a NUL character");
  spool_.dir = std::move(text);
}

void FeedWriter::keep_in_spool(const std::string &path, const std::string &target,
                               const core::Undelivered &why, const KindCounts &counts,
                               const std::string &body, const std::string &what,
                               const std::string &set_aside) {
  core::SpooledGroup group;
  group.url = target;
  group.why = why;
  group.body = &body;
  group.set_aside = set_aside;
  for (int k = 0; k < kFeedKindCount; ++k)
    if (counts[k]) group.feeds.emplace_back(kFeedKindNames[k], counts[k]);
  std::string line = core::spool_line(group);
  try {
    GilRelease unlocked;
    core::append_spool_line(path, line);
  } catch (const core::FileError &e) {
    raise_spool_error(e, what);
  }
}

std::string FeedWriter::spool_refused_group(const std::string &target,
                                            const core::PostResult &result,
                                            const KindCounts &counts,
                                            std::optional<nb::python_error> &failure) {
  std::string message = "the feed service answered " + status_text(result) +
                        " to a feed group of " + feed_count_text(counts) + " posted to " + target;
  if (!spool_.dir)
    return message + "; this feed writer has no spool folder, so the group is not kept";
  std::string path = core::spool_file_path(*spool_.dir, spool_name);
  try {
    core::Undelivered why;
    why.status = result.status;
    why.reason = result.reason;
    keep_in_spool(path, target, why, counts, body_,
                  "the refused feed group (" + feed_count_text(counts) + ")");
  } catch (nb::python_error &e) {
    message += "; it could not be kept in the spool: " + short_repr(e.value().ptr());
    failure.emplace(std::move(e));
    return message;
  }
  return message + "; kept in " + path +
         ", send it again with: " + core::resend_command(python_executable(), path);
}

// A feed that JSON can no longer carry cannot be posted; the spool keeps what it can tell of it
// (its kind, why, and its repr), so that it is not lost without a trace.
void FeedWriter::set_aside_feed(int kind, nb::handle feed, const std::string &why) {
  std::string message = "a feed of ";
  message += kFeedKindNames[kind];
  message +=
      " was set aside, not sent: JSON cannot carry it since it changed after it was written (";
  message += why;
  message += ")";
  if (!spool_.dir) {
    message += "; this feed writer has no spool folder, so it is not kept";
  } else {
    std::string path = core::spool_file_path(*spool_.dir, spool_name);
    std::string shown = short_repr(feed.ptr(), 2000);  // may run Python code: owned by the caller
    KindCounts counts{};
    counts[kind] = 1;
    core::Undelivered undelivered;
    undelivered.error = "set aside: JSON cannot carry it (" + why + ")";
    try {
      keep_in_spool(path, url, undelivered, counts, std::string(), "the feed set aside", shown);
      message += "; kept in " + path;
    } catch (nb::python_error &e) {
      if (!e.matches(PyExc_Exception)) throw;
      message += "; it could not be kept in the spool: " + short_repr(e.value().ptr());
    }
  }
  log_system_error(message);
}

void FeedWriter::note_failed_post(const std::string &message) {
  spool_.retry.failed();
  spool_.last_error = message;
}

void FeedWriter::note_answered_post() {
  spool_.retry.succeeded();
  spool_.last_error.clear();
}

}  // namespace kmp
