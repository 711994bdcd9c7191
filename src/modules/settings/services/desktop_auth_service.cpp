/*
 * Posts a sign-in request as JSON to the studio address taken from the desktop environment
 * settings and returns the final HTTP status and parsed body as one JSON record. The work is a
 * loop that sends one request per pass with automatic redirects off, then either turns the
 * Location header into the next URL or decodes the body and returns. Small helpers resolve that
 * header, compare origins and bring the body to UTF-8 before it is parsed. One deadline covers
 * every hop, and nothing is kept between calls.
 */
#include "modules/settings/services/desktop_auth_service.hpp"

#include <chrono>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "records/record.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/environment/web_url.hpp"
#include "services/http/send_failure.hpp"

namespace pelmor::settings {

namespace {

using Clock = std::chrono::steady_clock;

// The login's answer: its HTTP status and its body as sent ({} for an empty one).
struct LoginAnswer {
  std::uint16_t status = 0;
  Json body;
  static constexpr std::string_view RECORD_NAME = "LoginAnswer";
  static constexpr auto fields() {
    return std::tuple{records::field("status", &LoginAnswer::status), records::field("body", &LoginAnswer::body)};
  }
};
constexpr std::chrono::milliseconds TOTAL_LIMIT{20'000};
constexpr int MAX_REDIRECTS = 10;

// `location` resolved against `base` (libcurl's reference resolution).
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it against the first: base path /x/y
  // with "z" gives /x/z, while an absolute location replaces the base.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  // The text belongs to libcurl, so it is copied before curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}

// Two origins are equal only when scheme, host and port all match, so https and http on one host
// are different origins.
struct Origin {
  std::string scheme, host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(const std::string& url) {
  auto u = environment::parse_web_url(url);
  if (!u || !u->special) return std::nullopt;
  // A port left out becomes the scheme's default, so a URL that spells out the default port equals
  // one that omits it; 0 stands for a scheme without a known default.
  return Origin{u->scheme, u->host, u->port.value_or(environment::default_port_of(u->scheme).value_or(0))};
}

// The body as text in the charset the answer names (UTF-8 unless it names Latin-1).
std::string body_text(const http::Response& r) {
  const std::string type = ascii_lower(r.header("content-type").value_or(""));
  const auto cs = type.find("charset=");
  std::string charset = cs == std::string::npos ? "" : type.substr(cs + 8);
  charset = charset.substr(0, charset.find(';'));
  // For "utf-8" in quotes the closing quote is at index 6, so 5 characters are taken. Without a
  // closing quote the count is huge and substr keeps the rest.
  if (!charset.empty() && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
  charset = trim_unicode(charset);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii") {
    std::string out;
    for (unsigned char c : r.body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // A Latin-1 byte is its own code point, so 0x80 to 0xFF always take two UTF-8 bytes: 0xE9
        // becomes 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return lossy_utf8(r.body);
}

}  // namespace

// An HTTP error status is not a failure here: a 401 with a JSON body comes back as a normal
// record. The error side is for unusable settings, transport failures, refused redirects and a
// body that is not JSON.
Result<Json> login_via_studio(const records::DesktopStudioLoginRequest& request,
                              const std::shared_ptr<http::HttpClient>& client) {
  const auto path = PELMOR_TRY(environment::desktop_environment_settings_path());
  const auto settings = PELMOR_TRY(environment::load_desktop_environment_settings(path));
  const std::string login_url = settings.studioWebUrl + std::string(STUDIO_LOGIN_PATH);
  // Every error text below names this redacted first address, even when a later hop failed.
  const std::string shown = http::redact_url(login_url);
  if (!client) return std::unexpected(std::string("Failed to initialize Studio login client: no HTTP client"));

  const std::string body = records::to_compact_text(request);
  // The 20 seconds are shared by all hops: if the first takes 15, the next gets 5 for everything,
  // its connect included.
  const auto deadline = Clock::now() + TOTAL_LIMIT;
  std::string url = login_url;
  // The hop that sent us on: each hand-followed hop is held to the rule of a redirect from it, so a
  // remote Studio cannot send the sign-in to this machine.
  std::string previous;
  // Once a 301, 302 or 303 clears this it stays false, so the password is not sent again on any
  // later hop.
  bool post = true;
  const auto start_origin = origin_of(login_url);
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(fmt::format("Failed to reach Studio login at {}: timed out", shown));
    http::Request req;
    req.method = post ? "POST" : "GET";
    req.url = url;
    if (post) {
      req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
      req.body = body;
    } else {
      req.headers = {{"Accept", "application/json"}};
    }
    req.follow_redirects = false;
    req.named_by = previous;
    req.total_timeout = left;
    req.connect_timeout = std::min(left, std::chrono::milliseconds(10'000));
    auto resp = client->send(req);
    if (!resp) {
      // An answer past the cap came from a service that was reached.
      if (http::is_answer_too_large(resp.error()))
        return std::unexpected(http::answer_too_large_text(fmt::format("Studio login at {}", shown), resp.error()));
      return std::unexpected(fmt::format("Failed to reach Studio login at {}: {}", shown, resp.error()));
    }
    const long status = resp->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = resp->header("location");
    // A redirect status without a Location header falls through and is returned as the final
    // answer.
    if (redirect && location) {
      // Hops count from 0, so the redirects of hops 0 to 9 are followed and the one of hop 10 is
      // refused: at most 11 requests.
      if (hop + 1 > MAX_REDIRECTS) {
        return std::unexpected(fmt::format("Failed to reach Studio login at {}: too many redirects", shown));
      }
      auto next = resolve_location(url, *location);
      if (!next) {
        return std::unexpected(fmt::format("Failed to reach Studio login at {}: invalid redirect address", shown));
      }
      if (status == 307 || status == 308) {
        // These keep the method and the body: the password may only go back to where it was sent.
        if (post && (!start_origin || origin_of(*next) != start_origin)) {
          return std::unexpected(fmt::format(
              "Failed to reach Studio login at {}: refused to re-send the sign-in to another address on redirect",
              shown));
        }
      } else {
        post = false;
      }
      // Must come before `url` is overwritten, because the next request names the hop that sent
      // it.
      previous = url;
      url = *next;
      continue;
    }
    const std::string text = body_text(*resp);
    // The body starts as an empty object, so a blank answer still gives a status instead of a
    // parse error.
    LoginAnswer out{static_cast<std::uint16_t>(status), Json::object()};
    if (!trim_unicode(text).empty()) {
      auto parsed = records::parse_text<Json>(text);
      if (!parsed) {
        return std::unexpected(
            fmt::format("Studio login returned invalid JSON from {} (HTTP {}): {}", shown, status, parsed.error()));
      }
      out.body = std::move(*parsed);
    }
    return records::encode(out);
  }
}

}  // namespace pelmor::settings
