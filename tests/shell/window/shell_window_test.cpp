// The real window under Xvfb: the automation build of the program (fixture front end compiled in) is
// started as a child and driven through its line protocol; a fake xdg-open records what would have
// gone to the system browser; a fake foreign site runs on 127.0.0.1.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "shell/hardware_acceleration.hpp"
#include "support/eventually.hpp"
#include "support/loopback_server.hpp"
#include "support/network_guard.hpp"
#include "support/own_display.hpp"
#include "support/own_network.hpp"
#include "support/proc_alive.hpp"
#include "support/window_program.hpp"
#include "support/window_start.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = WindowProgram::Clock;

constexpr auto DEADLINE = WindowProgram::DEADLINE;

// The automation build through the shared window-program driver, in a home of the test's own.
class Program : public WindowProgram {
 public:
  // `extra` is set last (a display of the test's own, the acceleration setting); an empty value takes
  // the name out.
  Program(const WindowStart& start, std::vector<std::string> args, const fs::path& fake_bin, const Env& extra = {})
      : WindowProgram(start_of(start, std::move(args), fake_bin, extra)) {}

  // The page function's value; a rejected promise throws inside the page, so callers catch there.
  Json eval(const std::string& js, const std::string& window = "main") {
    Json r = eval_reply(js, window);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << " for " << js;
    return r.value("ok", Json());
  }

 private:
  static Start start_of(const WindowStart& start, std::vector<std::string> args, const fs::path& fake_bin,
                        const Env& extra) {
    Start s = start.start(PELMOR_AUTOMATION_PROGRAM);
    s.args = std::move(args);
    s.env.emplace_back("PATH", fake_bin.string() + ":" + std::getenv("PATH"));
    for (const auto& [k, v] : extra) {
      std::erase_if(s.env, [&](const auto& kv) { return kv.first == k; });
      if (v.empty())
        s.unset.push_back(k);
      else
        s.env.emplace_back(k, v);
    }
    return s;
  }
};

// A stand-in for the system's URL handler: records its arguments, and its pid in opened.pids.
fs::path make_fake_opener(const TempHome& home) {
  fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> \"" << (home.root() / "opened.pids").string()
                                  << "\"\nprintf '%s\\n' \"$@\" >> \"" << (home.root() / "opened.txt").string()
                                  << "\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  return bin;
}

class ForeignSite {
 public:
  ForeignSite() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!DOCTYPE html><html><body><h1>Sign in</h1><script>self.__foreign=1</script></body></html>",
                      "text/html");
    });
    m_server.Get("/x.js", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("self.__foreign_script = true;", "text/javascript");
    });
    // As a sign-in service ends: a redirect to the address it was given.
    m_server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~ForeignSite() {
    m_server.stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
};

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// A page body that waits up to 30 s until the page array `array` holds `count` items, and answers
// whether it does.
std::string page_waits_for_length(const std::string& array, std::size_t count) {
  const std::string n = std::to_string(count);
  return "for (let i = 0; i < 600 && " + array + ".length < " + n +
         "; ++i) await new Promise(r => setTimeout(r, 50));" + " return " + array + ".length === " + n + ";";
}

std::string js_text(const std::string& s) { return Json(s).dump(); }

// Page script that reports a call's outcome instead of throwing.
std::string outcome(const std::string& call) {
  return "try { return {ok: await " + call + "}; } catch (e) { return {err: e}; }";
}

