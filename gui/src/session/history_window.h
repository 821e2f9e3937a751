// The window of today's order history that a refresh asks the broker for: from the local
// midnight that began the current date in New York to now. Pure functions of the instant
// and the zone's rules (the system's time-zone database); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace larkspan_gui {

inline constexpr std::string_view kHistoryZone = "America/New_York";
// The window's length when the day's midnight does not exist in the zone.
inline constexpr std::int64_t kSkippedMidnightSpanMs = 18 * 3600 * 1000;

struct HistoryWindow {
  std::int64_t from_ms = 0;  // epoch milliseconds (UTC)
  std::int64_t to_ms = 0;

  bool operator==(const HistoryWindow&) const = default;
};

// `to_ms` is `now`; `from_ms` is the instant at which the local date of `now` in `zone`
// began: the earlier one when local midnight occurs twice, `to_ms` minus 18 hours when a
// clock change skips it. Fails (with the reason) for a zone the database does not know.
std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         std::string_view zone = kHistoryZone);

}  // namespace larkspan_gui
