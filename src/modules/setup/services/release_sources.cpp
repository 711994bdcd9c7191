/*
 * Finds out which runtime release is on offer, downloads its archive, checks it and notes what was
 * installed. The tag listing and the updater manifest describe the release;
 * download_runtime_archive stores the archive but looks only at its first bytes, so
 * verify_runtime_archive has to follow before the file is used. The expected digest comes from a
 * setting, the manifest or a checksum file, in that order. Afterwards
 * write_installed_release_marker weighs the git head, the archive's address, the previous marker
 * and the manifest, and writes the commit marker that marker_release_tag reads later.
 */
#include "modules/setup/services/release_sources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/diagnostic.hpp"
#include "base/fs_util.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "services/http/send_failure.hpp"

namespace pelmor::setup {

namespace {

// Serves the small documents, the checksum file and the manifest. One limit bounds both the
// connection and the whole request, so a slow connection uses up the time left for the body.
http::Request get_request(const std::string& url, std::uint64_t max_body, std::chrono::seconds time_limit) {
  http::Request r;
  r.url = url;
  r.connect_timeout = time_limit;
  r.total_timeout = time_limit;
  r.max_body = max_body;
  return r;
}

std::string runtime_tag_failure_text(const TagFailure& f) {
  // There is no default label: Unreachable leaves the switch for the general text at the end, and
  // a kind added later without a case of its own would get that text too.
  switch (f.kind) {
    case TagFailure::Kind::Refused:
      return fmt::format("Failed to download lerobot tags: {} for {}", f.cause, f.url);
    case TagFailure::Kind::Status:
      return fmt::format("Lerobot tag request failed ({}): {}", f.cause, f.url);
    case TagFailure::Kind::Payload:
      return fmt::format("Invalid lerobot tags payload: {}", f.cause);
    case TagFailure::Kind::Unreachable:
      break;
  }
  return fmt::format("Failed to download lerobot tags: {}", f.cause);
}

// The updater manifest's members this reader looks at: modules["lerobot-pelmor"] and its four texts
// (each absent or null for none). Every other member is passed over.
struct ManifestRuntimeEntry {
  // fetch_runtime_release_metadata unpacks this struct with a structured binding, which goes by
  // the order of declaration. The first four members have the same type, so swapping two of them
  // here would still compile and would, for instance, read the commit as the tag.
  std::optional<std::string> tag;
  std::optional<std::string> commit;
  std::optional<std::string> zip_url;
  std::optional<std::string> sha256;
  // Only narrows the download's cap: a size of another form is passed over, not an error.
  std::optional<Json> size;
  static constexpr std::string_view RECORD_NAME = "ManifestRuntimeEntry";
  static constexpr bool OBJECT_FORM_ONLY = true;
  static constexpr auto fields() {
    using R = ManifestRuntimeEntry;
    return std::tuple{records::field("tag", &R::tag), records::field("commit", &R::commit),
                      records::field("zip_url", &R::zip_url), records::field("sha256", &R::sha256),
                      records::field("size", &R::size)};
  }
};

struct ManifestModules {
  std::optional<ManifestRuntimeEntry> runtime;
  static constexpr std::string_view RECORD_NAME = "ManifestModules";
  static constexpr bool OBJECT_FORM_ONLY = true;
  // The manifest's key has a hyphen and cannot be a C++ member name, so the field table ties it to
  // runtime.
  static constexpr auto fields() { return std::tuple{records::field("lerobot-pelmor", &ManifestModules::runtime)}; }
};

struct RuntimeManifest {
  std::optional<ManifestModules> modules;
  static constexpr std::string_view RECORD_NAME = "RuntimeManifest";
  static constexpr auto fields() { return std::tuple{records::field("modules", &RuntimeManifest::modules)}; }
};

}  // namespace

// Needs four bytes to decide, which is why the download asks for check_start_bytes of 4; a shorter
// start does not count as a ZIP.
bool looks_like_zip(std::string_view start) {
  // A local file header, or the end record alone of an archive without entries.
  return start.size() >= 4 &&
         (start.starts_with(std::string_view("PK\x03\x04", 4)) || start.starts_with(std::string_view("PK\x05\x06", 4)));
}

// A declared size sets the byte cap to that size plus the margin; without one the defaults of
// DownloadLimits stay. This is a cap and not a check of the size: a body shorter than declared is
// not refused by it.
DownloadLimits archive_limits(std::optional<std::uint64_t> declared_size) {
  DownloadLimits limits;
  if (declared_size) limits.max_bytes = *declared_size + DECLARED_SIZE_MARGIN;
  return limits;
}

// The client reports failures as text only, so its wording decides here. If the client's messages
// change, these patterns must change with them, or a full disk would be reported as a failure of
// the network.
bool is_local_write_failure(std::string_view error) {
  // The client's texts for its own file: writing the body, creating or renaming its temporary file.
  for (std::string_view local : {"writing the download failed", "cannot create a temporary file"})
    if (error.find(local) != std::string_view::npos) return true;
  return error.starts_with("writing ") || error.starts_with("replacing ");
}

namespace {
// "2.4 of 6.0 MiB" (KiB below a MiB), or "2.4 MiB" when the size is not known.
std::string so_far_text(std::uint64_t received, std::optional<std::uint64_t> expected) {
  // The unit follows the expected size when there is one, so both numbers share it: 524288 of
  // 6291456 bytes reads "0.5 of 6.0 MiB", while 524288 bytes with no known total reads "512.0
  // KiB". An expected size of zero counts as unknown.
  const std::uint64_t scale_by = expected && *expected > 0 ? *expected : received;
  const bool mib = scale_by >= (1u << 20);
  const double unit = mib ? 1048576.0 : 1024.0;
  const char* name = mib ? "MiB" : "KiB";
  if (expected && *expected > 0)
    return fmt::format("{:.1f} of {:.1f} {}", static_cast<double>(received) / unit,
                       static_cast<double>(*expected) / unit, name);
  return fmt::format("{:.1f} {}", static_cast<double>(received) / unit, name);
}

// The client's cause without its "error sending request for url (…): " lead: the address is said once.
std::string_view client_cause(std::string_view error) {
  constexpr std::string_view LEAD = "error sending request for url (";
  if (!error.starts_with(LEAD)) return error;
  // The search starts behind the lead and the cut skips the three characters of "): ", so a lead
  // followed by "X): timed out" leaves "timed out". Without that mark the whole text is returned.
  const auto end = error.find("): ", LEAD.size());
  return end == std::string_view::npos ? error : error.substr(end + 3);
}
}  // namespace

// Turns the client's error into words that say how far the transfer got. The cases are told apart
// by parts of the client's message: a stall is reported with the configured limit, the various
// forms of a dropped connection become one sentence, and any other cause is passed on with the
// amount received. The result has no address in front; download_runtime_archive adds the redacted
// one.
std::string transfer_failure_words(std::string_view error, std::uint64_t received,
                                   std::optional<std::uint64_t> expected, const DownloadLimits& limits) {
  const std::string so_far = so_far_text(received, expected);
  const std::string_view cause = client_cause(error);
  const auto has = [&](std::string_view part) { return cause.find(part) != std::string_view::npos; };
  if (has("no data moved")) return fmt::format("no data for {} s, after {}", limits.stall.count(), so_far);
  if (has("transfer closed") || has("the body ended") || has("Connection reset") || has("Recv failure"))
    return fmt::format("the server closed the connection after {}", so_far);
  return fmt::format("{}, after {}", cause, so_far);
}

// Success means that a 2xx answer was stored at the archive path, not that its content is the
// expected one. The callbacks set on the request refer to local variables of this function, so the
// request must not be kept beyond this call.
Result<void> download_runtime_archive(SetupState& state, http::HttpClient& http, const std::string& url,
                                      const fs::path& archive, const DownloadLimits& limits) {
  // Messages use this redacted form; the full address goes into the request alone.
  const std::string shown = http::redact_url(url);
  if (!is_secure_source(url))
    return std::unexpected(fmt::format("Failed to download {}: insecure URL scheme refused", shown));
  http::Request r;
  r.url = url;
  r.connect_timeout = limits.connect;
  // A large archive takes long, but a trickle never holds the setup for good.
  r.total_timeout = limits.total;
  r.stall_timeout = limits.stall;
  r.stall_with_total = true;
  r.min_rate_bytes = limits.min_rate_bytes;
  r.min_rate_window = limits.min_rate_window;
  r.min_average_rate = limits.min_average_rate;
  r.max_body = limits.max_bytes;
  r.named_by = limits.named_by;
  // A runtime archive begins with a ZIP record: anything else is refused at its first bytes, not
  // after it has filled the disk.
  bool not_zip = false;
  r.check_start_bytes = 4;
  r.check_start = [&not_zip](std::string_view start) -> std::optional<std::string> {
    if (looks_like_zip(start)) return std::nullopt;
    not_zip = true;
    return std::string("the body is not a ZIP archive");
  };
  r.cancel = state.tools.cancel_flag();
  // -1 differs from every possible tenth, so the first report with a known total is logged even at
  // 0%.
  int last_tenth = -1;
  bool body_started = false;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  r.on_progress = [&state, &last_tenth, &body_started, &received, &expected](std::uint64_t got,
                                                                             std::optional<std::uint64_t> total) {
    body_started = true;
    received = got;
    expected = total;
    // With no total, or a total of zero, there is no share to compute and the division below must
    // not run. The counters above are already set, since the failure texts need them in this case
    // too.
    if (!total || *total == 0) return true;
    // One line per tenth keeps the record's bounded log from filling with download lines. 3 MiB of
    // 10 MiB gives tenth 3 and logs 30%; further reports log nothing until 4 MiB have arrived.
    const int tenth = static_cast<int>(got * 10 / *total);
    if (tenth != last_tenth) {
      last_tenth = tenth;
      record_setup_log_line(state.desktop,
                            fmt::format("Downloaded {:.1f} of {:.1f} MiB ({}%)", static_cast<double>(got) / 1048576.0,
                                        static_cast<double>(*total) / 1048576.0, tenth * 10));
    }
    return true;
  };
  // The archive's folder takes the file: the same test the download's own file gets, made first so
  // its failure names the archive.
  {
    const fs::path probe =
        archive.parent_path() / fmt::format(".{}.part-probe-{}", archive.filename().string(), ::getpid());
    // O_EXCL together with O_NOFOLLOW makes sure that a new file is created and that no existing
    // file or link is opened. The name is removed at once. If the process is killed in between,
    // remove_setup_leftovers collects the file by its ".part-" name, provided the archive is
    // called ARCHIVE_FILE.
    const UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
      return std::unexpected(fmt::format("Failed to create {}: {}", lossy_path_text(archive), os_error_text(errno)));
    ::unlink(probe.c_str());
  }
  auto resp = http.download(r, archive);
  // The order of these cases matters. A refused start is also a failed download, so it is tested
  // first; then a failure to write the local file, then one during the body, where the amount
  // received is worth telling. What remains failed before any progress was reported, so there is
  // no amount to give.
  if (!resp) {
    if (not_zip)
      return std::unexpected(fmt::format(
          "Failed to read zip: invalid Zip archive: the download from {} does not begin as a ZIP archive does", shown));
    // Only a failure of this machine's disk names the archive; the network's says what the server did.
    if (body_started && is_local_write_failure(resp.error()))
      return std::unexpected(fmt::format("Failed to write download to {}: {}", lossy_path_text(archive), resp.error()));
    if (body_started)
      return std::unexpected(fmt::format("Failed to download {}: {}", shown,
                                         transfer_failure_words(resp.error(), received, expected, limits)));
    return std::unexpected(fmt::format("Failed to download {}: {}", shown, resp.error()));
  }
  // An HTTP error status is an answer and not a transport failure, so it arrives here with resp
  // set.
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(fmt::format("Download failed ({}): {}", status_text(resp->status), shown));
  }
  return {};
}

