// The adapter's errors made from a failure of the TWS API client: the category follows the
// client's code, and the label says whose fault it was. What TWS or the link did (the link
// failing or timing out, TWS refusing, a reply we cannot read) reads "IBKR error: "; our own
// refusals (a gateway address that is not host:port, a value we will not send) keep the
// adapter's config label. Pure functions.
#pragma once

#include <string>

#include "error.h"
#include "ibkr/tws/tws_error.h"

namespace larkspan_core::ibkr {

ErrorCategory category_of(tws::TwsErrorCode code);

// `text` (which already says what failed and why) as the error of a failure with `code`.
Error tws_failure(tws::TwsErrorCode code, std::string text);

}  // namespace larkspan_core::ibkr
