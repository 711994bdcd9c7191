/*
 * Finds, fetches and installs a newer AppImage, and holds the version and address rules this rests
 * on. The order is build(), check(), download(), install(): build() tests the settings, check()
 * turns the manifest into an UpdateInfo, download() takes its address, signature and size from
 * that, and install() writes the bytes it is handed without checking them again, so they must come
 * from download(). Both requests go through http_get(), and after build() an Updater's settings,
 * key, version and client are only read. run_debug_check_updates() walks the first two steps and
 * prints them.
 */
#include "modules/updater/services/updater.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/fs_util.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "command/register_commands.hpp"
#include "records/record.hpp"
#include "services/http/send_failure.hpp"

namespace pelmor::updater {

namespace {

// An answer with any status is a reply here; http_get() does not judge it, so its callers test for
// 200 themselves.
struct HttpReply {
  long status = 0;
  std::string body;
};

// No answer came at all. check() passes both texts on, download() only `display`.
struct HttpFailure {
  std::string display, details;
};

constexpr auto MANIFEST_TIME_OUT = std::chrono::seconds(60);
constexpr auto ARTIFACT_TIME_OUT = std::chrono::seconds(600);
// The artifact is held in memory until its signature is checked: no AppImage of ours comes near this,
// and a manifest that declares the size narrows it to that size and a margin.
constexpr std::uint64_t MAX_ARTIFACT_BYTES = 1ull << 30;
constexpr std::uint64_t DECLARED_SIZE_MARGIN = 1u << 20;

// One GET through the HTTP client; `progress` (artifact downloads) gets the content length once,
// then the size of every piece. `named_by`: the manifest the address came from.
std::expected<HttpReply, HttpFailure> http_get(http::HttpClient& client, const std::string& url,
                                               const DownloadProgress* progress,
                                               std::uint64_t max_body = MAX_MANIFEST_BYTES,
                                               const std::string& named_by = {}) {
  http::Request request;
  request.url = url;
  request.named_by = named_by;
  request.headers = {{"User-Agent", "PelmorStudio/updater"}};
  request.connect_timeout = std::chrono::seconds(10);
  // A non-null `progress` also marks the request as an artifact download and so picks the longer
  // time limit.
  request.total_timeout = progress ? ARTIFACT_TIME_OUT : MANIFEST_TIME_OUT;
  request.max_redirects = 5;
  request.max_body = max_body;
  if (progress) {
    // `received` is a running total, while chunk() wants the size of each piece, so the lambda
    // remembers what it has reported: totals of 4096 and then 10000 give pieces of 4096 and 5904.
    // It is mutable to keep that count between calls.
    request.on_progress = [progress, started = false, reported = std::uint64_t{0}](
                              std::uint64_t received, std::optional<std::uint64_t> total) mutable {
      if (!started) {
        started = true;
        if (progress->started)
          progress->started(total ? std::optional<std::size_t>(static_cast<std::size_t>(*total)) : std::nullopt);
      }
      if (progress->chunk) progress->chunk(static_cast<std::size_t>(received - reported));
      reported = received;
      return true;
    };
  }
  auto response = client.send(request);
  if (!response) {
    // The client's text already reads "error sending request for url (<address>): <cause>" for
    // network failures, with the address redacted.
    return std::unexpected(HttpFailure{
        http::failure_cause(response.error()),
        fmt::format("Network {{ url: \"{}\", message: \"{}\" }}", http::redact_url(url), response.error())});
  }
  return HttpReply{response->status, std::move(response->body)};
}

// localhost, [::1] or a dotted IPv4 address in 127.0.0.0/8 (not a name that merely begins with "127.").
bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view octet = host.substr(i, j - i);
    if (octet.empty() || octet.size() > 3) return false;
    int v = 0;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

UpdaterSettings configured_updater_settings() { return {PELMOR_UPDATER_ENDPOINT, PELMOR_UPDATER_PUBKEY}; }

namespace {
// What a page receives from "plugin:updater|check": an empty date or notes as null.
struct UpdateOffer {
  std::string version, current_version;
  std::optional<std::string> date, body;
  Json raw_json;
  static constexpr std::string_view RECORD_NAME = "UpdateOffer";
  static constexpr auto fields() {
    using R = UpdateOffer;
    return std::tuple{records::field("version", &R::version), records::field("currentVersion", &R::current_version),
                      records::field("date", &R::date), records::field("body", &R::body),
                      records::field("rawJson", &R::raw_json)};
  }
};
std::optional<std::string> unless_empty(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }
}  // namespace

Json UpdateInfo::encode() const {
  // The values go in by position, in UpdateOffer's member order; date and body have the same type,
  // so swapping them would still compile. The address, signature and size get no fields of their
  // own, but raw_json carries the manifest they came from.
  return records::encode(UpdateOffer{version, current_version, unless_empty(date), unless_empty(body), raw_json});
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a, MANIFEST_VERSION_FORM), vb = parse_version(b, MANIFEST_VERSION_FORM);
  if (!va || !vb) return std::nullopt;
  // The numbers decide first and the pre-release text counts only when they are equal: 1.3.0-beta
  // is above 1.2.0 but below 1.3.0.
  if (va->numbers != vb->numbers) return va->numbers < vb->numbers ? -1 : 1;
  const std::string &ap = va->pre_release, &bp = vb->pre_release;
  if (ap == bp) return 0;
  if (ap.empty()) return 1;  // a release outranks its pre-releases
  if (bp.empty()) return -1;
  return ap < bp ? -1 : 1;
}

bool transport_allowed(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so it ends at its bracket rather than at the port's
  // colon: "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the
  // empty host is refused.
  if (!host.empty() && host.front() == '[')
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.rfind(':'));
  return loopback_host(host);
}

