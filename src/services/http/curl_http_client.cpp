// The libcurl HttpClient. Redirects are followed here, not by libcurl, so that every target is checked
// against the transport rules before a single packet goes to it and credentials are dropped when the
// origin changes. Each call owns one easy handle; the client itself holds no state.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "base/fs_util.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "services/http/curl_handles.hpp"
#include "services/http/hop_checks.hpp"
#include "services/http/http_client.hpp"
#include "services/http/proxy_rules.hpp"
#include "services/http/send_failure.hpp"
#include "services/http/url_rules.hpp"

namespace pelmor::http {

namespace fs = std::filesystem;

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (ascii_iequals(name, lower_name)) return value;
  return std::nullopt;
}

namespace {

// Every transfer under way, woken at once by a close.
struct Transfers {
  std::mutex mutex;
  std::set<CURLM*> running;
  std::atomic<bool> closed{false};
};
Transfers& transfers() {
  static Transfers* t = new Transfers;  // never destroyed: threads may still use it at exit
  return *t;
}

}  // namespace

void cancel_all_requests() {
  auto& t = transfers();
  std::lock_guard lock(t.mutex);
  t.closed = true;
  for (CURLM* m : t.running) curl_multi_wakeup(m);
}

bool requests_cancelled() { return transfers().closed.load(); }

namespace detail {

bool curl_started() {
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return started;
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::ParsedUrl;

constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10'000};
// Larger reads than libcurl's 16 KiB default: fewer callbacks on long downloads.
constexpr long BUFFER_SIZE = 256L * 1024;
constexpr std::size_t MAX_HEADER_BYTES = std::size_t{1} << 20;

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_2xx(long status) { return status >= 200 && status < 300; }

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> check_headers(const Headers& headers) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (!is_token(name))
      return std::unexpected(fmt::format(
          "refused request header number {}: a header name is a token without spaces, colons, CR or LF", i + 1));
    // The value may be a credential: it is never quoted.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(fmt::format("refused request header {}: its value holds CR, LF or NUL", name));
  }
  return {};
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// State the callbacks share with the call that runs the transfer (same thread).
struct Transfer {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  std::uint64_t max_body = 0;  // the request's cap, or send()'s own
  int fd = -1;                 // download target, or -1 to collect the body in memory
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  Headers headers;
  std::size_t header_bytes = 0;
  std::optional<bool> redirect_hop;  // decided when the first body byte of a hop arrives
  bool stopped_non_2xx = false;      // download: the body of an error status is not worth fetching
  std::string start;                 // the body's first bytes, until `check_start` has seen them
  bool start_checked = false;
  bool cancelled = false;
  // After a redirect from a remote host: a connection to this machine is refused, whatever name led
  // to it (a name may resolve to loopback or to one of our own addresses).
  bool refuse_this_machine = false;
  std::string connect_refusal;
  // The hop's host when it is an IP address (no brackets): it must stand in the certificate's IP
  // entries, as the common name never counts for an address.
  std::string ip_host;
  std::string failure;  // our own reason for ending the transfer
  // Without a total limit: libcurl's low-speed check averages over seconds, so stalls are timed here.
  std::optional<std::chrono::seconds> stall_limit;
  curl_off_t moved = 0;
  Clock::time_point last_movement;
  // The rate window: when it began and how much had moved then.
  Clock::time_point window_start;
  curl_off_t window_moved = 0;
  Clock::time_point hop_start;

  bool cancel_requested() const { return (request->cancel && request->cancel->load()) || requests_cancelled(); }

  // The start check over what has arrived; false (with the failure set) when it refuses the body.
  bool pass_start_check() {
    start_checked = true;
    std::optional<std::string> refusal;
    try {
      refusal = request->check_start(start);
    } catch (const std::exception& e) {
      refusal = fmt::format("the body check failed: {}", e.what());
    }
    start.clear();
    if (!refusal) return true;
    failure = std::move(*refusal);
    return false;
  }

  void start_hop() {
    headers.clear();
    header_bytes = 0;
    redirect_hop.reset();
    stopped_non_2xx = false;
    start.clear();
    start_checked = false;
    moved = 0;
    last_movement = Clock::now();
    hop_start = last_movement;
    window_start = last_movement;
    window_moved = 0;
  }

