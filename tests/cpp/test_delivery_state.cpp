// The delivery state: when a flush is due, and what a failed or answered POST changes.
#include <doctest/doctest.h>

#include "core/delivery_state.hpp"
#include "manual_clock.hpp"

#include <climits>
#include <string>
#include <vector>

using namespace kmp::core;

namespace {

// A state whose last flush is now, so that only the counts can make a flush due.
struct Fixture {
  ManualClock clock;
  DeliveryState state{clock};

  void write(int n) {
    for (int i = 0; i < n; ++i) state.writes.increment();
  }
  void fail() { state.flush_failed("connection refused"); }
};

}  // namespace

TEST_CASE("a flush is due at 100 writes, after 3 s, and at the second portfolio write") {
  Fixture f;
  CHECK_FALSE(f.state.flush_due(false, true));
  f.write(99);
  CHECK_FALSE(f.state.flush_due(false, true));
  f.write(1);
  CHECK(f.state.flush_due(false, true));

  Fixture timed;
  timed.clock.advance(3.0);
  CHECK_FALSE(timed.state.flush_due(false, true));  // more than 3 s, not 3 s
  timed.clock.advance(0.01);
  CHECK(timed.state.flush_due(false, true));

  struct Case {
    long long portfolio_writes;
    bool portfolio_feed, counted, due;
  };
  const Case cases[] = {
      {1, true, false, true},   // asked before the second portfolio write is counted
      {2, true, true, true},    // asked once it is
      {2, true, false, false},  // the third, asked before it is counted
      {3, true, true, false},  {2, false, true, false},  // not a portfolio write
  };
  for (const Case &c : cases) {
    CAPTURE(c.portfolio_writes);
    CAPTURE(c.counted);
    Fixture p;
    p.state.portfolio_writes.set(c.portfolio_writes);
    CHECK(p.state.flush_due(c.portfolio_feed, c.counted) == c.due);
  }
}

TEST_CASE("counts beyond a long long answer by their sign") {
  Fixture f;
  f.state.writes.set(LLONG_MAX);
  CHECK_FALSE(f.state.writes.increment());  // the owner counts on exactly
  f.state.writes.set_beyond(+1);
  CHECK(f.state.flush_due(false, true));
  f.state.writes.set_beyond(-1);
  CHECK_FALSE(f.state.flush_due(false, true));
  f.state.portfolio_writes.set_beyond(+1);
  CHECK_FALSE(f.state.flush_due(true, true));  // never exactly the flushing portfolio write
}

TEST_CASE("after a failed POST nothing is due until the retry is, whatever the counts") {
  Fixture f;
  f.write(100);
  f.fail();
  CHECK(f.state.backing_off());
  CHECK(f.state.last_error() == "connection refused");
  CHECK(f.state.writes.value() == 100);  // the feeds stay queued, and counted
  f.clock.advance(0.5);
  CHECK_FALSE(f.state.flush_due(false, true));
  f.clock.advance(0.5);
  CHECK(f.state.flush_due(false, true));

  f.fail();  // the retry failed too: the next one is 2 s later
  f.clock.advance(1.5);
  CHECK_FALSE(f.state.flush_due(false, true));
  f.clock.advance(0.5);
  CHECK(f.state.flush_due(false, true));
}

TEST_CASE("what becomes of a group once its POST has ended") {
  struct Case {
    bool answered;
    long status;
    GroupFate fate;
  };
  const Case cases[] = {
      {true, 200, GroupFate::kDelivered}, {true, 204, GroupFate::kDelivered},
      {true, 299, GroupFate::kDelivered}, {true, 199, GroupFate::kRefused},
      {true, 300, GroupFate::kRefused},   {true, 400, GroupFate::kRefused},
      {true, 503, GroupFate::kRefused},   {false, 0, GroupFate::kRetried},
  };
  for (const Case &c : cases) {
    CAPTURE(c.status);
    CHECK(fate_of(c.answered, c.status) == c.fate);
  }
}

TEST_CASE(
    "an answered flush ends the back-off and starts the count afresh; a failed one keeps it") {
  Fixture f;
  f.write(7);
  f.fail();
  f.clock.advance(10.0);
  f.fail();
  CHECK(f.state.retry_delay() == 2.0);
  CHECK(f.state.writes.value() == 7);
  CHECK(f.state.last_flush_time == f.clock.wall - 10.0);

  f.state.flush_answered();
  CHECK_FALSE(f.state.backing_off());
  CHECK(f.state.last_error().empty());
  CHECK(f.state.writes.value() == 0);
  CHECK(f.state.last_flush_time == f.clock.wall);
  f.fail();
  CHECK(f.state.retry_delay() == 1.0);  // a new outage starts from the first delay
}

TEST_CASE("a failed group is remembered with its key and counts until it is done") {
  Fixture f;
  CHECK(f.state.first_pending() == nullptr);
  KindCounts counts{};
  counts[feed_layouts::kind_index("trade_feeds")] = 3;
  counts[feed_layouts::kind_index("log_feeds")] = 1;
  f.state.group_failed("0123456789abcdef0123456789abcdef", counts);
  REQUIRE(f.state.first_pending() != nullptr);
  CHECK(f.state.first_pending()->key == "0123456789abcdef0123456789abcdef");
  CHECK(f.state.first_pending()->counts == counts);
  CHECK(feed_count_text(f.state.first_pending()->counts) == "4 feeds");
  f.state.group_done("another key");
  CHECK(f.state.first_pending() != nullptr);
  f.state.group_done("0123456789abcdef0123456789abcdef");
  CHECK(f.state.first_pending() == nullptr);
}

TEST_CASE("pending groups keep the order of their feeds in the lists") {
  Fixture f;
  KindCounts one{}, two{}, three{};
  one[0] = 1;
  two[0] = 2;
  three[0] = 3;
  f.state.group_frozen("frozen", two);
  // A group whose POST failed went back to the front of the lists: it comes first.
  f.state.group_failed("failed", one);
  f.state.group_frozen("later", three);
  std::vector<std::string> keys;
  for (const auto &group : f.state.pending_groups()) keys.push_back(group.key);
  CHECK(keys == std::vector<std::string>{"failed", "frozen", "later"});
  CHECK(f.state.pending_counts()[0] == 6);
  CHECK(f.state.pending_counts("frozen")[0] == 4);
  // Failing again, a pending group keeps its place with what it took.
  one[0] = 0;
  f.state.group_failed("frozen", one);
  CHECK(f.state.pending_groups()[1].counts[0] == 0);
  CHECK(f.state.pending_groups().size() == 3);
}

TEST_CASE("a spooled queue starts the count afresh and keeps the back-off") {
  Fixture f;
  f.write(5);
  f.fail();
  f.state.queue_spooled();
  CHECK(f.state.writes.value() == 0);
  CHECK(f.state.backing_off());
  CHECK(f.state.last_error() == "connection refused");
}