// Gives the one form in which digests are compared: 64 lower-case hex digits. White space around
// the value and upper-case letters are accepted; a different length or a single other character is
// an error. The message quotes the value as it was given, before trimming.
Result<std::string> normalize_sha256_hex(std::string_view value) {
  std::string t = ascii_lower(trim_unicode(value));
  bool ok = t.size() == 64;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  if (!ok) return std::unexpected(fmt::format("Invalid SHA-256 checksum format: {}", value));
  return t;
}

Result<std::string> resolve_runtime_zip_checksum(http::HttpClient& http, const ReleaseSources& sources,
                                                 const std::string& url, const std::string& named_by) {
  const ChecksumSettings& settings = sources.checksum;
  // A digest given as a setting needs no request. A blank one counts as not given, but a malformed
  // one is an error and does not fall through to the checksum file.
  if (settings.digest) {
    std::string t = trim_unicode(*settings.digest);
    if (!t.empty()) return normalize_sha256_hex(t);
  }
  std::string address;
  // An address derived from the archive's is held to the rule of the document that named the archive.
  std::string origin;
  if (settings.address) {
    address = *settings.address;
  } else if (url == default_runtime_zip_url()) {
    address = default_runtime_zip_checksum_url();
  } else {
    // For an archive at X the checksum is looked for at X with ".sha256" appended.
    address = url + ".sha256";
    origin = named_by;
  }
  const std::string shown = http::redact_url(address);
  if (!is_secure_source(address)) {
    return std::unexpected(fmt::format("Failed to download zip checksum {}: insecure URL scheme refused", shown));
  }
  http::Request request = get_request(address, CHECKSUM_BODY_LIMIT, sources.request_limit);
  request.named_by = std::move(origin);
  auto resp = http.send(request);
  if (!resp)
    return std::unexpected(
        fmt::format("Failed to download zip checksum {}: {}", shown, http::failure_cause(resp.error())));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        fmt::format("Checksum download failed ({}): {}. Set TANDRELL_LEROBOT_ZIP_SHA256 or provide a valid "
                    "TANDRELL_LEROBOT_ZIP_SHA256_URL.",
                    status_text(resp->status), shown));
  }
  // The loop below steps through whole characters, so the body has to be valid UTF-8 before it
  // starts.
  if (!is_valid_utf8(resp->body)) {
    return std::unexpected(fmt::format("Failed to read checksum payload {}: not a UTF-8 text", shown));
  }
  // The first run of non-white-space characters.
  const std::string& b = resp->body;
  // This takes the digest out of the usual checksum line of digest, spaces and file name. With a
  // line break in front, start is 1, the first space behind 64 digits sets end to 65, and the text
  // from 1 with length 64 is used. If nothing follows the digest, end stays at the size of the
  // body.
  std::size_t i = 0, start = std::string::npos, end = b.size();
  while (i < b.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(b, i, cp);
    if (is_unicode_space(cp)) {
      if (start != std::string::npos) {
        end = i;
        break;
      }
    } else if (start == std::string::npos) {
      start = i;
    }
    i += n;
  }
  if (start == std::string::npos) return std::unexpected(fmt::format("Checksum payload is empty: {}", shown));
  return normalize_sha256_hex(std::string_view(b).substr(start, end - start));
}

