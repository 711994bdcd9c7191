/*
 * Fetches the update manifest over HTTP and turns it into a DesktopUpdateCheckResult.
 * desktop_update_check picks the address, refuses an insecure one, sends the request, parses the
 * body and compares versions through is_newer_version. Failures along the way are logged and
 * returned in the result's error field, not as a separate error type. Addresses appear in those
 * texts only in their redacted form.
 */
#include "modules/updater/services/desktop_update_check.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/env.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "command/app_context.hpp"
#include "modules/updater/services/updater.hpp"
#include "records/record.hpp"
#include "services/hand_offs/hand_offs.hpp"
#include "services/http/send_failure.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::updater {

namespace {

// The desktop environment settings' manifest address; an error when they cannot be read.
Result<std::string> settings_manifest_url(AppContext& app) {
  // Both the registered state and its `read` function may be absent; the caller treats either case
  // like a failed read and falls back.
  auto source = app.states().get<hand_offs::DesktopManifestAddress>();
  if (!source || !source->read) return std::unexpected(std::string("no desktop environment settings"));
  return source->read();
}

// The desktop manifest's members this check looks at, each of any kind: one of another kind is passed
// over, as is a body that is not an object.
struct DesktopManifest {
  // Kept as raw Json so that a member of the wrong kind does not fail the whole parse; each is
  // checked for its kind where it is used.
  Json version;
  Json force;
  Json notes;
  static constexpr std::string_view RECORD_NAME = "DesktopManifest";
  static constexpr auto fields() {
    using R = DesktopManifest;
    return std::tuple{records::defaulted("version", &R::version), records::defaulted("force", &R::force),
                      records::defaulted("notes", &R::notes)};
  }
};

}  // namespace

bool is_newer_version(std::string_view current, std::string_view candidate) {
  auto pa = parse_version(current, LOOSE_VERSION_FORM), pb = parse_version(candidate, LOOSE_VERSION_FORM);
  if (pa && pb) {
    const std::vector<std::uint64_t>&a = pa->numbers, &b = pb->numbers;
    // Vectors compare number by number from the left, so 1.10.0 is newer than 1.9.9.
    if (a.size() == 3 && b.size() == 3) return b > a;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
      if (x != y) return y > x;
    }
    return false;
  }
  // When either text does not parse there is no order to go by, so any difference counts as newer.
  return trim_unicode(current) != trim_unicode(candidate);
}

DesktopUpdateCheckResult desktop_update_check(AppContext& app, http::HttpClient& http,
                                              const std::string& current_version) {
  DesktopUpdateCheckResult out;
  out.current_version = current_version;
  std::string url;
  // The settings come first, then the environment variable, then the endpoint built into the
  // updater's configuration.
  if (auto s = settings_manifest_url(app))
    url = *s;
  else
    url = env_text("TANDRELL_UPDATER_URL").value_or(configured_updater_settings().endpoint);
  const std::string shown = http::redact_url(url);
  // Logs before the text is moved into the result. The returned copy still carries the current
  // version.
  auto fail = [&](std::string text) {
    log_diagnostic("{}", text);
    out.error = std::move(text);
    return out;
  };
  // An empty address skips this check and is left for the send below to deal with.
  if (!url.empty() && !http::is_secure_source(url)) {
    return fail(fmt::format("Failed to fetch updater manifest from {}: insecure URL scheme refused", shown));
  }
  http::Request req;
  req.url = url;
  req.max_body = MAX_MANIFEST_BYTES;
  auto resp = http.send(req);
  if (!resp)
    return fail(fmt::format("Failed to fetch updater manifest from {}: {}", shown, http::failure_cause(resp.error())));
  if (resp->status < 200 || resp->status > 299) {
    return fail(fmt::format("Updater manifest request to {} returned HTTP {}", shown, http::status_text(resp->status)));
  }
  auto doc = records::parse_object_text<DesktopManifest>(resp->body, records::BadUtf8::Refuse);
  if (!doc) return fail(fmt::format("Failed to parse updater manifest from {}: {}", shown, doc.error()));
  // A body that is valid JSON but no object gives a plain "no update" answer without an error.
  if (!*doc) return out;
  const DesktopManifest& m = **doc;
  if (m.version.is_string()) {
    const std::string& raw = m.version.get_ref<const std::string&>();
    std::string t = trim_unicode(raw);
    if (!t.empty()) {
      out.target_version = t;
      out.update_available = is_newer_version(current_version, t);
      // `force` is honoured only when the version had no surrounding white space; otherwise it
      // stays false although the trimmed version is still used.
      if (raw == t && m.force.is_boolean()) out.force = m.force.get<bool>();
    }
  }
  if (m.notes.is_string()) {
    std::string t = trim_unicode(m.notes.get_ref<const std::string&>());
    if (t.size() > RELEASE_NOTES_LIMIT) {
      // The limit is in bytes and may fall inside a character. The loop steps back over UTF-8
      // continuation bytes, so a three-byte character cut after its second byte is dropped whole.
      std::size_t cut = RELEASE_NOTES_LIMIT;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      t = t.substr(0, cut) + "…";
    }
    // Notes that are empty or only white space stay absent.
    if (!t.empty()) out.release_notes = t;
  }
  return out;
}

}  // namespace pelmor::updater
