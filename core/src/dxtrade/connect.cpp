/*
 * Brings up a whole broker session from the configuration. It logs in, takes a first snapshot from
 * the push channel, asks the server for the wanted account and, if that was not already the
 * current one, opens a second channel for a fresh snapshot. The live-account guard then judges the
 * account the server reports, before any route setting is saved. The cookie jar and CSRF token run
 * through all these steps and end up in the session's handle, while the socket goes to its
 * streamer.
 */
#include "dxtrade/connect.h"

#include <thread>

#include "credentials.h"
#include "dxtrade/auth.h"
#include "dxtrade/diag.h"
#include "dxtrade/frame.h"
#include "dxtrade/handle.h"
#include "dxtrade/stream.h"
#include "json.h"
#include "kernel_key_store.h"
#include "live_guard.h"
#include "strfmt.h"
#include "types.h"

namespace larkspan_core::dxtrade {
namespace {

using Clock = std::chrono::steady_clock;

// None, or Some("id") with the id quoted and escaped.
std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  append_diag(out, *value);
  out += ")";
  return out;
}

// Looks up the account first and then its "STOCK" entry; either one missing gives no route.
std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
  auto routes = state.default_routes.find(account_id);
  if (routes == state.default_routes.end()) return std::nullopt;
  auto stock = routes->second.find("STOCK");
  if (stock == routes->second.end()) return std::nullopt;
  return stock->second;
}

void print_locates(std::string_view what, const AppState& state) {
  diag_line(strfmt("[connect] {} short locate: {} destinations, {} requests", what,
                   state.short_locate_destinations.size(), state.short_locate_requests.size()));
}

// Reads what the account switch pushed, for the drain window.
void drain(Handshake& channel, const ConnectTimings& timings) {
  using Kind = WsClient::Kind;
  // The drain has its own read time-out because the deadline is checked only between reads: a read
  // begun just before it can outlast the window by up to this time.
  channel.socket->set_read_timeout(timings.drain_read_timeout);
  for (auto deadline = Clock::now() + timings.drain_window; Clock::now() < deadline;) {
    auto m = channel.socket->read();
    // A closed or failed socket just ends the drain; no error is passed on to connect.
    if (m.kind == Kind::Close || m.kind == Kind::Failed) break;
    if (m.kind != Kind::Text) continue;
    // Only the messages are used, so a tracking id in these frames does not replace the one from
    // the handshake. The range keeps the temporary frame alive until the loop ends.
    for (auto& message : parse_atmosphere_frame(m.data).messages) apply_message(channel.state, std::move(message));
  }
  // Puts back the time-out the handshake had set, for whoever reads the socket next.
  channel.socket->set_read_timeout(timings.snapshot.read_timeout);
}

// The server's default stock route for the account: the settings message on
// the push channel, else the REST request. Never fails the connect.
void save_stock_route(const HttpAgent& agent, const std::string& base, const std::string& csrf,
                      const CookieJar& jar, WsClient& socket, const std::string& key, const std::string& route,
                      const ConnectTimings& timings) {
  // The JSON is built from the inside out, each object in its own scope and then placed unchanged
  // in the next.
  std::string route_entry;  // {KEY:ROUTE}
  {
    JsonObjectWriter w(route_entry);
    w.field(key, route);
    w.close();
  }
  // Kept as a string of its own because the REST request sends this object alone, without the body
  // and type around it.
  std::string settings;  // {"settings":{KEY:ROUTE}}
  {
    JsonObjectWriter w(settings);
    w.raw_field("settings").append(route_entry);
    w.close();
  }
  std::string message;  // {"body":{"settings":{KEY:ROUTE}},"type":"SAVE_USER_SETTINGS"}
  {
    JsonObjectWriter w(message);
    w.raw_field("body").append(settings);
    w.field("type", "SAVE_USER_SETTINGS");
    w.close();
  }
  if (debug_enabled()) diag_line(strfmt("[ws] Writing user settings: {}", message));
  auto sent = socket.write_text(message);
  if (sent) {
    if (debug_enabled()) diag_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    // A successful write says only that the text was sent. No answer is read here; a fixed pause
    // follows instead.
    std::this_thread::sleep_for(timings.settings_pause);
    return;
  }
  if (debug_enabled()) {
    diag_line(strfmt("[connect] WS settings write failed: {} \u2014 trying REST fallback", sent.error().text()));
  }
  HttpRequest req;
  req.method = Method::Put;
  req.url = base + "/api/users/settings";
  req.headers = {{"Content-Type", std::string(kJsonContentType)}, {"X-CSRF-Token", csrf},
                 {"Cookie", jar.to_header_string()}};
  req.body = settings;
  auto reply = agent.send(req);
  // A failure is printed and goes no further, so the session still comes up without the saved
  // setting.
  if (auto failed = failure_description(reply)) {
    diag_line(strfmt("[connect] WARNING: Could not set default stock route via REST: {}", *failed));
  } else if (debug_enabled()) {
    diag_line(strfmt("[connect] userSettings REST response: {}", body_text(*reply).value_or(std::string())));
  }
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  KernelKeyStore store{std::string(kCredentialService)};
  return connect(config, store);
}

