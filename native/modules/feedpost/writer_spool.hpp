// What a feed writer keeps to spool undelivered groups and to back off after a failed POST.
#pragma once

#include <nanobind/nanobind.h>

#include "core/retry_backoff.hpp"
#include "core/spool.hpp"

#include <optional>
#include <string>

namespace kmp {

namespace nb = nanobind;

struct WriterSpool {
  std::optional<std::string> dir;  // the spool folder; none for a writer made on its own
  std::string last_error;          // why the last POST failed (the text of its ConnectionError)
  core::RetryBackoff retry;
};

// Whether the service took what was posted.
inline bool status_2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace kmp