Result<std::string> sha256_file_hex(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(
        fmt::format("Failed to open {} for checksum verification: {}", lossy_path_text(file), os_error_text(errno)));
  }
  // Read ahead in the kernel, and a buffer that stays in the cache: a large one costs more in copying
  // than it saves in calls.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(64u << 10);
  int err = 0;
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n == 0) break;
    if (n < 0) {
      // errno is saved now because the calls that finish and free the digest context may change
      // it; the error is reported after the context has been freed.
      err = errno;
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (err) {
    return std::unexpected(
        fmt::format("Failed to read {} during checksum verification: {}", lossy_path_text(file), os_error_text(err)));
  }
  std::string hex;
  // Two digits for each byte, so 10 becomes "0a". The 32 bytes give 64 lower-case characters, the
  // same form normalize_sha256_hex returns, and a plain comparison of the two is enough.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<void> verify_sha256_checksum(const fs::path& file, std::string_view expected) {
  // The expected value is checked first, so a malformed one fails without reading the whole
  // archive.
  auto want = normalize_sha256_hex(expected);
  PELMOR_TRY_VOID(want);
  auto got = sha256_file_hex(file);
  PELMOR_TRY_VOID(got);
  if (*got != *want) {
    return std::unexpected(
        fmt::format("Checksum verification failed for {}: expected {}, got {}", lossy_path_text(file), *want, *got));
  }
  return {};
}

