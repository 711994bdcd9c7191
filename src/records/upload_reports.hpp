/*
 * The module's output goes through de_discovery_report or de_jobs_report, which pass it to
 * parse_text for the matching record type. Neither wrapper calls check_upload_protocol, so the
 * caller hands it the report's protocolVersion as a separate step before relying on the contents.
 * DiscoveryReport nests UploadDataset and SkippedDataset, and JobsReport nests UploadJob. As in
 * the other records, fields() ties each key to its member.
 */
#pragma once
// Reports of the dataset upload module (camelCase), read from its whole standard output and written
// back to the front end with every declared key.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// Serves both as the default in the two reports and as the value the check compares with, so a
// report built from defaults passes. Raising it moves both at once.
inline constexpr std::uint32_t UPLOAD_PROTOCOL_VERSION = 1;

struct UploadDataset {
  std::string name;
  std::string path;
  std::string infoPath;  // chosen by the module: check it lies under the dataset before reading it
  std::string codebaseVersion;
  std::uint64_t totalEpisodes = 0;
  std::uint64_t totalFrames = 0;
  static constexpr std::string_view RECORD_NAME = "UploadDataset";
  static constexpr auto fields() {
    using R = UploadDataset;
    return std::tuple{field("name", &R::name),
                      field("path", &R::path),
                      field("infoPath", &R::infoPath),
                      field("codebaseVersion", &R::codebaseVersion),
                      field("totalEpisodes", &R::totalEpisodes),
                      field("totalFrames", &R::totalFrames)};
  }
  bool operator==(const UploadDataset&) const = default;
};

// A type of its own, so that a dataset left out carries a reason and needs no invented version or
// totals.
struct SkippedDataset {
  std::string name;
  std::string path;
  std::string reason;
  static constexpr std::string_view RECORD_NAME = "SkippedDataset";
  static constexpr auto fields() {
    return std::tuple{field("name", &SkippedDataset::name), field("path", &SkippedDataset::path),
                      field("reason", &SkippedDataset::reason)};
  }
  bool operator==(const SkippedDataset&) const = default;
};

struct UploadJob {
  std::string id;
  std::string sourcePath;
  std::string repoId;
  std::string revision;
  // Plain text and not an enum, so the type admits any word; code that branches on it needs a path
  // for words it does not know.
  std::string state;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> completedAt;
  std::uint64_t attemptCount = 0;
  // A number, unlike the text times around it, so it cannot be compared with them directly. A NaN
  // held here would make a job unequal to its own copy, because the defaulted operator== compares
  // the doubles.
  std::optional<double> nextAttemptAt;  // written shortest with ".0"; null when absent or not finite
  // Null keeps a total that was not given apart from a real total of zero.
  std::optional<std::uint64_t> filesTotal;
  std::optional<std::uint64_t> bytesTotal;
  std::optional<std::string> remoteUrl;
  std::optional<std::string> lastError;
  static constexpr std::string_view RECORD_NAME = "UploadJob";
  static constexpr auto fields() {
    using R = UploadJob;
    return std::tuple{field("id", &R::id),
                      field("sourcePath", &R::sourcePath),
                      field("repoId", &R::repoId),
                      field("revision", &R::revision),
                      field("state", &R::state),
                      field("createdAt", &R::createdAt),
                      field("updatedAt", &R::updatedAt),
                      field("startedAt", &R::startedAt),
                      field("completedAt", &R::completedAt),
                      field("attemptCount", &R::attemptCount),
                      field("nextAttemptAt", &R::nextAttemptAt),
                      field("filesTotal", &R::filesTotal),
                      field("bytesTotal", &R::bytesTotal),
                      field("remoteUrl", &R::remoteUrl),
                      field("lastError", &R::lastError)};
  }
  bool operator==(const UploadJob&) const = default;
};

// Both lists may be empty, so a root without datasets still makes a complete report.
struct DiscoveryReport {
  std::uint32_t protocolVersion = UPLOAD_PROTOCOL_VERSION;
  std::string root;
  std::vector<UploadDataset> datasets;
  std::vector<SkippedDataset> skipped;
  static constexpr std::string_view RECORD_NAME = "DiscoveryReport";
  static constexpr auto fields() {
    return std::tuple{field("protocolVersion", &DiscoveryReport::protocolVersion),
                      field("root", &DiscoveryReport::root), field("datasets", &DiscoveryReport::datasets),
                      field("skipped", &DiscoveryReport::skipped)};
  }
  bool operator==(const DiscoveryReport&) const = default;
};
PELMOR_RECORD_EXTERN(DiscoveryReport);

struct JobsReport {
  std::uint32_t protocolVersion = UPLOAD_PROTOCOL_VERSION;
  std::vector<UploadJob> jobs;
  static constexpr std::string_view RECORD_NAME = "JobsReport";
  static constexpr auto fields() {
    return std::tuple{field("protocolVersion", &JobsReport::protocolVersion), field("jobs", &JobsReport::jobs)};
  }
  bool operator==(const JobsReport&) const = default;
};
PELMOR_RECORD_EXTERN(JobsReport);

// A parse failure comes back in the Result. The report owns its strings, so the output text may be
// released once this returns.
inline Result<DiscoveryReport> de_discovery_report(std::string_view out) { return parse_text<DiscoveryReport>(out); }
inline Result<JobsReport> de_jobs_report(std::string_view out) { return parse_text<JobsReport>(out); }
// "Unsupported upload protocol version {}; expected {}"
Result<void> check_upload_protocol(std::uint32_t version);

}  // namespace pelmor::records
