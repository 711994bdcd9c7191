/*
 * Collects the machine's LAN address and battery reading into one record, sets the user's password
 * through a system tool and keeps a marker file in the home folder. The address comes from the
 * interface list at each call. The battery comes from an external reader that runs on its own
 * thread and leaves its result in the shared SystemBatteryCache, where callers wait for it a
 * limited time. The cache's mutex guards the last result and the `reading` flag, and at most one
 * reader per cache is under way.
 */
#include "modules/settings/services/system_info.hpp"

#include <ifaddrs.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "modules/settings/services/tool_runner.hpp"
#include "platform/process.hpp"
#include "records/record.hpp"
#include "services/environment/environment_settings.hpp"

namespace pelmor::settings {

// Goes line by line, and a last line without a newline is still examined. A matching line without
// a colon adds nothing, while one with nothing after the colon adds an empty candidate, which
// is_private_ipv4 turns down.
std::vector<std::string> ipconfig_candidates(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("IPv4 Address") != std::string_view::npos) {
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        v = v.substr(0, v.find(':'));
        out.push_back(trim_unicode(v));
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_private_ipv4(std::string_view candidate) {
  int parts[4];
  int count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = candidate.find('.', start);
    std::string_view p = candidate.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth part is refused here, before it could be written past the end of `parts`.
    if (count == 4) return false;
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    // At most three characters keep `v` at 999 or less, so it cannot overflow. Leading zeros are
    // read as decimal: "010" is 10.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    parts[count++] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return false;
  // In the 172 block the second part decides: 16 and 31 are private, 15 and 32 are not.
  return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
         (parts[0] == 192 && parts[1] == 168);
}

std::string choose_ip_address(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (is_private_ipv4(c)) return c;
  if (!candidates.empty()) return candidates.front();
  return "Disconnected";
}

// When the interface list cannot be read the result is empty, which choose_ip_address turns into
// "Disconnected".
std::vector<std::string> local_ipv4_candidates() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

// Runs on the reader thread without the cache's lock, so callers can give up waiting meanwhile.
// Each way to fail gets its own text: the limit, a closing program, a failed start, a bad exit
// status and output that does not parse.
Result<records::BatteryData> run_battery_reader(const fs::path& program, std::chrono::milliseconds limit,
                                                hand_offs::BatteryProgram* shared) {
  SpawnOptions opts;
  opts.program = program.string();
  // What the reader starts ends with it, even when the program is killed.
  opts.guard_tree = true;
  // At the limit or a close run_command ends the reader's whole tree.
  auto out = shared ? hand_offs::run_battery_program(*shared, opts, limit) : run_command(opts, limit);
  // run_command's failures are told apart by their text, so this prefix and the closing text must
  // stay in step with it.
  if (!out && out.error().starts_with("Timed out after"))
    return std::unexpected(tool_timeout_text("The battery reader (tandrell-battery)", limit));
  if (!out && out.error() == COMMAND_CLOSING_ERROR)
    return std::unexpected(tool_closing_text("The battery reader (tandrell-battery)"));
  if (!out) return std::unexpected(fmt::format("Failed to run battery reader: {}", out.error()));
  if (!out->status.success()) {
    // The reader's own first words on its error stream say what is wrong (no bus, no gauge, ...).
    const std::string said = trim_unicode(lossy_utf8(out->stderr_bytes));
    const std::string first = trim_unicode(said.substr(0, said.find('\n')));
    const std::string status = exit_status_text(out->status);
    if (first.empty()) return std::unexpected(fmt::format("Battery reader failed with status: {}", status));
    return std::unexpected(fmt::format("Battery reader failed with status: {}. {}", status, first));
  }
  const std::string text = trim_unicode(lossy_utf8(out->stdout_bytes));
  auto data = records::parse_text<records::BatteryData>(text);
  if (!data) return std::unexpected(fmt::format("Failed to parse battery data: {}", data.error()));
  return data;
}

}  // namespace

// A finished result of at most 5 seconds is returned at once, a reader under way is joined, and
// otherwise a new one is started. The last two cases then share the same wait.
Result<records::BatteryData> read_battery_data(const directory::BaseDir& base, SystemBatteryCache& cache,
                                               std::chrono::milliseconds wait,
                                               const std::shared_ptr<hand_offs::BatteryProgram>& shared) {
  std::unique_lock lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Failures are cached like readings, so a broken reader is not started again on every call. The
  // age counts from when the reader finished: a call 4 seconds later is answered from here, one 6
  // seconds later starts a reader.
  if (!cache.reading && cache.last && now - cache.last->first <= std::chrono::seconds(5)) return cache.last->second;
  if (!cache.reading) {
    const auto dir = directory::get_runtime_scripts_dir(base);
    if (!dir) {
      cache.last = std::pair{now, Result<records::BatteryData>(std::unexpected(dir.error()))};
      return cache.last->second;
    }
    // The previous reader has set `reading` back and only returns now.
    if (cache.reader.valid()) cache.reader.wait();
    // Set under the lock before the thread starts, so a second caller waits for this reader
    // instead of starting another.
    cache.reading = true;
    // The path and the shared program are captured by value because the reader may outlive this
    // call. The cache is captured by reference, which holds because its destructor waits for this
    // future.
    cache.reader = std::async(std::launch::async, [&cache, program = *dir / "tandrell-battery", shared] {
      auto result = run_battery_reader(program, cache.reader_limit, shared.get());
      {
        // The result and the flag change under one lock, so a woken caller that sees `reading`
        // false also sees the new result.
        std::lock_guard done(cache.mutex);
        cache.last = std::pair{std::chrono::steady_clock::now(), std::move(result)};
        cache.reading = false;
      }
      cache.answered.notify_all();
    });
  }
  // The lock is released during the wait, which lets the reader store its result. The predicate
  // covers spurious wake-ups and a reader that has already finished.
  cache.answered.wait_for(lock, wait, [&cache] { return !cache.reading; });
  if (cache.last) return cache.last->second;
  return std::unexpected(std::string("Battery reader has not answered yet"));
}

// A battery failure does not fail the whole record: it is logged and a reading built from the
// error text takes its place.
records::SystemInfo collect_system_info(const directory::BaseDir& base, SystemBatteryCache& cache,
                                        const std::shared_ptr<hand_offs::BatteryProgram>& program) {
  records::SystemInfo info;
  info.ip_address = choose_ip_address(local_ipv4_candidates());
  info.temperature = "Unknown";
  auto battery = read_battery_data(base, cache, SYSTEM_INFO_BATTERY_WAIT, program);
  if (battery) {
    info.battery_data = *battery;
  } else {
    log_diagnostic("Failed to read battery data: {}", battery.error());
    info.battery_data = records::failed_battery_reading(battery.error());
  }
  return info;
}

Result<std::string> set_system_password(std::string_view /*username*/, std::string_view password,
                                        std::chrono::milliseconds limit) {
  if (trim_unicode(password).empty()) return std::unexpected(std::string("Password cannot be empty"));
  // The length is counted in characters, not bytes: "pässword" is 9 bytes but 8 characters and is
  // long enough.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < password.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(password, i, cp);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (chars < 8) return std::unexpected(std::string("Password must be at least 8 characters"));
  // The explicit length 4 is needed because the set contains a NUL, which would otherwise end it
  // before the ':'. A line break would start a second record in chpasswd's input.
  if (password.find_first_of(std::string_view("\n\r\0:", 4)) != std::string_view::npos) {
    return std::unexpected(std::string("Password cannot contain line breaks, NUL or ':'"));
  }
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_name) return std::unexpected(std::string("Failed to set password: unknown system user"));
  // Copied because getpwuid returns static storage that a later call may overwrite.
  const std::string user = pw->pw_name;
  // chpasswd reads "user:password" on standard input; -n: sudo never waits for a password of its own.
  ToolRun run{"sudo", {"-n", "chpasswd"}, {}, user + ":" + std::string(password) + "\n"};
  run.limit = limit;
  run.helper = "The password tool (sudo chpasswd)";
  auto out = run_tool(run);
  if (!out) return std::unexpected(fmt::format("Failed to set password: {}", out.error()));
  if (!out->status.success()) {
    std::string why = trim_unicode(lossy_utf8(out->stderr_bytes));
    if (why.empty()) why = exit_status_text(out->status);
    return std::unexpected(fmt::format("Failed to set password: {}", why));
  }
  return fmt::format("Password updated for {}", user);
}

fs::path ssh_password_marker_path() {
  const auto home = directory::home_dir();
  return (home ? *home : fs::path(".")) / ".tandrell_ssh_password_changed";
}

// Only the file's presence counts; the "true" written into it is not read back here.
bool read_ssh_password_changed_marker() { return environment::path_present(ssh_password_marker_path()); }

// Both directions can be repeated: setting the mark again rewrites the file, and clearing a mark
// that is not there succeeds.
Result<void> write_ssh_password_changed_marker(bool changed) {
  const fs::path path = ssh_password_marker_path();
  if (changed) {
    if (auto w = environment::write_settings_file(path, "true"); !w) {
      return std::unexpected(fmt::format("Failed to write password status file: {}", w.error()));
    }
    return {};
  }
  if (!environment::path_present(path)) return {};
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is removed as a link. A real
  // directory gets the EISDIR text here, since the error unlink gives for one differs between
  // systems.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("Failed to remove password status file: {}", os_error_text(EISDIR)));
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(fmt::format("Failed to remove password status file: {}", os_error_text(errno)));
  }
  return {};
}

}  // namespace pelmor::settings
