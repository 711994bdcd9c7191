/*
 * Scans for Wi-Fi networks, reports the current one, and joins or leaves one by running a command
 * line tool and reading its text output. The netsh and nmcli namespaces hold the argument builders
 * and parsers, which start no process, and a class for each tool passes those arguments to
 * run_tool and turns the outcome into a value or an error text. Cleaning and merging a scan is a
 * separate step, normalize_wifi_networks, which the two classes do not call themselves. The
 * factories at the end choose the implementation, by build platform or by name.
 */
#include "modules/settings/services/wifi_service.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "modules/settings/services/tool_runner.hpp"

namespace pelmor::settings {

Json encode(const WifiNetwork& n) { return records::encode(n); }

namespace {

// Writes one code point as one to four bytes: U+20AC takes the three-byte branch and becomes E2 82
// AC. The value is not checked, so it must be a code point up to 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode lower case for the sort key (the C library's simple mapping, with final sigma).
std::string unicode_lower(std::string_view s) {
  // Made once and kept for the life of the process. Naming the locale makes the sort key
  // independent of the one the program runs in. If it cannot be made, ASCII letters are still
  // lowered.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(s, i, cp);
    char32_t low = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') low = cp - 'A' + 'a';
    } else if (loc) {
      low = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    if (cp == U'\u03A3') {
      // Final sigma: a capital sigma after a letter and not before one.
      const bool after = !out.empty();
      std::size_t j = i + n;
      char32_t next = 0;
      // The comma operator first decodes the following character into `next`, then tests whether
      // it is a letter. A sigma followed by a letter keeps the ordinary small form.
      const bool before = j < s.size() && (utf8_char_at(s, j, next), loc && iswalpha_l(static_cast<wint_t>(next), loc));
      if (after && !before) low = U'\u03C2';
    }
    append_utf8(out, low);
    // Moves on by at least one byte, so the loop ends even when the decoder reports a length of 0.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// An empty value, "--" and "none" in any letter case count as open. Other text is taken as the
// name of a security type.
bool is_open_security(std::string_view s) {
  if (s.empty() || s == "--") return true;
  if (s.size() != 4) return false;
  return ascii_iequals(s, "none");
}

// The sort is stable, so networks of equal strength stay in the order the tool listed them.
void sort_by_signal(std::vector<WifiNetwork>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const WifiNetwork& a, const WifiNetwork& b) { return a.signal_strength > b.signal_strength; });
}

std::string stream_text(const std::string& bytes) { return lossy_utf8(bytes); }

}  // namespace

// The first pass cleans each entry and keeps one per name, the second sorts by strength and then
// by name. " Cafe " at 70 and "Cafe" at 40 become a single "Cafe" at 70, with the security of the
// stronger entry. Entries with a blank name are dropped.
std::vector<WifiNetwork> normalize_wifi_networks(std::vector<WifiNetwork> networks) {
  std::vector<WifiNetwork> kept;
  for (auto& n : networks) {
    n.ssid = trim_unicode(n.ssid);
    if (n.ssid.empty()) continue;
    // Clamped before the duplicates are compared, so a reading of 250 counts as 100 and does not
    // displace an earlier entry at 100.
    n.signal_strength = std::clamp(n.signal_strength, 0, 100);
    const std::string sec = trim_unicode(n.security);
    n.security = is_open_security(sec) ? std::string("Open") : sec;
    // Names are compared exactly, so "Cafe" and "cafe" stay two networks. On equal strength the
    // entry seen first is kept.
    auto same = std::find_if(kept.begin(), kept.end(), [&](const WifiNetwork& k) { return k.ssid == n.ssid; });
    if (same == kept.end()) {
      kept.push_back(std::move(n));
    } else if (n.signal_strength > same->signal_strength) {
      *same = std::move(n);
    }
  }
  std::vector<std::pair<std::string, WifiNetwork>> keyed;
  keyed.reserve(kept.size());
  // The key is computed once per network instead of in every comparison. Reading k.ssid beside
  // std::move(k) is sound: the move is only a cast, and the key is finished before emplace_back
  // moves the network.
  for (auto& k : kept) keyed.emplace_back(unicode_lower(k.ssid), std::move(k));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.signal_strength != b.second.signal_strength)
      return a.second.signal_strength > b.second.signal_strength;
    // The lowered names compare byte by byte, which for UTF-8 is code point order, not a
    // language's alphabetical order.
    return a.first < b.first;
  });
  std::vector<WifiNetwork> out;
  out.reserve(keyed.size());
  for (auto& [_, n] : keyed) out.push_back(std::move(n));
  return out;
}