// Succeeds when the archive matches its digest, or when no checksum file exists and enforcement is
// off. An error is returned and not sent to the sink, so after a failure the sink has seen at most
// "started" for this step; the caller has to report the outcome.
Result<void> verify_runtime_archive(http::HttpClient& http, const ReleaseSources& sources, const ProgressSink& sink,
                                    const std::string& url, const fs::path& archive,
                                    const std::optional<std::string>& known_digest, const std::string& named_by) {
  const bool enforced = sources.checksum.enforced;
  const auto& digest_setting = sources.checksum.digest;
  const bool setting_given = digest_setting && !trim_unicode(*digest_setting).empty();
  // The digest setting wins; then the manifest's digest; then the checksum file, which is fetched
  // whatever the switch says. Only a checksum file that does not exist lets an unenforced install
  // go unchecked.
  Result<std::string> digest = std::unexpected(std::string());
  if (!setting_given && known_digest) {
    // A malformed digest from the manifest is an error. It does not lead to the checksum file,
    // which would replace the stricter source with another.
    digest = normalize_sha256_hex(*known_digest);
  } else {
    digest = resolve_runtime_zip_checksum(http, sources, url, named_by);
    // Only the server's own answer that the file does not exist is "missing"; a refused hop is a
    // failed check.
    const bool absent = !digest && (digest.error().starts_with("Checksum download failed (404 ") ||
                                    digest.error().starts_with("Checksum download failed (410 "));
    if (absent && !enforced && !setting_given) {
      if (url != default_runtime_zip_url()) {
        log_diagnostic("[setup] archive {} installed without checksum verification", http::redact_url(url));
      }
      emit_setup_progress(sink, "verify", "success",
                          "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)");
      return {};
    }
  }
  emit_setup_progress(sink, "verify", "started", "Verifying lerobot-pelmor archive integrity");
  // A digest that could not be obtained fails here, after "started" has been sent, so the failure
  // belongs to the "verify" step.
  PELMOR_TRY_VOID(digest);
  if (auto ok = verify_sha256_checksum(archive, *digest); !ok) return ok;
  emit_setup_progress(sink, "verify", "success");
  return {};
}

