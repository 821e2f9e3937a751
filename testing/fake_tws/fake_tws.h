// A fake TWS for tests: a real TCP server on 127.0.0.1 (ephemeral port) that
// performs the server side of the TWS API handshake at a server version the
// test picks and answers requests from a per-test script of replies written as
// field lists. It frames with its own code, never the client's encoder, and
// records everything it receives. It serves one connection at a time.
// Thread-safe: tests script, push and read records from their own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace larkspan_testing {

using Fields = std::vector<std::string>;

struct Delay {
  std::chrono::milliseconds time;
};
struct Drop {};   // close the connection in order (FIN)
struct Reset {};  // close it with a reset (RST)
struct Raw {      // bytes as they are: broken frames
  std::string bytes;
};
// One step of a script: a message to send (its fields, id first), a pause, or an end.
using Step = std::variant<Fields, Delay, Drop, Reset, Raw>;
using Script = std::vector<Step>;
// Builds the answer to one request from its fields.
using Responder = std::function<Script(const Fields& request)>;

class FakeTws {
 public:
  explicit FakeTws(int server_version);
  ~FakeTws();
  FakeTws(const FakeTws&) = delete;
  FakeTws& operator=(const FakeTws&) = delete;

  int server_version() const { return server_version_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // The answer to the client's hello. Default: the server version and a connection time.
  void set_hello_reply(Script s);
  // What follows the client's start-API message. Default: a connection notice
  // (2104), managed accounts "DU111,DU222," and next valid id 1.
  void set_welcome(Script s);
  // The answer to every request whose message id is `msg_id`. A request
  // without one gets no answer; the time request (49) is answered unless a
  // test says otherwise.
  void on(const std::string& msg_id, Responder r);
  void on(const std::string& msg_id, Script fixed);
  // Runs the script on the current connection now and returns once it has run
  // (waits up to 2 s for a connection).
  void push(Script s);

  // The raw hello bytes of the last connection.
  std::string hello() const;
  // Every message received after the hello (start-API first), all connections.
  std::vector<Fields> requests() const;
  std::vector<Fields> requests(const std::string& msg_id) const;
  // Waits until `count` messages with `msg_id` have arrived.
  bool wait_for(const std::string& msg_id, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // When each message with `msg_id` arrived (steady clock), in arrival order.
  std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& msg_id) const;
  // Waits until the client has closed the current connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void serve();
  void session(int fd);
  // Runs a script on `fd`; false once the connection has been ended.
  bool run(int fd, const Script& s);
  bool read_exact(int fd, std::string& out, std::size_t n);
  // Runs the queued pushes (on the server thread); false once the connection ended.
  bool run_pushes(int fd);

  const int server_version_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that stops the server
  int push_fd_ = -1;  // an eventfd that says a push is queued
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script hello_reply_;                       // guarded by mu_
  Script welcome_;                           // guarded by mu_
  std::map<std::string, Responder> script_;  // guarded by mu_
  std::string hello_;                        // guarded by mu_
  std::vector<Fields> received_;             // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> arrived_;  // guarded by mu_: one per received_
  int conn_fd_ = -1;                         // guarded by mu_
  bool closed_by_client_ = false;            // guarded by mu_
  std::vector<Script> pushes_;               // guarded by mu_
  std::uint64_t pushes_queued_ = 0;          // guarded by mu_
  std::uint64_t pushes_done_ = 0;            // guarded by mu_
  std::thread thread_;                       // last: joined first
};

// A message payload's fields, split with the fake's own code (a field left
// without its NUL is marked "<unterminated>").
Fields fields_of(const std::string& payload);

// ---- Reply layouts, written by hand per server version.

// ERR_MSG (4).
Fields err_msg(int sv, int id, int code, const std::string& text);
// ORDER_STATUS (3), with status, filled, remaining and average fill price as texts.
Fields order_status(int sv, int order_id, const std::string& status, const std::string& filled = "0",
                    const std::string& remaining = "100", const std::string& avg_fill_price = "0");
// POSITION_DATA (61), message version 3.
Fields position(const std::string& account, int con_id, const std::string& symbol,
                const std::string& quantity, const std::string& average_cost);

struct OpenOrderSpec {
  std::string version = "34";  // the message version, sent below server version 145
  std::string order_id = "7";
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string action = "BUY";
  std::string quantity = "100";
  std::string order_type = "LMT";
  std::string limit_price = "150.25";
  std::string aux_price = "";  // the stop price
  std::string tif = "DAY";
  std::string account = "DU111";
  std::string client_id = "2001";
  std::string perm_id = "1234567890";
  std::string status = "Submitted";
  // Fills every variable block: delta-neutral order and contract, a combo leg,
  // smart-routing params, scale fields, hedge, algo params, two conditions and
  // (from server version 195) a preview allocation.
  bool complex = false;
};
// OPEN_ORDER (5).
Fields open_order(int sv, const OpenOrderSpec& o);

struct ContractSpec {
  std::string version = "8";  // the message version, sent below server version 164
  std::string req_id = "1";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string local_symbol = "AAPL";
  std::string trading_class = "NMS";
  std::string con_id = "265598";
  std::string min_tick = "0.01";
  std::string multiplier = "";
  std::string long_name = "APPLE INC";
  std::string primary_exchange = "NASDAQ";
  std::string time_zone_id = "US/Eastern";
  std::string trading_hours = "20250101:0400-20250101:2000;20250102:CLOSED";
  std::string liquid_hours = "20250101:0930-20250101:1600;20250102:CLOSED";
};
// TWS at server version `sv` taking a place-order request (in the layout of server
// versions 145 and later): the order's open order (PreSubmitted), then its status
// Submitted with nothing filled.
Script accept_order_at(int sv, const Fields& place_order);
// The same at server version 200.
Script accept_order(const Fields& place_order);

// CONTRACT_DATA (10).
Fields contract_data(int sv, const ContractSpec& c);

struct SampleSpec {
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::vector<std::string> derivatives = {"OPT", "WAR"};
  std::string description = "APPLE INC";
};
// SYMBOL_SAMPLES (79).
Fields symbol_samples(int sv, const std::string& req_id, const std::vector<SampleSpec>& samples);

// PNL (94): the unrealized and realized figures are sent where the version has them.
Fields pnl(int sv, const std::string& req_id, const std::string& daily, const std::string& unrealized,
           const std::string& realized);

}  // namespace larkspan_testing
