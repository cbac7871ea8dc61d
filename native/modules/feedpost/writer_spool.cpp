#include "modules/feedpost/writer_spool.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "bridge/py.hpp"
#include "modules/feedpost/feed_queue.hpp"

#include <utility>

namespace kmp {

namespace {

// The OSError of a failed spool write, with a note saying what could not be kept.
[[noreturn]] void raise_spool_error(const core::FileError &e, const std::string &what) {
  try {
    raise_file_error(e);
  } catch (nb::python_error &error) {
    if (nb::hasattr(error.value(), "add_note"))
      error.value().attr("add_note")(nb::str((what + " could not be kept in the spool").c_str()));
    throw;
  }
}

}  // namespace

void log_system_error(const std::string &message) {
  host::user_system_log().attr("error")(nb::str(message.c_str(), message.size()));
}

nb::object WriterSpool::dir() const {
  if (!dir_) return nb::none();
  return checked(PyUnicode_DecodeFSDefaultAndSize(dir_->data(), (Py_ssize_t)dir_->size()));
}

void WriterSpool::set_dir(nb::handle folder) {
  if (folder.is_none()) {
    dir_.reset();
    return;
  }
  nb::object path = checked(PyOS_FSPath(folder.ptr()));
  if (!PyUnicode_Check(path.ptr()))
    raise_python(PyExc_TypeError, "spool_dir must be a str path or None");
  nb::object encoded = checked(PyUnicode_EncodeFSDefault(path.ptr()));
  std::string text(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
  if (text.empty()) raise_python(PyExc_ValueError, "spool_dir must not be empty");
  if (text.find('\0') != std::string::npos)
    raise_python(PyExc_ValueError, "spool_dir contains a NUL character");
  dir_ = std::move(text);
}

std::string WriterSpool::file_path() const { return core::spool_file_path(*dir_, name); }

void WriterSpool::keep(const std::string &path, const std::string &url,
                       const core::Undelivered &why, const core::KindCounts &counts,
                       const std::string &body, const std::string &key, const std::string &what,
                       const std::string &set_aside, const std::string &run_end) {
  core::SpooledGroup group;
  group.url = url;
  group.why = why;
  group.body = &body;
  group.key = key;
  group.set_aside = set_aside;
  group.run_end = run_end;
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

std::string WriterSpool::keep_refused(const std::string &url, const core::PostResult &result,
                                      const core::KindCounts &counts, const std::string &body,
                                      const std::string &key, const std::string &run_end,
                                      std::optional<nb::python_error> &failure) {
  std::string message = core::refused_group_text(url, result.status, result.reason, counts);
  if (!dir_) return message + "; this feed writer has no spool folder, so the group is not kept";
  std::string path = file_path();
  try {
    core::Undelivered why;
    why.status = result.status;
    why.reason = result.reason;
    keep(path, url, why, counts, body, key,
         "the refused feed group (" + core::feed_count_text(counts) + ")", std::string(), run_end);
  } catch (nb::python_error &e) {
    message += "; it could not be kept in the spool: " + short_repr(e.value().ptr());
    failure.emplace(std::move(e));
    return message;
  }
  return message + core::kept_in_spool_text(path, python_executable());
}

void WriterSpool::set_aside_feed(const std::string &url, int kind, nb::handle feed,
                                 const std::string &why) {
  std::string message = "a feed of ";
  message += kFeedKindNames[kind];
  message +=
      " was set aside, not sent: JSON cannot carry it since it changed after it was written (";
  message += why;
  message += ")";
  if (!dir_) {
    message += "; this feed writer has no spool folder, so it is not kept";
  } else {
    std::string path = file_path();
    std::string shown = short_repr(feed.ptr(), 2000);  // may run Python code
    core::KindCounts counts{};
    counts[kind] = 1;
    core::Undelivered undelivered;
    undelivered.error = "set aside: JSON cannot carry it (" + why + ")";
    try {
      // Nothing was posted, so body and key are empty and the repr in `shown` stands in for the
      // feed.
      keep(path, url, undelivered, counts, std::string(), std::string(), "the feed set aside",
           shown);
      message += "; kept in " + path;
    } catch (nb::python_error &e) {
      // KeyboardInterrupt and SystemExit pass through here, and then the line below is not logged.
      if (!e.matches(PyExc_Exception)) throw;
      message += "; it could not be kept in the spool: " + short_repr(e.value().ptr());
    }
  }
  log_system_error(message);
}

}  // namespace kmp
