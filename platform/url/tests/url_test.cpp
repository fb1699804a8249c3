/*
 * Tests the steps from a URL to its settings: `parse_url` separates host, path and raw query, and
 * `parse_form_urlencoded` splits such a query into decoded pairs. The lossy UTF-8 conversion is
 * tested here too, because it is the last step in decoding each key and value.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include "platform/text/utf8.h"

namespace velkor::platform::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Decoding) {
  struct Case {
    std::string query;
    Pairs pairs;
  };
  // Pairs keep their order, and empty pieces between `&` are dropped. Only the first `=` splits,
  // so `k=a=b` has the value `a=b`. Splitting comes before decoding, and malformed escapes such as
  // `%zz` stay as written.
  const Case cases[] = {
      {"", {}},
      {"ns=acme", {{"ns", "acme"}}},
      {"&&ns=a&&x&=v&", {{"ns", "a"}, {"x", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=a+b%20c%2B", {{"k", "a b c+"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"%6Es=%61cme", {{"ns", "acme"}}},
      {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
      {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs);
  }
}

TEST(FormUrlencoded, Utf8Lossy) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},           // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::utf8_lossy(c.in), c.out);
  }
}

TEST(Url, Parts) {
  struct Case {
    std::string url;
    std::string host, path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"s3://bucket?ns=acme", "bucket", "/", "ns=acme"},
      {"s3://bucket/a/b/?ns=a+b", "bucket", "/a/b/", "ns=a+b"},
      {"az://acct/cont/x", "acct", "/cont/x", std::nullopt},
      {"s3:///x?ns=acme", "", "/x", "ns=acme"},
      {"s3://?ns=acme", "", "/", "ns=acme"},
      {"gs://", "", "/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_url(c.url);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
  }
  auto bad = parse_url("s3://bu cket?ns=a");
  ASSERT_FALSE(bad.has_value());
  // The wording is libcurl's own, passed on from `curl_url_strerror`.
  EXPECT_EQ(bad.error(), "Bad hostname");
}

}  // namespace
}  // namespace velkor::platform::url
