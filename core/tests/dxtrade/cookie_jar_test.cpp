/*
 * Checks how a cookie jar takes name and value pairs from Set-Cookie headers, whatever the case of
 * the header name, and joins them into one request header text.
 */
#include "dxtrade/cookie_jar.h"

#include <gtest/gtest.h>

namespace larkspan_core::dxtrade {
namespace {

using Map = std::unordered_map<std::string, std::string>;

TEST(CookieJarTest, MergesSetCookiePairs) {
  struct Row {
    const char* name;
    HeaderList headers;
    Map want;
  } rows[] = {
      {"value keeps later equals signs", {{"Set-Cookie", "a=b=c; Path=/"}}, {{"a", "b=c"}}},
      {"blanks around name and value go", {{"Set-Cookie", "  sid  =  v 1  ; HttpOnly"}}, {{"sid", "v 1"}}},
      {"later header of a name wins", {{"Set-Cookie", "x=1"}, {"set-cookie", "x=2"}}, {{"x", "2"}}},
      {"bare attribute word is skipped", {{"Set-Cookie", "HttpOnly; a=b"}}, {}},
      {"empty and expired values are stored", {{"SET-COOKIE", "gone=; Max-Age=0"}}, {{"gone", ""}}},
      {"other headers are ignored", {{"Cookie", "a=b"}, {"X-Set-Cookie", "c=d"}}, {}},
  };
  for (const auto& r : rows) {
    // A new jar for each row keeps cookies of earlier rows out of the exact comparison.
    CookieJar jar;
    jar.merge_from_response(r.headers);
    EXPECT_EQ(jar.entries(), r.want) << r.name;
  }
}

TEST(CookieJarTest, HeaderTextJoinsPairs) {
  CookieJar jar;
  EXPECT_EQ(jar.to_header_string(), "");
  jar.merge_from_response({{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2; Path=/"}});
  std::string text = jar.to_header_string();
  // Either order is accepted because the entries are compared as an unordered map, which promises
  // no order. Attributes such as Path must not appear.
  EXPECT_TRUE(text == "a=1; b=2" || text == "b=2; a=1") << text;
}

}  // namespace
}  // namespace larkspan_core::dxtrade
