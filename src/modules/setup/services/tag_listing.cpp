#include "modules/setup/services/tag_listing.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "records/record.hpp"
#include "services/http/send_failure.hpp"

namespace pelmor::setup {

namespace {

// A listing page of 100 tags is a few tens of KiB; anything this large is not one.
constexpr std::uint64_t KIOSK_TAG_BODY_LIMIT = 8u << 20;

// The client's words for a request that got no answer in time.
bool timed_out(std::string_view cause) { return cause.find("timed out") != std::string_view::npos; }

std::string kiosk_failure_text(const TagFailure& f) {
  switch (f.kind) {
    case TagFailure::Kind::Status:
      return fmt::format("Tag request failed for {} ({}): {}", f.setting, f.cause, f.url);
    case TagFailure::Kind::Payload:
      return fmt::format("Invalid tag payload for {}: {}", f.setting, f.cause);
    case TagFailure::Kind::Unreachable:
      // A server that holds the connection open and never answers: said first, the client's text after.
      if (timed_out(f.cause))
        return fmt::format("Failed to download tags from {}: the server did not answer within {} s ({})", f.setting,
                           f.time_limit.count(), f.cause);
      break;
    case TagFailure::Kind::Refused:
      break;
  }
  return fmt::format("Failed to download tags from {}: {}", f.setting, f.cause);
}

}  // namespace

TagAnswer fetch_tag_listing(http::HttpClient& http, const TagListing& listing) {
  const ListingSource& source = listing.source;
  const std::string& url = source.url;
  auto failed = [&](TagFailure::Kind kind, std::string cause) {
    return std::unexpected(listing.failure_text(
        TagFailure{kind, source.setting, http::redact_url(url), std::move(cause), source.time_limit}));
  };
  if (listing.secure_only && !url.empty() && !is_secure_source(url)) {
    return failed(TagFailure::Kind::Refused, "insecure URL scheme refused");
  }
  http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(listing.user_agent));
  req.connect_timeout = source.time_limit;
  req.total_timeout = source.time_limit;
  req.max_body = listing.max_body;
  auto resp = http.send(req);
  if (!resp) return failed(TagFailure::Kind::Unreachable, http::failure_cause(resp.error()));
  if (resp->status < 200 || resp->status > 299) return failed(TagFailure::Kind::Status, status_text(resp->status));
  // The listing stays a tree: its entries are read one by one, and one of another shape is passed over.
  auto value = records::parse_text<Json>(resp->body, records::BadUtf8::Refuse);
  if (!value) return failed(TagFailure::Kind::Payload, std::move(value).error());
  const auto elements = listing_elements(*value);
  return newest_prefixed_tag(listing.normalise_commits ? collect_json_records(elements) : collect_tag_entries(elements),
                             listing.prefix);
}

std::optional<TagAnswer> cached_tag_listing(TagCache& cache, http::HttpClient& http, const TagListing& listing,
                                            std::chrono::steady_clock::time_point now, TagAsk ask) {
  // A time stamp later than `now` (taken by a caller that came after) counts as no time passed.
  auto within = [now](std::chrono::steady_clock::time_point at, std::chrono::seconds limit) {
    return now <= at || now - at <= limit;
  };
  const bool anew = ask == TagAsk::Anew;
  std::unique_lock lock(cache.mutex);
  if (cache.broken) return std::nullopt;
  if (!anew && cache.entry && within(cache.fetched_at, TAG_FRESHNESS)) return TagAnswer(*cache.entry);
  if (!anew && cache.failure && within(cache.failed_at, TAG_FAILURE_HOLD))
    return TagAnswer(std::unexpected(*cache.failure));
  while (cache.fetching) {
    // The fetch under way answers this caller too: it waits at most that one request's time. One begun
    // before a caller asking anew may tell of a server since mended, so that caller asks after it.
    const bool shared = !anew || cache.fetching_anew;
    const auto ended = cache.fetches + 1;
    cache.settled.wait(lock, [&] { return cache.broken || cache.fetches >= ended; });
    if (cache.broken) return std::nullopt;
    if (!shared) continue;
    if (cache.failure) return TagAnswer(std::unexpected(*cache.failure));
    return TagAnswer(*cache.entry);
  }
  cache.fetching = true;
  cache.fetching_anew = anew;
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  TagAnswer answer;
  try {
    answer = fetch_tag_listing(http, listing);
  } catch (...) {
    lock.lock();
    cache.broken = true;
    cache.fetching = false;
    cache.fetching_anew = false;
    cache.settled.notify_all();
    throw;
  }
  lock.lock();
  if (answer) {
    cache.entry = *answer;
    cache.fetched_at = now;
    cache.failure.reset();
  } else {
    // The hold runs from the failure's end: a request that took its whole limit is still kept.
    cache.failure = answer.error();
    cache.failed_at = now + (std::chrono::steady_clock::now() - started);
  }
  cache.fetching = false;
  cache.fetching_anew = false;
  ++cache.fetches;
  cache.settled.notify_all();
  return answer;
}

void store_release_tag(TagCache& cache, const ReleaseTag& tag, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(cache.mutex);
  if (cache.broken) return;
  cache.entry = std::optional<ReleaseTag>(tag);
  cache.fetched_at = now;
  cache.failure.reset();
}

TagListing kiosk_tag_listing(const ListingSource& source, std::string_view prefix) {
  return TagListing{.source = source,
                    .prefix = std::string(prefix),
                    .user_agent = KIOSK_TAG_USER_AGENT,
                    .max_body = KIOSK_TAG_BODY_LIMIT,
                    .normalise_commits = false,
                    .secure_only = false,
                    .failure_text = kiosk_failure_text};
}

TagAnswer fetch_release_tags(http::HttpClient& http, const ListingSource& source, std::string_view prefix) {
  return fetch_tag_listing(http, kiosk_tag_listing(source, prefix));
}

TagAnswer cached_release_tags(TagCache& cache, http::HttpClient& http, const ListingSource& source,
                              std::string_view prefix, std::chrono::steady_clock::time_point now, TagAsk ask) {
  auto answer = cached_tag_listing(cache, http, kiosk_tag_listing(source, prefix), now, ask);
  if (!answer) return std::unexpected(std::string("Failed to lock kiosk tag cache"));
  return *answer;
}

}  // namespace pelmor::setup