Result<BrokerSession> connect(const Config& config, KeyStore& credentials, const ConnectTimings& timings) {
  // Shared because the session's handle keeps using the same agent after this function returns.
  auto agent = std::make_shared<const HttpAgent>(browser_agent_options(timings.http_connect_timeout, timings.http_stall_timeout,
                                                                                   timings.http_request_timeout));
  // Trailing slashes are removed because the request paths appended later begin with one, and the
  // Origin header uses this text as it stands.
  std::string base = config.broker.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string> configured = config.account.id;

  auto creds = load_credentials(credentials);
  if (!creds) return fail(std::move(creds.error()));
  CookieJar jar;
  auto csrf = login(*agent, base, creds->username, creds->password, jar);
  if (!csrf) return fail(std::move(csrf.error()));

  auto channel = handshake(base, jar.to_header_string(), timings.snapshot);
  if (!channel) return fail(std::move(channel.error()));

  // The configured account wins over the one the server reports. With neither there is no target,
  // and both the switch and the saving of a route are skipped.
  std::optional<std::string> target = configured ? configured : channel->state.current_account_id();
  if (target) {
    auto current = channel->state.current_account_id();
    // True also when the server reported no current account. With no account configured the target
    // is the current one, so this is false, yet the switch request is still sent.
    bool needs_new_ws = !current || *current != *target;
    diag_line(strfmt("[connect] Account switch: target={}, current={}, needs_new_ws={}", *target,
                     debug_option(current), needs_new_ws));
    print_locates("Pre-drain", channel->state);

    // A refusal does not end the connect: the guard below judges where the session ended up.
    auto switched = switch_account(*agent, base, *csrf, *target, jar);
    // Only a request that got no reply ends the connect here.
    if (!switched) return fail(std::move(switched.error()));
    std::this_thread::sleep_for(timings.switch_pause);
    drain(*channel, timings);
    print_locates("Post-drain", channel->state);

    if (needs_new_ws) {
      // Copied now because the new handshake replaces the channel's whole state, and these lists
      // would be lost with it.
      auto destinations = channel->state.short_locate_destinations;
      auto requests = channel->state.short_locate_requests;
      diag_line(strfmt("[connect] Saved {} destinations and {} locates before new WS", destinations.size(),
                       requests.size()));
      channel->socket->close();
      // The cookie text is built anew, so it includes what the switch reply added to the jar.
      auto fresh = handshake(base, jar.to_header_string(), timings.snapshot);
      if (!fresh) return fail(std::move(fresh.error()));
      *channel = std::move(*fresh);
      diag_line(strfmt("[connect] New WS handshake: {} destinations, {} requests",
                       channel->state.short_locate_destinations.size(), channel->state.short_locate_requests.size()));
      // The saved list only fills an empty one and is not combined with new entries: 3 saved and 0
      // new gives 3, while 3 saved and 1 new keeps the 1. The requests below are judged separately
      // by the same rule.
      if (channel->state.short_locate_destinations.empty() && !destinations.empty()) {
        if (debug_enabled()) {
          diag_line(strfmt("[connect] Merging {} saved short locate destinations from pre-switch WS",
                           destinations.size()));
        }
        channel->state.short_locate_destinations = std::move(destinations);
      }
      if (channel->state.short_locate_requests.empty() && !requests.empty()) {
        if (debug_enabled()) {
          diag_line(
              strfmt("[connect] Merging {} saved short locate requests from pre-switch WS", requests.size()));
        }
        channel->state.short_locate_requests = std::move(requests);
      }
    }
    print_locates("Final", channel->state);
  }

  // The account the server reports as current is the one judged, and the one traded: a
  // switch it refused or ignored leaves the session on its previous account.
  if (auto refused = live_account_guard(channel->state, allow_live)) return fail(std::move(*refused));

  // Asked again, because the drain or the second handshake may have changed the current account
  // since the target was chosen.
  auto current = channel->state.current_account_id();
  // The configured account only when the server reports none (live accounts allowed).
  const std::optional<std::string> trading = current ? current : configured;
  // Looked up for the reported account only; when the server reports none, there is no default at
  // this point.
  std::optional<std::string> default_route = current ? stock_route(channel->state, *current) : std::nullopt;
  bool has_route = channel->state.has_user_route();
  if (debug_enabled()) {
    diag_line(strfmt("[connect] default_stock_route={} user_has_stock_route={}", debug_option(default_route),
                     has_route));
  }
  // Placed after the guard, so a session it refuses has no setting written. A route the user
  // already has is left alone.
  if (target && !has_route) {
    // Falls back to "SMART" when the server lists no stock route for the target. For a target A1
    // the key below is "DEFAULT_ORDER_ROUTE_A1 STOCK".
    std::string route = stock_route(channel->state, *target).value_or("SMART");
    std::string key = strfmt("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
    if (debug_enabled()) {
      diag_line(strfmt("[connect] USER_SETTINGS missing STOCK route \u2014 setting {}={}", key, route));
    }
    save_stock_route(*agent, base, *csrf, jar, *channel->socket, key, route, timings);
    // The target's route, for orders of the target only.
    if (!default_route && trading == target) default_route = route;
  }

  DxTradeHandleFields fields;
  fields.base_url = base;
  // The token and, below, the jar are moved only now, since saving the route was their last use
  // here.
  fields.csrf = std::move(*csrf);
  fields.tracking_id = channel->tracking_id;
  fields.default_route = std::move(default_route);
  fields.agent = agent;
  fields.cookies = std::move(jar);
  fields.account_id = trading;
  fields.allow_live = allow_live;

  BrokerSession session;
  // Moved out after the route and the trading account have been read from it; the channel's state
  // must not be used past this line.
  session.state = std::move(channel->state);
  session.handle = std::make_shared<DxTradeHandle>(std::move(fields));
  // The streamer becomes the socket's sole owner, so the handle gets no access to it here.
  session.streamer = std::make_unique<DxTradeStreamer>(std::move(channel->socket), timings.heartbeat);
  return session;
}

}  // namespace larkspan_core::dxtrade