TEST(ShellWindow, DesktopWindowBridgePolicyAndEvents) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  ForeignSite site;
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));

  // The window as configured, its scripts run under the policy.
  Json state = app.request({{"op", "state"}});
  EXPECT_EQ(state["ok"]["width"], 1280);
  EXPECT_EQ(state["ok"]["height"], 800);
  EXPECT_EQ(state["ok"]["decorated"], true);
  EXPECT_EQ(state["ok"]["resizable"], true);
  EXPECT_EQ(state["ok"]["fullscreen"], false);
  EXPECT_EQ(state["ok"]["fullscreenRequested"], false);
  EXPECT_EQ(app.eval("return [document.body.dataset.inline, self.__chunk_a === true, window.__PELMOR_IPC__.label]"),
            Json::parse(R"(["ran", true, "main"])"));

  // Calls: an answer, an unknown name, a refused plugin command, a granted one.
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('get_app_mode')")), Json::parse(R"({"ok":false})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('no_such_command', {})")),
            Json::parse(R"({"err":"Command no_such_command not found"})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:window|set_title', {title: 'x'})")),
            Json::parse(R"({"err":"Command plugin:window|set_title not allowed by ACL"})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:app|version')")), Json::parse(R"({"ok":"0.1.4"})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:opener|open_url', {url: 'ftp://x.example/'})")),
            Json::parse(R"({"err":"Not allowed to open url ftp://x.example/"})"));
  // Arguments JSON cannot carry are refused, never read as none.
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('get_app_mode', {t: '\\ud800'})")),
            Json::parse(R"({"err":"malformed call: the arguments of get_app_mode are not JSON"})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('get_app_mode', JSON.parse('['.repeat(200) + "
                             "']'.repeat(200)))")),
            Json::parse(R"({"err":"malformed call: recursion limit exceeded"})"));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('get_app_mode', () => 1)")),
            Json::parse(R"({"err":"JSON Parse error: Unexpected identifier \"undefined\""})"));
  // Plugin arguments are named; any other form is refused, not read as none.
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:opener|open_url', 'https://x.example/')")),
            (Json{{"err",
                   "invalid args for command `plugin:opener|open_url`: invalid type: string \"https://x.example/\", "
                   "expected a map of named arguments"}}));
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:event|listen', {event: 5})")),
            (Json{{"err",
                   "invalid args `event` for command `plugin:event|listen`: invalid type: integer `5`, expected a "
                   "string"}}));

  // Events emitted from a worker thread arrive, all of them, in order.
  ASSERT_EQ(
      app.eval("window.__got = []; await window.__PELMOR_IPC__.listen('burst', e => window.__got.push(e.payload));"
               " return true;"),
      true);
  app.request({{"op", "emit_burst"}, {"event", "burst"}, {"count", 500}});
  Json got = app.eval(
      "for (let i = 0; i < 200 && window.__got.length < 500; ++i)"
      "  await new Promise(r => setTimeout(r, 25));"
      " return window.__got;");
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], i);

  // The policy header of a page carries the script and page hashes; other files carry none.
  const std::string robot_policy =
      app.eval("return (await fetch('/desktop/robot/')).headers.get('content-security-policy')");
  EXPECT_NE(robot_policy.find("https://www.gstatic.com 'sha256-mQ5cdMlqpNQfufpL4TRegZhSVBqr5ngTj3GfYmGxj68=' "
                              "'sha256-Q0gXFCsLLjNA0yl0Jfu9FuSCMr/LnKzvC/hQpnLTAPo=' "
                              "'sha256-ftrcPpFW3A/avsYyzBtk//km/O9w8zshEra8PR6nCDk=' "
                              "'sha256-3saPS6DOnkgThZ3+zVlN+ojpM380v+6wTK7KZ81KdOo='; frame-src"),
            std::string::npos)
      << robot_policy;
  EXPECT_EQ(app.eval("return (await fetch('/latest.json')).headers.get('content-security-policy')"), Json());

  // A page's listed inline script runs; a script not in the set does not.
  app.eval("location.href = '/csp/'; return 1;");
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/csp/"; }));
  Json blocked = app.eval(
      "const s = document.createElement('script'); s.textContent = 'self.__dynamic = true'; "
      "document.body.appendChild(s);"
      " document.getElementById('attr').click();"
      " const foreign = await new Promise(r => { const e = document.createElement('script'); e.src = " +
      js_text(site.url("/x.js")) +
      "; e.onload = () => r('loaded'); e.onerror = () => r('blocked'); document.head.appendChild(e); });"
      " return [self.__csp_listed === true, self.__dynamic === undefined, self.__csp_attr === undefined, foreign];");
  EXPECT_EQ(blocked, Json::parse(R"([true, true, true, "blocked"])"));

  // The main window stays on the app: file: and foreign origins are refused; outside links go to the
  // system browser.
  app.eval("location.href = 'file:///etc/hostname'; return 1;");
  app.eval("location.href = " + js_text(site.url("/foreign.html")) + "; return 1;");
  app.eval(
      "const a = document.createElement('a'); a.href = 'https://pelmor.example/docs'; a.target = '_blank';"
      " document.body.appendChild(a); a.click(); return 1;");
  const fs::path opened = home.root() / "opened.txt";
  bool link_opened = false;
  for (auto until = Clock::now() + DEADLINE; Clock::now() < until && !link_opened;) {
    std::ifstream in(opened);
    std::string line;
    while (std::getline(in, line)) link_opened |= line == "https://pelmor.example/docs";
    if (!link_opened) app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
  }
  EXPECT_TRUE(link_opened);
  // GLib starts the opener twice removed, so it comes to the program (a child subreaper) when its first
  // parent ends, and ends in the program's session: the program takes it once nobody else has, never
  // leaving it a zombie.
  {
    std::ifstream in(home.root() / "opened.pids");
    for (long pid = 0; in >> pid;) {
      EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, std::chrono::seconds(20)))
          << "the opener " << pid << " is still there";
    }
  }
  EXPECT_EQ(app.request({{"op", "state"}})["ok"]["committed"], "pelmor://localhost/csp/");

  // A sign-in window on a foreign site gets no bridge; the app's callback page in it does.
  Json created =
      app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:webview|create_webview_window', {options: {"
                       "label: 'desktop-oauth-google', url: " +
                       js_text(site.url("/foreign.html")) +
                       ", title: 'Continue with Google', width: 540, height: 760, minWidth: 460,"
                       " minHeight: 680, center: true, maximizable: false, minimizable: false}})"));
  EXPECT_EQ(created, Json::parse(R"({"ok":null})"));
  ASSERT_TRUE(
      app.wait_load("desktop-oauth-google", [&](const std::string& u) { return u == site.url("/foreign.html"); }));
  EXPECT_EQ(app.eval("return [self.__foreign, typeof window.__PELMOR_IPC__,"
                     " typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc)]",
                     "desktop-oauth-google"),
            Json::parse(R"([1, "undefined", "undefined"])"));
  // Of the app's pages only the callback page may be shown there: another one is refused and the
  // window closed, before that page could load with the bridge.
  const auto windows_become = [&](const Json& expected) {
    Json windows;
    for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
      windows = app.request({{"op", "windows"}})["ok"];
      if (windows == expected) break;
      app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
    }
    return windows;
  };
  app.request({{"op", "eval"},
               {"window", "desktop-oauth-google"},
               {"js", "location.href = 'pelmor://localhost/desktop/robot/?status=success'; return 1;"}});
  EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
  EXPECT_FALSE(app.wait_line(
      [](const Json& j) {
        return j.value("event", "") == "load" && j.value("window", "") == "desktop-oauth-google" &&
               j.value("uri", "").rfind("pelmor://localhost/desktop/robot/", 0) == 0;
      },
      std::chrono::seconds(0)));

  // The callback page gets the bridge; it closes its own window.
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:webview|create_webview_window', {options: {"
                             "label: 'desktop-oauth-google', url: " +
                             js_text(site.url("/foreign.html")) +
                             ", title: 'Continue with Google', width: 540, height: 760}})")),
            Json::parse(R"({"ok":null})"));
  // The first window's load notices are still in the log, so ask the new window itself.
  Json shown;
  for (auto until = Clock::now() + DEADLINE; Clock::now() < until && shown != site.url("/foreign.html");) {
    shown = app.request({{"op", "eval"}, {"window", "desktop-oauth-google"}, {"js", "return location.href"}})
                .value("ok", Json());
    if (shown != site.url("/foreign.html")) app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
  }
  ASSERT_EQ(shown, site.url("/foreign.html"));
  app.eval("location.href = 'pelmor://localhost/desktop/auth/callback/?status=success'; return 1;",
           "desktop-oauth-google");
  ASSERT_TRUE(app.wait_load("desktop-oauth-google", [](const std::string& u) {
    return u.rfind("pelmor://localhost/desktop/auth/callback/", 0) == 0;
  }));
  EXPECT_EQ(app.eval("return [self.__callback_page, typeof window.__PELMOR_IPC__]", "desktop-oauth-google"),
            Json::parse(R"([true, "object"])"));
  // The callback page closes its own window; the script's own result may be lost with the page, so
  // only the window list afterwards tells.
  app.request({{"op", "eval"},
               {"window", "desktop-oauth-google"},
               {"js", "window.__PELMOR_IPC__.invoke('plugin:window|close'); return 1;"}});
  EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));

  // Closing the last window ends the program; asked again, the driver gives the same code at once.
  app.request({{"op", "close"}}, 5s);
  EXPECT_EQ(app.wait_exit(DEADLINE), 0);
  EXPECT_EQ(app.wait_exit(1s), 0);
  // GTK destroys that window after the loop was told to end; the shell's own end then must not touch
  // it again (GLib would say so on standard error).
  for (const auto& line : app.stderr_lines()) EXPECT_EQ(line.find("-CRITICAL **"), std::string::npos) << line;
}