// The password is not a parameter, so it cannot reach the log line. A missing security prints as
// None, a given one as Some("WPA2") with quotes, backslashes and control characters escaped.
std::string wifi_connect_log_line(std::string_view ssid, const std::optional<std::string>& security) {
  std::string sec = "None";
  if (security) {
    sec = "Some(\"";
    for (char c : *security) {
      // As unsigned, the bytes of a multi-byte UTF-8 character are 0x80 or more and pass through
      // unchanged; a signed char could be negative and be taken for a control character.
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        sec += '\\';
        sec += c;
      } else if (c == '\n') {
        sec += "\\n";
      } else if (c == '\r') {
        sec += "\\r";
      } else if (c == '\t') {
        sec += "\\t";
      } else if (u < 0x20 || u == 0x7F) {
        sec += fmt::format("\\u{{{:x}}}", u);
      } else {
        sec += c;
      }
    }
    sec += "\")";
  }
  return fmt::format("Connecting to WiFi: {} with password: [REDACTED] and security: {}", ssid, sec);
}

// ---------------------------------------------------------------- netsh

namespace netsh {

// The Bssid mode makes netsh list the access points with their Signal lines, which parse_networks
// reads.
std::vector<std::string> scan_args() { return {"wlan", "show", "networks", "mode=Bssid"}; }
std::vector<std::string> interfaces_args() { return {"wlan", "show", "interfaces"}; }
std::vector<std::string> add_profile_args(const std::string& profile_path) {
  return {"wlan", "add", "profile", "filename=" + profile_path};
}
std::vector<std::string> connect_args(const std::string& ssid) { return {"wlan", "connect", "name=" + ssid}; }
std::vector<std::string> disconnect_args() { return {"wlan", "disconnect"}; }

// Joins program and arguments into one string under the quoting rules by which Windows C programs
// split their command line. The program is always quoted; an argument is quoted only when it is
// empty or holds a space, tab or quote.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    out += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    // Backslashes are held back until the next character shows what they mean. Before a quote they
    // are doubled and one more escapes the quote, so one backslash and a quote become three
    // backslashes and a quote; before other characters they stay as they are.
    std::size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    // Backslashes at the end are doubled, or the last one would escape the closing quote and the
    // argument would run on.
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

// Lines lose their indentation here, which lets key_value match a key at the start of a line.
// Blank lines stay as empty strings, and a final newline adds no extra line. The nmcli parsers use
// it too.
std::vector<std::string> output_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(trim_unicode(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The outer optional is empty when the line does not start with the key, the inner one when it
// does but has no colon. The key is a prefix, so "SSID 1 : Home" matches "SSID" while "BSSID 1 :
// ..." does not. The value runs from the first colon, so later colons stay in it.
std::optional<std::optional<std::string>> key_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::optional<std::string>{};
  return std::optional<std::string>{trim_unicode(line.substr(colon + 1))};
}

// Without a percent sign there is no value and the caller keeps what it had. With one, "85%" gives
// 85 and text that is not a whole number gives 0.
std::optional<std::int32_t> signal_of(std::string_view value) {
  const auto pct = value.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  std::string_view num = value.substr(0, pct);
  if (num.empty()) return 0;
  std::string_view digits = num;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::int32_t v = 0;
  // from_chars takes a leading '-' but not a '+', so the plus is removed first.
  if (num.front() == '+') num.remove_prefix(1);
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // A number too large for 32 bits ends here and counts as 0.
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return 0;
  return v;
}

// Works as a small state machine: an SSID line closes the network being collected and opens the
// next, and the lines after it fill that one in. When one network has several Signal lines, the
// last readable one counts.
std::vector<WifiNetwork> parse_networks(std::string_view stdout_text) {
  std::vector<WifiNetwork> list;
  WifiNetwork cur;
  for (const auto& line : output_lines(stdout_text)) {
    if (auto ssid = key_value(line, "SSID")) {
      // A hidden network has an empty name and is left out of the list.
      if (!cur.ssid.empty()) list.push_back(cur);
      if (*ssid) cur = WifiNetwork{**ssid, 0, ""};
    } else if (auto sig = key_value(line, "Signal")) {
      if (*sig)
        if (auto v = signal_of(**sig)) cur.signal_strength = *v;
    } else if (auto auth = key_value(line, "Authentication")) {
      if (*auth) cur.security = **auth;
    } else if (auto sec = key_value(line, "Security")) {
      if (*sec) cur.security = **sec;
    }
  }
  // No further SSID line follows the last network, so it is added here.
  if (!cur.ssid.empty()) list.push_back(cur);
  sort_by_signal(list);
  return list;
}

// Remembers the last value of each key over the whole output and decides only at the end, so the
// order of the lines does not matter. The signal stays 0 when no line gives one, and the security
// is reported as "Unknown" because it is not read.
std::optional<WifiNetwork> parse_interfaces(std::string_view stdout_text) {
  std::string ssid, state;
  std::int32_t signal = 0;
  for (const auto& line : output_lines(stdout_text)) {
    if (auto v = key_value(line, "SSID")) {
      if (*v) ssid = **v;
    } else if (auto sig = key_value(line, "Signal")) {
      if (*sig)
        if (auto s = signal_of(**sig)) signal = *s;
    } else if (auto st = key_value(line, "State")) {
      if (*st) state = **st;
    }
  }
  if (state.find("connected") != std::string::npos && !ssid.empty()) return WifiNetwork{ssid, signal, "Unknown"};
  return std::nullopt;
}

// Each input character is handled once, so the ampersand of an entity just written is not escaped
// again. It covers the five characters XML has predefined entities for, which makes the result
// usable in element text and in attributes.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The SSID fills both the profile's own name and the network name, and the connect step relies on
// this because it asks netsh for a profile named like the SSID. The profile is always WPA2 with a
// passphrase and AES. Both values are escaped first, so a "<" in a passphrase cannot break the
// document.
std::string wlan_profile_xml(std::string_view ssid, std::string_view passphrase) {
  const std::string s = xml_escape(ssid), p = xml_escape(passphrase);
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\n"
      "    <name>{0}</name>\n"
      "    <SSIDConfig>\n"
      "        <SSID>\n"
      "            <name>{0}</name>\n"
      "        </SSID>\n"
      "    </SSIDConfig>\n"
      "    <connectionType>ESS</connectionType>\n"
      "    <connectionMode>auto</connectionMode>\n"
      "    <MSM>\n"
      "        <security>\n"
      "            <authEncryption>\n"
      "                <authentication>WPA2PSK</authentication>\n"
      "                <encryption>AES</encryption>\n"
      "                <useOneX>false</useOneX>\n"
      "            </authEncryption>\n"
      "            <sharedKey>\n"
      "                <keyType>passPhrase</keyType>\n"
      "                <protected>false</protected>\n"
      "                <keyMaterial>{1}</keyMaterial>\n"
      "            </sharedKey>\n"
      "        </security>\n"
      "    </MSM>\n"
      "</WLANProfile>",
      s, p);
}

}  // namespace netsh

