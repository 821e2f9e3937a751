/*
 * Checks that strfmt fills {} from left to right, turns {{}} into a literal {}, and keeps a
 * placeholder as written once the arguments run out.
 */
#include "strfmt.h"

#include <gtest/gtest.h>

namespace larkspan_core {
namespace {

TEST(StrfmtTest, FillsPlaceholdersInOrder) {
  EXPECT_EQ(strfmt("HTTP {} from {}: {}", 404, std::string("http://h/x"), "nope"), "HTTP 404 from http://h/x: nope");
  EXPECT_EQ(strfmt("{} {} {}", true, 'c', -7LL), "true c -7");
  EXPECT_EQ(strfmt("literal {{}} and {}", std::string_view("v")), "literal {} and v");
  EXPECT_EQ(strfmt("extra {} {}", 1), "extra 1 {}");
  EXPECT_EQ(strfmt("none"), "none");
}

}  // namespace
}  // namespace larkspan_core
