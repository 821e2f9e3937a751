// The short-locate operations of DxTradeHandle: each one POST whose outcome is
// only whether the server took it; the locate's progress comes as pushes.
#include "dxtrade/diag.h"
#include "dxtrade/handle.h"
#include "strfmt.h"

namespace larkspan_core::dxtrade {
namespace {

// The texts that differ between the operations. They are views, so what they point at must outlive
// the call; the callers pass string literals.
struct LocateCall {
  std::string_view request_suffix;  // after the URL in the request line
  std::string_view verb;            // "issue", "accept", "decline"
  std::string_view failure;         // the returned error's text
};

// Sends an empty body: every parameter travels in the query, so `url` must arrive complete and
// already escaped. `read_reply` affects only the debug log, not the result.
Result<void> locate_post(const DxTradeHandle& handle, const std::string& url, const LocateCall& call,
                         bool read_reply) {
  if (debug_enabled()) diag_line(strfmt("[sls] POST {}{}", url, call.request_suffix));
  auto reply = handle.send(Method::Post, url, handle.auth_headers(), std::string());
  if (auto failed = failure_description(reply)) {
    if (debug_enabled()) diag_line(strfmt("[sls] {} failed: {}", call.verb, *failed));
    // Refused needs a reply with an error status; any other failure, such as no reply at all,
    // counts as Network.
    const bool refused = reply && reply->is_error_status();
    return fail(Error::http(strfmt("{}{}", call.failure, *failed))
                    .in(refused ? ErrorCategory::Refused : ErrorCategory::Network));
  }
  // Past the failure check the reply is there to dereference. A body that gives no text is logged
  // as empty and does not fail the call.
  if (read_reply && debug_enabled()) {
    diag_line(strfmt("[sls] issue response: {}", body_text(*reply).value_or(std::string())));
  }
  return {};
}

}  // namespace

// The caller gets no locate id back, as the reply's body goes only to the log. `quantity` is sent
// as given, with no range check here.
Result<void> DxTradeHandle::request_short_locate(const std::string& symbol, std::int64_t quantity,
                                                 const std::string& /*destination: not sent*/,
                                                 const std::optional<std::string>& account_id) {
  // A raw & in a symbol would end its parameter early, hence the escaping; an integer needs none.
  std::string url = strfmt("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
                           query_escape(account_for(account_id)), query_escape(symbol), quantity);
  return locate_post(*this, url, {"", "issue", "Short locate issue failed: "}, true);
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& locate_id,
                                                const std::optional<std::string>& account_id) {
  // The id is named shortLocateOrderId here but locateId in decline_short_locate, so the two URLs
  // are not interchangeable.
  std::string url = strfmt("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                           query_escape(account_for(account_id)), query_escape(locate_id));
  return locate_post(*this, url, {" (accept)", "accept", "Short locate accept failed: "}, false);
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& locate_id,
                                                 const std::optional<std::string>& account_id) {
  std::string url = strfmt("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                           query_escape(account_for(account_id)), query_escape(locate_id));
  return locate_post(*this, url, {" (decline)", "decline", "Short locate decline failed: "}, false);
}

}  // namespace larkspan_core::dxtrade