namespace {

// Sets no limit and no helper name, so each run has ToolRun's default limit and error texts call
// the tool "netsh".
class NetshWifi final : public WifiTool {
 public:
  // A tool that could not start or was stopped and a tool that ended with a failure status give
  // different texts; the second carries what it wrote to standard error. A successful scan may
  // still be an empty list.
  Result<std::vector<WifiNetwork>> scan() override {
    auto out = run_tool({"netsh", netsh::scan_args(), {}, {}});
    if (!out) return std::unexpected(fmt::format("Failed to scan WiFi: {}", out.error()));
    if (!out->status.success())
      return std::unexpected(fmt::format("WiFi scan failed: {}", stream_text(out->stderr_bytes)));
    return netsh::parse_networks(stream_text(out->stdout_bytes));
  }

  Result<std::optional<WifiNetwork>> current() override {
    auto out = run_tool({"netsh", netsh::interfaces_args(), {}, {}});
    if (!out) return std::unexpected(fmt::format("Failed to get current WiFi: {}", out.error()));
    // A failure status is answered as "no current network", not as an error; only a run that did
    // not complete is an error.
    if (!out->status.success()) return std::optional<WifiNetwork>{};
    return netsh::parse_interfaces(stream_text(out->stdout_bytes));
  }

  // Joining takes two runs: the first stores a profile with the passphrase, the second connects to
  // it by name. If the second fails, the stored profile is left in place.
  Result<std::string> connect(const std::string& ssid, const std::string& password,
                              const std::optional<std::string>& security, std::stop_token /*cancel*/) override {
    const std::string doc = netsh::wlan_profile_xml(ssid, password);
    write_console_line(stdout, wifi_connect_log_line(ssid, security));
    // The profile holds the passphrase in clear: a new 0600 file in our private 0700 folder, with a
    // name of our own (never the SSID), removed on every path before we answer.
    auto dir = ensure_private_temp_dir();
    if (!dir) return std::unexpected(fmt::format("Failed to create WiFi profile: {}", dir.error()));
    // The writer's number in the name lets a later start remove what a kill left.
    std::string path = (*dir / network_profile_template()).string();
    // mkostemps writes the chosen name into `path` itself, so the later uses see the real file.
    // The 4 is the length of the fixed ending after the placeholder characters, and O_CLOEXEC
    // keeps the descriptor out of the tools started afterwards.
    const int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Failed to create WiFi profile: {}", os_error_text(errno)));
    int write_err = write_all(fd, doc).value();
    // Closing can report a write that failed late, so it is checked too; an earlier write error
    // takes precedence.
    if (::close(fd) != 0 && write_err == 0) write_err = errno;
    if (write_err != 0) {
      ::unlink(path.c_str());
      return std::unexpected(fmt::format("Failed to create WiFi profile: {}", os_error_text(write_err)));
    }
    // run_tool returns only when netsh has ended, so the file can go right after it. It is removed
    // before the result is looked at, which covers both error returns below.
    auto add = run_tool({"netsh", netsh::add_profile_args(path), {}, {}});
    ::unlink(path.c_str());
    if (!add) return std::unexpected(fmt::format("Failed to add WiFi profile: {}", add.error()));
    if (!add->status.success()) {
      return std::unexpected(fmt::format("Failed to add profile: {}", stream_text(add->stderr_bytes)));
    }
    auto conn = run_tool({"netsh", netsh::connect_args(ssid), {}, {}});
    if (!conn) return std::unexpected(fmt::format("Failed to connect to WiFi: {}", conn.error()));
    if (!conn->status.success()) {
      return std::unexpected(fmt::format("Connection failed: {}", stream_text(conn->stderr_bytes)));
    }
    return fmt::format("Successfully connected to {}", ssid);
  }

