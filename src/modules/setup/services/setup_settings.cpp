/*
 * Turns environment variables into the values that setup and kiosk operations carry with them.
 * Addresses are kept as set, while tag prefixes and the git reference are trimmed and fall back to
 * their defaults when blank. An unusable time limit falls back silently, but an unusable git word
 * becomes an error stored in its own KioskSources field, so the other fields stay usable.
 */
#include "modules/setup/services/setup_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"

namespace pelmor::setup {

namespace {

std::optional<std::string> trimmed_setting(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// A tag prefix or a git reference: the setting trimmed, else `fallback`; refused when git would read
// it as an option.
Result<std::string> git_word_setting(const char* name, std::string_view fallback) {
  auto v = trimmed_setting(name);
  if (!v) return std::string(fallback);
  // Tested after trimming, so " --force" is refused as well.
  if (v->starts_with("-")) return std::unexpected(fmt::format("{} must not begin with \"-\": {}", name, *v));
  return *v;
}

std::chrono::seconds read_release_request_limit() {
  const auto v = env_text(RELEASE_REQUEST_TIMEOUT_VAR);
  if (!v || v->empty()) return DEFAULT_RELEASE_REQUEST_LIMIT;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  // The whole text must be a number from 1 to 3600: "45" gives 45 s, "45s" and "0" give 30 s. A
  // number too large for long comes back as LONG_MAX and fails the upper bound.
  if (*end != '\0' || n <= 0 || n > 3600) return DEFAULT_RELEASE_REQUEST_LIMIT;
  return std::chrono::seconds(n);
}

// The name is kept as a bare pointer, so `setting` must outlive the result; the callers here pass
// constants.
ListingSource listing_source(const char* setting, std::string builtin, std::chrono::seconds time_limit) {
  return ListingSource{setting, env_text(setting).value_or(std::move(builtin)), time_limit};
}

}  // namespace

std::string ReleaseSources::archive_address() const { return archive_url_setting.value_or(default_runtime_zip_url()); }

// Other words, "on" included, count as false.
bool is_truthy_setting(std::string_view value) {
  const std::string t = ascii_lower(trim_unicode(value));
  return t == "1" || t == "true" || t == "yes";
}

ReleaseSources read_release_sources() {
  const auto limit = read_release_request_limit();
  const auto enforce = env_text("TANDRELL_ENFORCE_LEROBOT_CHECKSUM");
  return ReleaseSources{.manifest_url = env_text("TANDRELL_UPDATER_URL").value_or(default_updater_manifest_url()),
                        .tags = listing_source(RUNTIME_TAGS_ENV, default_runtime_tags_url(), limit),
                        .archive_url_setting = env_text("TANDRELL_LEROBOT_ZIP_URL"),
                        .checksum = ChecksumSettings{.digest = env_text("TANDRELL_LEROBOT_ZIP_SHA256"),
                                                     .address = env_text("TANDRELL_LEROBOT_ZIP_SHA256_URL"),
                                                     .enforced = enforce && is_truthy_setting(*enforce)},
                        .request_limit = limit};
}

// The kiosk's runtime listing shares the desktop's built-in address but has its own setting, so
// changing the desktop's leaves this one alone.
KioskSources read_kiosk_sources() {
  const auto limit = read_release_request_limit();
  return KioskSources{.app_tags = listing_source(KIOSK_APP_TAGS_ENV, default_kiosk_app_tags_url(), limit),
                      .runtime_tags = listing_source(KIOSK_RUNTIME_TAGS_ENV, default_runtime_tags_url(), limit),
                      .app_prefix = git_word_setting(KIOSK_APP_PREFIX_ENV, "kiosk/"),
                      .runtime_prefix = git_word_setting(KIOSK_RUNTIME_PREFIX_ENV, "pelmor/"),
                      .update_ref = git_word_setting(KIOSK_UPDATE_REF_ENV, "origin/main")};
}

}  // namespace pelmor::setup
