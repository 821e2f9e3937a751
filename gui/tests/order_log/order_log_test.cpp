// The order log against real SQLite files in a temporary folder.
#include "order_log/order_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>

#include "order_log/sqlite.h"
#include "temp_dir.h"

namespace larkspan_gui {
namespace {

using larkspan_core::Order;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Order order(std::optional<std::string> id, std::optional<std::int64_t> version, std::string status = "WORKING") {
  Order o;
  o.order_id = std::move(id);
  o.version = version;
  o.status = std::move(status);
  return o;
}

class OrderLogTest : public ::testing::Test {
 protected:

  OrderLogger start() {
    auto logger = OrderLogger::start(path_, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    EXPECT_TRUE(logger.has_value());
    return std::move(*logger);
  }
  // Lines and health kept here; quick to try again, and a lock is waited for only briefly.
  OrderLogOptions quick_options() {
    OrderLogOptions options;
    options.lines = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    options.health = [this](const std::optional<std::string>& problem) {
      std::lock_guard lock(mu_);
      health_.push_back(problem);
    };
    options.retry = std::chrono::milliseconds(20);
    options.busy_timeout_ms = 50;
    return options;
  }
  OrderLogger start(OrderLogOptions options) {
    auto logger = OrderLogger::start(path_, std::move(options));
    EXPECT_TRUE(logger.has_value());
    return std::move(*logger);
  }
  OrderLogger start_quick() { return start(quick_options()); }
  std::vector<std::optional<std::string>> health() {
    std::lock_guard lock(mu_);
    return health_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    health_.clear();
  }
  // Waits up to ten seconds for the last health told to pass `test` (none told: never).
  template <class F>
  bool wait_for_health(F test) {
    for (int i = 0; i < 1000; ++i) {
      if (auto h = health(); !h.empty() && test(h.back())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_for_line(std::string_view start) {
    for (int i = 0; i < 1000; ++i) {
      for (const std::string& line : lines())
        if (line.starts_with(start)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Shuts the logger down and waits for its thread to end.
  void finish(OrderLogger logger) {
    logger.shutdown();
    ASSERT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The text of each row's columns, "NULL" for a null, joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto db = SqliteDb::open(path_, 1000);
    EXPECT_TRUE(db.has_value());
    auto stmt = db->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error();
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) {
      std::string row;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (c) row += "|";
        row += stmt->is_null(c) ? "NULL" : stmt->column_text(c);
      }
      out.push_back(row);
    }
    return out;
  }

  larkspan_test::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config" / "orders.db";  // the folder does not exist yet
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::optional<std::string>> health_;
};

TEST_F(OrderLogTest, SameIdAndVersionKeepsTheNewerRowAndEverythingElseAddsRows) {
  OrderLogger logger = start();
  logger.log_orders("A1", {order("1", 1, "NEW"), order("2", std::nullopt), order(std::nullopt, 1)});
  logger.log_orders("A1", {order("1", 1, "FILLED"), order("2", std::nullopt), order(std::nullopt, 1)});
  logger.log_orders("A1", {order("3", 1), order("3", 2)});
  logger.log_orders("A1", {});
  finish(std::move(logger));

  EXPECT_THAT(rows("SELECT id, order_id, version, status FROM orders ORDER BY id"),
              ElementsAre("2|2|NULL|WORKING", "3|NULL|1|WORKING", "4|1|1|FILLED", "5|2|NULL|WORKING",
                          "6|NULL|1|WORKING", "7|3|1|WORKING", "8|3|2|WORKING"));
}

TEST_F(OrderLogTest, ColumnsHoldTheBatchAccountAndTheOrderFields) {
  Order full = order("77", 3, "FILLED");
  full.account = "ignored:the batch's id counts";
  full.order_chain_id = "c-77";
  full.instrument = "AAPL";
  full.side = "BUY";
  full.order_type = "LIMIT";
  full.final_status = true;
  full.quantity = 100;
  full.limit_price = 187.25;
  full.average_price = 187.2;
  full.filled_quantity = 100;
  full.tif = "DAY";
  full.issue_time = "2024-05-01T13:30:00Z";
  full.transaction_time = "2024-05-01T13:30:01Z";
  Order open = order("78", 1);
  open.final_status = false;

  OrderLogger logger = start();
  logger.log_orders("ACC-1", {full, open, Order{}});
  logger.log_orders("", {order("79", 1)});
  finish(std::move(logger));

  EXPECT_THAT(rows("SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
                   "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
                   "transaction_time FROM orders ORDER BY id"),
              ElementsAre("ACC-1|77|c-77|3|AAPL|BUY|LIMIT|FILLED|1|100.0|187.25|187.2|100.0|DAY|"
                          "2024-05-01T13:30:00Z|2024-05-01T13:30:01Z",
                          "ACC-1|78|NULL|1|NULL|NULL|NULL|WORKING|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                          "ACC-1|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                          "|79|NULL|1|NULL|NULL|NULL|WORKING|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"));
  EXPECT_THAT(rows("SELECT raw_json, typeof(quantity), typeof(final_status) FROM orders WHERE order_id = '77'"),
              ElementsAre(larkspan_core::to_json_text(full) + "|real|integer"));
  EXPECT_THAT(rows("SELECT raw_json FROM orders WHERE order_id IS NULL"),
              ElementsAre(larkspan_core::to_json_text(Order{})));
  EXPECT_THAT(rows("SELECT count(*) FROM orders WHERE logged_at LIKE '____-__-__ __:__:__'"), ElementsAre("4"));
}

TEST_F(OrderLogTest, FailingInsertSkipsOnlyThatOrderAndExistingRowsStay) {
  {
    std::filesystem::create_directories(path_.parent_path());
    auto db = SqliteDb::open(path_, 1000);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(kOrdersTableSql).has_value());
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
                         "INSERT INTO orders (account_id, order_id) VALUES ('OLD', 'kept');")
                    .has_value());
  }
  OrderLogger logger = start();
  logger.log_orders("A1", {order("1", 1), order("2", 1), order("bad", 1), order("4", 1)});
  logger.log_orders("A1", {order("5", 1)});
  finish(std::move(logger));

  EXPECT_THAT(rows("SELECT order_id FROM orders ORDER BY id"), ElementsAre("kept", "1", "2", "4", "5"));
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("[order-logger] started, db="), "[order-logger] insert error: refused by test",
                                   "[order-logger] shutting down"));
}

TEST_F(OrderLogTest, EverythingQueuedIsWrittenWhetherShutDownOrLetGo) {
  for (bool explicit_shutdown : {true, false}) {
    std::filesystem::remove_all(path_.parent_path());
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    OrderLogger logger = start();
    OrderLogger copy = logger;
    for (int i = 0; i < 100; ++i) copy.log_orders("A1", {order(std::to_string(i), 1)});
    if (explicit_shutdown) {
      finish(std::move(logger));
    } else {
      { OrderLogger gone = std::move(logger); }
      { OrderLogger gone = std::move(copy); }
      ASSERT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
    }
    EXPECT_THAT(rows("SELECT count(*), max(CAST(order_id AS INTEGER)) FROM orders"), ElementsAre("100|99"));
    EXPECT_THAT(lines(), ElementsAre("[order-logger] started, db=" + path_.string(), "[order-logger] shutting down"));
  }
}

// Orders handed over one at a time while the thread is busy writing go into the file together
// once it is free: another connection sees the rows appear in at most two steps (what was being
// written, then everything queued meanwhile), never one row at a time.
TEST_F(OrderLogTest, BatchesQueuedWhileOneIsWrittenReachTheFileTogether) {
  constexpr int kQueued = 100;
  OrderLogger logger = start();
  for (int i = 0; i < 1000 && lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(lines().empty()) << "the logger set up its file";
  auto other = SqliteDb::open(path_, 1000);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());  // the logger's first write waits for it
  for (int i = 0; i <= kQueued; ++i) logger.log_orders("A1", {order(std::to_string(i), 1)});
  ASSERT_TRUE(other->exec("COMMIT").has_value());

  auto count = other->prepare("SELECT count(*) FROM orders");
  ASSERT_TRUE(count.has_value());
  std::vector<std::int64_t> seen;  // each count of rows read, once
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((seen.empty() || seen.back() < kQueued + 1) && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(count->step().value_or(false));
    const std::int64_t n = count->column_int64(0);
    count->reset();
    if (n > 0 && (seen.empty() || seen.back() != n)) seen.push_back(n);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kQueued + 1);
  EXPECT_LE(seen.size(), 2u) << ::testing::PrintToString(seen);
  finish(std::move(logger));
}

TEST_F(OrderLogTest, TableIsCreatedAsSpecifiedInWriteAheadMode) {
  finish(start());
  const std::string expected =
      "CREATE TABLE orders (\n"
      "            id               INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "            logged_at        TEXT NOT NULL DEFAULT (datetime('now')),\n"
      "            account_id       TEXT,\n"
      "            order_id         TEXT,\n"
      "            order_chain_id   TEXT,\n"
      "            version          INTEGER,\n"
      "            instrument       TEXT,\n"
      "            side             TEXT,\n"
      "            order_type       TEXT,\n"
      "            status           TEXT,\n"
      "            final_status     INTEGER,\n"
      "            quantity         REAL,\n"
      "            limit_price      REAL,\n"
      "            average_price    REAL,\n"
      "            filled_quantity  REAL,\n"
      "            tif              TEXT,\n"
      "            issue_time       TEXT,\n"
      "            transaction_time TEXT,\n"
      "            raw_json         TEXT,\n"
      "            UNIQUE(order_id, version)\n"
      "        )";
  EXPECT_THAT(rows("SELECT sql FROM sqlite_master WHERE name = 'orders'"), ElementsAre(expected));
  EXPECT_THAT(rows("PRAGMA journal_mode"), ElementsAre("wal"));
}

// A disconnect followed at once by a connect, or a connect over a live session, sets up a
// new logger while the previous one is still setting up or closing the same file: neither
// may lose its orders to the other holding the file for a moment.
TEST_F(OrderLogTest, LoggersOfTheSameFileOneAfterTheOtherBothWrite) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    path_ = dir_.path() / std::to_string(round) / "orders.db";
    OrderLogger first = start();
    first.log_orders("A1", {order("1", 1)});
    if (round % 2) first.shutdown();  // closing, or still setting up, as the next one starts
    OrderLogger second = start();
    second.log_orders("A1", {order("2", 1)});
    first.shutdown();
    second.shutdown();
    ASSERT_TRUE(wait_for_order_loggers(std::chrono::seconds(10)));
    EXPECT_THAT(rows("SELECT order_id FROM orders ORDER BY order_id"), ElementsAre("1", "2")) << round;
  }
  for (const std::string& line : lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("error")));
}