  long status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // This hop's response is a redirect the call follows (its body is thrown away). Judged from the
  // headers: libcurl resolves the target (CURLINFO_REDIRECT_URL) only once the hop has ended.
  bool follows_redirect() const {
    if (!request->follow_redirects || !is_redirect_status(status())) return false;
    return std::any_of(headers.begin(), headers.end(),
                       [](const auto& h) { return h.first == "location" && !h.second.empty(); });
  }

  std::optional<std::uint64_t> content_length() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.cancel_requested()) {
    t.cancelled = true;
    return 0;
  }
  if (!t.redirect_hop) {
    t.redirect_hop = t.follows_redirect();
    if (!*t.redirect_hop) {
      t.total = t.content_length();
      if (t.max_body > 0 && t.total && *t.total > t.max_body && is_2xx(t.status())) {
        t.failure = answer_too_large_cause(t.max_body);
        return 0;
      }
      if (t.fd >= 0 && !is_2xx(t.status())) {
        t.stopped_non_2xx = true;
        return 0;
      }
    }
  }
  if (*t.redirect_hop) return len;
  if (t.request->check_start && !t.start_checked && is_2xx(t.status())) {
    const std::size_t want = t.request->check_start_bytes;
    t.start.append(data, std::min(len, want - std::min(want, t.start.size())));
    if (t.start.size() >= want && !t.pass_start_check()) return 0;
  }
  if (t.max_body > 0 && t.received + len > t.max_body) {
    t.failure = answer_too_large_cause(t.max_body);
    return 0;
  }
  if (t.fd >= 0) {
    if (auto ec = write_all(t.fd, std::string_view(data, len))) {
      t.failure = fmt::format("writing the download failed: {}", std::strerror(ec.value()));
      return 0;
    }
  } else {
    t.body.append(data, len);
  }
  t.received += len;
  if (t.request->on_progress) {
    try {
      if (!t.request->on_progress(t.received, t.total)) {
        t.cancelled = true;
        return 0;
      }
    } catch (const std::exception& e) {
      t.failure = fmt::format("the progress callback failed: {}", e.what());
      return 0;
    } catch (...) {
      t.failure = "the progress callback failed";
      return 0;
    }
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t.cancel_requested()) {
    t.cancelled = true;
    return 0;
  }
  t.header_bytes += len;
  if (t.header_bytes > MAX_HEADER_BYTES) {
    t.failure = "the response headers are larger than 1 MiB";
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response's headers are not the answer's.
    t.headers.clear();
    return len;
  }
  if (line.empty()) return len;
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().second += ' ' + trim(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return len;
}

// "16 KiB", "512 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024, MIB = KIB * KIB;
  if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
  if (bytes >= KIB && bytes % KIB == 0) return fmt::format("{} KiB", bytes / KIB);
  return fmt::format("{} bytes", bytes);
}

// "60 s", "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// libcurl calls this at least once a second, data or not: the place to notice a cancel or a stall.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel_requested()) {
    t.cancelled = true;
    return 1;
  }
  if (t.stall_limit) {
    const auto now = Clock::now();
    if (received + sent != t.moved) {
      t.moved = received + sent;
      t.last_movement = now;
    } else if (now - t.last_movement > *t.stall_limit) {
      t.failure = fmt::format("the transfer stalled: no data moved for {} s", t.stall_limit->count());
      return 1;
    }
    const Request& r = *t.request;
    if (r.min_rate_bytes > 0 && now - t.window_start >= r.min_rate_window) {
      if (static_cast<std::uint64_t>(t.moved - t.window_moved) < r.min_rate_bytes) {
        t.failure = fmt::format("the transfer stalled: less than {} arrived in {}", size_text(r.min_rate_bytes),
                                duration_text(r.min_rate_window));
        return 1;
      }
      t.window_start = now;
      t.window_moved = t.moved;
    }
  }
  if (const std::uint64_t rate = t.request->min_average_rate; rate > 0 && t.redirect_hop == false) {
    // Bounded by its size as well: a body that creeps in just above the window's floor still ends
    // within the time its size needs at the slowest rate taken for a working line.
    const std::uint64_t size = t.total.value_or(t.max_body);
    if (size > 0) {
      const auto allowed =
          t.request->min_rate_window + std::chrono::milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.hop_start);
      if (spent > allowed && t.received < size) {
        t.failure = fmt::format("the transfer is too slow: {} of {} bytes arrived in {}, below {} a second", t.received,
                                size, duration_text(spent / 1000 * 1000), size_text(rate));
        return 1;
      }
    }
  }
  return 0;
}