// The sign-in service sends its window on with an HTTP redirect. To the callback page that is
// followed (WebKit alone shows an error page for a redirect to our scheme); to any other app page the
// window is closed before the page loads. Two redirects in a row end the same way as one.
TEST(ShellWindow, SignInWindowFollowsTheServiceRedirectOnlyToTheCallbackPage) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  ForeignSite site;
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  const auto via = [&](const std::string& to) {
    return site.url("/redirect?to=" + httplib::detail::encode_query_param(to));
  };
  const auto windows_become = [&](const Json& expected) {
    Json windows;
    for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
      windows = app.request({{"op", "windows"}})["ok"];
      if (windows == expected) break;
      app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
    }
    return windows;
  };
  struct Case {
    std::string start;
    std::string lands;  // the address the window shows; empty: the window is closed
  };
  const std::string callback = "pelmor://localhost/desktop/auth/callback/?attempt=a1&status=success";
  // The refused ones first: no app page at all may have loaded in that window until then.
  const std::vector<Case> cases = {
      {via("pelmor://localhost/desktop/robot/?status=success"), ""},
      {via("pelmor://localhost/index.html"), ""},
      {via(callback), callback},
      {via(via(callback)), callback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
    EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:webview|create_webview_window', {options: {"
                               "label: 'desktop-oauth-github', url: " +
                               js_text(c.start) + ", title: 'Continue with GitHub', width: 540, height: 760}})")),
              Json::parse(R"({"ok":null})"));
    if (c.lands.empty()) {
      EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
      EXPECT_FALSE(app.wait_line(
          [](const Json& j) {
            return j.value("event", "") == "load" && j.value("window", "") == "desktop-oauth-github" &&
                   j.value("uri", "").rfind("pelmor://", 0) == 0;
          },
          std::chrono::seconds(0)));
      continue;
    }
    // Asked of the window itself: the page with its bridge, on our origin, with working storage.
    Json shown;
    for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
      shown = app.request({{"op", "eval"},
                           {"window", "desktop-oauth-github"},
                           {"js",
                            "return document.readyState === 'complete' ? [location.href, location.origin,"
                            " self.__callback_page === true, typeof window.__PELMOR_IPC__,"
                            " (localStorage.setItem('k', 'v'), localStorage.getItem('k'))] : null"}})
                  .value("ok", Json());
      if (shown.is_array()) break;
      app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
    }
    EXPECT_EQ(shown, Json::array({c.lands, "pelmor://localhost", true, "object", "v"}));
    app.request({{"op", "eval"},
                 {"window", "desktop-oauth-github"},
                 {"js", "window.__PELMOR_IPC__.invoke('plugin:window|close'); return 1;"}});
  }
  EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
  app.request({{"op", "close"}}, 5s);
  EXPECT_EQ(app.wait_exit(DEADLINE), 0);
}

// A sign-in window never shows plain http from off this computer, however it is sent there: as its
// first page, by a redirect, or by the page itself. Run inside a network namespace of the test's own
// (unshare -n), where 192.0.2.10 is an address of the namespace's loopback: a page the window should
// not have loaded would reach the test's server and be seen, and nothing can leave the machine.
TEST(ShellWindow, SignInWindowRefusesPlainHttpOffThisComputer) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  if (!inside_own_network()) {
    rerun_in_own_network(
        {.filter = "ShellWindow.SignInWindowRefusesPlainHttpOffThisComputer", .limit = std::chrono::seconds(170)});
    return;
  }
  for (auto args : {std::vector<std::string>{"link", "set", "lo", "up"},
                    std::vector<std::string>{"addr", "add", "192.0.2.10/24", "dev", "lo"}}) {
    SpawnOptions ip;
    ip.program = "ip";
    ip.args = args;
    auto r = run_command(ip, std::chrono::seconds(10));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
  }
  // One server for both addresses; it notes the host each request named. It stops with the test,
  // whichever assertion ends it.
  std::mutex hosts_mutex;
  std::vector<std::string> hosts;
  LoopbackServer server("0.0.0.0");
  server.routes().Get("/page.html", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(hosts_mutex);
      hosts.push_back(req.get_header_value("Host"));
    }
    res.set_content("<!DOCTYPE html><html><body><h1>Sign in</h1></body></html>", "text/html");
  });
  server.routes().Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"));
  });
  server.start();
  const int port = server.port();
  const std::string here = "http://127.0.0.1:" + std::to_string(port);
  const std::string off = "http://192.0.2.10:" + std::to_string(port);
  const auto off_requests = [&] {
    std::lock_guard lock(hosts_mutex);
    return std::count_if(hosts.begin(), hosts.end(), [](const std::string& h) { return h.starts_with("192.0.2.10"); });
  };

  WindowStart start;
  const TempHome& home = start.home();
  {
    Program app(start, {}, make_fake_opener(home));
    ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
    const auto windows_become = [&](const Json& expected) {
      Json windows;
      for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
        windows = app.request({{"op", "windows"}})["ok"];
        if (windows == expected) break;
        app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
      }
      return windows;
    };
    const auto open_sign_in = [&](const std::string& url) {
      EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:webview|create_webview_window', {options: {"
                                 "label: 'desktop-oauth-github', url: " +
                                 js_text(url) + ", title: 'Continue with GitHub', width: 540, height: 760}})")),
                Json::parse(R"({"ok":null})"));
    };
    const auto shows = [&](const std::string& url) {
      Json shown;
      for (auto until = Clock::now() + DEADLINE; Clock::now() < until && shown != url;) {
        shown = app.request({{"op", "eval"}, {"window", "desktop-oauth-github"}, {"js", "return location.href"}})
                    .value("ok", Json());
        if (shown != url) app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
      }
      return shown == url;
    };
    struct Case {
      std::string name;
      std::function<void()> send;  // sends a sign-in window toward the page off this computer
    };
    const std::vector<Case> cases = {
        {"as its first page", [&] { open_sign_in(off + "/page.html"); }},
        {"by a redirect",
         [&] { open_sign_in(here + "/redirect?to=" + httplib::detail::encode_query_param(off + "/page.html")); }},
        {"by the page it shows",
         [&] {
           open_sign_in(here + "/page.html");
           ASSERT_TRUE(shows(here + "/page.html"));
           app.request({{"op", "eval"},
                        {"window", "desktop-oauth-github"},
                        {"js", "location.href = " + js_text(off + "/page.html") + "; return 1;"}});
         }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
      c.send();
      EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
      EXPECT_EQ(off_requests(), 0);
    }
    // The same page on loopback is shown.
    open_sign_in(here + "/page.html");
    EXPECT_TRUE(shows(here + "/page.html"));
    app.request({{"op", "eval"},
                 {"window", "main"},
                 {"js",
                  "window.__PELMOR_IPC__.invoke('plugin:window|close', "
                  "{label: 'desktop-oauth-github'}); return 1;"}});
    EXPECT_EQ(windows_become(Json::parse(R"(["main"])")), Json::parse(R"(["main"])"));
    const auto lines = app.stderr_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("was sent to a plain-http page off this computer; closing it") != std::string::npos;
    }));
    app.request({{"op", "close"}}, 5s);
    EXPECT_EQ(app.wait_exit(DEADLINE), 0);
  }
}

