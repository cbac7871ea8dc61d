/*
 * Tracks forks and lets threads take turns at flushing one writer. A Scope marks the gate busy
 * with its thread and a new serial; wait_for_other() polls that state from other threads, and
 * abandon_foreign_flush() clears it in a child process. The gate's fields are plain rather than
 * atomic, so they rely on the GIL being held.
 */
#include "modules/feedpost/writer_threads.hpp"

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>

namespace kmp {

namespace {

// The thread that runs Python's signal handlers (in a forked child, the thread that forked).
std::atomic<unsigned long> main_thread_ident{0};

void on_fork_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  main_thread_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

}  // namespace

bool on_main_thread() {
  return PyThread_get_thread_ident() == main_thread_ident.load(std::memory_order_relaxed);
}

void feed_writer_global_init() {
  static std::once_flag once;
  // pthread_atfork handlers cannot be removed, so this registers once however often it is called.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &on_fork_child); });
  nb::object main = nb::module_::import_("threading").attr("main_thread")();
  main_thread_ident.store(nb::cast<unsigned long>(main.attr("ident")), std::memory_order_relaxed);
}

FlushGate::Scope::Scope(FlushGate &gate) : gate_(gate) {
  gate_.busy_ = true;
  gate_.thread_ = PyThread_get_thread_ident();
  ++gate_.serial_;
}

FlushGate::Scope::~Scope() {
  gate_.busy_ = false;
  gate_.thread_ = 0;
}

bool FlushGate::abandon_foreign_flush() {
  // A flush of the forking thread itself lives on in the child, and its own Scope will end it.
  if (!busy_ || thread_ == PyThread_get_thread_ident()) return false;
  busy_ = false;
  thread_ = 0;
  return true;
}

bool FlushGate::wait_for_other(double limit_seconds) {
  if (!busy_) return true;
  if (thread_ == PyThread_get_thread_ident()) return false;
  using Clock = std::chrono::steady_clock;
  auto limit = std::chrono::duration<double>(limit_seconds);
  bool main = on_main_thread();
  uint64_t serial = 0;
  Clock::time_point deadline;
  long pause_ns = 200000;
  while (busy_) {
    // serial_ is at least 1 while a flush is under way, so the first pass sets the deadline.
    if (serial != serial_) {
      // Each flush that another thread starts meanwhile gets its own time-outs.
      serial = serial_;
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    }
    if (Clock::now() > deadline)
      raise_python(PyExc_TimeoutError,
                   "another thread's flush of this FeedWriter did not end within " +
                       std::to_string((long)std::ceil(limit.count())) + " s");
    {
      GilRelease unlocked;
      timespec ts{0, pause_ns};
      nanosleep(&ts, nullptr);
    }
    if (main && PyErr_CheckSignals() != 0) throw nb::python_error();
    // Sleeps grow 0.2, 0.4, 0.8, 1.6, 3.2 ms, then stay at 5 ms.
    pause_ns = std::min(pause_ns * 2, 5000000L);
  }
  return true;
}

}  // namespace kmp
