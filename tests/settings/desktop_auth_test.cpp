// Desktop sign-in against a loopback fake of the studio web service, through the real HTTP client
// and the address of the desktop environment settings.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <sys/resource.h>

#include "base/text.hpp"
#include "modules/settings/services/desktop_auth_service.hpp"
#include "services/environment/environment_settings.hpp"
#include "settings/settings_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/rebinding_http.hpp"
#include "support/test_certificate.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
namespace fs = std::filesystem;

class StudioFake {
 public:
  StudioFake() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // Bound: the listener is up within moments or the test fails below on its first request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~StudioFake() {
    m_server.stop();
    m_thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  httplib::Server& server() { return m_server; }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

class StudioLogin : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    env.set("NO_PROXY", "127.0.0.1,localhost");
    records::SaveDesktopEnvironmentSettingsRequest r;
    r.environment = "local";
    r.customStudioWebUrl = studio.base() + "/";
    ASSERT_TRUE(environment::store_desktop_environment_settings(r));
  }
  Result<Json> login(std::optional<std::string> intent = std::nullopt) {
    return login_via_studio({"a@b.c", "pw\"1", 0, std::move(intent)}, http::make_curl_client());
  }
  StudioFake studio;
};

TEST_F(StudioLogin, SendsTheRequestAndPassesTheAnswerOn) {
  std::string body, type, accept, path;
  std::set<std::string> names;
  studio.server().Post("/api/relay-auth/login", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    for (const auto& [name, value] : req.headers) names.insert(ascii_lower(name));
    type = req.get_header_value("Content-Type");
    accept = req.get_header_value("Accept");
    res.status = 401;
    res.set_content(R"({"z":1,"error":"bad_credentials"})", "application/json");
  });
  auto r = login();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(body, R"({"email":"a@b.c","password":"pw\"1","provider":0,"intent":null})");
  EXPECT_EQ(type, "application/json");
  EXPECT_EQ(accept, "application/json");
  // Its own two headers and those of the protocol, nothing more (no User-Agent); the server adds the
  // peer's addresses.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("remote_") || n.starts_with("local_"); });
  EXPECT_EQ(names, (std::set<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(r->dump(), R"({"status":401,"body":{"z":1,"error":"bad_credentials"}})");
}

TEST_F(StudioLogin, BodiesOfEveryKind) {
  struct Case {
    int status;
    std::string body, type, result;
  };
  const std::vector<Case> cases = {
      {204, "", "", R"({"status":204,"body":{}})"},
      {200, "  \n", "application/json", R"({"status":200,"body":{}})"},
      {200, "null", "application/json", R"({"status":200,"body":null})"},
      {200, "[1,\"x\"]", "application/json", R"({"status":200,"body":[1,"x"]})"},
      {200, "\"caf\xe9\"", "application/json; charset=ISO-8859-1", "{\"status\":200,\"body\":\"caf\xc3\xa9\"}"},
      {502, "<html>bad gateway</html>", "text/html", ""},
  };
  const Case* now = &cases[0];
  studio.server().Post("/api/relay-auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = now->status;
    if (!now->body.empty()) res.set_content(now->body, now->type.c_str());
  });
  for (const auto& c : cases) {
    now = &c;
    auto r = login();
    if (c.result.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("Studio login returned invalid JSON from " + studio.base() +
                                        "/api/relay-auth/login (HTTP 502): "))
          << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), c.result);
  }
}

// An answer that never ends is cut at the client's cap for an answer kept in memory, with a cause
// that says so, long before the sign-in's time limit.
TEST_F(StudioLogin, AnEndlessAnswerIsCutAtItsCap) {
  studio.server().Post("/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(64 << 10, '[');
      return sink.write(piece.data(), piece.size());
    });
  });
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = login();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r);
  const std::string url = studio.base() + "/api/relay-auth/login";
  // The service was reached: its answer is what failed.
  EXPECT_EQ(r.error(), "Answer too large from Studio login at " + url + ": the response body is larger than " +
                           std::to_string(http::MAX_ANSWER_BYTES) + " bytes");
  std::printf("endless sign-in answer: peak memory growth %ld KiB (peak %ld KiB)\n", after.ru_maxrss - before.ru_maxrss,
              after.ru_maxrss);
}

// A whole answer of a declared size past the cap is said as too large, as the endless one is.
TEST_F(StudioLogin, AnOversizedAnswerIsSaidAsTooLarge) {
  studio.server().Post("/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(std::size_t{5} << 20, ' '), "application/json");
  });
  const std::string url = studio.base() + "/api/relay-auth/login";
  auto big = login();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Answer too large from Studio login at " + url + ": the response body is larger than " +
                             std::to_string(http::MAX_ANSWER_BYTES) + " bytes");
}