TEST(ShellWindow, CallsSettleAfterThePageRewritesItsDocument) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  // document.open() erases every listener of the window and the document; calls made afterwards (and
  // after a second rewrite) still settle, with their value or their error.
  const std::string settled =
      "const settle = (p) => Promise.race([p.then(v => ({ok: v}), e => ({err: e})),"
      "  new Promise(r => setTimeout(() => r('never settled'), 10000))]);";
  Json r = app.eval(settled +
                    " document.open(); document.write('<!DOCTYPE html><body><p id=\"w\">rewritten</p></body>');"
                    " document.close();"
                    " const first = await settle(window.__PELMOR_IPC__.invoke('get_app_mode'));"
                    " const unknown = await settle(window.__PELMOR_IPC__.invoke('no_such_command'));"
                    " document.open(); document.write('<p id=\"w2\">again</p>'); document.close();"
                    " const second = await settle(window.__PELMOR_IPC__.invoke('get_app_mode'));"
                    " return [document.getElementById('w2') !== null, first, unknown, second];");
  EXPECT_EQ(r, Json::parse(R"([true, {"ok":false}, {"err":"Command no_such_command not found"}, {"ok":false}])"));
}

TEST(ShellWindow, FirstPaintShowsBackgroundAtConfiguredSize) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_line([](const Json& j) { return j.value("event", "") == "first-paint"; }, DEADLINE));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  // Hide the page's text so only the background is left, then let it paint twice.
  app.eval(
      "document.body.style.visibility = 'hidden';"
      " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  // An independent grab of the X screen (no window manager: the window sits at 0,0).
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
  GdkWindow* root = gdk_get_default_root_window();
  const int rw = gdk_window_get_width(root), rh = gdk_window_get_height(root);
  ASSERT_GT(rw, 1280);
  ASSERT_GT(rh, 800);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1300, 820);
  ASSERT_NE(shot, nullptr);
  auto pixel = [&](int x, int y) {
    const guchar* p =
        gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(buf);
  };
  for (auto [x, y] : {std::pair{2, 2}, {640, 400}, {1277, 797}, {1279, 799}})
    EXPECT_EQ(pixel(x, y), "#0f172a") << x << "," << y;
  EXPECT_NE(pixel(1290, 810), "#0f172a");  // outside the window
  g_object_unref(shot);
}

// A page script whose document is replaced while it waits never completes in WebKit: the driver's
// caller gets an error for it, not silence until its deadline. One that finished before the
// navigation keeps its answer.
TEST(ShellWindow, AScriptLostToANavigationIsAnsweredWithAnError) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  const Json lost = app.eval_reply(
      "setTimeout(() => { location.href = '/desktop/robot/'; }, 50);"
      " await new Promise(r => setTimeout(r, 20000)); return 1;");
  ASSERT_TRUE(lost.is_object()) << "no answer before the driver's deadline";
  EXPECT_EQ(lost.value("err", Json()), "the page navigated before the script finished") << lost.dump();
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/desktop/robot/"; }));
  EXPECT_EQ(app.eval("setTimeout(() => { location.href = '/kiosk/'; }, 0); return 7;"), 7);
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/kiosk/"; }));
  EXPECT_EQ(app.eval("return self.__kiosk_page === true;"), true);
}

// Every request is answered, those the driver cannot carry out with their reason, so a test that
// sends one never waits out its deadline. A missing window is named before an unknown operation.
TEST(ShellWindow, TheDriverAnswersRequestsItCannotCarryOut) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  struct Case {
    Json request;
    const char* error;
  };
  const Case cases[] = {
      {{{"op", "no_such_op"}}, "unknown op"},
      {{{"op", "no_such_op"}, {"window", "nowhere"}}, "no such window"},
      {{{"op", "state"}, {"window", "nowhere"}}, "no such window"},
      {{{"op", "dialogs"}, {"window", "nowhere"}}, "no such window"},
      {{{"op", "dialog_respond"}, {"answer", "accept"}}, "no dialog"},
      {{{"op", "emit_burst"}, {"window", "nowhere"}, {"strings", true}, {"payloads", {1, 2}}}, "no string payloads"},
  };
  for (const Case& c : cases) {
    const Json r = app.request(c.request);
    EXPECT_EQ(r.value("err", Json()), c.error) << c.request.dump() << " answered " << r.dump();
  }
  // The operations that need no window still run when the named one does not exist.
  const Json labels = app.request({{"op", "windows"}, {"window", "nowhere"}});
  EXPECT_EQ(labels.value("ok", Json()), Json::array({"main"})) << labels.dump();
}

TEST(ShellWindow, KioskPresentationRefusesEveryClose) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {"--kiosk"}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/kiosk/"; }));
  // Full screen is asked of the window manager; a bare X server has none, so the request is what shows.
  Json state = app.request({{"op", "state"}})["ok"];
  EXPECT_EQ(state["fullscreenRequested"], true);
  EXPECT_EQ(state["decorated"], false);
  EXPECT_EQ(state["resizable"], false);
  EXPECT_EQ(state["cursorHidden"], true);
  EXPECT_EQ(app.eval("return getComputedStyle(document.body).cursor"), "none");
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('get_app_mode')")), Json::parse(R"({"ok":true})"));

  // The window manager's close, the page's window.close() and the window module's close: all refused.
  EXPECT_EQ(app.request({{"op", "close"}})["ok"]["open"], true);
  app.eval("window.close(); return 1;");
  EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:window|close')")), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(app.request({{"op", "windows"}})["ok"], Json::parse(R"(["main"])"));
  EXPECT_EQ(app.wait_exit(1s), std::nullopt);
  const auto lines = app.plain_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "kiosk_detected=true");
}

