// The IBKR adapter's waits and periods. The defaults are the ones the adapter
// runs with; tests shorten them so that nothing sleeps for seconds.
#pragma once

#include <chrono>

namespace larkspan_core::ibkr {

struct Timings {
  // Passed to the TWS API client: connecting and the start-up exchange, and
  // each reply of a request. A positions poll left without a reply for
  // request_timeout counts as TWS gone silent: the stream ends.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{20'000};
  // How long a host-name lookup of the gateway address may take.
  std::chrono::milliseconds name_lookup_timeout{30'000};
  // A TWS that has sent nothing for quiet_before_probe is asked the time; one
  // that then sends nothing within probe_reply is gone, so that silence is
  // found within their sum.
  std::chrono::milliseconds quiet_before_probe{5'000};
  std::chrono::milliseconds probe_reply{10'000};
  // The position polling thread sleeps poll_steps times poll_step between two
  // polls, looking at the shutdown flag before each step.
  std::chrono::milliseconds poll_step{1'000};
  int poll_steps = 10;
  // The order stream thread's sleep when no update is waiting.
  std::chrono::milliseconds order_idle{100};
  // How often the profit-and-loss thread, while no update comes, looks whether
  // the account has been switched. Updates TWS refused are asked for again one
  // poll period (poll_steps times poll_step) later, or at once after a switch.
  std::chrono::milliseconds pnl_account_check{1'000};
  // How long cancel_order waits for TWS to confirm the cancel.
  std::chrono::milliseconds cancel_confirm{10'000};
  // The least time between two symbol searches, as TWS wants it.
  std::chrono::milliseconds symbol_search_spacing{1'000};
};

}  // namespace larkspan_core::ibkr