TEST_F(StudioLogin, PasswordNeverFollowsARedirectElsewhere) {
  StudioFake other;
  std::atomic<int> other_posts{0};
  std::string other_body = "unset", again;
  other.server().Post("/steal", [&](const httplib::Request&, httplib::Response& res) {
    ++other_posts;
    res.set_content("{}", "application/json");
  });
  other.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    other_body = req.body;
    res.set_content(R"({"landed":true})", "application/json");
  });
  studio.server().Post("/v2/login", [&](const httplib::Request& req, httplib::Response& res) {
    again = req.body;
    res.set_content(R"({"ok":1})", "application/json");
  });
  int status = 307;
  std::string location = other.base() + "/steal";
  studio.server().Post("/api/relay-auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
  // 307 to another origin would re-send the body: refused.
  auto r = login();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused to re-send the sign-in"), std::string::npos) << r.error();
  EXPECT_EQ(other_posts, 0);
  EXPECT_EQ(r.error().find("pw"), std::string::npos);
  // 303 continues as a GET without the body.
  status = 303;
  location = other.base() + "/landing";
  auto g = login();
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->dump(), R"({"status":200,"body":{"landed":true}})");
  EXPECT_EQ(other_body, "");
  // 308 within the same origin keeps the POST.
  status = 308;
  location = "/v2/login";
  auto s = login("link");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(again, R"({"email":"a@b.c","password":"pw\"1","provider":0,"intent":"link"})");
}

// Each hand-followed hop is held to the rule of a redirect from the hop before it: a remote
// Studio (a name of its own, through a resolver that rebinds names to 127.0.0.1) cannot send the
// sign-in to this machine, by an address that means it or by a name that now answers 127.0.0.1, and
// neither can a remote hop that a local Studio's redirect led to; nothing reaches a listener here.
TEST_F(StudioLogin, ARemoteStudioCannotRedirectTheSignInToThisMachine) {
  TestCertificate cert("127.0.0.1", "DNS:studio.test,DNS:back.test");
  LoopbackServer remote("127.0.0.1",
                        std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str()));
  std::string location;
  const auto redirect = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  };
  remote.routes().Post("/api/relay-auth/login", redirect);
  remote.routes().Get("/hop", redirect);
  std::atomic<int> trapped{0};
  remote.routes().Get("/trap", [&](const httplib::Request&, httplib::Response&) { ++trapped; });
  studio.server().Get("/trap", [&](const httplib::Request&, httplib::Response&) { ++trapped; });
  remote.start();
  auto http = std::make_shared<RebindingHttp>(cert.cert_path());
  http->answer("studio.test", remote.port(), "127.0.0.1");
  http->answer("back.test", remote.port(), "127.0.0.1");
  const std::string at = "https://studio.test:" + std::to_string(remote.port());
  // The local Studio sends the sign-in on to the remote one's second hop.
  studio.server().Post("/api/relay-auth/login", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", at + "/hop");
  });
  const std::string local = studio.base() + "/trap", rebound = "https://back.test:" + std::to_string(remote.port());
  const std::string port = std::to_string(std::stoi(local.substr(local.rfind(':') + 1)));
  struct Case {
    std::string start, location, refused, named_by, cause;
  } cases[] = {
      {at, local, local, at + "/api/relay-auth/login", ""},
      {at, "http://localhost:" + port + "/trap", "http://localhost:" + port + "/trap", at + "/api/relay-auth/login",
       ""},
      {at, "http://[::1]:" + port + "/trap", "http://[::1]:" + port + "/trap", at + "/api/relay-auth/login", ""},
      {at, rebound + "/trap", rebound + "/trap", at + "/api/relay-auth/login", " (127.0.0.1)"},
      {studio.base(), local, local, at + "/hop", ""},
      {studio.base(), rebound + "/trap", rebound + "/trap", at + "/hop", " (127.0.0.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " to " + c.location);
    records::SaveDesktopEnvironmentSettingsRequest r;
    r.environment = "local";
    r.customStudioWebUrl = c.start + "/";
    ASSERT_TRUE(environment::store_desktop_environment_settings(r));
    location = c.location;
    auto answer = login_via_studio({"a@b.c", "pw\"1", 0, std::nullopt}, http);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to reach Studio login at " + c.start + "/api/relay-auth/login: refused " +
                                  c.refused + " named by " + c.named_by +
                                  ": a remote host may not send a request to this machine" + c.cause);
    EXPECT_EQ(trapped, 0);
  }
  EXPECT_EQ(http->origins().front(), "");
}

TEST_F(StudioLogin, UnreachableAndBadSettings) {
  records::SaveDesktopEnvironmentSettingsRequest r;
  r.environment = "local";
  r.customStudioWebUrl = "http://127.0.0.1:9";
  ASSERT_TRUE(environment::store_desktop_environment_settings(r));
  auto e = login();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("Failed to reach Studio login at http://127.0.0.1:9/api/relay-auth/login: "))
      << e.error();
  write_file(settings_dir() / "desktop_environment.json", "{");
  EXPECT_TRUE(login().error().starts_with("Failed to parse desktop environment settings"));
}

}  // namespace
}  // namespace pelmor::test
