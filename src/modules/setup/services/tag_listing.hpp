#pragma once
// The release-tags listings of the kiosk (application and runtime module): the newest release tag
// with a prefix, from a remote listing (GitHub's tags form, first page only) or from the tags at a
// checkout's HEAD, and one 300-second cache per listing. Blocking; worker threads only.
#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modules/setup/models/setup_records.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::setup {

using ReleaseTag = TagEntry;

inline constexpr const char* KIOSK_APP_TAGS_ENV = "TANDRELL_KIOSK_APP_TAGS_URL";
inline constexpr const char* KIOSK_RUNTIME_TAGS_ENV = "TANDRELL_KIOSK_LEROBOT_TAGS_URL";
inline constexpr std::string_view KIOSK_TAG_USER_AGENT = "PelmorStudio/kiosk-tag-check";
inline constexpr std::chrono::seconds KIOSK_TAG_REQUEST_LIMIT{30};
inline constexpr std::chrono::seconds KIOSK_TAG_FRESHNESS{300};

// An error text, no release (nullopt), or the newest release of the listing.
using TagAnswer = std::expected<std::optional<ReleaseTag>, std::string>;

// The last successful answer of one listing. `broken` is set when a holder of the lock failed
// part-way; from then on the cache answers "Failed to lock kiosk tag cache" and is never written.
struct TagCache {
  std::mutex mutex;
  bool broken = false;
  std::optional<std::optional<ReleaseTag>> entry;  // outer: fetched yet; inner: a release
  std::chrono::steady_clock::time_point fetched_at{};
};
TagCache& kiosk_app_tag_cache();
TagCache& kiosk_runtime_tag_cache();

// Always asks the server once: GET with the kiosk User-Agent, 30 s, body capped.
// "Failed to download tags from {}: {}", "Tag request failed for {} ({}): {}", "Invalid tag payload for {}: {}".
TagAnswer fetch_release_tags(http::HttpClient& http, const char* env_name, const std::string& builtin,
                             std::string_view prefix);
// From the cache while its answer is at most 300 s older than `now`; otherwise fetched (under the
// cache's lock) and stored on success. Errors are answered, never stored.
TagAnswer cached_release_tags(TagCache& cache, http::HttpClient& http, const char* env_name, const std::string& builtin,
                              std::string_view prefix,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Replaces the cached answer with `tag` (skipped when the cache is broken).
void store_release_tag(TagCache& cache, const ReleaseTag& tag,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The newest release tag with `prefix` at the checked-out commit of `dir`; nullopt when the folder is
// missing, git fails or no such tag points at HEAD.
std::optional<std::string> git_tags_at_head(const std::filesystem::path& dir, std::string_view prefix);

// Tests only: the cache back to empty, or marked broken.
void reset_tag_cache_for_testing(TagCache& cache, bool broken = false);

}  // namespace pelmor::setup