std::string command_output(const std::string& command) { return screen_command_output(command); }

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}

// The program's top-level window as the X server has it (absolute position, size).
std::optional<Geometry> window_geometry(const std::string& display) {
  const std::string ids = command_output("DISPLAY=" + display + " xdotool search --name '^Pelmor Studio$' 2>/dev/null");
  if (ids.empty()) return std::nullopt;
  const std::string id = ids.substr(0, ids.find('\n'));
  const std::string info = command_output("xwininfo -display " + display + " -id " + id + " 2>/dev/null");
  const auto field = [&](const std::string& name) {
    std::smatch m;
    return std::regex_search(info, m, std::regex(name + ":\\s+(-?[0-9]+)")) ? std::stoi(m[1]) : -1;
  };
  return Geometry{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

struct CoverCase {
  const char* name;
  bool kiosk, window_manager;
  int screen_width, screen_height;
  Geometry expected;
};

bool have_screen_tools() {
  return system(
             "command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xwininfo >/dev/null && "
             "command -v matchbox-window-manager >/dev/null && command -v xprop >/dev/null") == 0;
}

// The program on a screen of the case's size: the real window geometry, and the page's viewport.
void check_cover(const CoverCase& c) {
  SCOPED_TRACE(c.name);
  OwnDisplay display(c.screen_width, c.screen_height);
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  if (c.window_manager) {
    ASSERT_TRUE(display.start_matchbox()) << "matchbox did not take the screen";
  } else {
    ASSERT_FALSE(display.window_manager_ready());
  }
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, c.kiosk ? std::vector<std::string>{"--kiosk"} : std::vector<std::string>{}, make_fake_opener(home),
              {{"DISPLAY", display.name()}});
  ASSERT_TRUE(app.wait_load("main", [&](const std::string& u) {
    return u == (c.kiosk ? "pelmor://localhost/kiosk/" : "pelmor://localhost/index.html");
  }));
  std::optional<Geometry> g;
  for (auto until = Clock::now() + DEADLINE; Clock::now() < until;) {
    g = window_geometry(display.name());
    if (g == c.expected) break;
    app.eval("await new Promise(r => setTimeout(r, 50)); return 1;");
  }
  ASSERT_TRUE(g.has_value()) << "no window on the screen";
  EXPECT_EQ(*g, c.expected);
  const Json state = app.request({{"op", "state"}})["ok"];
  EXPECT_EQ(state["fullscreenRequested"], c.kiosk);
  // Only where no manager applies full screen does the shell place the window itself.
  EXPECT_EQ(state["coveringMonitor"], c.kiosk && !c.window_manager) << state.dump();
  EXPECT_EQ(app.eval("return [innerWidth, innerHeight]"), Json::array({c.expected.width, c.expected.height}));
  if (c.kiosk) {
    EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:window|is_fullscreen')")),
              Json::parse(R"({"ok":true})"));
  }
}

// Small robot panels below the window's configured 1280×800 (and its 800×600 minimum) as well as a
// large screen: with no manager the shell's own cover shrinks as well as grows.
TEST(ShellWindow, KioskCoversTheMonitorOfEverySizeOnABareXServer) {
  if (!have_screen_tools()) GTEST_SKIP() << "needs Xvfb, xdotool, xwininfo, xprop and matchbox-window-manager";
  const CoverCase cases[] = {
      {"kiosk, 800x480", true, false, 800, 480, {0, 0, 800, 480}},
      {"kiosk, 1024x600", true, false, 1024, 600, {0, 0, 1024, 600}},
      {"kiosk, 1920x1080", true, false, 1920, 1080, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) check_cover(c);
}

// The desktop window keeps its configured size on a large screen, and fits a small one whole. Apart
// from the kiosk cases, so the two halves run side by side.
TEST(ShellWindow, DesktopWindowFitsTheMonitorOfEverySizeOnABareXServer) {
  if (!have_screen_tools()) GTEST_SKIP() << "needs Xvfb, xdotool, xwininfo, xprop and matchbox-window-manager";
  const CoverCase cases[] = {
      {"desktop, 1920x1080", false, false, 1920, 1080, {0, 0, 1280, 800}},
      {"desktop, 1024x600", false, false, 1024, 600, {0, 0, 1024, 600}},
      {"desktop, 800x480", false, false, 800, 480, {0, 0, 800, 480}},
  };
  for (const auto& c : cases) check_cover(c);
}

TEST(ShellWindow, KioskCoversTheMonitorOfEverySizeUnderMatchbox) {
  if (!have_screen_tools()) GTEST_SKIP() << "needs Xvfb, xdotool, xwininfo, xprop and matchbox-window-manager";
  const CoverCase cases[] = {
      {"kiosk, 800x480", true, true, 800, 480, {0, 0, 800, 480}},
      {"kiosk, 1024x600", true, true, 1024, 600, {0, 0, 1024, 600}},
      {"kiosk, 1920x1080", true, true, 1920, 1080, {0, 0, 1920, 1080}},
  };
  for (const auto& c : cases) check_cover(c);
}

TEST(ShellWindow, HardwareAccelerationChoiceReachesTheWebViewAndIsLoggedOnce) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // Unset, the choice follows this machine's render nodes.
  const bool gpu = shell::find_usable_render_node(std::string(shell::RENDER_NODE_DIR)).has_value();
  struct Case {
    std::optional<std::string> setting;
    bool never;
  };
  const Case cases[] = {{std::nullopt, !gpu}, {"off", true}, {"on", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    WindowStart start;
    const TempHome& home = start.home();
    // WebKit's own switch would force its answer to never; here the shell's choice alone decides.
    Program::Env env{{"WEBKIT_DISABLE_COMPOSITING_MODE", ""}};
    if (c.setting) env.emplace_back("PELMOR_HARDWARE_ACCELERATION", *c.setting);
    Program app(start, {}, make_fake_opener(home), env);
    ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
    const Json state = app.request({{"op", "state"}})["ok"];
    if (c.never) {
      EXPECT_EQ(state["hardwareAcceleration"], "never");
    } else {
      EXPECT_NE(state["hardwareAcceleration"], "never");
    }
    // A second window gets the same choice; the decision is still logged once.
    EXPECT_EQ(app.eval(outcome("window.__PELMOR_IPC__.invoke('plugin:webview|create_webview_window', {options: {"
                               "label: 'second', url: '/desktop/robot/', title: 'Second', width: 400, height: 300}})")),
              Json::parse(R"({"ok":null})"));
    ASSERT_TRUE(app.wait_load("second", [](const std::string& u) { return u == "pelmor://localhost/desktop/robot/"; }));
    EXPECT_EQ(app.request({{"op", "state"}, {"window", "second"}})["ok"]["hardwareAcceleration"],
              state["hardwareAcceleration"]);
    int logged = 0;
    for (const auto& line : app.stderr_lines()) {
      if (line.rfind("Hardware acceleration ", 0) != 0) continue;
      ++logged;
      EXPECT_EQ(line.rfind(c.never ? "Hardware acceleration off: " : "Hardware acceleration left to WebKit: ", 0), 0u)
          << line;
    }
    EXPECT_EQ(logged, 1);
  }
}

TEST(ShellWindow, BatchedEventsKeepTheirOrderAndContent) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  // Payloads a script text could bend: quotes and closing tags, the two JavaScript line separators,
  // characters outside ASCII, a key a JavaScript object literal would take as the prototype, and one
  // long enough that the batch is split across several evaluations.
  const Json payloads = Json::array({"say \"hi\" \\ </script><!--", "line\u2028sep\u2029end", "ünïcödé ✓ 🤖",
                                     Json::parse(R"({"__proto__": {"polluted": 1}, "k": [1, 2, null]})"), nullptr, true,
                                     1.5, "", std::string(5000, 'x')});
  constexpr int COUNT = 30000;
  ASSERT_EQ(app.eval("window.__got = [];"
                     " await window.__PELMOR_IPC__.listen('alpha', e => window.__got.push(['alpha', e.payload]));"
                     " await window.__PELMOR_IPC__.listen('beta', e => window.__got.push(['beta', e.payload]));"
                     " return true;"),
            true);
  // Three names in turn; the page listens to two of them.
  app.request({{"op", "emit_burst"}, {"events", {"alpha", "beta", "gamma"}}, {"count", COUNT}, {"payloads", payloads}});
  Json expected = Json::array();
  for (int i = 0; i < COUNT; ++i) {
    if (i % 3 == 2) continue;
    expected.push_back(Json::array({i % 3 == 0 ? "alpha" : "beta", {{"i", i}, {"p", payloads[i % payloads.size()]}}}));
  }
  ASSERT_TRUE(app.eval(page_waits_for_length("window.__got", expected.size())));
  // As text: the page's own key order, which a value handed back from the page does not keep.
  const Json got = Json::parse(app.eval("return JSON.stringify(window.__got);").get<std::string>());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "event " << i;
  EXPECT_EQ(app.eval("return ({}).polluted === undefined"), true);
}

