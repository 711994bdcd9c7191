#include "modules/kiosk/services/manual_drive_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/directory.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "services/log/log_writer.hpp"
#include "services/process/runtime_child.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/owned_thread.hpp"
#include "services/runs/run_supervisor.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::kiosk {

namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t PREFERRED_PORT = 5561;
constexpr const char* LOG_EVENT = "kiosk-host-log";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A bound loopback socket, or the errno of the failed step.
std::pair<int, int> bound_udp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, err};
  }
  return {fd, 0};
}

void monitor_bridge(AppContext& app, const std::shared_ptr<runs::RunEventChannel>& events, const StopFlag& flag,
                    const std::string& nickname, const std::optional<std::filesystem::path>& log_path,
                    const std::stop_token& stop) {
  while (auto e = events->next(stop)) {
    if (flag->load()) break;
    std::string message;
    switch (e->kind) {
      case runs::RunEvent::Kind::Stdout:
      case runs::RunEvent::Kind::Stderr: {
        const std::string line = trim_unicode(lossy_utf8(e->text));
        if (line.empty()) continue;
        message = fmt::format("[{}] {} {}", nickname, e->kind == runs::RunEvent::Kind::Stdout ? "MANUAL" : "MANUAL-ERR",
                              line);
        break;
      }
      case runs::RunEvent::Kind::Error:
        message = fmt::format("[{}] MANUAL-ERR {}", nickname, e->text);
        break;
      case runs::RunEvent::Kind::Terminated:
        continue;
    }
    app.emit(LOG_EVENT, Json(message));
    if (log_path) append_log_line(*log_path, std::string_view("manual-drive"), message);
  }
  events->close_receiver();
}

}  // namespace

const runs::RunRules MANUAL_DRIVE_RULES = [] {
  runs::RunRules r;
  r.kind = RunKind::KioskTorque;
  r.log_event = LOG_EVENT;
  r.exit.event = "kiosk-manual-drive-shutdown";
  r.exit.message = "Manual drive bridge process exited unexpectedly";
  r.stop.method = runs::StopMethod::KillTree;
  r.stop.not_found = "Manual drive bridge not running for nickname: {}";
  r.stop.answer = "Manual drive bridge stopped for nickname: {}";
  r.stop.kill_failure = "Failed to end manual drive bridge process tree: {}";
  return r;
}();

// PELMOR_MANUAL_DRIVE_PORT replaces the preferred port (0: whatever the system picks), so bridges
// of programs side by side on one machine do not race for the one port.
std::uint16_t preferred_port() {
  const char* v = std::getenv("PELMOR_MANUAL_DRIVE_PORT");
  if (!v || !*v) return PREFERRED_PORT;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *end == '\0' && n <= 65535 ? static_cast<std::uint16_t>(n) : PREFERRED_PORT;
}

Result<std::uint16_t> reserve_manual_drive_udp_port() {
  auto [fd, err] = bound_udp(preferred_port());
  if (fd < 0) {
    std::tie(fd, err) = bound_udp(0);
    if (fd < 0)
      return std::unexpected(fmt::format("Failed to reserve UDP port for manual drive: {}", os_error_text(err)));
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int got = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int gerr = errno;
  ::close(fd);
  if (got != 0)
    return std::unexpected(fmt::format("Failed to read reserved UDP port for manual drive: {}", os_error_text(gerr)));
  return ntohs(a.sin_port);
}

Result<std::filesystem::path> manual_drive_log_path(const directory::BaseDir& base) {
  auto root = PELMOR_TRY(directory::get_project_root(base));
  return root / "logs" / "manual-drive.log";
}

Result<void> send_manual_drive_packet(std::string_view nickname, const std::vector<std::string>& keys,
                                      std::uint16_t port) {
  const std::string payload = manual_drive_packet(nickname, keys, wall_clock_ms());
  auto [fd, err] = bound_udp(0);
  if (fd < 0) return std::unexpected(fmt::format("Failed to open UDP socket: {}", os_error_text(err)));
  sockaddr_in to = loopback(port);
  const ssize_t sent =
      ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int serr = errno;
  ::close(fd);
  if (sent < 0) return std::unexpected(fmt::format("Failed to send manual drive packet: {}", os_error_text(serr)));
  return {};
}

Result<void> send_manual_drive_keys(KioskManualDriveProcess& registry, std::string_view raw_nickname,
                                    const std::vector<std::string>& keys) {
  const std::string nickname = PELMOR_TRY(validate_nickname(raw_nickname));
  const auto pressed = normalize_manual_drive_keys(keys);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.ports.find(nickname);
    if (!registry.entries.contains(nickname) || it == registry.ports.end()) {
      return std::unexpected(fmt::format("Manual drive bridge is not running for nickname: {}", nickname));
    }
    port = it->second;
  }
  return send_manual_drive_packet(nickname, pressed, port);
}