  Result<std::string> disconnect() override {
    auto out = run_tool({"netsh", netsh::disconnect_args(), {}, {}});
    if (!out) return std::unexpected(fmt::format("Failed to disconnect from WiFi: {}", out.error()));
    if (!out->status.success()) {
      return std::unexpected(fmt::format("Disconnect failed: {}", stream_text(out->stderr_bytes)));
    }
    return std::string("Successfully disconnected from WiFi");
  }
};

}  // namespace

// ---------------------------------------------------------------- nmcli

namespace nmcli {

// Gives the text of the refusal, or nothing when the name may be used. Line breaks are tested
// before the general control characters, which include them, so that they get their own message.
std::optional<std::string_view> ssid_refusal(std::string_view ssid) {
  if (trim_unicode(ssid).empty()) return SSID_EMPTY_REFUSED;
  if (has_line_break(ssid)) return SSID_LINE_BREAK_REFUSED;
  for (std::size_t i = 0; i < ssid.size();) {
    char32_t cp = 0;
    i += utf8_char_at(ssid, i, cp);
    // Besides the control characters up to 0x1F and from 0x7F to 0x9F, this refuses the Unicode
    // marks that set or override text direction, because they can make a name display in a
    // different order from the one it is stored in.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return SSID_CONTROL_REFUSED;
  }
  return std::nullopt;
}

// The order of the columns is a contract with parse_scan, which reads name, signal and security by
// position. Terse mode separates them with colons.
std::vector<std::string> scan_args() { return {"-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list"}; }
// ACTIVE comes first because parse_current looks there for "yes".
std::vector<std::string> current_args() { return {"-t", "-f", "ACTIVE,SSID,SIGNAL", "device", "wifi", "list"}; }
std::vector<std::string> connect_args(const std::string& ssid, bool with_password) {
  // With --ask nmcli asks for the passphrase and reads it from standard input.
  if (with_password) return {"--ask", "device", "wifi", "connect", ssid};
  return {"device", "wifi", "connect", ssid};
}
std::vector<std::string> devices_args() { return {"-t", "-f", "DEVICE,TYPE", "device"}; }
std::vector<std::string> disconnect_args(const std::string& device) { return {"device", "disconnect", device}; }

// Splits a terse line at its colons; nmcli puts a backslash before a colon or backslash inside a
// value. Cafe\:1:70:WPA2 gives "Cafe:1", "70" and "WPA2". There is always at least one field, even
// for an empty line.
std::vector<std::string> split_terse(std::string_view line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // Stepping over the escaped character keeps it from being read as a separator. A lone
      // backslash at the end of the line is kept as text.
      out.back() += line[++i];
    } else if (line[i] == ':') {
      out.emplace_back();
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

// Lines with fewer than three fields and hidden networks are skipped. Access points with the same
// name stay separate entries here; normalize_wifi_networks merges them.
std::vector<WifiNetwork> parse_scan(std::string_view stdout_text) {
  std::vector<WifiNetwork> list;
  for (const auto& line : netsh::output_lines(stdout_text)) {
    auto f = split_terse(line);
    if (f.size() < 3 || f[0].empty()) continue;
    std::int32_t signal = 0;
    // The result is not checked because from_chars leaves `signal` untouched when there is no
    // number, so an unreadable value counts as 0.
    std::from_chars(f[1].data(), f[1].data() + f[1].size(), signal);
    list.push_back({f[0], signal, f[2]});
  }
  sort_by_signal(list);
  return list;
}

// The first line marked active with a name wins. Its security is "Unknown" because current_args
// does not ask for that column.
std::optional<WifiNetwork> parse_current(std::string_view stdout_text) {
  for (const auto& line : netsh::output_lines(stdout_text)) {
    auto f = split_terse(line);
    if (f.size() < 3 || f[0] != "yes" || f[1].empty()) continue;
    std::int32_t signal = 0;
    std::from_chars(f[2].data(), f[2].data() + f[2].size(), signal);
    return WifiNetwork{f[1], signal, "Unknown"};
  }
  return std::nullopt;
}

// The type must be exactly "wifi", so a "wifi-p2p" entry is not picked. With several adapters the
// first one listed is used.
std::optional<std::string> wifi_device(std::string_view stdout_text) {
  for (const auto& line : netsh::output_lines(stdout_text)) {
    auto f = split_terse(line);
    if (f.size() >= 2 && f[1] == "wifi" && !f[0].empty()) return f[0];
  }
  return std::nullopt;
}

}  // namespace nmcli

namespace {

constexpr const char* NMCLI_HELPER = "The Wi-Fi tool (nmcli)";

// Every job goes through nmcli_run with a limit of its own kind: scan, query or join. Only
// connecting can be cancelled by the caller.
class NmcliWifi final : public WifiTool {
 public:
  explicit NmcliWifi(const WifiLimits& limits) : m_limits(limits) {}