// A run's lines reach the page through the batch call: runs of one name grouped, names taken in turn,
// text the JSON writer must escape, a line longer than one evaluation carries, lines behind a prefix
// as a run's output is sent (plain ones copied whole, the odd one escaped); every payload arrives as
// sent, in order, under its own name.
TEST(ShellWindow, StringEventsInRunsKeepTheirOrderAndContent) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  const std::vector<std::string> escaped = {"[bot] say \"hi\" \\ </script><!--",
                                            "tab\there\x01\x1f\nnext\r",
                                            "line\u2028sep\u2029end",
                                            "caf\u00e9 \u2713 \U0001F916",
                                            "",
                                            std::string(3000, 'y')};
  const std::vector<std::string> huge = {"before", std::string(1536 * 1024, 'w'), "after", "next"};
  // Mostly text that needs no escaping, as a run prints it, with now and then a line that does.
  std::vector<std::string> plain;
  for (int i = 0; i < 40; ++i)
    plain.push_back(i % 13 == 5 ? "step \"" + std::to_string(i) + "\"" : std::to_string(i * 7919));
  struct Case {
    int count, run;
    const std::vector<std::string>& texts;
    std::optional<std::string> prefix;  // sent as a run's lines are: the prefix, then each text
  };
  int round = 0;
  for (const Case& c :
       {Case{20000, 7, escaped, std::nullopt}, Case{500, 1, escaped, std::nullopt},
        Case{3001, 1000, escaped, std::nullopt}, Case{12, 2, huge, std::nullopt}, Case{20000, 500, plain, "[bot] "},
        Case{3001, 64, escaped, "[b\"o\\t] "}, Case{600, 9, plain, "caf\u00e9 "}, Case{12, 3, huge, ""}}) {
    const std::vector<std::string>& texts = c.texts;
    ASSERT_EQ(app.eval("window.__got = [];"
                       " window.__un = [await window.__PELMOR_IPC__.listen('alpha', e => window.__got.push(['alpha', "
                       "e.payload])),"
                       " await window.__PELMOR_IPC__.listen('beta', e => window.__got.push(['beta', e.payload]))];"
                       " return true;"),
              true);
    Json burst = {{"op", "emit_burst"}, {"events", {"alpha", "beta", "gamma"}},
                  {"count", c.count},   {"run", c.run},
                  {"strings", true},    {"payloads", texts}};
    if (c.prefix) burst["prefix"] = *c.prefix;
    app.request(burst);
    Json expected = Json::array();
    for (int i = 0; i < c.count; ++i) {
      const int name = (i / c.run) % 3;
      if (name == 2) continue;
      expected.push_back(Json::array(
          {name == 0 ? "alpha" : "beta", c.prefix.value_or("") + texts[static_cast<std::size_t>(i) % texts.size()]}));
    }
    ASSERT_TRUE(app.eval(page_waits_for_length("window.__got", expected.size()))) << round;
    const Json got =
        Json::parse(app.eval("const g = JSON.stringify(window.__got); for (const u of window.__un) await u();"
                             " return g;")
                        .get<std::string>());
    ASSERT_EQ(got.size(), expected.size()) << round;
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "round " << round << " event " << i;
    ++round;
  }
}