Result<std::string> stop_manual_drive_bridge(KioskManualDriveProcess& registry, std::string_view raw_nickname) {
  const std::string nickname = PELMOR_TRY(validate_nickname(raw_nickname));
  std::lock_guard lock(registry.mutex);
  std::shared_ptr<RemoteProcessEntry> entry;
  if (auto node = registry.entries.extract(nickname); !node.empty()) entry = std::move(node.mapped());
  std::optional<std::uint16_t> port;
  if (auto node = registry.ports.extract(nickname); !node.empty()) port = node.mapped();
  const bool cancelled = registry.cancel_pending_locked(nickname);
  if (!entry && cancelled) return fmt::format("Manual drive bridge stopped for nickname: {}", nickname);
  if (!entry) return fmt::format("Manual drive bridge not running for nickname: {}", nickname);
  if (port) (void)send_manual_drive_packet(nickname, {}, *port);
  entry->stop_flag->store(true);
  // uv's own child (the bridge program) goes too: the whole group is ended.
  if (entry->child) (void)runs::end_run_tree(*entry->child);
  return fmt::format("Manual drive bridge stopped for nickname: {}", nickname);
}

Result<std::string> start_kiosk_manual_drive(AppContext& app, const std::shared_ptr<KioskManualDriveProcess>& registry,
                                             std::string_view raw_nickname) {
  const std::string nickname = PELMOR_TRY(validate_start_nickname(raw_nickname));
  std::optional<RunRegistry::PendingHold> own;
  const RunRegistry::PendingHold& pending = pending_start(*registry, nickname, own);
  const std::string cancelled_text = fmt::format("Start cancelled by a stop for nickname: {}", nickname);
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serial(*start_lock);
  {
    std::lock_guard lock(registry->mutex);
    if (pending.cancelled_locked()) return std::unexpected(cancelled_text);
    if (registry->entries.contains(nickname)) {
      return std::unexpected(fmt::format("Manual drive bridge already running for nickname: {}", nickname));
    }
  }
  auto env = PELMOR_TRY(python_command_environment(app));
  const std::uint16_t port = PELMOR_TRY(reserve_manual_drive_udp_port());
  const auto args = build_manual_drive_command(nickname, port);
  env.env["PYTHONUNBUFFERED"] = "1";

  auto started =
      runs::spawn_supervised(app, {"kiosk-manual-drive", nickname, {}}, env.program, args, env.working_dir, env.env);
  if (!started) return std::unexpected(fmt::format("Failed to start kiosk manual drive bridge: {}", started.error()));
  runs::RunChild* spawned = &started->run;
  StopFlag flag = make_stop_flag();
  const std::uint32_t pid = spawned->child->pid();
  std::optional<std::filesystem::path> log_path;
  if (auto p = manual_drive_log_path(app.base_dir())) log_path = *p;
  auto events = spawned->events;
  bool monitored = false;
  try {
    monitored = app.threads().start([&app, events, flag, nickname, log_path](const std::stop_token& st) {
      monitor_bridge(app, events, flag, nickname, log_path, st);
    });
  } catch (const std::system_error&) {
  }
  if (!monitored) events->close_receiver();

  std::this_thread::sleep_for(250ms);
  if (!is_process_running(pid)) {
    flag->store(true);
    (void)runs::end_run_tree(*spawned->child);
    std::string text = "Manual drive bridge exited immediately after start.";
    if (auto p = manual_drive_log_path(app.base_dir())) text += fmt::format(" Check logs at {}", p->string());
    return std::unexpected(std::move(text));
  }
  {
    std::lock_guard lock(registry->mutex);
    if (!pending.cancelled_locked()) {
      registry->entries[nickname] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{spawned->child, flag, {}});
      registry->ports[nickname] = port;
    }
  }
  if (pending.cancelled()) {
    // A stop came while the bridge was starting.
    flag->store(true);
    (void)runs::end_run_tree(*spawned->child);
    return std::unexpected(cancelled_text);
  }
  // The bridge's own end is known from its exit status at once; its port goes with its entry.
  runs::ExitWatch w{spawned->child, registry, flag, nickname, {}, nullptr, [&app, registry, nickname] {
                      {
                        std::lock_guard lock(registry->mutex);
                        if (!registry->entries.contains(nickname)) registry->ports.erase(nickname);
                      }
                      app.emit(LOG_EVENT, Json(fmt::format("[{}] MANUAL bridge process stopped", nickname)));
                    }};
  (void)runs::start_owned(app, "Manual drive exit watcher", [&app, w = std::move(w)](const std::stop_token& st) {
    runs::watch_run_exit(app, MANUAL_DRIVE_RULES, w, st);
  });
  PELMOR_TRY_VOID(send_manual_drive_packet(nickname, {}, port));
  return fmt::format("Manual drive bridge started for nickname: {}", nickname);
}

}  // namespace pelmor::kiosk