// Both the direct and the cached lookup use this one description, so the same prefix, size limit
// and rule on secure addresses apply whichever way a tag is found.
TagListing runtime_tag_listing(const ReleaseSources& sources) {
  return TagListing{.source = sources.tags,
                    .prefix = std::string(RELEASE_TAG_PREFIX),
                    .user_agent = "PelmorStudio/lerobot-tag-check",
                    .max_body = TAGS_BODY_LIMIT,
                    .normalise_commits = true,
                    .secure_only = true,
                    .failure_text = runtime_tag_failure_text};
}

Result<std::optional<TagEntry>> fetch_latest_runtime_tag(http::HttpClient& http, const ReleaseSources& sources) {
  return fetch_tag_listing(http, runtime_tag_listing(sources));
}

// An empty result means either that no release tag was found or that the lookup failed; callers
// that must tell these apart need fetch_latest_runtime_tag, which returns the error.
std::optional<TagEntry> cached_latest_runtime_tag(TagCache& cache, http::HttpClient& http,
                                                  const ReleaseSources& sources) {
  // The steady clock does not jump when the system time is set, so the age of a cached answer
  // stays right.
  const auto now = std::chrono::steady_clock::now();
  auto answer = cached_tag_listing(cache, http, runtime_tag_listing(sources), now);
  if (!answer) {
    // A broken cache is passed by, and its failures are not reported.
    auto direct = fetch_latest_runtime_tag(http, sources);
    return direct ? *direct : std::nullopt;
  }
  // Three layers are unwrapped here: whether the cache gave an answer, whether that answer is a
  // failure, and whether the listing held a tag.
  if (!*answer) {
    log_diagnostic("[setup] Failed to resolve latest lerobot tag: {}", answer->error());
    return std::nullopt;
  }
  return **answer;
}