// Makes no request itself. check() and download() rely on what is settled here: they use the
// parsed key and the client without testing them again.
Result<Updater> Updater::build(const UpdaterSettings& settings, std::string current_version,
                               std::shared_ptr<http::HttpClient> client) {
  if (settings.endpoint.empty()) return std::unexpected("no update endpoint is configured");
  if (!transport_allowed(settings.endpoint))
    return std::unexpected(fmt::format("the update endpoint must use HTTPS: {}", http::redact_url(settings.endpoint)));
  auto key = parse_minisign_public_key(settings.pubkey);
  if (!key) return std::unexpected(fmt::format("invalid updater public key: {}", key.error()));
  Updater u;
  u.m_settings = settings;
  u.m_key = *key;
  u.m_current = std::move(current_version);
  u.m_http = client ? std::move(client) : http::make_curl_client();
  return u;
}

std::expected<std::optional<UpdateInfo>, UpdaterError> Updater::check() const {
  auto reply = http_get(*m_http, m_settings.endpoint, nullptr);
  if (!reply) return std::unexpected(UpdaterError{reply.error().display, reply.error().details});
  if (reply->status != 200) {
    return std::unexpected(UpdaterError{
        fmt::format("the update server answered with status {}", reply->status),
        fmt::format("Status {{ url: \"{}\", status: {} }}", http::redact_url(m_settings.endpoint), reply->status)});
  }
  auto parsed = records::parse_text<Json>(reply->body);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(UpdaterError{
        "the update manifest is not valid JSON",
        fmt::format("Manifest {{ url: \"{}\", error: \"not JSON\" }}", http::redact_url(m_settings.endpoint))});
  }
  Json& manifest = *parsed;
  if (!manifest.contains("version") || !manifest["version"].is_string()) {
    return std::unexpected(
        UpdaterError{"the update manifest has no version", "Manifest { error: \"missing field `version`\" }"});
  }
  std::string version = manifest["version"].get<std::string>();
  auto cmp = compare_versions(version, m_current);
  if (!cmp) {
    return std::unexpected(UpdaterError{fmt::format("the update manifest's version is not a version: {}", version),
                                        fmt::format("Manifest {{ error: \"invalid version `{}`\" }}", version)});
  }
  // An equal or older version ends the check before the platform is looked up, so a manifest
  // without an entry for this platform is an error only when it offers something newer.
  if (*cmp <= 0) return std::optional<UpdateInfo>{};
  const Json* platform = nullptr;
  if (manifest.contains("platforms") && manifest["platforms"].is_object() &&
      manifest["platforms"].contains(UPDATER_PLATFORM))
    platform = &manifest["platforms"][UPDATER_PLATFORM];
  if (!platform || !platform->is_object() || !platform->contains("url") || !(*platform)["url"].is_string() ||
      !platform->contains("signature") || !(*platform)["signature"].is_string()) {
    return std::unexpected(
        UpdaterError{fmt::format("the platform {} was not found in the update manifest", UPDATER_PLATFORM),
                     fmt::format("TargetNotFound {{ platform: \"{}\" }}", UPDATER_PLATFORM)});
  }
  UpdateInfo info;
  info.version = version;
  info.current_version = m_current;
  info.date = manifest.value("pub_date", manifest.value("date", std::string()));
  if (manifest.contains("notes") && manifest["notes"].is_string()) info.body = manifest["notes"].get<std::string>();
  // This must stay a copy: `platform` points into `manifest` and is still read below.
  info.raw_json = manifest;
  info.url = (*platform)["url"].get<std::string>();
  info.signature = (*platform)["signature"].get<std::string>();
  // A size of another kind (text, negative, fractional) is ignored, and download() then uses its
  // general limit.
  if (platform->contains("size") && (*platform)["size"].is_number_unsigned())
    info.size = (*platform)["size"].get<std::uint64_t>();
  return std::optional<UpdateInfo>{std::move(info)};
}

