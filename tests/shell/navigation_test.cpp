// Which addresses a window follows, hands to the system browser or refuses, and when a sign-in window
// closes or loads its callback afresh: the decision alone, without a window.
#include "shell/navigation.hpp"

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

using enum NavigationVerdict;

// Turns verdicts into words so that a failed comparison prints names, not numbers. The switch has
// no default, which lets the compiler warn when an enumerator is added; the final return covers
// values outside the enumeration.
std::string_view verdict_name(NavigationVerdict v) {
  switch (v) {
    case Follow:
      return "Follow";
    case Refuse:
      return "Refuse";
    case OpenOutside:
      return "OpenOutside";
    case LoadAfresh:
      return "LoadAfresh";
    case CloseOffCallback:
      return "CloseOffCallback";
    case CloseOnPlainHttp:
      return "CloseOnPlainHttp";
  }
  return "?";
}

// A window counts as a sign-in window when its label starts with the right prefix; the last row of
// the table shows that containing it further on is not enough.
constexpr std::string_view SIGN_IN = "desktop-oauth-google";

struct Case {
  const char* what;
  NavigationRequest request;
  NavigationVerdict expected;
};

// Leaves the flags at their defaults, so a request from here stands for a load started by a script
// in the main window.
NavigationRequest nav(std::string_view uri, std::string_view label = "main") {
  NavigationRequest r;
  r.uri = uri;
  r.window_label = label;
  return r;
}
// The same request marked as a clicked link. This mark is what separates OpenOutside from Refuse
// for an https address in the main window.
NavigationRequest link(std::string_view uri, std::string_view label = "main") {
  auto r = nav(uri, label);
  r.link = true;
  return r;
}
// Works on its own copy and returns it, so a table row can set one more flag inline. Nest the
// calls to set several.
NavigationRequest with(NavigationRequest r, void (*change)(NavigationRequest&)) {
  change(r);
  return r;
}
// These setters are plain functions so that their names can be passed to with and read as words in
// the table.
void modified(NavigationRequest& r) { r.modified = true; }
void new_window(NavigationRequest& r) { r.new_window = true; }
void redirect(NavigationRequest& r) { r.redirect = true; }
void development(NavigationRequest& r) { r.development = true; }

// In the main window the verdict depends on address and click together: a clicked https or mailto
// link goes outside, while ftp and file links are refused even when clicked. A held modifier
// changes neither outcome.
TEST(Navigation, WhatEachWindowFollowsOpensOutsideOrRefuses) {
  const Case cases[] = {
      // The main window stays on the app.
      {"an app page", nav("pelmor://localhost/desktop/robot/"), Follow},
      {"the app origin itself", nav("pelmor://localhost"), Follow},
      {"a blank page", nav("about:blank"), Follow},
      {"a look-alike host", nav("pelmor://localhost.evil.example/"), Refuse},
      {"another host of our scheme", nav("pelmor://other/"), Refuse},
      {"a local file", nav("file:///etc/hostname"), Refuse},
      {"a clicked local file", link("file:///etc/hostname"), Refuse},
      {"a foreign site loaded by script", nav("https://pelmor.example/docs"), Refuse},
      {"a clicked outside link", link("https://pelmor.example/docs"), OpenOutside},
      {"a clicked mail address", link("mailto:help@pelmor.example"), OpenOutside},
      {"a clicked ftp link", link("ftp://x.example/"), Refuse},
      {"a clicked app link", link("pelmor://localhost/desktop/"), Follow},
      {"a clicked outside link with Ctrl", with(link("https://pelmor.example/"), modified), OpenOutside},
      {"a script load with Ctrl held", with(nav("https://pelmor.example/"), modified), Refuse},
      // Pages open no windows of their own.
      {"a new window for an outside link", with(link("https://pelmor.example/"), new_window), OpenOutside},
      {"a new window by script", with(nav("https://pelmor.example/"), new_window), Refuse},
      {"a new window for an app page", with(nav("pelmor://localhost/x/"), new_window), Refuse},
      {"a new window for a file link", with(link("file:///etc/hostname"), new_window), Refuse},
      // The dev server is an app address only in development builds.
      {"the dev server", nav("http://localhost:3000/desktop/"), Refuse},
      {"the dev server in development", with(nav("http://localhost:3000/desktop/"), development), Follow},
      {"a loopback port outside the dev range", with(nav("http://127.0.0.1:3006/"), development), Refuse},
      // Sign-in windows: outside sites over https or loopback http, and only the callback app page.
      {"sign-in: the service", nav("https://accounts.example/o/oauth2", SIGN_IN), Follow},
      {"sign-in: loopback http", nav("http://127.0.0.1:8080/login", SIGN_IN), Follow},
      {"sign-in: plain http elsewhere", nav("http://accounts.example/login", SIGN_IN), CloseOnPlainHttp},
      {"sign-in: ftp", nav("ftp://accounts.example/", SIGN_IN), Refuse},
      {"sign-in: the callback page", nav("pelmor://localhost/desktop/auth/callback/?status=success", SIGN_IN), Follow},
      {"sign-in: the callback's index", nav("pelmor://localhost/desktop/auth/callback/index.html", SIGN_IN), Follow},
      {"sign-in: another app page", nav("pelmor://localhost/desktop/robot/?status=success", SIGN_IN), CloseOffCallback},
      {"sign-in: the app origin", nav("pelmor://localhost", SIGN_IN), CloseOffCallback},
      {"sign-in: a blank page", nav("about:blank", SIGN_IN), Follow},
      {"sign-in: redirect to the callback", with(nav("pelmor://localhost/desktop/auth/callback/", SIGN_IN), redirect),
       LoadAfresh},
      {"sign-in: redirect to another app page", with(nav("pelmor://localhost/desktop/robot/", SIGN_IN), redirect),
       CloseOffCallback},
      {"sign-in: redirect to the service", with(nav("https://accounts.example/next", SIGN_IN), redirect), Follow},
      {"sign-in: a file", nav("file:///etc/passwd", SIGN_IN), Refuse},
      {"sign-in: the dev callback in development",
       with(nav("http://localhost:3000/desktop/auth/callback/", SIGN_IN), development), Follow},
      {"sign-in: a dev page in development", with(nav("http://localhost:3000/desktop/", SIGN_IN), development),
       CloseOffCallback},
      // A label that merely contains the prefix is no sign-in window.
      {"not a sign-in label", nav("https://accounts.example/", "main-desktop-oauth-x"), Refuse},
  };
  // EXPECT keeps the loop going after a mismatch, so one run lists each wrong row with its
  // description and address.
  for (const Case& c : cases)
    EXPECT_EQ(verdict_name(decide_navigation(c.request)), verdict_name(c.expected)) << c.what << ": " << c.request.uri;
}

}  // namespace
}  // namespace pelmor::shell