  Result<std::vector<WifiNetwork>> scan() override {
    auto out = run_tool(nmcli_run(nmcli::scan_args(), m_limits.scan));
    if (!out) return std::unexpected(fmt::format("Failed to scan WiFi: {}", out.error()));
    if (!out->status.success())
      return std::unexpected(fmt::format("WiFi scan failed: {}", stream_text(out->stderr_bytes)));
    return nmcli::parse_scan(stream_text(out->stdout_bytes));
  }

  Result<std::optional<WifiNetwork>> current() override {
    auto out = run_tool(nmcli_run(nmcli::current_args(), m_limits.query));
    if (!out) return std::unexpected(fmt::format("Failed to get current WiFi: {}", out.error()));
    // As with netsh, a failure status means "no current network" and not an error.
    if (!out->status.success()) return std::optional<WifiNetwork>{};
    return nmcli::parse_current(stream_text(out->stdout_bytes));
  }

  // The name and password are checked before a process starts, so a refused request changes
  // nothing on the system. The passphrase travels on standard input and is not among the
  // arguments.
  Result<std::string> connect(const std::string& ssid, const std::string& password,
                              const std::optional<std::string>& security, std::stop_token cancel) override {
    write_console_line(stdout, wifi_connect_log_line(ssid, security));
    // nmcli reads its own options among the words of a command (and has no "--"): a name that starts
    // with "-" would be taken as one.
    if (ssid.starts_with('-')) return std::unexpected(std::string(nmcli::SSID_DASH_REFUSED));
    // The rule for any text on a command line: no line break, no control character, and not blank.
    if (auto why = nmcli::ssid_refusal(ssid)) return std::unexpected(std::string(*why));
    // The passphrase is one line of nmcli's input; a line break would answer its next question.
    if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
      return std::unexpected(std::string(nmcli::PASSWORD_LINE_BREAK_REFUSED));
    }
    // With an empty password nmcli gets neither --ask nor any input, so it does not stop to ask
    // for a passphrase.
    const bool with_password = !password.empty();
    ToolRun run = nmcli_run(nmcli::connect_args(ssid, with_password), m_limits.join);
    run.cancel = cancel;
    // The newline completes the line nmcli waits for when it asks for the passphrase.
    if (with_password) run.input = password + "\n";
    auto out = run_tool(run);
    if (!out) return std::unexpected(fmt::format("Failed to connect to WiFi: {}", out.error()));
    if (!out->status.success()) {
      const std::string err = stream_text(out->stderr_bytes);
      // nmcli uses these words when the passphrase is missing or was not accepted, so the user
      // gets a clear password message instead of the tool's raw text.
      if (err.find("Secrets were required") != std::string::npos) {
        return std::unexpected(std::string(nmcli::PASSWORD_REFUSED));
      }
      return std::unexpected(fmt::format("Connection failed: {}", err));
    }
    return fmt::format("Successfully connected to {}", ssid);
  }

