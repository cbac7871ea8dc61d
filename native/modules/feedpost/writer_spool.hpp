// Where a feed writer keeps what it could not deliver: the spool folder (none for a writer made
// on its own) and the file of this writer's backtest and process in it.
#pragma once

#include <nanobind/nanobind.h>

#include "core/delivery_state.hpp"
#include "core/http_client.hpp"
#include "core/spool.hpp"

#include <optional>
#include <string>

namespace kmp {

namespace nb = nanobind;

// One error line on the system log (user_system_log), itself a log feed. Raises what the logger
// raises.
void log_system_error(const std::string &message);

class WriterSpool {
 public:
  bool has_dir() const { return dir_.has_value(); }
  nb::object dir() const;           // a str, or None
  void set_dir(nb::handle folder);  // a path or None; TypeError / ValueError otherwise

  // The name part of the spool file: tells the backtest apart.
  std::string name = "feeds";
  // The spool file of this writer; has_dir() must hold.
  std::string file_path() const;

  // Appends one group (its body and its key) to the spool file `path`; an OSError (noting
  // `what` could not be kept) when it cannot.
  void keep(const std::string &path, const std::string &url, const core::Undelivered &why,
            const core::KindCounts &counts, const std::string &body, const std::string &key,
            const std::string &what, const std::string &set_aside = std::string(),
            const std::string &run_end = std::string());

  // Keeps a group that the service refused by status, and returns the error line that says so.
  // An OSError from the spool is left in `failure` (the line then says it was not kept).
  std::string keep_refused(const std::string &url, const core::PostResult &result,
                           const core::KindCounts &counts, const std::string &body,
                           const std::string &key, const std::string &run_end,
                           std::optional<nb::python_error> &failure);

  // A feed that JSON can no longer carry cannot be posted: keeps what can be told of it (its
  // kind, why, and its repr) and logs an error line. May run Python code (the repr): `feed` must
  // be owned by the caller.
  void set_aside_feed(const std::string &url, int kind, nb::handle feed, const std::string &why);

 private:
  std::optional<std::string> dir_;
};

}  // namespace kmp
