// Process and thread events that a feed writer must notice: a fork (the child has neither the
// parent's connection nor its other threads) and another thread's flush under way.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>

namespace kmp {

// Whether this is the process's main thread (the one that runs signal handlers).
bool on_main_thread();

// Registers the process's fork handler (once); call at module load.
void feed_writer_global_init();

// Bumped in every forked child, so that a writer notices at its next use that it now lives in
// another process than the one that opened its connection.
inline std::atomic<unsigned> fork_generation{0};

// Which process a writer's state belongs to.
class ForkWatch {
 public:
  ForkWatch() : generation_(fork_generation.load(std::memory_order_relaxed)) {}
  // True the first time it is asked in a child forked since it was last asked.
  bool forked() {
    unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (generation == generation_) return false;
    generation_ = generation;
    return true;
  }
  unsigned generation() const { return generation_; }
  // Whether the process has forked since `generation` was current. Safe without the GIL.
  static bool forked_since(unsigned generation) {
    return fork_generation.load(std::memory_order_relaxed) != generation;
  }

 private:
  unsigned generation_;
};

// The flush under way, if any. A write in that window only queues; another thread's flush waits
// for it to end.
class FlushGate {
 public:
  bool busy() const { return busy_; }

  // The busy state of one flush, for its lifetime.
  class Scope {
   public:
    explicit Scope(FlushGate &gate);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    FlushGate &gate_;
  };

  // Waits until no other thread's flush is under way, the GIL released between looks; each flush
  // that another thread starts meanwhile gets `limit_seconds`. False at once when the flush under
  // way is this thread's own. Raises TimeoutError past the limit, and what a signal handler
  // raises (main thread).
  bool wait_for_other(double limit_seconds);

  // In a forked child: a flush of another thread (which does not exist here) is no longer under
  // way. True when there was one: its group is then the caller's to put back.
  bool abandon_foreign_flush();

 private:
  bool busy_ = false;
  unsigned long thread_ = 0;  // the thread of the flush under way
  uint64_t serial_ = 0;       // flushes started
};

}  // namespace kmp