// An empty optional means a readable manifest that has no entry for the runtime; an error means
// that the manifest could not be fetched or parsed. Single members that are unusable are left out
// and do not fail the whole.
Result<std::optional<RuntimeReleaseMetadata>> fetch_runtime_release_metadata(http::HttpClient& http,
                                                                             const ReleaseSources& sources) {
  const std::string& url = sources.manifest_url;
  if (!url.empty() && !is_secure_source(url)) {
    return std::unexpected(
        fmt::format("Failed to download updater manifest: insecure URL scheme refused for {}", http::redact_url(url)));
  }
  auto resp = http.send(get_request(url, MANIFEST_BODY_LIMIT, sources.request_limit));
  if (!resp)
    return std::unexpected(fmt::format("Failed to download updater manifest: {}", http::failure_cause(resp.error())));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(
        fmt::format("Updater manifest download failed ({}): {}", status_text(resp->status), http::redact_url(url)));
  }
  auto doc = records::parse_object_text<RuntimeManifest>(resp->body, records::BadUtf8::Refuse);
  // Parsing can succeed and still give no value, which is the case of JSON that is not an object.
  // It is tested before the parse error, and the lines below may then dereference doc twice.
  if (doc && !*doc) return std::unexpected(std::string("Invalid updater manifest JSON: expected an object"));
  if (!doc) return std::unexpected(fmt::format("Invalid updater manifest JSON: {}", doc.error()));
  if (!(*doc)->modules || !(*doc)->modules->runtime) return std::optional<RuntimeReleaseMetadata>{};
  const auto& [tag, commit, zip, digest, size] = *(*doc)->modules->runtime;
  RuntimeReleaseMetadata m;
  m.source = url;
  if (tag) {
    std::string t = trim_unicode(*tag);
    // A tag without the "pelmor/" prefix is treated as absent, so other sources can still supply
    // one.
    if (t.size() >= 7 && t.starts_with("pelmor/")) m.tag = t;
  }
  if (commit) m.commit = normalize_commit_sha(*commit);
  if (zip) {
    std::string z = trim_unicode(*zip);
    if (!z.empty()) m.zip_url = z;
  }
  // Blank counts as absent, but anything else is kept as written, even if malformed. Dropping it
  // here would hide the mistake; kept, it makes the check fail when it is passed on to
  // verify_runtime_archive.
  if (digest && !trim_unicode(*digest).empty()) m.sha256 = *digest;
  // A negative number, a fraction or a text is ignored and leaves the size unset.
  if (size && size->is_number_unsigned()) m.size = size->get<std::uint64_t>();
  return std::optional<RuntimeReleaseMetadata>{m};
}