// The shell sends a page a few evaluations of events at a time. A document loaded while a long burst
// streams to the old one still gets, in order, every event it listens to after its commit.
TEST(ShellWindow, EventsReachADocumentLoadedDuringABurst) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  ASSERT_EQ(app.eval("await window.__PELMOR_IPC__.listen('alpha', e => {}); return true;"), true);
  app.request({{"op", "emit_burst"},
               {"events", {"alpha"}},
               {"count", 200000},
               {"payloads", Json::array({std::string(200, 'z')})}});
  app.request({{"op", "load"}, {"url", "pelmor://localhost/index.html?second"}});
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html?second"; }));
  ASSERT_EQ(
      app.eval("window.__got = []; await window.__PELMOR_IPC__.listen('omega', e => window.__got.push(e.payload));"
               " return true;"),
      true);
  app.request({{"op", "emit_burst"}, {"events", {"omega"}}, {"count", 5}});
  ASSERT_TRUE(app.eval(page_waits_for_length("window.__got", 5)));
  EXPECT_EQ(app.eval("return JSON.stringify(window.__got);"), "[0,1,2,3,4]");
}

// Within one batch, a listener that unlistens gets nothing more, and the others get every event; also
// when it is the run's only listener (the page then sees the rest arrive under another name).
TEST(ShellWindow, AListenerThatUnlistensInABatchGetsNothingMore) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  struct Case {
    const char* other;  // the second listener's event
  };
  for (const Case c : {Case{"alpha"}, Case{"omega"}}) {
    ASSERT_EQ(
        app.eval(std::string("window.__a = []; window.__b = []; let un;"
                             " un = await window.__PELMOR_IPC__.listen('alpha', e => { window.__a.push(e.payload);"
                             "   if (e.payload === 2) un(); });"
                             " window.__unb = await window.__PELMOR_IPC__.listen('") +
                 c.other + "', e => window.__b.push(e.payload)); return true;"),
        true)
        << c.other;
    app.request({{"op", "emit_burst"}, {"events", {"alpha"}}, {"count", 2000}});
    if (std::string_view(c.other) == "omega")
      app.request({{"op", "emit_burst"}, {"events", {"omega"}}, {"count", 2000}});
    ASSERT_TRUE(app.eval(page_waits_for_length("window.__b", 2000))) << c.other;
    EXPECT_EQ(app.eval("await window.__unb(); return JSON.stringify(window.__a);"), "[0,1,2]") << c.other;
  }
}

// A start whose runtime (under <home>/project) prints the numbers 1 to `lines` in every run and ends
// (its uv passes the probe and is the run), through a window whose queue holds only 64 KiB.
void use_counting_runtime(WindowStart& start, int lines) {
  const TempHome& home = start.home();
  fs::create_directories(home.root() / "project" / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  const fs::path uv = home.app_data() / "bin" / "uv";
  fs::create_directories(uv.parent_path());
  std::ofstream(uv) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 " << lines
                    << "\n";
  fs::permissions(uv, fs::perms::owner_all);
  start.set("TANDRELL_PROJECT_ROOT", (home.root() / "project").string());
  start.set("PELMOR_EVENT_QUEUE_BYTES", "65536");
}

// A run that prints far faster than its page takes the lines in, through a window whose queue holds
// only 64 KiB: the run's output waits for the page instead of piling up, and the page still gets
// every line, each as its own event, in order, then the run's end.
TEST(ShellWindow, ARunOutrunningItsPageWaitsAndLosesNoLine) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const TempHome& home = start.home();
  constexpr int LINES = 200'000;
  use_counting_runtime(start, LINES);
  Program app(start, {}, make_fake_opener(home));
  ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  // The listener takes its time over every thousandth line, as a page busy drawing does.
  const Json got = app.eval(
      "let n = 0, bad = 0, lines = 0, done; const ended = new Promise(r => done = r);"
      " const un = await window.__PELMOR_IPC__.listen('inference-log', e => {"
      "   const m = /^\\[flood\\] (\\d+)$/.exec(e.payload);"
      "   if (m) { ++lines; if (Number(m[1]) !== ++n) ++bad; }"
      "   if (n % 1000 === 0) { const t = performance.now(); while (performance.now() - t < 2) {} }"
      "   if (String(e.payload).includes('Inference process terminated')) done(); });"
      " await window.__PELMOR_IPC__.invoke('start_remote_inference', {config: {nickname: 'flood',"
      "   remote_ip: '127.0.0.1', model_path: 'owner/policy', single_task: 't', fps: 30, display_data: false,"
      "   display_compressed_images: false}});"
      " await ended; await un(); return [lines, bad];");
  EXPECT_EQ(got, (Json{LINES, 0}));
}

// A quit of the kiosk window (SIGTERM) while a helper hangs, deaf to SIGTERM itself with a child deaf
// to it too: the helper's tree is ended at once, so the program exits well inside the helper's own
// limit (10 to 90 s) with nothing of the helper left.
TEST(ShellWindow, AQuitDuringAHungHelperEndsItAndExits) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const struct {
    const char* name;
    const char* call;
    std::vector<std::string> fakes;  // under the home's root; app_data/ is the program's data folder
  } helpers[] = {
      {"Wi-Fi scan (nmcli)", "window.__PELMOR_IPC__.invoke('scan_wifi_networks')", {"bin/nmcli"}},
      {"access point switch (sudo and its script)",
       "window.__PELMOR_IPC__.invoke('set_access_point', {ssid: 'Robot AP', password: 'pw 12345'})",
       {"bin/sudo"}},
      {"untorque utility (uv)",
       "window.__PELMOR_IPC__.invoke('untorque_kiosk_robot_arms', {nickname: 'tandrell'})",
       {"app_data/bin/uv"}},
      {"battery reader",
       "window.__PELMOR_IPC__.invoke('get_battery_data')",
       {"project/modules/lerobot-pelmor/.venv/bin/tandrell-battery"}},
  };
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.name);
    WindowStart start;
    const TempHome& home = start.home();
    const fs::path bin = make_fake_opener(home);
    const fs::path pid_file = home.root() / "helper.pid";
    // As uv it answers the version probe first.
    const std::string hang =
        "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'uv 0.0.0 (fake)'; exit 0; }\ntrap '' TERM\n"
        "sleep 600 &\necho $$ $! > '" +
        pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
        "'\nwhile :; do sleep 0.05; done\n";
    for (const auto& where : h.fakes) {
      const fs::path at = where.starts_with("app_data/") ? home.app_data() / where.substr(9) : home.root() / where;
      fs::create_directories(at.parent_path());
      std::ofstream(at) << hang;
      fs::permissions(at, fs::perms::owner_all);
    }
    fs::create_directories(home.root() / "connection");
    // The runtime's folder, where the untorque utility runs.
    fs::create_directories(home.root() / "project" / "modules" / "lerobot-pelmor");
    std::ofstream(home.root() / "connection" / "set_access_point.py") << "\n";
    start.set("TANDRELL_CONNECTION_SCRIPT_DIR", (home.root() / "connection").string());
    start.set("TANDRELL_PROJECT_ROOT", (home.root() / "project").string());
    Program app(start, {"--kiosk"}, bin);
    ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/kiosk/"; }));
    app.eval(std::string("self.__helper = ") + h.call + ".then(v => ({ok: v}), e => ({err: e})); return 1;");
    long pid = 0, child = 0;
    const auto deadline = Clock::now() + DEADLINE;
    while (!(std::ifstream(pid_file) >> pid >> child) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(child, 0) << "the helper never started";
    const auto asked = Clock::now();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(10s), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    // Its tree may take a moment to be reaped once the program is gone; it must never stay.
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid) && !pid_alive(child); }))
        << "the helper or its child outlived the program";
    std::cout << h.name << ": the window exited " << took.count() << " ms after SIGTERM\n";
  }
}