// A file that cannot be opened is said, on the lines and to the window, for as long as it
// lasts; the orders wait and go into the file once it can be opened.
TEST_F(OrderLogTest, UnusablePathIsSaidAndTheOrdersAreWrittenOnceItCanBeOpened) {
  std::filesystem::create_directories(path_);  // a folder where the file should be
  OrderLogger logger = start_quick();
  logger.log_orders("A1", {order("1", 1), order("2", 1)});
  ASSERT_TRUE(wait_for_health([](const auto& h) { return h.has_value(); }));
  EXPECT_EQ(health().back(), "The order log cannot write " + path_.string() +
                                 ": Failed to open orders DB: unable to open database file"
                                 "; the orders are kept and written once it can");
  std::filesystem::remove(path_);
  ASSERT_TRUE(wait_for_health([](const auto& h) { return !h.has_value(); }));
  finish(std::move(logger));
  EXPECT_THAT(rows("SELECT order_id FROM orders ORDER BY id"), ElementsAre("1", "2"));
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("[order-logger] The order log cannot write"),
                                   "[order-logger] started, db=" + path_.string(),
                                   "[order-logger] writing again: 2 orders that waited are written",
                                   "[order-logger] shutting down"));
}

// Another process holding the file's lock, from before the logger starts or from the middle
// of the session, for longer than one write waits: nothing is lost, all is written once the
// lock is let go.
TEST_F(OrderLogTest, OrdersWaitOutALockHeldByAnotherConnection) {
  struct Case {
    const char* name;
    bool before_start;  // else once the logger has set the file up
  };
  for (const Case& c : {Case{"locked at start", true}, Case{"locked later", false}}) {
    SCOPED_TRACE(c.name);
    path_ = dir_.path() / c.name / "orders.db";
    clear();
    std::filesystem::create_directories(path_.parent_path());
    auto other = SqliteDb::open(path_, 1000);
    ASSERT_TRUE(other.has_value());
    std::optional<OrderLogger> logger;
    if (c.before_start) {
      ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE; CREATE TABLE held (x);").has_value());
      logger = start_quick();
    } else {
      logger = start_quick();
      ASSERT_TRUE(wait_for_line("[order-logger] started"));
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
    }
    for (int i = 0; i < 14; ++i) logger->log_orders("A1", {order(std::to_string(i), 1)});
    ASSERT_TRUE(wait_for_health([](const auto& h) { return h.has_value(); }));
    EXPECT_THAT(*health().back(), HasSubstr("The order log cannot write"));
    EXPECT_THAT(*health().back(), HasSubstr("database is locked"));
    ASSERT_TRUE(other->exec("COMMIT").has_value());
    ASSERT_TRUE(wait_for_health([](const auto& h) { return !h.has_value(); }));
    finish(std::move(*logger));
    EXPECT_THAT(rows("SELECT count(*), count(DISTINCT order_id) FROM orders"), ElementsAre("14|14"));
  }
}