Result<std::string> Updater::download(const UpdateInfo& update, const DownloadProgress& progress) const {
  if (!transport_allowed(update.url))
    return std::unexpected(fmt::format("the update must be served over HTTPS: {}", http::redact_url(update.url)));
  // The minimum is taken before the margin is added, so a huge declared size cannot overflow the
  // sum. A declared 50,000,000 bytes gives a cap of 51,048,576; a declared 2 GiB gives 1 GiB and 1
  // MiB.
  const std::uint64_t cap =
      update.size ? std::min(*update.size, MAX_ARTIFACT_BYTES) + DECLARED_SIZE_MARGIN : MAX_ARTIFACT_BYTES;
  // The manifest named this address: a remote manifest may not point it at this machine.
  auto reply = http_get(*m_http, update.url, &progress, cap, m_settings.endpoint);
  if (!reply) return std::unexpected(reply.error().display);
  if (reply->status != 200)
    return std::unexpected(fmt::format("the update download answered with status {}", reply->status));
  if (auto ok = verify_minisign(m_key, reply->body, update.signature); !ok)
    return std::unexpected(fmt::format("signature verification failed: {}", ok.error()));
  return std::move(reply->body);
}

Result<void> Updater::install(const std::string& verified_bytes) {
  // The AppImage runtime sets APPIMAGE to the path of the image it started. Unset or empty, there
  // is no file to replace, and nothing is written.
  const char* appimage = std::getenv("APPIMAGE");
  if (!appimage || !*appimage) return std::unexpected("installing updates is only supported for the AppImage package");
  namespace fs = std::filesystem;
  const fs::path target = appimage;
  ReplaceStep step{};
  // The true branch is the failure, and `step` then tells which part failed; anything but Create
  // or Write is reported as the replacing itself. Mode 0755 keeps the new image executable,
  // without which it could not be started again.
  if (replace_file_durably(target, verified_bytes, {.mode = 0755, .failed_step = &step})) {
    if (step == ReplaceStep::Create)
      return std::unexpected(fmt::format("cannot write the update next to {}", target.string()));
    if (step == ReplaceStep::Write) return std::unexpected("writing the update failed");
    return std::unexpected(fmt::format("replacing {} failed", target.string()));
  }
  return {};
}

// Only asks, and downloads nothing. It leaves version and client to build()'s defaults. Finding no
// update is a normal answer, not an error; the detailed error text goes to `out` alone, while the
// caller gets the short one.
Answer run_debug_check_updates(const UpdaterSettings& settings, std::FILE* out) {
  auto say = [out](std::string_view marker, const std::string& text) {
    write_console_line(out, fmt::format("{} {}", marker, text));
  };
  constexpr std::string_view STEP = "🔍", FAIL = "❌", FOUND = "✅", NONE = "ℹ️";
  say(STEP, "Debug: Starting update check...");
  auto updater = Updater::build(settings);
  if (!updater) {
    say(FAIL, fmt::format("Debug: Failed to get updater: {}", updater.error()));
    return std::unexpected(fmt::format("Failed to get updater: {}", updater.error()));
  }
  say(STEP, "Debug: Updater obtained successfully, checking for updates...");
  auto result = updater->check();
  if (!result) {
    say(FAIL, fmt::format("Debug: Update check failed: {}", result.error().display));
    say(FAIL, fmt::format("Debug: Error details: {}", result.error().details));
    return std::unexpected(fmt::format(
        "Update check failed: {}\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n"
        "- SSL certificate problems\n- Corporate firewall blocking requests\n- Missing User-Agent headers",
        result.error().display));
  }
  // `result` was tested above; this tests the optional inside it, which is empty when nothing
  // newer is offered.
  if (*result) {
    say(FOUND, fmt::format("Debug: Update found: {}", (*result)->version));
    return Json(fmt::format("Update found: {}", (*result)->version));
  }
  say(NONE, "Debug: No updates available");
  return Json("No updates available");
}

}  // namespace pelmor::updater
