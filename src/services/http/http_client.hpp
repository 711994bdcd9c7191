#pragma once
// Outbound HTTP for every service the back end talks to (updates, runtime downloads, model hub,
// dataset sync, sign-in, pairing). One interface so tests swap in a loopback server or a fake.
//
// Rules every implementation keeps: connect and total time-outs on every request (10 s / 60 s unless
// the request sets others), TLS always verified, https required except to loopback (127.0.0.0/8,
// ::1, "localhost"), redirects followed only within those rules, and no credentials (user info,
// query string) in any URL it logs or puts in an error text.
// The libcurl client also: checks every redirect target before connecting to it, drops Authorization
// and Cookie when a redirect changes scheme, host or port, refuses a redirect from a remote host to
// this machine (by the target's name and again by the address it is about to connect to) and holds
// an address read from a remote host's document to the same rule, checks that address only where the
// hop connects directly (not through a proxy), matches an IP address only against a certificate's
// IP entries, and refuses header names or values with CR/LF/NUL.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pelmor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Called as bytes arrive (any thread the client runs on). Return false to cancel the transfer.
using ProgressFn = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Names and values without CR/LF (refused otherwise). The only headers sent besides those HTTP
  // needs (Host, the body's length): no User-Agent, Accept or Content-Type of the client's own.
  Headers headers;
  std::string body;                                   // sent when non-empty or when the method is POST/PUT/PATCH
  std::chrono::milliseconds connect_timeout{10'000};  // zero or less: the 10 s default
  // Zero: no total limit (long downloads); a stall limit still ends a dead transfer.
  std::chrono::milliseconds total_timeout{60'000};
  bool follow_redirects = true;
  ProgressFn on_progress;
  // Set from any thread to cancel; the call then fails with CANCELLED_TEXT.
  std::shared_ptr<std::atomic<bool>> cancel;
  // With no total limit (or with `stall_with_total`): a transfer that moves no byte for this long ends
  // as a time-out.
  std::chrono::seconds stall_timeout{30};
  // Where the stall limit applies, a trickle is a stall too: fewer than `min_rate_bytes` in any
  // `min_rate_window` ends the transfer. Zero bytes: no rate check.
  std::uint64_t min_rate_bytes = 16u << 10;
  std::chrono::milliseconds min_rate_window{60'000};
  bool stall_with_total = false;
  int max_redirects = 10;
  // A larger body ends the call with an error as soon as it passes the cap, instead of filling memory
  // or the disk (a download leaves nothing behind). 0: MAX_ANSWER_BYTES for send(), no cap for
  // download().
  std::uint64_t max_body = 0;
  // With a known size (the Content-Length, else `max_body`): a transfer that takes longer than its
  // size at this many bytes a second, plus one `min_rate_window`, ends as too slow. Zero: no bound.
  std::uint64_t min_average_rate = 0;
  // The address of the document `url` was read from (an update manifest). When that document came
  // from a remote host, `url` is held to the rule of a redirect from it: it may not lead to this
  // machine, by its name or by the address connected. Empty: the address is the caller's own.
  std::string named_by;
  // "name:port:address" entries answered without a look-up, as curl's --resolve (private services,
  // tests).
  std::vector<std::string> resolve;
  // Looks at the first `check_start_bytes` of a 2xx body (or the whole body when shorter) before more
  // is kept: a text ends the transfer at once with that text as its cause (a download that is not
  // what it claims to be is not written in full first).
  std::function<std::optional<std::string>(std::string_view start)> check_start;
  std::size_t check_start_bytes = 0;
  // When set, the only CAs trusted for this request (a private service, tests); the peer is still verified.
  std::filesystem::path ca_file;
};

struct Response {
  long status = 0;
  Headers headers;            // names lower-cased, in arrival order (last response of a redirect chain)
  std::string body;           // empty for download()
  std::string effective_url;  // redacted
  std::optional<std::string> header(std::string_view lower_name) const;
};

inline constexpr std::string_view CANCELLED_TEXT = "Request cancelled";
// What send() keeps of a body at most when the request sets no cap: a service's answer is small, and
// a runaway one must not fill memory.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = std::uint64_t{1} << 20;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The whole body in memory (at most `max_body`, or MAX_ANSWER_BYTES). Any status is a Response; transport failures
  // (DNS, TLS, time-out, refused scheme, cancel) are errors whose text names the redacted URL and the cause.
  virtual Result<Response> send(const Request& request) = 0;
  // Streams the body into `dest` through a temporary file in the same folder, renamed over `dest`
  // only after a complete 2xx transfer; on any failure or non-2xx status nothing is left behind.
  virtual Result<Response> download(const Request& request, const std::filesystem::path& dest) = 0;
};

// A close: every request under way through the libcurl client ends at once, and every later one
// fails at its start, with CANCELLED_TEXT. Any thread; for good.
void cancel_all_requests();
bool requests_cancelled();

// The libcurl implementation (system CA store, system proxy variables).
std::shared_ptr<HttpClient> make_curl_client();

// `url` with user info and query string removed, for logs and error texts.
std::string redact_url(std::string_view url);

// True for http(s) URLs whose host is loopback (127.0.0.0/8, [::1], localhost).
bool is_loopback_url(std::string_view url);
// An address the setup and the desktop update check fetch from: https, or a loopback address (local
// stand-ins).
bool is_secure_source(std::string_view url);

}  // namespace pelmor::http
