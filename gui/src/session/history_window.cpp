#include "session/history_window.h"

#include <date/tz.h>

#include <exception>

namespace larkspan_gui {

std::expected<HistoryWindow, std::string> history_window(std::chrono::system_clock::time_point now,
                                                         std::string_view zone) {
  using std::chrono::milliseconds;
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    const auto now_ms = date::floor<milliseconds>(now);
    HistoryWindow window;
    window.to_ms = now_ms.time_since_epoch().count();

    const auto midnight = date::floor<date::days>(tz->to_local(now_ms));
    const date::local_info info = tz->get_info(date::local_seconds(midnight));
    if (info.result == date::local_info::nonexistent) {
      window.from_ms = window.to_ms - kSkippedMidnightSpanMs;
    } else {
      // `first` is the offset in force before a transition, so for a midnight that occurs
      // twice it gives the earlier instant.
      const date::sys_seconds start{midnight.time_since_epoch() - info.first.offset};
      window.from_ms = date::floor<milliseconds>(start).time_since_epoch().count();
    }
    return window;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace larkspan_gui
