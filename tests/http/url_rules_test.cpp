// The address rules every request passes: what counts as loopback and what a redacted address keeps.
#include "services/http/url_rules.hpp"

#include <gtest/gtest.h>

#include "services/http/http_client.hpp"

namespace pelmor::http {
namespace {

TEST(UrlRules, RedactDropsUserInfoQueryAndFragment) {
  struct Case {
    std::string url, redacted;
  } cases[] = {
      {"https://user:pw@Example.com/path?token=1#frag", "https://Example.com/path"},
      {"http://127.0.0.1:8080/x?a=b", "http://127.0.0.1:8080/x"},
      {"https://u:p@host:443/a/b;c", "https://host:443/a/b;c"},
      {"https://host", "https://host/"},
      {"ftp://user@files.example/x?y", "ftp://files.example/x"},
      {"https://updates.pelmor.example/updater/latest.json", "https://updates.pelmor.example/updater/latest.json"},
      // Text libcurl cannot parse still loses everything that may be a credential.
      {"http://u:pa/ss@host/?q", "http://host/"},
      {"not a url?secret=1", "not%20a%20url"},
      {"http://host/\r\nX: y?k", "http://host/%0D%0AX:%20y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
}

TEST(UrlRules, LoopbackHosts) {
  struct Case {
    std::string url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1/", true},
      {"https://127.255.255.254:1/x", true},
      {"http://localhost:9/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:8/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://127.1/", true},  // libcurl reads it as 127.0.0.1 and connects there
      {"http://0x7f000001/", true},
      {"http://user@127.0.0.1/", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(UrlRules, ResponseHeaderLookUp) {
  Response r;
  r.headers = {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("set-cookie"), "a=1");
  EXPECT_EQ(r.header("location"), std::nullopt);
}

// "localhost" and every name under it are this machine by name (RFC 6761), with or without the root's
// dot; a name that merely contains it is not.
TEST(UrlRules, NamesOfThisMachine) {
  struct Case {
    std::string host;
    bool this_machine;
  } cases[] = {
      {"localhost", true},       {"localhost.", true},
      {"LocalHost", true},       {"a.localhost", true},
      {"A.B.LOCALHOST.", true},  {"127.0.0.1", true},
      {"[::1]", true},           {"0.0.0.0", true},
      {"localhost.test", false}, {"notlocalhost", false},
      {"localhost..", false},    {"a.localhost.test", false},
      {"updates.test", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_this_machine_host(c.host), c.this_machine) << c.host;
}

// The built-in defaults live under the reserved "example" domain: a request there fails as a failed
// look-up would, and no query is sent for it.
TEST(UrlRules, ReservedExampleNamesAreNeverLookedUp) {
  struct Case {
    std::string host;
    bool reserved;
  } cases[] = {
      {"updates.pelmor.example", true},
      {"EXAMPLE", true},
      {"a.Example.", true},
      {"example.com", false},
      {"notexample", false},
      {"example.pelmor.net", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_reserved_example_host(c.host), c.reserved) << c.host;

  Request r;
  r.url = "https://updates.pelmor.example/updater/latest.json?k=secret";
  auto sent = make_curl_client()->send(r);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "error sending request for url (https://updates.pelmor.example/updater/latest.json): Could not resolve "
            "host: updates.pelmor.example");
}

}  // namespace
}  // namespace pelmor::http
