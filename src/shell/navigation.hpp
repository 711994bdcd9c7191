#pragma once
// What a window does with a navigation it is asked to make: follow it, refuse it, hand the address to
// the system browser, close the window, or load the address afresh. Pure functions, any thread; the
// web view's policy handler only carries the verdict out.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::shell {

// "pelmor://localhost"
std::string app_origin();

// The address kinds a main window may show: the app's own pages, about:blank / about:srcdoc and, in
// development builds, the dev server's origins.
bool is_app_address(std::string_view uri, bool development);

struct NavigationRequest {
  std::string_view uri;
  std::string_view window_label;
  bool new_window = false;  // the page asks for a window of its own (target=_blank, window.open)
  bool link = false;        // a link the user clicked
  bool modified = false;    // with Ctrl or Shift held
  bool redirect = false;    // an HTTP redirect of the load under way
  bool development = false;
};

enum class NavigationVerdict : std::uint8_t {
  Follow,
  Refuse,
  OpenOutside,       // refused here, opened by the desktop's default handler
  LoadAfresh,        // refused as a redirect, then loaded as a new load of the same window
  CloseOffCallback,  // a sign-in window sent to an app page other than the callback page
  CloseOnPlainHttp,  // a sign-in window sent to a plain-http page off this computer
};

NavigationVerdict decide_navigation(const NavigationRequest& request);

}  // namespace pelmor::shell
