// One flush of a feed writer, written once for every way a flush ends: the group taken out of
// the queue and serialised, then either committed (let go) or restored (put back at the front of
// its lists), and what must wait until the flush is over.
#pragma once

#include <nanobind/nanobind.h>

#include "modules/feedpost/feed_queue.hpp"
#include "modules/feedpost/writer_spool.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kmp {

// A feed that JSON can no longer carry (its list was changed after `write` accepted it).
struct SetAsideFeed {
  int kind;
  nb::object feed;
  std::string why;
};

// The form body of `group`, one field per kind with feeds, into `body` (`json` is scratch).
// Feeds that JSON cannot carry are left out and noted in their kind's set_aside.
void serialise(TakenGroup &group, std::string &body, std::string &json);

// The text buffers of a writer's flushes, kept between flushes.
struct GroupText {
  std::string body;
  std::string json;
  // A rare giant group does not keep its memory for the writer's life.
  void release_if_outsized();
};

// What a flush leaves for after its own work: the feeds it let go (their release may run Python
// code), the feeds it set aside (spooled and logged) and its error lines (a refused group).
// Declared before the flush's cycle, so that it runs once the flush is no longer under way and
// nothing of it can re-enter the flush: a log line is itself a log feed written to this writer.
class FlushAftermath {
 public:
  FlushAftermath(WriterSpool &spool, const std::string &url) : spool_(spool), url_(url) {
    released.reserve(2);  // a flush posts at most two groups; committing one never allocates
  }
  ~FlushAftermath() { finish(); }
  FlushAftermath(const FlushAftermath &) = delete;
  FlushAftermath &operator=(const FlushAftermath &) = delete;

  void finish() noexcept;
  // Raises what the flush could not keep (a refused group the spool could not take), once the
  // lines are logged.
  void raise_failure();

  std::vector<TakenGroup> released;
  std::vector<SetAsideFeed> aside;
  std::vector<std::string> lines;
  std::optional<nb::python_error> failure;

 private:
  WriterSpool &spool_;
  const std::string &url_;
};

// The writer's parts that a flush works on.
struct FlushParts {
  FeedQueue &queue;
  // The group of the flush under way, held by the writer (not on this thread's stack) so that a
  // forked child, where this thread does not exist, can put it back and send it itself.
  TakenGroup &in_flight;
  GroupText &text;
};

// One group of a flush (posted under `key`), for its lifetime, with the flush marked under way (a
// FlushGate::Scope that outlives it): takes what is queued into the in-flight group (everything, or
// at most `front[kind]` feeds of each kind) and serialises it into text.body (feeds JSON can no
// longer carry go to the aftermath). Unless committed, its end puts the group back at the front of
// its lists, whatever ends the flush (a failed POST, an exception while the lists are cut);
// committed, the group is let go by the aftermath.
class FlushCycle {
 public:
  FlushCycle(const FlushParts &parts, FlushAftermath &after, const std::string &key,
             const KindCounts *front = nullptr);
  FlushCycle(const FlushCycle &) = delete;
  FlushCycle &operator=(const FlushCycle &) = delete;

  const std::string &body() const { return parts_.text.body; }
  bool empty() const { return parts_.in_flight.empty(); }
  KindCounts counts() const { return parts_.in_flight.counts(); }
  void commit() { restore_.committed = true; }

 private:
  struct Restore {
    const FlushParts &parts;
    FlushAftermath &after;
    bool committed = false;
    ~Restore();
  };
  FlushParts parts_;
  Restore restore_;
};

}  // namespace kmp
