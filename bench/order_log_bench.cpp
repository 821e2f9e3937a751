// The order log under a burst of 1,000 orders handed over one per batch, as the IBKR stream
// delivers them and the pump passes each on as it sends the page the order: how fast the rows
// reach the file, and how far the file is behind the page (from an order's hand-over to its
// row being readable by another connection, the worst order of the burst). Both are printed as
// ratios to a bare SQLite loop inserting the same rows, already bound, into a fresh file of the
// same table in one transaction. Not a test: run it by hand, in a folder on the disk the real
// log would use (argument 1; the current folder by default).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "order_log/order_log.h"
#include "order_log/sqlite.h"
#include "strfmt.h"

namespace {

namespace fs = std::filesystem;
using larkspan_core::Order;
using larkspan_core::strfmt;
using larkspan_gui::SqliteDb;
using Clock = std::chrono::steady_clock;

constexpr int kOrders = 1000;
constexpr int kRuns = 5;

std::vector<Order> burst() {
  std::vector<Order> out;
  for (int i = 0; i < kOrders; ++i) {
    Order o;
    o.order_id = strfmt("B{}", i);
    o.order_chain_id = o.order_id;
    o.version = 1;
    o.account = "DU111";
    o.instrument = "AAPL";
    o.side = i % 2 ? "SELL" : "BUY";
    o.order_type = "LIMIT";
    o.status = "WORKING";
    o.final_status = false;
    o.quantity = 100;
    o.limit_price = 150.25 + i * 0.01;
    o.filled_quantity = 0;
    o.tif = "DAY";
    o.issue_time = "2025-01-02T14:30:00Z";
    o.transaction_time = "2025-01-02T14:30:00Z";
    out.push_back(std::move(o));
  }
  return out;
}

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "order_log_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor: the rows inserted by a plain loop, one transaction, JSON written beforehand.
double bare_seconds(const fs::path& path, const std::vector<Order>& orders) {
  auto db = SqliteDb::open(path, 5000);
  must(db.has_value(), "cannot open " + path.string());
  const bool set_up =
      db->exec("PRAGMA journal_mode=WAL;").has_value() && db->exec(larkspan_gui::kOrdersTableSql).has_value();
  must(set_up, "cannot set up the table");
  std::vector<std::string> json;
  for (const Order& o : orders) json.push_back(larkspan_core::to_json_text(o));
  auto insert = db->prepare(
      "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, "
      "order_type, status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
      "issue_time, transaction_time, raw_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
  must(insert.has_value(), "cannot prepare the insert");
  const auto start = Clock::now();
  must(db->exec("BEGIN").has_value(), "cannot begin");
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const Order& o = orders[i];
    insert->bind(1, std::string_view("DU111"));
    insert->bind(2, o.order_id);
    insert->bind(3, o.order_chain_id);
    insert->bind(4, o.version);
    insert->bind(5, o.instrument);
    insert->bind(6, o.side);
    insert->bind(7, o.order_type);
    insert->bind(8, o.status);
    insert->bind(9, std::int64_t{0});
    insert->bind(10, o.quantity);
    insert->bind(11, o.limit_price);
    insert->bind(12, o.average_price);
    insert->bind(13, o.filled_quantity);
    insert->bind(14, o.tif);
    insert->bind(15, o.issue_time);
    insert->bind(16, o.transaction_time);
    insert->bind(17, std::string_view(json[i]));
    must(insert->step().has_value(), "insert failed");
    insert->reset();
  }
  must(db->exec("COMMIT").has_value(), "cannot commit");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct LoggerRun {
  double seconds = 0;    // from the first hand-over to the last row readable
  double worst_lag = 0;  // the longest an order was handed over and not yet readable
  double mean_lag = 0;
};

LoggerRun logger_run(const fs::path& path, const std::vector<Order>& orders) {
  std::atomic<bool> started{false};
  auto logger = larkspan_gui::OrderLogger::start(path, [&](std::string_view line) {
    if (line.starts_with("[order-logger] started")) started = true;
    if (line.find("error") != std::string_view::npos)
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  must(logger.has_value(), "cannot start the order logger");
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<Clock::time_point> handed(orders.size()), readable(orders.size());
  std::atomic<bool> go{false};
  std::thread reader([&] {
    auto db = SqliteDb::open(path, 5000);
    must(db.has_value(), "cannot open the log to read it");
    auto count = db->prepare("SELECT count(*) FROM orders");
    must(count.has_value(), "cannot prepare the count");
    while (!go) std::this_thread::yield();
    std::size_t seen = 0;
    while (seen < orders.size()) {
      must(count->step().value_or(false), "count failed");
      const auto n = static_cast<std::size_t>(count->column_int64(0));
      count->reset();
      const auto now = Clock::now();
      for (; seen < n && seen < orders.size(); ++seen) readable[seen] = now;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  go = true;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    handed[i] = Clock::now();
    logger->log_orders("DU111", {orders[i]});
  }
  reader.join();
  logger->shutdown();
  must(larkspan_gui::wait_for_order_loggers(std::chrono::seconds(30)), "the logger did not end");

  LoggerRun run;
  run.seconds = std::chrono::duration<double>(readable.back() - handed.front()).count();
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const double lag = std::chrono::duration<double>(readable[i] - handed[i]).count();
    run.worst_lag = std::max(run.worst_lag, lag);
    run.mean_lag += lag / static_cast<double>(orders.size());
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const fs::path dir = base / strfmt("order_log_bench.{}", getpid());
  fs::create_directories(dir);
  const std::vector<Order> orders = burst();

  std::vector<double> rate, worst, mean;
  for (int run = 0; run < kRuns; ++run) {
    const double bare = bare_seconds(dir / strfmt("bare{}.db", run), orders);
    const LoggerRun logged = logger_run(dir / strfmt("log{}.db", run), orders);
    rate.push_back(bare / logged.seconds);
    worst.push_back(logged.worst_lag / bare);
    mean.push_back(logged.mean_lag / bare);
  }
  fs::remove_all(dir);

  std::printf(
      "order log, a burst of %d orders one per batch, against a bare insert loop of the same rows in one "
      "transaction (median of %d runs)\n",
      kOrders, kRuns);
  std::printf("  rows/s:                      %8.3f x the bare loop's\n", median(rate));
  std::printf("  lag behind the page, worst:  %8.2f x the bare loop's whole time\n", median(worst));
  std::printf("  lag behind the page, mean:   %8.2f x the bare loop's whole time\n", median(mean));
  return 0;
}
