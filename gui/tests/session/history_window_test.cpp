// The order-history window: from the local midnight that began today in a zone to now.
#include "session/history_window.h"

#include <gtest/gtest.h>

#include <chrono>

namespace larkspan_gui {
namespace {

namespace chr = std::chrono;

// Epoch milliseconds of a UTC date and time.
std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h, int mi = 0, int ms = 0) {
  // No check is made that the date exists, so callers must pass a real calendar day.
  const chr::sys_days day{chr::year{y} / chr::month{mo} / chr::day{d}};
  // Milliseconds is the finest unit in the sum, so count() needs no further conversion. There is
  // no seconds parameter: seconds go in through ms, as 59'999 does for 59.999 s.
  return (chr::floor<chr::milliseconds>(day.time_since_epoch()) + chr::hours{h} + chr::minutes{mi} +
          chr::milliseconds{ms})
      .count();
}

// Expected starts are worked out by hand from the zone's offset at its midnight, not at now. New
// York in January is UTC-5, so 03:00 UTC on the 15th is 22:00 on the 14th there, and the window
// starts at 05:00 UTC on the 14th.
TEST(HistoryWindowTest, StartsAtTheZonesLocalMidnight) {
  struct Case {
    const char* what;
    const char* zone;
    // Also the expected end of the window.
    std::int64_t now;
    std::int64_t from;
  } cases[] = {
      {"summer day: daylight-saving time", "America/New_York", utc_ms(2024, 7, 15, 15), utc_ms(2024, 7, 15, 4)},
      {"winter night: still yesterday in New York", "America/New_York", utc_ms(2024, 1, 15, 3),
       utc_ms(2024, 1, 14, 5)},
      {"exactly at midnight", "America/New_York", utc_ms(2024, 7, 15, 4), utc_ms(2024, 7, 15, 4)},
      {"a millisecond before midnight", "America/New_York", utc_ms(2024, 7, 15, 3, 59, 59'999),
       utc_ms(2024, 7, 14, 4)},
      {"clocks go forward at 02:00: midnight is still on standard time", "America/New_York",
       utc_ms(2024, 3, 10, 12), utc_ms(2024, 3, 10, 5)},
      {"clocks go back at 02:00: midnight is still on daylight time", "America/New_York", utc_ms(2024, 11, 3, 12),
       utc_ms(2024, 11, 3, 4)},
      {"midnight skipped (00:00 -> 01:00): 18 hours back", "America/Havana", utc_ms(2018, 3, 11, 12),
       utc_ms(2018, 3, 10, 18)},
      {"midnight occurs twice (01:00 -> 00:00): the earlier one", "America/Havana", utc_ms(2018, 11, 4, 12),
       utc_ms(2018, 11, 4, 4)},
      {"inside the repeated hour, second time round", "America/Havana", utc_ms(2018, 11, 4, 5, 30),
       utc_ms(2018, 11, 4, 4)},
      {"a zone east of UTC", "Asia/Tokyo", utc_ms(2024, 7, 15, 16), utc_ms(2024, 7, 15, 15)},
  };
  for (const Case& c : cases) {
    const chr::system_clock::time_point now{chr::milliseconds{c.now}};
    auto window = history_window(now, c.zone);
    // Must stop the test here: the next line dereferences the window. error() is evaluated only
    // when the assertion fails, when there is an error to read.
    ASSERT_TRUE(window.has_value()) << c.what << ": " << window.error();
    EXPECT_EQ(*window, (HistoryWindow{c.from, c.now})) << c.what;
  }
}

TEST(HistoryWindowTest, KeepsMillisecondsAndRefusesAnUnknownZone) {
  // The extra 900 µs show that the end is cut down to 123 ms, not rounded up to 124.
  const chr::system_clock::time_point now{chr::milliseconds{utc_ms(2024, 7, 15, 15, 0, 123)} + chr::microseconds{900}};
  EXPECT_EQ(history_window(now)->to_ms, utc_ms(2024, 7, 15, 15, 0, 123));
  // An unknown zone comes back as an error value, not as a window in some fallback zone.
  EXPECT_FALSE(history_window(now, "Mars/Olympus_Mons").has_value());
  EXPECT_FALSE(history_window(now, "").has_value());
}

}  // namespace
}  // namespace larkspan_gui
