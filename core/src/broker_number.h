// The text of a price or a quantity that goes to a broker (and the debug lines that show
// one): plain decimal notation, never an exponent, C locale. Pure; safe from any thread.
#pragma once

#include <string>

namespace larkspan_core {

// The shortest decimal that reads back as `value` once rounded to 15 significant digits,
// so arithmetic noise (0.1 + 0.2) goes out as the price meant (0.3): 100, 0.5, -2.25,
// 0.0000001. Negative zero is 0. Non-finite values (the caller's to refuse) give nan, inf
// or -inf.
std::string broker_number(double value);

}  // namespace larkspan_core