// Past the bound, the oldest orders are let go, and that is said, also once it writes again.
TEST_F(OrderLogTest, PastTheBoundTheOldestAreDroppedAndThatIsSaid) {
  std::filesystem::create_directories(path_);
  OrderLogOptions options = quick_options();
  options.keep_max = 5;
  OrderLogger logger = start(options);
  for (int i = 0; i < 8; ++i) logger.log_orders("A1", {order(std::to_string(i), 1)});
  ASSERT_TRUE(wait_for_health([](const auto& h) { return h && h->find("dropped") != std::string::npos; }));
  EXPECT_THAT(*health().back(), HasSubstr("more than 5 orders waited, so the oldest are dropped"));
  std::filesystem::remove(path_);
  ASSERT_TRUE(wait_for_line("[order-logger] writing again"));
  finish(std::move(logger));
  EXPECT_THAT(rows("SELECT order_id FROM orders ORDER BY id"), ElementsAre("3", "4", "5", "6", "7"));
  EXPECT_EQ(health().back(), "The order log writes again, but 3 orders were dropped while it could not");
  EXPECT_THAT(lines(), ::testing::Contains("[order-logger] more than 5 orders waited: the oldest are dropped"));
  EXPECT_THAT(lines(), ::testing::Contains("[order-logger] writing again: 5 orders that waited are written, 3 were dropped"));
}

