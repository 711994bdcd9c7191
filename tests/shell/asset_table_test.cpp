// The embedded front end: request path → file, fallbacks, content types and the page policy, over the
// fixture export compiled into this test (expected hashes computed independently with Python hashlib).
#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/asset_set.hpp"

namespace pelmor::shell {
namespace {

// Hash sources as a policy spells them, single quotes included. The JS_ pair is expected on all
// three pages checked below, the ENTRY_ pair on the root page and the ROBOT_ pair on the robot
// page. Changing the fixture's scripts means computing these again.
const char* JS_A = "'sha256-mQ5cdMlqpNQfufpL4TRegZhSVBqr5ngTj3GfYmGxj68='";
const char* JS_B = "'sha256-Q0gXFCsLLjNA0yl0Jfu9FuSCMr/LnKzvC/hQpnLTAPo='";
const char* ENTRY_1 = "'sha256-OBTN3RiyCV4Bq7dFqZ5a2pAXjnCcCYeTJMO2I/LYKeo='";
const char* ENTRY_2 = "'sha256-QTjP6C+es1vd9auqYRP9Nmm/ylWVDb9x7WAkX5FARQQ='";
const char* ROBOT_1 = "'sha256-ftrcPpFW3A/avsYyzBtk//km/O9w8zshEra8PR6nCDk='";
const char* ROBOT_2 = "'sha256-3saPS6DOnkgThZ3+zVlN+ojpM380v+6wTK7KZ81KdOo='";

TEST(AssetTable, RequestPathsFindTheirFiles) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/desktop/robot/", "/desktop/robot/index.html", "text/html"},
      {"/desktop/robot", "/desktop/robot/index.html", "text/html"},
      {"/desktop%2Frobot/", "/desktop/robot/index.html", "text/html"},
      {"\\desktop\\robot\\", "/desktop/robot/index.html", "text/html"},
      {"//desktop/./robot//", "/desktop/robot/index.html", "text/html"},
      {"/nothing/here/", "/index.html", "text/html"},
      {"/nothing", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
      {"/404", "/404.html", "text/html"},
      {"/latest.json", "/latest.json", "application/json"},
      {"/desktop/robot/index.txt", "/desktop/robot/index.txt", "text/plain"},
      {"/_next/static/chunks/a.js", "/_next/static/chunks/a.js", "text/javascript"},
      {"/_next/static/css/app.css", "/_next/static/css/app.css", "text/css"},
      {"/assets/logo/TandrellLogo.png", "/assets/logo/TandrellLogo.png", "image/png"},
      {"/%ff%fe", "/index.html", "text/html"},
  };
  // Lookup works on a decoded and normalised path: "%2F" and backslashes act as slashes, and empty
  // and "." parts drop out. "/404" finds its file by adding ".html" and "/desktop/robot" by adding
  // "/index.html". What matches nothing, invalid UTF-8 included, gets the root page, so a result
  // is required for each row.
  for (const auto& c : cases) {
    auto served = serve_app_asset(embedded_assets(), c.path, CONTENT_SECURITY_POLICY);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // The policy belongs to pages alone; scripts, styles, images and JSON are served without one
    // even though it is passed in.
    EXPECT_EQ(served->csp.has_value(), std::string_view(c.key).ends_with(".html")) << c.path;
  }
}

TEST(AssetTable, BytesDecompressToTheExportedFile) {
  auto served = serve_app_asset(embedded_assets(), "/_next/static/chunks/a.js", std::nullopt);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->bytes, "self.__chunk_a=true;\n");
  // The direct lookup has no fallback, unlike serve_app_asset, which answers an unknown path such
  // as "/nothing" with the root page.
  EXPECT_FALSE(embedded_assets().lookup_asset("/missing.js"));
  // Decoding happens once per escape: "%2F" becomes a slash, the invalid "%ZZ" stays as written,
  // and the cut-off sequence E2 82 becomes a single U+FFFD.
  EXPECT_EQ(percent_decode_lossy("/a%2Fb%ZZ%e2%82"), "/a/b%ZZ\xEF\xBF\xBD");
}

TEST(AssetTable, PagePolicyCarriesScriptAndPageHashes) {
  // The rewritten policy ends without a semicolon, so the expected text has to drop it as well.
  const std::string base(CONTENT_SECURITY_POLICY.substr(0, CONTENT_SECURITY_POLICY.size() - 1));  // no final ';'
  auto entry = serve_app_asset(embedded_assets(), "/", CONTENT_SECURITY_POLICY);
  ASSERT_TRUE(entry && entry->csp);
  const std::string script_src = "script-src 'self' 'unsafe-inline' https://www.google.com https://www.gstatic.com";
  std::string expected = base;
  // If the script-src text of the constant changes, find returns npos and replace throws, so this
  // literal must be kept in step with the constant.
  expected.replace(expected.find(script_src), script_src.size(),
                   script_src + " " + JS_A + " " + JS_B + " " + ENTRY_1 + " " + ENTRY_2);
  EXPECT_EQ(*entry->csp, expected);

  auto robot = serve_app_asset(embedded_assets(), "/desktop/robot/", CONTENT_SECURITY_POLICY);
  ASSERT_TRUE(robot && robot->csp);
  // The closing semicolon shows that the page's own hashes come last in script-src, after the
  // shared script hashes.
  EXPECT_NE(robot->csp->find(std::string(JS_B) + " " + ROBOT_1 + " " + ROBOT_2 + ";"), std::string::npos);
  // The not-found page has no inline script: the script hashes alone.
  auto missing = serve_app_asset(embedded_assets(), "/404", CONTENT_SECURITY_POLICY);
  ASSERT_TRUE(missing && missing->csp);
  EXPECT_NE(missing->csp->find(std::string(JS_B) + "; frame-src"), std::string::npos);
}

TEST(AssetTable, PolicyRewriting) {
  // Pins the constant's length, so any edit that lengthens or shortens the policy has to be
  // acknowledged here.
  EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 557u);
  struct Case {
    const char* policy;
    std::vector<std::string> hashes;
    const char* expected;
  } cases[] = {
      {"default-src 'self';", {}, "default-src 'self'"},
      {"default-src 'self'", {"'sha256-x'"}, "default-src 'self'; script-src 'self' 'sha256-x'"},
      {"script-src https://a.example;  img-src  data: ;",
       {"'sha256-x'", "'sha256-y'"},
       "script-src https://a.example 'self' 'sha256-x' 'sha256-y'; img-src data:"},
      {"style-src 'self'; script-src 'self'", {"'sha256-x'"}, "style-src 'self'; script-src 'self' 'sha256-x'"},
  };
  // Directives keep their order while extra spaces and the final semicolon go. With hashes, a
  // missing script-src is appended with 'self', and an existing one gains 'self' only if it lacks
  // it. Without hashes no script-src is added.
  for (const auto& c : cases) EXPECT_EQ(page_policy(c.policy, c.hashes), c.expected) << c.policy;
}

}  // namespace
}  // namespace pelmor::shell