// A missing file and an unreadable one give the same empty result, so callers cannot tell them
// apart.
std::optional<LerobotCommitMarker> read_commit_marker(const fs::path& setup_dir) {
  auto read = read_file(setup_dir / COMMIT_MARKER);
  if (!read) return std::nullopt;
  // Unreadable (not JSON, not an object, a wrong-typed member, a bad byte) reads as no marker.
  auto marker = records::parse_text<LerobotCommitMarker>(*read, records::BadUtf8::Refuse);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

// The tag member comes first. Without it the commit member may itself hold a tag, since
// write_installed_release_marker puts the tag there when it has no commit: a commit of
// "pelmor/1.2" is returned as the tag, while a plain hash gives nothing.
std::optional<std::string> marker_release_tag(const fs::path& setup_dir) {
  auto m = read_commit_marker(setup_dir);
  if (!m) return std::nullopt;
  if (m->tag) return m->tag;
  std::string c = trim_unicode(m->commit);
  if (c.size() >= 7 && c.starts_with("pelmor/")) return c;
  return std::nullopt;
}

Result<void> write_commit_marker(const fs::path& setup_dir, const std::string& commit,
                                 const std::optional<std::string>& tag) {
  // The marker holds exactly what was given: a text that is not UTF-8 is refused, not repaired.
  for (const std::string* text : {&commit, tag ? &*tag : nullptr}) {
    if (text && !is_valid_utf8(*text))
      return std::unexpected(std::string("Failed to serialize commit marker: invalid UTF-8 text"));
  }
  const std::string text = records::to_pretty_text(LerobotCommitMarker{commit, tag});
  // Durable: a crash right after must not leave an empty marker behind.
  if (auto ec = replace_file_durably(setup_dir / COMMIT_MARKER, text, ReplaceOptions{.mode = std::nullopt})) {
    return std::unexpected(fmt::format("Failed to write commit marker: {}", os_error_text(ec)));
  }
  return {};
}

// Runs once the runtime is in place and returns nothing, because the marker only informs: without
// a manifest the other sources are used. The previous marker is read before it is overwritten, as
// its tag and commit may carry over into the new one.
void write_installed_release_marker(http::HttpClient& http, const ReleaseSources& sources, const fs::path& setup_dir,
                                    const fs::path& runtime_dir, const std::optional<std::string>& archive_url) {
  std::optional<RuntimeReleaseMetadata> manifest;
  if (auto m = fetch_runtime_release_metadata(http, sources); m && *m) manifest = **m;
  auto marker_tag = marker_release_tag(setup_dir);
  std::optional<std::string> marker_commit;
  if (auto mk = read_commit_marker(setup_dir)) marker_commit = normalize_commit_sha(mk->commit);
  auto head_tag = git_head_release_tag(runtime_dir);
  std::optional<std::string> archive_tag;
  if (!head_tag && archive_url) archive_tag = release_tag_from_zip_url(*archive_url);
  auto head_commit = git_head_commit(runtime_dir);

  // The tag at the runtime's git head describes the files in place, so it wins. Next comes the tag
  // in the archive's address, then the previous marker's, and the manifest's last, as that tells
  // what is on offer and not what was installed.
  std::optional<std::string> tag = head_tag      ? head_tag
                                   : archive_tag ? archive_tag
                                   : marker_tag  ? marker_tag
                                                 : (manifest ? manifest->tag : std::nullopt);
  std::optional<std::string> commit = head_commit;
  // With an archive address, the commits of the old marker and the manifest are passed over,
  // because they may belong to another release. If the address yields tag T and there is no git
  // head, both members of the marker hold T, and marker_release_tag gives T back.
  if (!commit) {
    // An archive install names its release by tag; otherwise a known commit comes first.
    if (!archive_url && marker_commit)
      commit = marker_commit;
    else if (!archive_url && manifest && manifest->commit)
      commit = manifest->commit;
    else
      commit = tag;
  }
  // With neither a commit nor a tag there is nothing to record, and an existing marker is left as
  // it is.
  if (!commit) return;
  const auto written = write_commit_marker(setup_dir, *commit, tag);  // advisory: a failure changes nothing
  (void)written;
}

}  // namespace pelmor::setup