// The peak resident memory of a process, in KiB, from /proc (0 when it cannot be read).
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// A page that stalls for 8 s (its listener busy) while its run prints two million lines, through a
// window whose queue holds only 64 KiB: the run does not wait for the page past the bound, the
// window's memory stays bounded, the page gets its lines in order up to the stall, then a notice of
// how many it missed and exactly where they are, then the run's end. The file the notice names holds
// the first of them within its bound and the rest are counted as dropped; with one run-log file for
// the whole run, none is dropped and the run log holds every line too.
TEST(ShellWindow, AStalledPageMissesLinesToTheLogFileAndIsToldOfThem) {
  if (!have_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const struct {
    const char* name;
    const char* max_bytes;
    bool dropping;
  } sizes[] = {{"one run-log file for the whole run", "1000000000", false}, {"a small log size", "200000", true}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.name);
    WindowStart start;
    const TempHome& home = start.home();
    constexpr int LINES = 2'000'000;
    use_counting_runtime(start, LINES);
    start.set("TANDRELL_LOG_MAX_BYTES", size.max_bytes);
    start.set("TANDRELL_LOG_MAX_FILES", "2");
    Program app(start, {}, make_fake_opener(home));
    ASSERT_TRUE(app.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
    const long before = peak_kib(app.pid());
    // At line 1000 the listener holds the page for 8 s, longer than the run waits for room. Each
    // notice comes with the number of lines shown before it.
    const Json got = app.eval(
        "let n = 0, bad = 0, notices = [], after = 0, done; const ended = new Promise(r => done = r);"
        " const un = await window.__PELMOR_IPC__.listen('inference-log', e => {"
        "   const text = String(e.payload), m = /^\\[stall\\] (\\d+)$/.exec(text);"
        "   if (m) { if (notices.length) ++after; if (Number(m[1]) !== ++n) ++bad; }"
        "   else if (text.includes('not shown here')) { notices.push([text, n]); const k = /(\\d+) lines/.exec(text);"
        "     if (k) n += Number(k[1]); }"
        "   if (n === 1000 && !notices.length) { const t = performance.now(); while (performance.now() - t < 8000) {} }"
        "   if (text.includes('Inference process terminated')) done(); });"
        " await window.__PELMOR_IPC__.invoke('start_remote_inference', {config: {nickname: 'stall',"
        "   remote_ip: '127.0.0.1', model_path: 'owner/policy', single_task: 't', fps: 30, display_data: false,"
        "   display_compressed_images: false}});"
        " await ended; await un(); return [n, bad, notices];");
    const long grown_mib = (peak_kib(app.pid()) - before) / 1024;
    std::cout << "the window grew by " << grown_mib << " MiB while its page stalled\n";
    // The window held no more than its bound's worth of the lines the page missed.
    EXPECT_LT(grown_mib, 20) << "MiB the window grew by while its page stalled";
    ASSERT_EQ(got.size(), 3u) << got.dump();
    // Every line either reached the page in order or was counted in the notice.
    EXPECT_EQ(got[0], LINES);
    EXPECT_EQ(got[1], 0) << "lines out of order";
    ASSERT_EQ(got[2].size(), 1u) << got.dump();
    const std::string notice = got[2][0][0].get<std::string>();
    const long shown = got[2][0][1].get<long>();
    const std::regex told(
        "^\\[stall\\] (\\d+) lines of output were not shown here because the page fell behind; (\\d+) of them are in "
        "the log file (.+?)(?: from its line 1)?; (\\d+) were dropped past its bound of (\\d+) bytes$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(notice, m, told)) << notice;
    const long missed = std::stol(m[1].str()), kept = std::stol(m[2].str()), dropped = std::stol(m[4].str());
    EXPECT_GT(missed, 0);
    EXPECT_EQ(kept + dropped, missed) << notice;
    EXPECT_EQ(dropped > 0, size.dropping) << notice;
    EXPECT_EQ(std::stoull(m[5].str()), 2 * std::stoull(size.max_bytes)) << notice;
    // The file the notice names holds the first of the lines the page missed, each in its turn,
    // within its bound.
    const fs::path hidden = m[3].str();
    EXPECT_LE(fs::file_size(hidden), std::stoull(m[5].str())) << hidden;
    std::ifstream in_hidden(hidden);
    ASSERT_TRUE(in_hidden) << hidden;
    long in_turn = 0, in_file = 0;
    for (std::string line; std::getline(in_hidden, line); ++in_file)
      in_turn += line.ends_with(" " + std::to_string(shown + in_turn + 1)) ? 1 : 0;
    EXPECT_EQ(in_file, kept) << "lines in " << hidden;
    EXPECT_EQ(in_turn, kept) << "lines in their turn in " << hidden;
    if (!size.dropping) {
      // The run log, one file here, holds every line.
      const fs::path run_log = home.root() / "project" / "logs" / "inference.log";
      std::ifstream log(run_log);
      ASSERT_TRUE(log) << run_log;
      long lines = 0;
      for (std::string line; std::getline(log, line);) lines += line.ends_with(" " + std::to_string(lines + 1)) ? 1 : 0;
      EXPECT_EQ(lines, LINES) << "lines in " << run_log;
    }
    std::cout << "the page missed " << missed << " lines, " << kept << " kept and " << dropped << " dropped\n";
  }
}

}  // namespace
}  // namespace pelmor::test
