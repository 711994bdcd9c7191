/*
 * Pure helpers that turn untrusted text into values the kiosk can act on, and build the texts and
 * argument lists it hands out. Nicknames pass through one cleaning step, and starts add a stricter
 * rule on top of it. Drive keys are reduced to a fixed set of letters, then sorted and made unique
 * before they go into a packet as compact JSON. The remaining functions read process ids, dates
 * and output lines, or word exit codes and failed replies. Nothing here keeps state between calls,
 * and input that cannot be used yields an error, an empty optional or a skipped item.
 */
#include "modules/kiosk/services/kiosk_rules.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/date_time.hpp"
#include "base/directory.hpp"
#include "base/text.hpp"
#include "records/record.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::kiosk {

namespace {
constexpr std::string_view DRIVE_KEYS = "adefqrswxz";
constexpr std::size_t RELAY_BODY_LIMIT = 300;
}  // namespace

// The '@' signs are dropped in one run from the front, so " @@bob " gives "bob", while "@ @bob"
// gives "@bob": the blank ends the run and the second trim removes just that blank.
Result<std::string> validate_nickname(std::string_view raw) {
  std::string s = trim_unicode(raw);
  std::size_t at = 0;
  while (at < s.size() && s[at] == '@') ++at;
  s = trim_unicode(std::string_view(s).substr(at));
  if (s.empty()) return std::unexpected(std::string("Nickname cannot be empty"));
  // The explicit length 5 keeps the final NUL in the search set; built from the bare literal, the
  // view would end before it and a name with an embedded NUL would pass.
  if (s.find_first_of(std::string_view("/\\\n\r\0", 5)) != std::string::npos || s == "." || s == "..") {
    return std::unexpected(std::string("Nickname contains invalid characters"));
  }
  return s;
}

// Cleaning comes first, so the stricter directory rule judges the trimmed name without its leading
// '@', and an empty name gets the kiosk's own message.
Result<std::string> validate_start_nickname(std::string_view raw) {
  std::string s = PELMOR_TRY(validate_nickname(raw));
  return directory::validate_nickname(s);
}

std::vector<std::string> filter_manual_drive_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) {
    std::string k = trim_unicode(key);
    // Only the ASCII letters A-Z lower-case to one of the ten, so one byte decides.
    if (k.size() != 1) continue;
    const char c = ascii_lower(k[0]);
    if (DRIVE_KEYS.find(c) != std::string_view::npos) out.emplace_back(1, c);
  }
  return out;
}

// Sorting must come before std::unique, which removes only neighbouring repeats: {"W", "a", "w"}
// filters to w, a, w, sorts to a, w, w and ends as a, w.
std::vector<std::string> normalize_manual_drive_keys(const std::vector<std::string>& keys) {
  auto out = filter_manual_drive_keys(keys);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Lines that are blank, signed with '-', mixed with other text or too large are skipped without an
// error, so "12\nabc\n+7" gives 12 and 7. Repeated numbers are kept.
std::vector<std::uint32_t> collect_u32_lines(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t = trim_unicode(line);
    std::string_view digits = t;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint64_t v = 0;
    bool fits = true;
    for (char c : digits) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
      // the 64-bit value cannot wrap, however long the line is. 4294967295 is kept, 4294967296 is
      // dropped.
      if (v > 0xFFFFFFFFull) {
        fits = false;
        break;
      }
    }
    if (!fits) continue;
    if (out.empty()) out.reserve(4);
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

std::vector<std::string> build_manual_drive_command(std::string_view nickname, std::uint16_t port) {
  return {"run",
          "--no-sync",
          "tandrell-manual-drive",
          fmt::format("--id={}", nickname),
          "--remote-ip=127.0.0.1",
          fmt::format("--udp-port={}", port),
          "--fps=30"};
}

std::vector<std::string> build_untorque_args(std::string_view nickname) {
  return {"run", "--no-sync", "-m", "lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque",
          fmt::format("--id={}", nickname)};
}

namespace {
// The field names and their order here define the JSON that the packet carries, so renaming one
// changes what the receiver must read.
struct ManualDrivePacket {
  std::string nickname;
  std::vector<std::string> pressed_keys;
  std::uint64_t sent_at_ms = 0;
  static constexpr std::string_view RECORD_NAME = "ManualDrivePacket";
  static constexpr auto fields() {
    using R = ManualDrivePacket;
    return std::tuple{records::field("nickname", &R::nickname), records::field("pressed_keys", &R::pressed_keys),
                      records::field("sent_at_ms", &R::sent_at_ms)};
  }
};
}  // namespace

std::string manual_drive_packet(std::string_view nickname, const std::vector<std::string>& keys,
                                std::uint64_t sent_at_ms) {
  return records::to_compact_text(ManualDrivePacket{std::string(nickname), keys, sent_at_ms});
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string untorque_status_text(const ExitStatus& status) {
  // A negative code has its high bit set once viewed as unsigned, so -1 reads "exit code:
  // 0xffffffff"; a code such as 3, or an end without a code, takes the shared wording.
  if (status.code && (static_cast<std::uint32_t>(*status.code) & 0x80000000u)) {
    return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(*status.code));
  }
  return exit_status_text(status);
}

std::string relay_error_message(std::string_view prefix, long status, std::string_view body) {
  const std::string status_text = http::status_text(status);
  const std::string trimmed = trim_unicode(lossy_utf8(body));
  if (trimmed.empty()) return fmt::format("{} ({})", prefix, status_text);
  // Runs of white space become one blank.
  std::string joined;
  // A gap is only remembered here and written as one blank before the next visible character, so
  // white space never costs more than one byte of the limit.
  bool gap = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(trimmed, i, cp);
    if (is_unicode_space(cp)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined.push_back(' ');
      gap = false;
      joined.append(trimmed, i, n);
    }
    i += n;
  }
  if (joined.size() > RELAY_BODY_LIMIT) {
    // If a three-byte character fills bytes 299 to 301, byte 300 is a continuation byte, so the
    // cut moves back to 299 and the character is dropped whole. The dots come on top of the 300
    // bytes.
    std::size_t cut = RELAY_BODY_LIMIT;
    // Never inside a character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
    joined = joined.substr(0, cut) + "...";
  }
  return fmt::format("{} ({}): {}", prefix, status_text, joined);
}

std::optional<std::uint64_t> rfc3339_to_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_date_time_text(*text);
  if (!t || t->seconds < 0) return std::nullopt;
  // The clamp keeps the millisecond part at 999 or less, so it cannot spill into the next second.
  // 12 seconds and 345678901 nanoseconds give 12345.
  return static_cast<std::uint64_t>(t->seconds) * 1000 + std::min<std::uint32_t>(t->nanos, 999'999'999) / 1'000'000;
}

// The returned view points into the caller's buffer, so it must be used or copied before that
// buffer changes.
std::optional<std::string_view> host_output_line(std::string_view raw, bool ended_by_lf) {
  if (ended_by_lf && raw.ends_with('\r')) raw.remove_suffix(1);
  if (!is_valid_utf8(raw)) return std::nullopt;
  return raw;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace pelmor::kiosk
