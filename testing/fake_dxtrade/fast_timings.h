// Connect's and the snapshot's fixed waits cut to test size (tens of
// milliseconds instead of seconds).
#pragma once

#include <chrono>

#include "dxtrade/connect.h"

namespace larkspan_core::dxtrade {

inline SnapshotTimings fast_snapshot() {
  using namespace std::chrono_literals;
  SnapshotTimings t;
  t.read_timeout = 50ms;
  t.main_deadline = 1000ms;
  t.tail = 150ms;
  return t;
}

inline ConnectTimings fast_connect() {
  using namespace std::chrono_literals;
  ConnectTimings t;
  t.snapshot = fast_snapshot();
  t.switch_pause = 50ms;
  t.drain_read_timeout = 50ms;
  t.drain_window = 250ms;
  t.settings_pause = 20ms;
  return t;
}

}  // namespace larkspan_core::dxtrade
