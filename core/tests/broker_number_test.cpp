#include "broker_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace larkspan_core {
namespace {

TEST(BrokerNumberTest, PlainDecimalOfWhatWasMeant) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      // Integers: no fraction, no ".0".
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {25000, "25000"},
      // Fractions keep only their own digits.
      {0.5, "0.5"},
      {150.25, "150.25"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      // Tiny and large values stay out of exponent form.
      {0.00001, "0.00001"},
      {1e-7, "0.0000001"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {123456789012345.6, "123456789012346"},
      // Negative values.
      {-2.25, "-2.25"},
      {-100, "-100"},
      {-0.00005, "-0.00005"},
      // Arithmetic noise is not part of the price or quantity.
      {0.1 + 0.2, "0.3"},
      {10.1 + 0.2, "10.3"},
      {1.1 * 3, "3.3"},
      {0.7 - 0.6, "0.1"},
      {4.35 * 100, "435"},
      // Non-finite values are refused before they get here; they still never crash.
      {std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& r : rows) EXPECT_EQ(broker_number(r.value), r.text) << r.text;
}

}  // namespace
}  // namespace larkspan_core
