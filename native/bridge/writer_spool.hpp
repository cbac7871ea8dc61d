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
  bool reporting = false;  // an error line is being logged: writes meanwhile only queue

  // A refused group, spooled during the flush and reported once the flush has done its work.
  std::optional<std::string> refusal_message;
  std::optional<nb::python_error> refusal_failure;  // the spool could not keep it
};

// Milliseconds of a time-out given in seconds, as a POST takes them (at least 1).
long timeout_ms(double seconds);

// The command line that sends the groups kept in `path`.
std::string resend_command(const std::string &path);

}  // namespace kmp