// The certificate check for an IP address (detail::require_certificate_ip); libcurl's own check, which
// would read the common name, still runs as well.
CURLcode on_ssl_context(CURL*, void* context, void* user) {
  const auto& t = *static_cast<const Transfer*>(user);
  if (t.ip_host.empty()) return CURLE_OK;
  return detail::require_certificate_ip(context, t.ip_host) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.refuse_this_machine) {
    if (auto refusal = detail::this_machine_refusal(&address->addr, address->family)) {
      t.connect_refusal = std::move(*refusal);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string network_error(const ParsedUrl& url, std::string_view cause) {
  return fmt::format("error sending request for url ({}): {}", redact_url(url.url),
                     detail::scrub_credentials(std::string(cause), url));
}

// The checks that need no network: done before a temporary file or a handle exists.
Result<ParsedUrl> check_request(const Request& request) {
  if ((request.cancel && request.cancel->load()) || requests_cancelled())
    return std::unexpected(std::string(CANCELLED_TEXT));
  if (!is_token(request.method)) return std::unexpected("refused an HTTP method that is not a token");
  PELMOR_TRY_VOID(check_headers(request.headers));
  if (request.max_redirects < 0) return std::unexpected("refused a negative redirect limit");
  return detail::parse_allowed_url(request.url);
}

// What one hop sends: the method, body and headers change as redirects are followed.
struct Hop {
  ParsedUrl url;
  std::string method;
  bool send_body = false;
  Headers headers;
  std::string proxy;  // empty: direct
};

Result<void> configure_hop(CURL* h, const Hop& hop, const Request& request, detail::HeaderList& list,
                           std::optional<Clock::time_point> deadline) {
  curl_easy_setopt(h, CURLOPT_URL, hop.url.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, hop.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.send_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  list.reset();
  bool has_expect = false, has_accept = false, has_type = false;
  for (const auto& [name, value] : hop.headers) {
    has_expect = has_expect || ascii_iequals(name, "expect");
    has_accept = has_accept || ascii_iequals(name, "accept");
    has_type = has_type || ascii_iequals(name, "content-type");
    // "Name;" is libcurl's way to send an empty value ("Name:" would remove the header).
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!detail::append(list, line.c_str())) return std::unexpected("out of memory building request headers");
  }
  // A service gets the caller's headers and those HTTP needs, nothing libcurl would add unasked: no
  // "Accept: */*", no form Content-Type on a body, no 100-continue round trip before large bodies.
  const bool removed = (has_accept || detail::append(list, "Accept:")) &&
                       (!hop.send_body || has_type || detail::append(list, "Content-Type:")) &&
                       (!hop.send_body || has_expect || detail::append(list, "Expect:"));
  if (!removed) return std::unexpected("out of memory building request headers");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected(
          network_error(hop.url, fmt::format("the total time-out of {} ms passed", request.total_timeout.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  return {};
}

void configure_common(CURL* h, const Request& request, Transfer& t, char* error_buffer) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, BUFFER_SIZE);

  const auto connect = request.connect_timeout.count() > 0 ? request.connect_timeout : DEFAULT_CONNECT_TIMEOUT;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (request.total_timeout.count() <= 0 || request.stall_with_total)
    t.stall_limit = std::max(std::chrono::seconds(1), request.stall_timeout);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
}

// The method and body after a redirect, as browsers and libcurl do it: 303 turns anything but HEAD
// into a GET, 301/302 turn a POST into a GET; 307/308 repeat the request as it was.
void redirect_method(Hop& hop, long status) {
  const bool to_get =
      (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
  if (!to_get) return;
  hop.method = "GET";
  hop.send_body = false;
  std::erase_if(hop.headers, [](const auto& h) {
    return ascii_iequals(h.first, "content-type") || ascii_iequals(h.first, "content-length");
  });
}

// curl_easy_perform, through a multi handle that a close wakes at once (the easy interface would
// notice it only at its next progress call, up to a second later).
CURLcode perform(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  auto& all = transfers();
  {
    std::lock_guard lock(all.mutex);
    all.running.insert(multi);
  }
  CURLcode rc = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    rc = CURLE_FAILED_INIT;
  } else {
    int running = 1;
    for (;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      if (t.cancel_requested()) {
        t.cancelled = true;
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      (void)curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  {
    std::lock_guard lock(all.mutex);
    all.running.erase(multi);
  }
  curl_multi_cleanup(multi);
  return rc;
}

// The target of the redirect the hop answered with, or why it is not followed.
Result<ParsedUrl> redirect_target(CURL* easy, const Hop& hop) {
  char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  const std::string target = location != nullptr ? location : "";
  auto next = detail::parse_url(target);
  if (auto refusal = detail::redirect_refusal(hop.url, next))
    return std::unexpected(
        fmt::format("refused the redirect from {} to {}: {}", redact_url(hop.url.url), redact_url(target), *refusal));
  return std::move(*next);
}

// The last hop's answer, once its body is whole.
Result<Response> final_response(const Request& request, const Hop& hop, Transfer& t, long status) {
  // A body shorter than the check's span is checked whole.
  if (request.check_start && !t.start_checked && is_2xx(status) && !t.pass_start_check())
    return std::unexpected(network_error(hop.url, t.failure));
  if (!t.stopped_non_2xx && hop.method != "HEAD" && status != 204 && status != 304) {
    const auto length = t.content_length();
    if (length && *length != t.received)
      return std::unexpected(
          network_error(hop.url, fmt::format("the body ended after {} of {} bytes", t.received, *length)));
  }
  Response response;
  response.status = status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.effective_url = redact_url(hop.url.url);
  return response;
}

Result<Response> run(const Request& request, const ParsedUrl& url, Transfer& t) {
  if (!detail::curl_started()) return std::unexpected("could not start libcurl");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  detail::EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(network_error(url, "could not create a libcurl handle"));
  t.request = &request;
  t.easy = easy.get();
  if (t.max_body == 0) t.max_body = request.max_body;
  configure_common(easy.get(), request, t, error_buffer);
  detail::HeaderList pinned;
  for (const auto& entry : request.resolve)
    if (!detail::append(pinned, entry.c_str())) return std::unexpected("out of memory building the resolve list");

  std::optional<Clock::time_point> deadline;
  if (request.total_timeout.count() > 0) deadline = Clock::now() + request.total_timeout;
  Hop hop{.url = url, .method = request.method, .send_body = false, .headers = request.headers, .proxy = {}};
  hop.send_body = !request.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  detail::HeaderList list;

  // An address a remote host's document named is followed as a redirect from that host would be.
  bool sent_by_remote = false;
  if (!request.named_by.empty()) {
    const auto source = detail::parse_url(request.named_by);
    sent_by_remote = !source || !detail::is_this_machine_host(source->host);
    if (sent_by_remote && detail::is_this_machine_host(url.host))
      return std::unexpected(fmt::format("refused {} named by {}: {}", redact_url(url.url),
                                         redact_url(request.named_by), detail::REMOTE_TO_THIS_MACHINE));
  }
  for (int redirects = 0;; ++redirects) {
    // The same text as a failed look-up, without the query (and without a proxy seeing it).
    if (detail::is_reserved_example_host(hop.url.host))
      return std::unexpected(network_error(hop.url, fmt::format("Could not resolve host: {}", hop.url.host)));
    hop.proxy = detail::proxy_for(hop.url);
    // Once a remote host has sent us on, no hop it leads to may reach this machine through a name;
    // through a proxy the address connected is the proxy's, and the name check above is what holds.
    t.refuse_this_machine = sent_by_remote && hop.proxy.empty();
    // libcurl hands an HTTPS proxy's own TLS connection to the same context hook: the address is
    // set only where the one TLS connection is the target's.
    t.ip_host = ascii_lower(hop.proxy).starts_with("https://") ? std::string() : detail::ip_literal(hop.url.host);
    PELMOR_TRY_VOID(configure_hop(easy.get(), hop, request, list, deadline));
    // Each hop runs in a multi handle of its own, whose name cache starts empty: the pinned names
    // are given again, or a redirect to one of them would be looked up.
    if (pinned) curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, pinned.get());
    error_buffer[0] = '\0';
    t.start_hop();
    t.connect_refusal.clear();
    const CURLcode rc = perform(easy.get(), t);
    if (t.cancelled || t.cancel_requested()) return std::unexpected(std::string(CANCELLED_TEXT));
    if (!t.failure.empty()) return std::unexpected(network_error(hop.url, t.failure));
    if (rc == CURLE_COULDNT_CONNECT && !t.connect_refusal.empty()) {
      if (redirects == 0)
        return std::unexpected(fmt::format("refused {} named by {}: {}", redact_url(hop.url.url),
                                           redact_url(request.named_by), t.connect_refusal));
      return std::unexpected(fmt::format("refused the redirect to {}: {}", redact_url(hop.url.url), t.connect_refusal));
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_non_2xx)) {
      std::string cause = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
      while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
      return std::unexpected(network_error(hop.url, cause));
    }
    const long status = t.status();
    if (t.redirect_hop.value_or(t.follows_redirect())) {
      if (redirects >= request.max_redirects)
        return std::unexpected(
            fmt::format("stopped after {} redirects from {}", request.max_redirects, redact_url(url.url)));
      auto next = redirect_target(easy.get(), hop);
      PELMOR_TRY_VOID(next);
      if (!next->same_origin(hop.url))
        std::erase_if(hop.headers, [](const auto& h) {
          return ascii_iequals(h.first, "authorization") || ascii_iequals(h.first, "cookie");
        });
      redirect_method(hop, status);
      sent_by_remote = sent_by_remote || !detail::is_this_machine_host(hop.url.host);
      hop.url = std::move(*next);
      continue;
    }

    return final_response(request, hop, t, status);
  }
}

// The download's own texts for the durable writer's failed step.
std::string replace_failure(const fs::path& dest, ReplaceStep step, std::error_code ec) {
  switch (step) {
    case ReplaceStep::Create: {
      const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
      return fmt::format("cannot create a temporary file in {}: {}", folder.string(), ec.message());
    }
    case ReplaceStep::Write:
      return fmt::format("writing {} failed: {}", dest.string(), ec.message());
    case ReplaceStep::Rename:
      break;
  }
  return fmt::format("replacing {} failed: {}", dest.string(), ec.message());
}

class CurlHttpClient final : public HttpClient {
 public:
  Result<Response> send(const Request& request) override {
    auto url = check_request(request);
    PELMOR_TRY_VOID(url);
    Transfer t;
    t.max_body = request.max_body > 0 ? request.max_body : MAX_ANSWER_BYTES;
    return run(request, *url, t);
  }

  Result<Response> download(const Request& request, const fs::path& dest) override {
    auto url = check_request(request);
    PELMOR_TRY_VOID(url);
    if (!dest.has_filename())
      return std::unexpected(fmt::format("the download destination {} names no file", dest.string()));
    // Normal permissions (the umask applies), as any file the program writes; flushed to disk before
    // the rename, so `dest` is either the old file or the whole new one.
    ReplaceStep step = ReplaceStep::Create;
    auto file = DurableWriter::open(dest, {.mode = std::nullopt, .failed_step = &step});
    if (!file) return std::unexpected(replace_failure(dest, step, file.error()));
    Transfer t;
    t.fd = file->fd();
    auto response = run(request, *url, t);
    if (!response || !is_2xx(response->status)) return response;
    if (auto ec = file->commit()) return std::unexpected(replace_failure(dest, step, ec));
    return response;
  }
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_client() { return std::make_shared<CurlHttpClient>(); }

}  // namespace pelmor::http
