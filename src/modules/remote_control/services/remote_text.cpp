/*
 * Turns numbers into text and nicknames into restricted names. Both number forms split a double
 * into shortest digits and a decimal point position, then lay these out plainly or with an
 * exponent. The sanitisers walk the text by UTF-8 character, so a multi-byte character gives one
 * replacement, not one per byte.
 */
#include "modules/remote_control/services/remote_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/text.hpp"

namespace pelmor::remote {

namespace {

// Shortest round-trip digits and the decimal exponent: value = 0.d1d2d3... * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

// Takes finite values only; callers handle NaN and infinity first. 12.5 is written as "1.25e+01",
// which gives digits "125" and point 2; 0.00001 gives "1" and -4. The sign is kept apart, so -0
// stays negative.
Digits shortest_digits(double value) {
  Digits d;
  d.negative = std::signbit(value);
  const double a = std::fabs(value);
  if (a == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  std::string mant(s.substr(0, e));
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point, so the position is one more than the exponent.
  d.point = exp + 1;
  return d;
}

// Three cases by point position: "1" with -4 gives 0.00001, "36" with 4 gives 3600, and "125" with
// 2 gives 12.5. force_fraction matters only for whole values, turning 30 into 30.0.
std::string plain(const Digits& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (force_fraction) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace

std::string trim(std::string_view s) { return trim_unicode(s); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain(shortest_digits(value), false);
}

std::string format_f64_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double a = std::fabs(value);
  const Digits d = shortest_digits(value);
  // Zero needs its own test, as it lies below 1e-4 and would otherwise get an exponent.
  if (a == 0 || (a >= 1e-4 && a < 1e16)) return plain(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  // The exponent has no plus sign or padding: 1.5e16 has digits "15" and point 17, giving e16.
  out += fmt::format("e{}", d.point - 1);
  return out;
}

std::string format_some_f64(std::optional<double> value) {
  return value ? fmt::format("Some({})", format_f64_debug(*value)) : std::string("None");
}

// Distinct nicknames can give one result: "arm 1" and "arm-1" both become "arm_1". Case is kept.
std::string sanitize_key_state_name(std::string_view nickname) {
  std::string out;
  std::size_t i = 0;
  while (i < nickname.size()) {
    char32_t cp;
    const std::size_t len = utf8_char_at(nickname, i, cp);
    const bool keep = len == 1 && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'));
    out.push_back(keep ? static_cast<char>(cp) : '_');
    i += len;
  }
  return out;
}

// " @Left Arm!" becomes "left-arm": the blank and the "!" each turn into '-', and the last one is
// trimmed. Inner runs of '-' are not merged.
std::string sanitize_rollout_name(std::string_view name) {
  const std::string t = trim(name);
  std::string_view s(t);
  while (!s.empty() && s.front() == '@') s.remove_prefix(1);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = utf8_char_at(s, i, cp);
    char c = '-';
    if (len == 1) {
      if (cp >= 'A' && cp <= 'Z') {
        c = ascii_lower(static_cast<char>(cp));
      } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-') {
        c = static_cast<char>(cp);
      }
    }
    out.push_back(c);
    i += len;
  }
  const auto b = out.find_first_not_of('-');
  // Reached for an empty name and for one with nothing usable, such as "@@" or "---".
  if (b == std::string::npos) return "robot";
  const auto e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace pelmor::remote