  // nmcli disconnects a device, not a network, so the Wi-Fi device is looked up first. Each of the
  // two runs has the full query limit, so the call can take up to about twice that before it gives
  // up.
  Result<std::string> disconnect() override {
    auto devices = run_tool(nmcli_run(nmcli::devices_args(), m_limits.query));
    if (!devices) return std::unexpected(fmt::format("Failed to disconnect from WiFi: {}", devices.error()));
    if (!devices->status.success()) {
      return std::unexpected(fmt::format("Disconnect failed: {}", stream_text(devices->stderr_bytes)));
    }
    auto device = nmcli::wifi_device(stream_text(devices->stdout_bytes));
    if (!device) return std::unexpected(std::string("Disconnect failed: no Wi-Fi device"));
    auto out = run_tool(nmcli_run(nmcli::disconnect_args(*device), m_limits.query));
    if (!out) return std::unexpected(fmt::format("Failed to disconnect from WiFi: {}", out.error()));
    if (!out->status.success()) {
      return std::unexpected(fmt::format("Disconnect failed: {}", stream_text(out->stderr_bytes)));
    }
    return std::string("Successfully disconnected from WiFi");
  }

 private:
  // Gives every run its limit and the readable helper name, so a timeout says "The Wi-Fi tool
  // (nmcli) did not answer within ..." instead of naming the bare program.
  static ToolRun nmcli_run(std::vector<std::string> args, std::chrono::milliseconds limit) {
    ToolRun run{"nmcli", std::move(args), {}, {}};
    run.limit = limit;
    run.helper = NMCLI_HELPER;
    return run;
  }
  // Held by value, so the limits passed in need not outlive the tool.
  WifiLimits m_limits;
};

}  // namespace

std::unique_ptr<WifiTool> make_netsh_wifi() { return std::make_unique<NetshWifi>(); }
std::unique_ptr<WifiTool> make_nmcli_wifi(const WifiLimits& limits) { return std::make_unique<NmcliWifi>(limits); }
// The choice is made when the program is built: netsh on Windows, nmcli with its default limits
// elsewhere. Both classes are compiled on every platform, so either can also be made directly
// through its own factory.
std::unique_ptr<WifiTool> make_platform_wifi() {
#ifdef _WIN32
  return make_netsh_wifi();
#else
  return make_nmcli_wifi();
#endif
}

}  // namespace pelmor::settings
