#pragma once
// Release tags of the runtime ("pelmor/" + major.minor.patch) and the release-tags listing format.
// Pure functions; an input that does not qualify gives nullopt, never an error.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

using VersionTriple = std::array<std::uint64_t, 3>;
inline constexpr std::string_view RELEASE_TAG_PREFIX = "pelmor/";

// `prefix` + optional single lower-case "v" + exactly three u64 parts (each "+"? digits).
std::optional<VersionTriple> parse_prefixed_version(std::string_view name, std::string_view prefix);
std::optional<VersionTriple> parse_semver(std::string_view tag);  // prefix "pelmor/"
std::optional<TagEntry> newest_prefixed_tag(std::vector<TagEntry> entries, std::string_view prefix);
std::optional<std::string> normalize_commit_sha(std::string_view text);
std::optional<std::string> release_tag_from_zip_url(std::string_view url);

// The array of a listing: descend "tags" while the value is an object; an array gives its elements.
std::vector<Json> listing_elements(const Json& value);
std::optional<TagEntry> parse_runtime_tag_entry(const Json& element);  // commit normalised
std::optional<TagEntry> parse_tag_entry(const Json& element);          // commit trimmed only
std::vector<TagEntry> collect_json_records(const std::vector<Json>& elements);
std::vector<TagEntry> collect_tag_entries(const std::vector<Json>& elements);
std::vector<std::string> collect_trimmed_lines(std::string_view text);
std::vector<TagEntry> collect_nonempty_lines(std::string_view text);

// A string is a commit text of 4..64 hex digits (safe to hand to git as an argument).
bool is_hex_commit_argument(std::string_view text);

}  // namespace pelmor::setup
