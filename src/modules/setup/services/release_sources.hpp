#pragma once
// Everything runtime setup reads over the network: the runtime archive and its checksum, the
// release-tags listing (with the update check's 300-second cache), the update manifest, and the
// commit marker of the installed release. Where each comes from is the entry's `ReleaseSources`.
// Blocking; setup worker threads only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/tag_listing.hpp"
#include "services/http/http_client.hpp"
#include "services/http/status_text.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

namespace fs = std::filesystem;
struct SetupState;

using http::status_text;

// Caps on what one response may bring.
inline constexpr std::uint64_t CHECKSUM_BODY_LIMIT = 64u << 10;
inline constexpr std::uint64_t MANIFEST_BODY_LIMIT = 256u << 10;
inline constexpr std::uint64_t TAGS_BODY_LIMIT = 4u << 20;

struct DownloadLimits {
  // How long the server may take to accept the connection (the release servers' time limit).
  std::chrono::seconds connect{DEFAULT_RELEASE_REQUEST_LIMIT};
  // More than any runtime archive weighs; a manifest that declares the size narrows it.
  std::uint64_t max_bytes = 4ull << 30;
  std::chrono::milliseconds total{std::chrono::hours(3)};
  std::chrono::seconds stall{30};
  // A trickle is a stall: less than this much in the window.
  std::uint64_t min_rate_bytes = 16u << 10;
  std::chrono::milliseconds min_rate_window{std::chrono::seconds(60)};
  // And bounded by its size: no longer than the size takes at this rate, plus one window (a 6 MiB
  // archive: 252 s), while a slow line of 100 KiB/s still gets every archive through.
  std::uint64_t min_average_rate = 32u << 10;
  // The manifest that named the address, when one did: a remote manifest may not name this machine.
  std::string named_by;
};

// Room above a manifest's declared archive size (a rebuilt archive differs by a few bytes).
inline constexpr std::uint64_t DECLARED_SIZE_MARGIN = 1u << 20;
// The download limits for an archive whose size a manifest declares (the defaults when none does).
DownloadLimits archive_limits(std::optional<std::uint64_t> declared_size);
// The first bytes of a ZIP archive: a local file header or the end record of an empty one.
bool looks_like_zip(std::string_view start);

// Fetches the archive into `archive` (replaced only by a complete transfer). Byte progress goes to the
// progress log; the setup's cancel ends it. "Failed to download {}: {}" (no answer, or the network
// failed while the body streamed: what the server did and how far it got, no path),
// "Download failed ({}): {}", "Failed to create {}: {}" (the archive file),
// "Failed to write download to {}: {}" (writing the body to this machine's disk failed), "Failed to
// read zip: invalid Zip archive: {}" (a body that does not begin as a ZIP archive, refused at its first
// bytes).
// The HTTP client's error for a failure of its own file (the disk), not of the network.
bool is_local_write_failure(std::string_view error);
// A network failure in the middle of a body in words: "the server closed the connection after 2.4 of
// 6.0 MiB", "no data for 30 s, after 2.4 of 6.0 MiB had arrived", …
std::string transfer_failure_words(std::string_view error, std::uint64_t received,
                                   std::optional<std::uint64_t> expected, const DownloadLimits& limits);
Result<void> download_runtime_archive(SetupState& state, http::HttpClient& http, const std::string& url,
                                      const fs::path& archive, const DownloadLimits& limits = {});
// The verify step: the archive is checked whenever a digest exists (`known_digest`, the digest
// setting, the checksum file); the skip event only when none does and checking is not enforced.
// `named_by`: the document that named the archive's address (empty: the address is the user's own);
// the checksum address derived from it carries that origin, and a request it refuses fails the check.
Result<void> verify_runtime_archive(http::HttpClient& http, const ReleaseSources& sources, const ProgressSink& sink,
                                    const std::string& url, const fs::path& archive,
                                    const std::optional<std::string>& known_digest = std::nullopt,
                                    const std::string& named_by = {});
Result<std::string> resolve_runtime_zip_checksum(http::HttpClient& http, const ReleaseSources& sources,
                                                 const std::string& url, const std::string& named_by = {});
Result<std::string> normalize_sha256_hex(std::string_view value);
Result<std::string> sha256_file_hex(const fs::path& file);
Result<void> verify_sha256_checksum(const fs::path& file, std::string_view expected);

// An address the setup fetches from: https, or a loopback address (local stand-ins).
using http::is_secure_source;

// The runtime's release-tags listing (TANDRELL_LEROBOT_TAGS_URL, else the built-in address).
TagListing runtime_tag_listing(const ReleaseSources& sources);
// Newest "pelmor/" tag of the listing: a tag, nullopt for none, or an error text.
Result<std::optional<TagEntry>> fetch_latest_runtime_tag(http::HttpClient& http, const ReleaseSources& sources);
// Through the 300-second cache (a broken cache is bypassed); failures are written to stderr and
// give nullopt.
std::optional<TagEntry> cached_latest_runtime_tag(TagCache& cache, http::HttpClient& http,
                                                  const ReleaseSources& sources);

// A failure text, nullopt for "no runtime entry", or the entry.
Result<std::optional<RuntimeReleaseMetadata>> fetch_runtime_release_metadata(http::HttpClient& http,
                                                                             const ReleaseSources& sources);

std::optional<LerobotCommitMarker> read_commit_marker(const fs::path& setup_dir);
std::optional<std::string> marker_release_tag(const fs::path& setup_dir);
Result<void> write_commit_marker(const fs::path& setup_dir, const std::string& commit,
                                 const std::optional<std::string>& tag);
// Advisory: gathers the manifest, marker, git and archive-name facts and writes once, or nothing.
void write_installed_release_marker(http::HttpClient& http, const ReleaseSources& sources, const fs::path& setup_dir,
                                    const fs::path& runtime_dir, const std::optional<std::string>& archive_url);

}  // namespace pelmor::setup
