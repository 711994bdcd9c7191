#pragma once
// The release-tags listings (GitHub's tags form, first page only): the desktop runtime's and the
// kiosk's two (application and runtime module). One fetcher reads them all, and one kind of
// 300-second cache keeps a listing's last answer. Blocking; worker threads only.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::setup {

using ReleaseTag = TagEntry;

inline constexpr std::string_view KIOSK_TAG_USER_AGENT = "PelmorStudio/kiosk-tag-check";

// How long a listing's answer is used before it is asked again.
inline constexpr std::chrono::seconds TAG_FRESHNESS{300};

// An error text, no release (nullopt), or the newest release of the listing.
using TagAnswer = Result<std::optional<ReleaseTag>>;

// How a fetch of a listing failed; the listing words the text.
struct TagFailure {
  enum class Kind { Refused, Unreachable, Status, Payload } kind;
  const char* setting;  // the name of the address setting
  std::string url;      // without user info or query
  std::string cause;    // the client's or the parser's text; for Status, the status text
  std::chrono::seconds time_limit;
};

// One listing: where it is fetched from, how it is asked and read, and its failure texts.
struct TagListing {
  ListingSource source;
  std::string prefix;  // releases are `prefix` + major.minor.patch
  std::string_view user_agent;
  std::uint64_t max_body;
  bool normalise_commits;  // listed commits normalised, else trimmed only
  bool secure_only;        // an address that is neither https nor loopback is refused unasked
  std::string (*failure_text)(const TagFailure&);
};

// Always asks the server once: GET with the listing's User-Agent and time limit, body capped.
TagAnswer fetch_tag_listing(http::HttpClient& http, const TagListing& listing);

// How long a failed fetch is answered again instead of asking anew: the pages that ask one after
// the other (the kiosk's top bar on every page) are told the failure at once, not each after a
// request's own time limit.
inline constexpr std::chrono::seconds TAG_FAILURE_HOLD{30};

// The last answer of one listing (the caches are members of the application's setup state). One
// fetch at a time: a caller that comes while one is under way waits for it and gets its answer.
// `broken` is set when a fetcher failed part-way; from then on the cache is never read or written.
struct TagCache {
  std::mutex mutex;
  std::condition_variable settled;  // a fetch has ended
  bool broken = false;
  bool fetching = false;
  bool fetching_anew = false;                      // the fetch under way was asked for anew
  std::uint64_t fetches = 0;                       // fetches ended, so a waiter knows its fetch has
  std::optional<std::optional<ReleaseTag>> entry;  // outer: fetched yet; inner: a release
  std::chrono::steady_clock::time_point fetched_at{};
  std::optional<std::string> failure;  // the last fetch's error, when it failed
  std::chrono::steady_clock::time_point failed_at{};
};

// How a caller wants its answer: whatever the cache holds, or the server's own answer now (a check
// the person asked for, which must not be told a failure held from before).
enum class TagAsk { Cached, Anew };

// From the cache while its answer is at most 300 s older than `now`, or its failure at most
// TAG_FAILURE_HOLD old; from the fetch under way, when there is one; otherwise fetched (outside the
// lock, one caller at a time) and kept. Asked anew, the cache is not read and a fetch under way is
// shared only when it too was asked anew; one begun before waits to end, then this caller fetches.
// nullopt: the cache is broken, and the caller decides.
std::optional<TagAnswer> cached_tag_listing(TagCache& cache, http::HttpClient& http, const TagListing& listing,
                                            std::chrono::steady_clock::time_point now, TagAsk ask = TagAsk::Cached);
// Replaces the cached answer with `tag` (skipped when the cache is broken).
void store_release_tag(TagCache& cache, const ReleaseTag& tag,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The kiosk's listings. "Failed to download tags from {}: {}", "Tag request failed for {} ({}): {}",
// "Invalid tag payload for {}: {}"; a broken cache answers "Failed to lock kiosk tag cache".
TagListing kiosk_tag_listing(const ListingSource& source, std::string_view prefix);
TagAnswer fetch_release_tags(http::HttpClient& http, const ListingSource& source, std::string_view prefix);
TagAnswer cached_release_tags(TagCache& cache, http::HttpClient& http, const ListingSource& source,
                              std::string_view prefix,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                              TagAsk ask = TagAsk::Cached);

}  // namespace pelmor::setup
