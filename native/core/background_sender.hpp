// Background delivery: one sender thread per writer posts frozen feed groups, in order and one
// at a time, on its own kept-alive connection, with the back-off after a failure; a refused group
// goes to its spool file. The thread never touches Python: what it has to say goes into error
// lines that the writer logs at its next flush. Plain C++; the thread is a detached native one,
// waited for with a bound when its owner goes and left safely at exit.
#pragma once

#include "core/delivery_state.hpp"
#include "core/spool.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kmp::core {

// A group as the sender posts it: bytes only.
struct FrozenGroup {
  std::string url;
  std::string body;
  std::string key;
  std::string run_end;  // the Kmp-Run-End header of the run's last group; empty for the others
  KindCounts counts{};
  std::string spool_path;  // where it is kept when it cannot be delivered; empty: nowhere
  long connect_ms = 0;
  long timeout_ms = 0;

  // What it counts against the cap.
  size_t bytes() const {
    return body.size() + url.size() + key.size() + run_end.size() + spool_path.size();
  }
};
using GroupPtr = std::shared_ptr<const FrozenGroup>;

// Keeps `group` in its spool file with why it was not delivered. Throws FileError; false when
// it has no spool file.
bool spool_frozen_group(const FrozenGroup &group, const Undelivered &why);

class BackgroundSender {
 public:
  // Seconds the owner's end waits for the thread to finish what it is posting.
  static constexpr double kStopWait = 1.0;

  // A sender whose waiting groups are capped at `cap_bytes`, starting with `inherited` (a forked
  // child's groups from its parent's sender). `python` names the interpreter in the lines that
  // say how to send a spool file again.
  BackgroundSender(size_t cap_bytes, std::string python,
                   std::deque<GroupPtr> inherited = std::deque<GroupPtr>());
  ~BackgroundSender();
  BackgroundSender(const BackgroundSender &) = delete;
  BackgroundSender &operator=(const BackgroundSender &) = delete;

  // Hands a group over and returns at once. Returns the oldest waiting groups that the cap
  // pushed out (the group being posted and the newest stay), for the caller to spool.
  std::vector<GroupPtr> hand_over(GroupPtr group);

  // Waits until every group handed over was delivered or spooled, at most `seconds`. The sender
  // tries at once, back-off or not; a wait that a back-off would outlast ends early.
  // `interrupted()` is asked about every 50 ms and ends the wait when it answers true. True when
  // nothing is left.
  bool drain(double seconds, const std::function<bool()> &interrupted);

  // Takes every group still waiting, the one being posted included (the service may still store
  // that one: it keeps its key, so a resend does not store it twice).
  std::vector<GroupPtr> take_waiting();

  // The error lines for the system log since the last call (outage, recovery, refused groups).
  std::vector<std::string> take_lines();
  // Why the last POST failed; empty once one is answered.
  std::string last_error() const;
  // True once per outage: the first time the cap pushed groups out since a POST was answered.
  bool first_overflow_of_outage();

  size_t cap_bytes() const;
  void set_cap_bytes(size_t cap);  // for the groups handed over from now on

  // In a forked child, where the sender thread does not exist: the groups it had, for the
  // child's own sender. This sender is left as it is (its lock and connection are the parent's).
  std::deque<GroupPtr> abandon_after_fork();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kmp::core
