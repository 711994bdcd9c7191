// End to end: the real program signs in against a loopback fake of the studio web service through
// the account page, and the logs page shows the merged log lines.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "e2e/e2e_program.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

class StudioFakeServer {
 public:
  StudioFakeServer() {
    m_server.Post("/api/relay-auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mu);
        m_body = req.body;
      }
      res.set_content(R"({"account":{"id":"acc-e2e","email":"e2e@pelmor.test","profile":{"name":"End To End"}}})",
                      "application/json");
    });
    // The social sign-in start: the service sends the window back to the page's callback address
    // with the outcome, as the real service does once the provider has answered.
    m_server.Get(R"(/api/v1/auth/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string back = req.get_param_value("redirect_uri");
      {
        std::lock_guard lock(m_mu);
        m_social_redirect = back;
      }
      const std::string sep = back.find('?') == std::string::npos ? "?" : "&";
      res.set_redirect(back + sep + "status=success&provider=" + req.matches[1].str() +
                       "&accountId=acc-social&email=social%40pelmor.test");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    if (!eventually([this] { return m_server.is_running(); }))
      throw std::runtime_error("the studio fake did not start");
  }
  ~StudioFakeServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string body() {
    std::lock_guard lock(m_mu);
    return m_body;
  }
  std::string social_redirect() {
    std::lock_guard lock(m_mu);
    return m_social_redirect;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mu;
  std::string m_body;
  std::string m_social_redirect;
};

class SettingsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    app.write_environment_settings(
        {{"custom_studio_web_url", studio.base()}, {"custom_graphql_api_url", studio.base() + "/v1/graphql"}});
  }
  WindowStart app;
  StudioFakeServer studio;
};

TEST_F(SettingsEndToEnd, SignsInAgainstTheLoopbackStudioAndReadsTheMergedLogs) {
  Program program(app);
  ASSERT_TRUE(program.started());

  program.request({{"op", "load"}, {"window", "main"}, {"url", "pelmor://localhost/desktop/account/"}});
  // Polled only once the page is there: a page script cut off by the navigation never answers.
  ASSERT_TRUE(
      program.wait_load([](const std::string& u) { return u.starts_with("pelmor://localhost/desktop/account/"); }));
  ASSERT_TRUE(program.page_until("return location.pathname.startsWith('/desktop/account') && !!button('Sign in');"))
      << program.last_page_text.dump();
  // Typed as a user types: React reads the value through its own setter.
  // The page may render again while its session loads: typed and sent in one go, once all is there.
  ASSERT_TRUE(program.page_until(R"JS(
    const email = document.querySelector('input[placeholder="Email"]');
    const pw = document.querySelector('input[placeholder="********"]');
    const send = button("Sign in");
    if (!email || !pw || !send || send.disabled) return false;
    const set = (el, v) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    };
    set(email, "e2e@pelmor.test");
    set(pw, "e2e-secret-pw");
    send.click();
    return true;)JS"));
  ASSERT_TRUE(program.page_until("return document.body.innerText.includes('Signed in successfully.');"))
      << program.last_page_text.dump();
  EXPECT_EQ(studio.body(), R"({"email":"e2e@pelmor.test","password":"e2e-secret-pw","provider":0,"intent":null})");
  ASSERT_TRUE(program.page_until("return document.body.innerText.includes('acc-e2e');"))
      << program.last_page_text.dump();

  // The front end's own log lines land in the log folder and come back merged on the logs page.
  program.page("console.error('e2e marker line'); return null;");
  program.request({{"op", "load"}, {"window", "main"}, {"url", "pelmor://localhost/desktop/settings/logs/"}});
  // Polled only once the page is there: a page script cut off by the navigation never answers.
  ASSERT_TRUE(program.wait_load(
      [](const std::string& u) { return u.starts_with("pelmor://localhost/desktop/settings/logs/"); }));
  ASSERT_TRUE(
      program.page_until("return location.pathname.startsWith('/desktop/settings/logs') && !!button('Refresh');"))
      << program.last_page_text.dump();
  ASSERT_TRUE(program.page_until(
      "button('Refresh').click(); return (testid('log-lines')[0]?.innerText ?? '').includes('e2e marker line');"))
      << program.last_page_text.dump();
  // The password went to the service only: no log line holds it.
  EXPECT_EQ(program.page("return (testid('log-lines')[0]?.innerText ?? '').includes('e2e-secret-pw');"), Json(false));

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// Social sign-in: the account page opens the sign-in window on the service, the service sends it
// to the callback page, and the main window takes the result of the attempt it started.
TEST_F(SettingsEndToEnd, SocialSignInThroughTheSignInWindow) {
  Program program(app);
  ASSERT_TRUE(program.started());

  program.request({{"op", "load"}, {"window", "main"}, {"url", "pelmor://localhost/desktop/account/"}});
  // Polled only once the page is there: a page script cut off by the navigation never answers.
  ASSERT_TRUE(
      program.wait_load([](const std::string& u) { return u.starts_with("pelmor://localhost/desktop/account/"); }));
  ASSERT_TRUE(program.page_until(
      "return location.pathname.startsWith('/desktop/account') && !!button('Continue with Google');"))
      << program.last_page_text.dump();
  ASSERT_TRUE(program.page_until(
      "const b = button('Continue with Google'); if (!b || b.disabled) return false; b.click(); return true;"));
  ASSERT_TRUE(program.page_until("return document.body.innerText.includes('Signed in with Google.');"))
      << program.last_page_text.dump() << " (the service sent the window to " << studio.social_redirect() << ")";
  EXPECT_TRUE(studio.social_redirect().find("/desktop/auth/callback/?") != std::string::npos)
      << studio.social_redirect();
  ASSERT_TRUE(program.page_until("return document.body.innerText.includes('social@pelmor.test');"))
      << program.last_page_text.dump();
  // The sign-in window closed itself once it had handed over the result.
  bool window_gone = false;
  for (const auto until = std::chrono::steady_clock::now() + E2E_DEADLINE;
       !window_gone && std::chrono::steady_clock::now() < until;) {
    const Json labels = program.request({{"op", "windows"}}).value("ok", Json::array());
    window_gone = std::find(labels.begin(), labels.end(), Json("desktop-oauth-google")) == labels.end();
    if (!window_gone) program.page("await new Promise((r) => setTimeout(r, 100)); return null;");
  }
  EXPECT_TRUE(window_gone) << "the sign-in window stayed open";

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

}  // namespace
}  // namespace pelmor::test
