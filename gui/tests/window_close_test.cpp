// The order log's drain when the window closes.
#include "window_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "order_log/sqlite.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

class DrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = OrderLogger::start(db_, [this](std::string_view line) {
      // Set when the logger reports its start. Atomic because a test polls the flag while the
      // logger's callback may be setting it.
      if (line.starts_with("[order-logger] started")) started_ = true;
    });
    ASSERT_TRUE(logger.has_value());
    state_.order_logger.set(std::move(*logger));
  }
  // Runs before the members are destroyed, so a logger still finishing in the background cannot
  // call back into a fixture that is gone.
  void TearDown() override { EXPECT_TRUE(wait_for_order_loggers(std::chrono::seconds(10))); }
  void log(int count) {
    state_.order_logger.with([&](std::optional<OrderLogger>& logger) {
      for (int i = 0; i < count; ++i) {
        larkspan_core::Order order;
        order.order_id = std::to_string(i);
        logger->log_orders("A1", {order});
      }
    });
  }
  // Reads through a connection of its own, so it counts what is in the database and not what is
  // still queued. -1 means the count could not be read, which keeps it apart from an empty table's
  // 0.
  std::int64_t rows() {
    auto db = SqliteDb::open(db_, 1000);
    auto count = db->prepare("SELECT count(*) FROM orders");
    return count->step().value_or(false) ? count->column_int64(0) : -1;
  }

  larkspan_test::TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "orders.db";
  std::atomic<bool> started_{false};
  // Declared last and so destroyed first: the logger's callback uses started_, and its database
  // lies in dir_.
  GuiState state_{std::nullopt};
};

TEST_F(DrainTest, EverythingQueuedIsWrittenBeforeTheProcessMayEnd) {
  log(50);
  EXPECT_TRUE(drain_order_log(state_, std::chrono::seconds(10)));
  EXPECT_FALSE(state_.order_logger.get().has_value());
  EXPECT_EQ(rows(), 50);
}

// The lock is taken only after the logger has reported its start, so what waits is the insert.
TEST_F(DrainTest, TheWaitIsBoundedWhenTheDatabaseIsHeld) {
  while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto other = SqliteDb::open(db_, 1000);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE").has_value());  // the logger's insert now waits on it
  log(1);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(drain_order_log(state_, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
  ASSERT_TRUE(other->exec("COMMIT").has_value());
  // Giving up the wait does not drop the row: once the lock is released, the logger still writes
  // it.
  EXPECT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace larkspan_gui
