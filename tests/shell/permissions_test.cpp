// The permission check by window label, committed page address and command name, and the opener's
// scope decisions.
#include "shell/permissions.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace pelmor::shell {
namespace {

// Each row hands check_call a command, a window label, a page address and the development flag.
// Many rows differ from an admitted one in a single input, so a failing row points at the input
// that decided. For example, plugin:event|emit from desktop-oauth-github passes at
// /desktop/auth/callback/ and fails at /desktop/auth/callbacks/, so the page path is matched whole
// and not as a prefix.
TEST(Permissions, CallsByWindowOriginAndName) {
  struct Case {
    const char* command;
    // A shared prefix is not enough for a label: desktop-oauth-google and desktop-oauth-github are
    // admitted on the callback page, while desktop-oauth-apple is refused there.
    const char* window;
    // Query and fragment do not count towards the page: callback/?status=success and
    // callback/index.html#x are both the callback page. An empty address is refused even for main.
    const char* url;
    // Adds plain http loopback origins on certain ports: 3000 and 3005 pass, 3006 does not. It
    // widens the origins only, so a sign-in window on a development callback page is still refused
    // desktop_login_via_studio.
    bool development;
    // Speaks of permission, not of existence: an unknown command name from main counts as
    // admitted.
    bool admitted;
  } cases[] = {
      {"plugin:window|close", "main", "pelmor://localhost/index.html", false, true},
      {"plugin:event|listen", "main", "pelmor://localhost/desktop/", false, true},
      {"plugin:opener|open_url", "main", "pelmor://localhost/", false, true},
      {"plugin:window|hide", "desktop-oauth-google", "pelmor://localhost/desktop/auth/callback/?status=success", false,
       true},
      {"plugin:event|emit", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, true},
      {"plugin:window|close", "desktop-oauth-apple", "pelmor://localhost/desktop/auth/callback/", false, false},
      // A sign-in window has the bridge on the callback page only.
      {"plugin:window|close", "desktop-oauth-google", "pelmor://localhost/desktop/robot/?status=success", false, false},
      {"get_app_mode", "desktop-oauth-github", "pelmor://localhost/", false, false},
      {"plugin:event|emit", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/index.html#x", false,
       true},
      {"plugin:event|emit", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback", false, true},
      {"plugin:event|emit", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callbacks/", false, false},
      {"plugin:event|emit", "desktop-oauth-github", "pelmor://localhost/x/desktop/auth/callback/", false, false},
      {"plugin:event|emit", "desktop-oauth-github", "http://localhost:3000/desktop/auth/callback/?a=b", true, true},
      {"plugin:event|emit", "desktop-oauth-github", "http://localhost:3000/desktop/auth/callback/", false, false},
      // On the callback page, only what hands the result over and closes the window.
      {"write_frontend_log", "desktop-oauth-google", "pelmor://localhost/desktop/auth/callback/", false, true},
      {"plugin:window|close", "desktop-oauth-google", "pelmor://localhost/desktop/auth/callback/", false, true},
      {"get_access_point_credentials", "desktop-oauth-google", "pelmor://localhost/desktop/auth/callback/", false,
       false},
      {"get_app_mode", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"no_such_command_here", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"plugin:event|listen", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"plugin:event|emit_to", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"plugin:opener|open_url", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"plugin:window|show", "desktop-oauth-github", "pelmor://localhost/desktop/auth/callback/", false, false},
      {"desktop_login_via_studio", "desktop-oauth-github", "http://localhost:3000/desktop/auth/callback/", true, false},
      {"plugin:window|close", "settings", "pelmor://localhost/", false, false},
      {"get_app_mode", "main", "pelmor://localhost/", false, true},
      {"no_such_command_here", "main", "pelmor://localhost/", false, true},  // the dispatcher says "not found"
      {"get_app_mode", "main", "https://accounts.example/login", false, false},
      {"get_app_mode", "desktop-oauth-google", "https://accounts.google.com/", false, false},
      {"get_app_mode", "main", "pelmor://other/", false, false},
      {"get_app_mode", "main", "file:///etc/passwd", false, false},
      {"get_app_mode", "main", "", false, false},
      // Loopback development origins: development builds only.
      {"get_app_mode", "main", "http://localhost:3000/x?y#z", false, false},
      {"get_app_mode", "main", "http://localhost:3000/x?y#z", true, true},
      {"get_app_mode", "main", "http://127.0.0.1:3005/", true, true},
      {"get_app_mode", "main", "http://localhost:3006/", true, false},
      {"get_app_mode", "main", "https://localhost:3000/", true, false},
      {"get_app_mode", "main", "http://localhost.evil.example:3000/", true, false},
      {"get_app_mode", "main", "http://user@127.0.0.1:3001/", true, true},
      // Refused from every window and page.
      {"plugin:window|set_title", "main", "pelmor://localhost/", false, false},
      {"plugin:window|start_dragging", "main", "pelmor://localhost/", false, false},
      {"plugin:fs|watch", "main", "pelmor://localhost/", false, false},
      {"plugin:fs|stat", "main", "pelmor://localhost/", false, false},
      {"plugin:shell|execute", "main", "pelmor://localhost/", false, false},
      {"plugin:shell|stdin_write", "main", "pelmor://localhost/", false, false},
      {"plugin:window|show", "main", "pelmor://localhost/", false, false},
  };
  for (const auto& c : cases) {
    auto r = check_call(c.command, c.window, c.url, c.development);
    EXPECT_EQ(r.has_value(), c.admitted) << c.command << " " << c.window << " " << c.url;
    // The error is read only from a refusal, so a row admitted by mistake fails at the expectation
    // above alone.
    if (!r) {
      // The text is the same whichever input caused the refusal: it names the command, and neither
      // the window nor the address.
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// check_call sees only the command name, so it admits plugin:event|emit without knowing which
// event is sent. The event name needs this second check, which compares it whole and
// case-sensitively: a longer name, an upper-case one and an empty one are refused.
TEST(Permissions, ASignInWindowEmitsOnlyItsResult) {
  EXPECT_TRUE(sign_in_may_emit("desktop-oauth-result"));
  for (const char* other : {"robot-status", "desktop-oauth-result-x", "DESKTOP-OAUTH-RESULT", ""})
    EXPECT_FALSE(sign_in_may_emit(other)) << other;
}

// A scope entry admits the folder itself and nothing below it: logs passes, logs/frontend.log does
// not. Dots are resolved before the comparison, so logs/../logs is logs and passes, while
// logs/../.. is the parent of the data folder and fails. A relative path such as "logs" is
// refused.
TEST(Permissions, OpenPathScopeIsExact) {
  // Has to come before open_path_scope(), whose folders are expected below this temporary home.
  test::TempHome home;
  namespace fs = std::filesystem;
  // Only these two folders are made here. The modules folder among the admitted rows is not, so a
  // path need not exist to be admitted.
  fs::create_directories(home.app_data() / "logs");
  fs::create_directories(home.home() / ".cache/huggingface/lerobot/ai_models");
  const auto scope = open_path_scope();
  const std::string logs = (home.app_data() / "logs").string();
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {logs, true},
      {logs + "/", true},
      {(home.app_data() / "logs/../logs").string(), true},
      {home.app_data().string(), true},
      {(home.home() / ".cache/huggingface/lerobot/ai_models").string(), true},
      {(home.home() / "Desktop/Projects/Pelmor/tandrell-desktop/modules").string(), true},
      {logs + "/frontend.log", false},
      {(home.app_data() / "modules/lerobot-pelmor").string(), false},
      {(home.app_data() / "logs/../..").string(), false},
      {"logs", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    auto r = admit_open_path(c.path, scope);
    EXPECT_EQ(r.has_value(), c.admitted) << c.path;
    if (!r) {
      // The refusal quotes the path as it was given, with its dots unresolved.
      EXPECT_EQ(r.error(), "Not allowed to open path " + c.path);
    }
  }
  // Written with back slashes, the log folder is the same folder.
  std::string back = logs;
  // The leading slash is replaced too, so the text no longer starts as an absolute path. The
  // slashes must therefore be turned back before the path is judged, or it would be refused like
  // the relative "logs".
  std::replace(back.begin(), back.end(), '/', '\\');
  EXPECT_TRUE(admit_open_path(back, scope));
  // A link inside the scope that leads out of it is judged by where it leads.
  fs::create_symlink("/etc", home.app_data() / "logs" / "elsewhere");
  EXPECT_FALSE(admit_open_path(logs + "/elsewhere", scope));
}

TEST(Permissions, OpenUrlAndShellOpen) {
  for (const char* ok :
       {"https://pelmor.example/docs", "http://x.example", "mailto:a@b.example", "tel:+1555", "HTTPS://X"})
    EXPECT_TRUE(admit_open_url(ok)) << ok;
  for (const char* bad : {"ftp://x.example/", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    auto r = admit_open_url(bad);
    // Stops the test here if a bad address is admitted, because the next line reads the error.
    ASSERT_FALSE(r) << bad;
    // For the empty address the expected text ends in the space after "url".
    EXPECT_EQ(r.error(), std::string("Not allowed to open url ") + bad);
  }
  EXPECT_TRUE(admit_shell_open("https://ab"));
  EXPECT_TRUE(admit_shell_open("mailto:x@y"));
  EXPECT_FALSE(admit_shell_open("https://a"));
  // Long enough, so it is the leading hyphen that gets it refused.
  EXPECT_FALSE(admit_shell_open("https://-x.example"));
  EXPECT_FALSE(admit_shell_open("/usr/bin/xterm"));
}

TEST(Permissions, SitesASignInWindowMayShow) {
  struct Case {
    const char* url;
    bool shown;
  };
  for (const Case& c : {Case{"https://accounts.example/o/oauth2", true}, Case{"https://192.0.2.7:8443/x", true},
                        Case{"http://127.0.0.1:8080/callback", true}, Case{"http://127.9.8.7/", true},
                        Case{"http://localhost:3000/", true}, Case{"http://[::1]:9000/", true},
                        Case{"http://accounts.example/login", false}, Case{"http://192.0.2.7/", false},
                        Case{"http://127.0.0.1.evil.example/", false}, Case{"http://127.example/", false},
                        Case{"http://localhost.evil.example/", false}, Case{"http://evil.example@127.0.0.1/", true},
                        Case{"http://127.0.0.1@evil.example/", false}, Case{"ftp://127.0.0.1/", false},
                        Case{"http://[::ffff:192.0.2.7]/", false}, Case{"", false}})
    EXPECT_EQ(sign_in_may_show_site(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace pelmor::shell
