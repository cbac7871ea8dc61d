// Releasing the GIL around blocking work, safely even when the interpreter starts to exit
// meanwhile.
#pragma once

#include <nanobind/nanobind.h>

namespace kmp {

// Whether the interpreter has begun to shut down. Safe to call without the GIL.
bool interpreter_exiting() noexcept;

// Never returns. A thread that would take the GIL back after the interpreter began to exit parks
// here: taking the GIL then ends the thread by a forced unwind, which no C++ frame of ours may see
// (a noexcept frame or a catch-all turns it into std::terminate). The process is exiting anyway.
[[noreturn]] void park_thread_forever() noexcept;

// Releases the GIL for its lifetime (use instead of nb::gil_scoped_release). Construct with the
// GIL held; no Python object may be touched while it lives.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { reacquire(); }
  GilRelease(const GilRelease &) = delete;
  GilRelease &operator=(const GilRelease &) = delete;

  // Takes the GIL back for the length of `f()` (which may run Python code), then releases it again.
  template <typename F>
  decltype(auto) with_gil(F &&f) {
    struct Again {
      GilRelease &g;
      ~Again() { g.state_ = PyEval_SaveThread(); }
    } again{*this};
    reacquire();
    return f();
  }

  // From a thread that released the GIL: runs the Python handlers of pending signals (main thread
  // only; elsewhere a no-op that answers false). True when a handler raised; the exception is then
  // left set for the thread, to be raised once the blocking work is abandoned.
  bool pending_signal_raised();

 private:
  void reacquire() noexcept {
    if (interpreter_exiting()) park_thread_forever();
    PyEval_RestoreThread(state_);
  }
  PyThreadState *state_;
};

}  // namespace kmp
