// The retry schedule after failed POSTs.
#include <doctest/doctest.h>

#include "core/retry_backoff.hpp"

using kmp::core::RetryBackoff;

TEST_CASE("retries are due 1, 2, 4 ... s after each failure, at most 30 s apart") {
  RetryBackoff backoff;
  CHECK_FALSE(backoff.backing_off());
  CHECK(backoff.due(0.0));
  // Doubling would give 32 after 16; the cap makes it 30, and the repeated 30 shows that it stays
  // there.
  const double expected[] = {1, 2, 4, 8, 16, 30, 30};
  double now = 100.0;
  for (double delay : expected) {
    CAPTURE(delay);
    backoff.failed(now);
    CHECK(backoff.backing_off());
    CHECK(backoff.delay == delay);
    CHECK_FALSE(backoff.due(now + delay - 0.001));
    CHECK(backoff.due(now + delay));
    // The next failure falls exactly when the retry is due: at 101, then 103, then 107.
    now += delay;
  }
}

TEST_CASE("an answered POST ends the back-off and the next failure starts it afresh") {
  RetryBackoff backoff;
  backoff.failed(0.0);
  // This second failure raises the delay to 2, so the 1.0 checked below can only come from a
  // reset.
  backoff.failed(1.0);
  backoff.succeeded();
  CHECK_FALSE(backoff.backing_off());
  CHECK(backoff.due(1.0));
  backoff.failed(5.0);
  CHECK(backoff.delay == 1.0);
  CHECK(backoff.due(6.0));
}
