/*
 * Reads a version text by cutting a view down from the front: trim, prefix, at most one mark, then
 * an optional search and the suffixes. What remains is split at the dots and each part must be a
 * whole decimal number. Each step works on what the one before it left, so their order decides
 * which texts qualify.
 */
#include "base/version.hpp"

#include <charconv>

#include "base/text.hpp"

namespace pelmor {

namespace {

// A run of decimal digits that fits 64 bits; anything else (a sign, a space, an overflow) is nullopt.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  const char* first = digits.data();
  const char* last = first + digits.size();
  std::uint64_t v = 0;
  // from_chars takes no plus sign or space, and for an unsigned type no minus. It stops quietly at
  // the first other character, so "12a" is caught only by ptr falling short of last.
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// The first run of digits and dots, without dots at its ends; empty when the text has no digit.
std::string_view first_dotted_number(std::string_view s) {
  const auto first = s.find_first_of("0123456789");
  if (first == std::string_view::npos) return {};
  s.remove_prefix(first);
  s = s.substr(0, s.find_first_not_of("0123456789."));
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text, const VersionForm& form) {
  // Declared outside the branch because text becomes a view into it and is read until the end.
  std::string trimmed;
  if (form.trim) {
    trimmed = trim_unicode(text);
    text = trimmed;
  }
  if (!text.starts_with(form.prefix)) return std::nullopt;
  text.remove_prefix(form.prefix.size());
  if (!text.empty() && form.marks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  if (form.search) {
    text = first_dotted_number(text);
    if (text.empty()) return std::nullopt;
  }
  ParsedVersion out;
  if (form.suffixes) {
    // The build is cut first, so a dash inside it starts no pre-release: "1.2.3+a-b" leaves
    // "1.2.3", while "1.2.3-rc-1+b" gives the pre-release "rc-1".
    text = text.substr(0, text.find('+'));
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
      out.pre_release = std::string(text.substr(dash + 1));
      text = text.substr(0, dash);
    }
  }
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (form.plus_signs && part.starts_with('+')) part.remove_prefix(1);
    // An empty part fails here, which refuses "", "1." and "1..2".
    const auto n = parse_decimal(part);
    if (!n || *n > form.max_part) return std::nullopt;
    out.numbers.push_back(*n);
    if (form.parts != 0 && out.numbers.size() > form.parts) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Too many numbers already ended the loop; this catches too few, such as "1.2" when three are
  // wanted.
  if (form.parts != 0 && out.numbers.size() != form.parts) return std::nullopt;
  return out;
}

}  // namespace pelmor
