#include "modules/setup/services/tag_listing.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"

namespace pelmor::setup {

namespace {

// A listing page of 100 tags is a few tens of KiB; anything this large is not one.
constexpr std::uint64_t TAG_BODY_LIMIT = 8u << 20;

}  // namespace

TagCache& kiosk_app_tag_cache() {
  static TagCache* c = new TagCache();
  return *c;
}

TagCache& kiosk_runtime_tag_cache() {
  static TagCache* c = new TagCache();
  return *c;
}

TagAnswer fetch_release_tags(http::HttpClient& http, const char* env_name, const std::string& builtin,
                             std::string_view prefix) {
  const std::string url = env_text(env_name).value_or(builtin);
  http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(KIOSK_TAG_USER_AGENT));
  req.connect_timeout = KIOSK_TAG_REQUEST_LIMIT;
  req.total_timeout = KIOSK_TAG_REQUEST_LIMIT;
  req.max_body = TAG_BODY_LIMIT;
  auto resp = http.send(req);
  if (!resp) return std::unexpected(fmt::format("Failed to download tags from {}: {}", env_name, resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    // The address is shown without user info or query.
    return std::unexpected(
        fmt::format("Tag request failed for {} ({}): {}", env_name, status_text(resp->status), http::redact_url(url)));
  }
  Json value;
  try {
    value = Json::parse(resp->body);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Invalid tag payload for {}: {}", env_name, e.what()));
  }
  return newest_prefixed_tag(collect_tag_entries(listing_elements(value)), prefix);
}

TagAnswer cached_release_tags(TagCache& cache, http::HttpClient& http, const char* env_name, const std::string& builtin,
                              std::string_view prefix, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  if (cache.broken) return std::unexpected(std::string("Failed to lock kiosk tag cache"));
  if (cache.entry && (now <= cache.fetched_at || now - cache.fetched_at <= KIOSK_TAG_FRESHNESS)) return *cache.entry;
  TagAnswer answer;
  try {
    answer = fetch_release_tags(http, env_name, builtin, prefix);
    if (answer) {
      cache.entry = *answer;
      cache.fetched_at = now;
    }
  } catch (...) {
    cache.broken = true;
    throw;
  }
  return answer;
}

void store_release_tag(TagCache& cache, const ReleaseTag& tag, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  if (cache.broken) return;
  cache.entry = std::optional<ReleaseTag>(tag);
  cache.fetched_at = now;
}

std::optional<std::string> git_tags_at_head(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(dir, ec))) return std::nullopt;
  auto out = run_git_query(dir, {"tag", "--points-at", "HEAD"});
  if (!out) return std::nullopt;
  auto best = newest_prefixed_tag(collect_nonempty_lines(*out), prefix);
  if (!best) return std::nullopt;
  return best->name;
}

void reset_tag_cache_for_testing(TagCache& cache, bool broken) {
  std::lock_guard lock(cache.mutex);
  cache.broken = broken;
  cache.entry.reset();
  cache.fetched_at = {};
}

}  // namespace pelmor::setup
