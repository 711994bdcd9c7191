#include "shell/navigation.hpp"

#include <fmt/format.h>

#include "shell/app_config.hpp"
#include "shell/permissions.hpp"

namespace pelmor::shell {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string app_origin() { return fmt::format("{}://{}", APP_SCHEME, APP_HOST); }

bool is_app_address(std::string_view uri, bool development) {
  if (starts_with(uri, app_origin() + "/") || uri == app_origin()) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  if (development && classify_caller(uri, true) != CallerContext::Foreign) return true;
  return false;
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  using enum NavigationVerdict;
  const bool dev = r.development;
  const bool may_open_outside = r.link && admit_open_url(r.uri).has_value();
  // Pages never open windows of their own; outside links go to the system browser.
  if (r.new_window) return may_open_outside ? OpenOutside : Refuse;
  if (starts_with(r.uri, "file:")) return Refuse;
  const bool app_address = is_app_address(r.uri, dev);
  const bool outside_link = may_open_outside && !app_address;
  if (outside_link && r.modified) return OpenOutside;
  // Sign-in windows show the account service's pages and, of the app's own, only the callback page:
  // any other app page there would hand the bridge to whoever sent the window to it.
  const bool sign_in = is_sign_in_window(r.window_label);
  if (sign_in && app_address && !starts_with(r.uri, "about:") && !is_sign_in_callback(r.uri, dev))
    return CloseOffCallback;
  // The account service ends the sign-in with a redirect to the callback page, and WebKit's network
  // process refuses to follow a redirect from http(s) to our scheme (the window shows an error page
  // instead). The callback page is loaded afresh in the same window; that load is decided again.
  if (sign_in && r.redirect && starts_with(r.uri, app_origin() + "/")) return LoadAfresh;
  if (app_address) return Follow;
  // Every other window stays on the app.
  if (sign_in && sign_in_may_show_site(r.uri)) return Follow;
  // Plain http off this computer: anyone on the way could show their own sign-in page.
  if (sign_in && starts_with(r.uri, "http://")) return CloseOnPlainHttp;
  return outside_link ? OpenOutside : Refuse;
}

}  // namespace pelmor::shell
