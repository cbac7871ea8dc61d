/*
 * Keeps the delivery bookkeeping and words the messages about feed groups. An answered flush
 * clears the write count and restarts the interval, while a failed one feeds the back-off that
 * flush_due consults. Pending groups stand in the order of the feeds they claim: a newly failed
 * group goes in first, a frozen one last, and a finished one is taken out by its key.
 */
#include "core/delivery_state.hpp"

#include "core/clock.hpp"
#include "core/spool.hpp"

#include <chrono>
#include <utility>

namespace kmp::core {

namespace {

class SystemDeliveryClock final : public DeliveryClock {
 public:
  double steady_seconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double wall_seconds() const override { return wall_clock_now(); }
  bool wall_passed(double since, double interval) const override {
    return wall_clock_passed(since, interval);
  }
};

}  // namespace

std::string feed_count_text(const KindCounts &counts) {
  long long total = 0;
  for (long long n : counts) total += n;
  return std::to_string(total) + (total == 1 ? " feed" : " feeds");
}

std::string refused_group_text(const std::string &url, long status, const std::string &reason,
                               const KindCounts &counts) {
  std::string answer = std::to_string(status);
  if (!reason.empty()) answer += " " + reason;
  return "the feed service answered " + answer + " to a feed group of " + feed_count_text(counts) +
         " posted to " + url;
}

std::string kept_in_spool_text(const std::string &path, const std::string &python) {
  return "; kept in " + path + ", send it again with: " + resend_command(python, path);
}

const DeliveryClock &system_delivery_clock() {
  static const SystemDeliveryClock clock;
  return clock;
}

// last_flush_time is declared before clock_ and so initialised first: it must read the parameter,
// not the member. Only the address is kept, so the clock must outlive this object.
DeliveryState::DeliveryState(const DeliveryClock &clock)
    : last_flush_time(clock.wall_seconds()), clock_(&clock) {}

void DeliveryState::flush_answered() {
  retry_.succeeded();
  last_error_.clear();
  last_flush_time = clock_->wall_seconds();
  writes.reset();
}

// last_flush_time stays as it was, so an interval that had passed still makes a flush due once the
// back-off allows a retry.
void DeliveryState::flush_failed(const std::string &error) {
  retry_.failed(clock_->steady_seconds());
  last_error_ = error;
}

void DeliveryState::group_failed(std::string key, const KindCounts &counts) {
  for (PendingGroup &group : pending_) {
    if (group.key != key) continue;
    group.counts = counts;
    return;
  }
  pending_.push_front(PendingGroup{std::move(key), counts});
}

void DeliveryState::group_frozen(std::string key, const KindCounts &counts) {
  pending_.push_back(PendingGroup{std::move(key), counts});
}

void DeliveryState::group_done(const std::string &key) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->key != key) continue;
    pending_.erase(it);
    return;
  }
}

KindCounts DeliveryState::pending_counts(const std::string &except_key) const {
  KindCounts total{};
  for (const PendingGroup &group : pending_) {
    // An empty except_key leaves nothing out. If two groups claim 3 and 2 feeds of a kind, the
    // total is 5, or 2 with the first excepted.
    if (!except_key.empty() && group.key == except_key) continue;
    for (size_t k = 0; k < total.size(); ++k) total[k] += group.counts[k];
  }
  return total;
}

}  // namespace kmp::core