// What is still not written when the logger ends is said, with how many.
TEST_F(OrderLogTest, OrdersStillWaitingAtTheEndAreSaidToBeLost) {
  std::filesystem::create_directories(path_);
  OrderLogger logger = start_quick();
  logger.log_orders("A1", {order("1", 1), order("2", 1)});
  ASSERT_TRUE(wait_for_health([](const auto& h) { return h.has_value(); }));
  finish(std::move(logger));
  EXPECT_THAT(lines(), ::testing::Contains("[order-logger] 2 orders not written: Failed to open orders DB: "
                                           "unable to open database file"));
}

// A folder that is read-only or full: real file systems of their own, in a mount namespace
// of this test's own (the test runs again inside `unshare`).
TEST_F(OrderLogTest, AReadOnlyOrFullFolderKeepsTheOrdersUntilItCanBeWritten) {
  if (!getenv("LARKSPAN_MOUNT_NS")) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "LARKSPAN_MOUNT_NS=1 unshare -Urm " + self +
                                " --gtest_filter=OrderLogTest.AReadOnlyOrFullFolderKeepsTheOrdersUntilItCanBeWritten"
                                " >/dev/null 2>&1";
    if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(std::system(command.c_str()), 0) << "run it alone for its output";
    return;
  }
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"read-only", "unable to open database file"}, Case{"full", "disk is full"}}) {
    SCOPED_TRACE(c.name);
    clear();
    const std::filesystem::path folder = dir_.path() / c.name;
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::mount("none", folder.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    path_ = folder / "orders.db";
    const std::filesystem::path filler = folder / "filler";
    // Read-only: a folder made so before the logger starts (a remount waits for no open file).
    // Full: the disk fills up under a logger that has set its file up.
    std::optional<OrderLogger> logger;
    if (std::string(c.name) == "full") {
      logger = start_quick();
      ASSERT_TRUE(wait_for_line("[order-logger] started"));
      std::FILE* f = std::fopen(filler.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::vector<char> block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    } else {
      finish(start_quick());
      clear();
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
      logger = start_quick();
    }
    std::vector<Order> many;
    for (int i = 0; i < 200; ++i) many.push_back(order(std::to_string(i), 1, std::string(200, 'w')));
    logger->log_orders("A1", many);
    ASSERT_TRUE(wait_for_health([](const auto& h) { return h.has_value(); }));
    EXPECT_THAT(*health().back(), HasSubstr("The order log cannot write"));
    EXPECT_THAT(*health().back(), HasSubstr(c.reason));
    if (std::string(c.name) == "full") {
      std::filesystem::remove(filler);
    } else {
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << strerror(errno);
    }
    ASSERT_TRUE(wait_for_health([](const auto& h) { return !h.has_value(); })) << ::testing::PrintToString(lines());
    finish(std::move(*logger));
    EXPECT_THAT(rows("SELECT count(*) FROM orders"), ElementsAre("200"));
  }
}

}  // namespace
}  // namespace larkspan_gui
