#pragma once
// Version texts: decimal numbers separated by dots. One reader for every form the program reads (the
// signed update manifest, the desktop update check, release tags); the form names what may surround
// the numbers and how many there are. Pure functions; a text that does not qualify gives nullopt.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

struct VersionForm {
  bool trim = false;          // Unicode white space at both ends is dropped first
  std::string_view prefix{};  // must lead the text (after the trim), e.g. "pelmor/"
  std::string_view marks{};   // one of these letters may lead the numbers, e.g. "vV"
  bool search = false;        // the first run of digits and dots, whatever surrounds it; end dots dropped
  bool plus_signs = false;    // each number may carry one leading '+'
  bool suffixes = false;      // "-<pre-release>" and "+<build>" may follow; the build is dropped
  std::size_t parts = 0;      // exactly this many numbers; 0: one or more
  std::uint64_t max_part = std::numeric_limits<std::uint64_t>::max();
};

struct ParsedVersion {
  std::vector<std::uint64_t> numbers;
  std::string pre_release;  // empty for a release (and for a bare "-")
  bool operator==(const ParsedVersion&) const = default;
};

std::optional<ParsedVersion> parse_version(std::string_view text, const VersionForm& form);

// The signed update manifest's versions: [vV]N.N.N[-pre][+build], each number at most 10^9, nothing
// around them.
inline constexpr VersionForm MANIFEST_VERSION_FORM{
    .marks = "vV", .suffixes = true, .parts = 3, .max_part = 1'000'000'000};
// The desktop update check's versions: the first dotted number anywhere in the text ("v1.2", "1.2.3-beta",
// "release 2").
inline constexpr VersionForm LOOSE_VERSION_FORM{.trim = true, .search = true};
// Release tags: `prefix`, an optional lower-case "v", then three numbers, each with an optional '+'.
constexpr VersionForm release_tag_form(std::string_view prefix) {
  return VersionForm{.trim = true, .prefix = prefix, .marks = "v", .plus_signs = true, .parts = 3};
}

}  // namespace pelmor
