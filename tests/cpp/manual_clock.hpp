// A clock for the delivery state's tests: time moves only when the test moves it.
#pragma once

#include "core/delivery_state.hpp"

struct ManualClock final : kmp::core::DeliveryClock {
  double steady = 1000.0;
  double wall = 1.7e9;
  double steady_seconds() const override { return steady; }
  double wall_seconds() const override { return wall; }
  void advance(double seconds) {
    steady += seconds;
    wall += seconds;
  }
};
