/*
 * Runs the manual-drive bridge, a child process per nickname that receives pressed keys as UDP
 * packets on loopback. A start picks a free port, puts it in the bridge's arguments and passes
 * both to the shared start sequence through BRIDGE_RUN, whose hooks record the port and watch the
 * output. Key packets look the port up in the registry, and a stop releases the keys before it
 * ends the process group. The registry's entries and ports are shared between these paths and
 * belong under its mutex.
 */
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
#include "services/runs/child_io.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/runtime_child.hpp"
#include "services/runs/start_sequence.hpp"

namespace pelmor::kiosk {

namespace {

// Tried first by a start when the environment names no other port; if it is taken, the system
// picks one.
constexpr std::uint16_t PREFERRED_PORT = 5561;
constexpr const auto& LOG_EVENT = events::KIOSK_HOST_LOG;

// Port and address are converted to network byte order here, so callers pass plain host-order
// numbers.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A bound loopback socket, or the errno of the failed step.
std::pair<int, int> bound_udp(std::uint16_t port) {
  // Close-on-exec keeps a bridge spawned meanwhile from inheriting this socket and holding its
  // port open.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return {-1, err};
  }
  return {fd, 0};
}

// The bridge's lines, trimmed: "[nickname] MANUAL …" (stderr and errors: MANUAL-ERR) to the log event
// and the manual-drive log.
void monitor_bridge(AppContext& app, const runs::MonitorInputs& in, const std::stop_token& stop) {
  std::optional<std::filesystem::path> log_path;
  // When the project root cannot be resolved, the lines still reach the log event and only the
  // file is left out.
  if (auto p = manual_drive_log_path(app.base_dir())) log_path = *p;
  while (auto e = in.events->next(stop)) {
    // Tested after an event has arrived, so the first event seen once the flag is set is dropped
    // and the loop ends there.
    if (in.stop_flag->load()) break;
    std::string message;
    switch (e->kind) {
      case runs::RunEvent::Kind::Stdout:
      case runs::RunEvent::Kind::Stderr: {
        const std::string line = trim_unicode(lossy_utf8(e->text));
        if (line.empty()) continue;
        message = fmt::format("[{}] {} {}", in.nickname,
                              e->kind == runs::RunEvent::Kind::Stdout ? "MANUAL" : "MANUAL-ERR", line);
        break;
      }
      case runs::RunEvent::Kind::Error:
        message = fmt::format("[{}] MANUAL-ERR {}", in.nickname, e->text);
        break;
      case runs::RunEvent::Kind::Terminated:
        continue;
    }
    app.send(LOG_EVENT, message);
    // The bridge's lines come masked from their reader.
    if (log_path) append_log_line(*log_path, std::string_view("manual-drive"), message, LogSecrets::Masked);
  }
  in.events->close_receiver();
}

// The port stays 0 until reserve_port fills it in, so the arguments and the moments must be built
// after that step.
struct BridgeRequest {
  std::string nickname;  // validated
  std::uint16_t port = 0;
};

// The preparation step of the run description; a failure to reserve is passed on as the error of
// the start.
Result<void> reserve_port(BridgeRequest& r, const runs::PythonCommandEnvironment&) {
  r.port = PELMOR_TRY(reserve_manual_drive_udp_port());
  return {};
}

std::vector<std::string> bridge_arguments(const BridgeRequest& r) {
  return build_manual_drive_command(r.nickname, r.port);
}

// A bridge gone this long after its spawn fails the start.
constexpr std::chrono::milliseconds BRIDGE_SETTLE{250};
// How long a bridge gone at its start is given for its cause line to be read.
constexpr std::chrono::milliseconds CAUSE_WAIT{500};
constexpr std::string_view EXITED_AT_START = "Manual drive bridge exited immediately after start";

// The bridge keeps no command-log record, its lines are its own, and one that ends at once (a
// missing module, a bad robot) fails the start.
class BridgeSteps final : public runs::KindSteps {
 public:
  // Returns a present, successful result holding an empty text, which is different from nullopt:
  // there is no record id for this kind of run.
  std::optional<Result<std::string>> record_first(AppContext&, const runs::RunRules&,
                                                  const runs::Launch&) const override {
    return std::string();
  }
  // Holds the start for 250 ms and then looks once. A live bridge gives nullopt; a dead one gives
  // the text with which the start fails.
  std::optional<std::string> gone_at_start(AppContext& app, const runs::Launch& l, const runs::RunChild& run,
                                           const runs::StopFlag& flag) const override {
    std::this_thread::sleep_for(BRIDGE_SETTLE);
    if (is_process_running(run.child->pid())) return std::nullopt;
    // The flag goes up before the tree is ended, so monitor_bridge forwards nothing more from this
    // run. Ending the tree still matters when the direct child is gone, since a process it started
    // may live on in the group.
    flag->store(true);
    (void)runs::end_run_tree(*run.child);
    // The bridge's own line that says why joins the alert, as it does for a later death; its last
    // lines may still be on their way when its exit is seen. The log's path stays in the log.
    std::optional<std::string> cause;
    // Polls every 20 ms and leaves as soon as a cause is there, so a bridge that gave no reason
    // delays the failure by about 500 ms more. The cause is read before the clock, so it is tried
    // at least once.
    for (auto until = std::chrono::steady_clock::now() + CAUSE_WAIT;
         !(cause = run.events->cause()->get()) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto p = manual_drive_log_path(app.base_dir()))
      append_log_line(*p, std::string_view("manual-drive"),
                      fmt::format("[{}] MANUAL-ERR Manual drive bridge exited immediately after start; its output is "
                                  "in {}",
                                  l.nickname, p->string()));
    if (cause) return fmt::format("{}: {}", EXITED_AT_START, *cause);
    return fmt::format("{}.", EXITED_AT_START);
  }
  void monitor(AppContext& app, const runs::RunRules&, runs::MonitorInputs in,
               const std::stop_token& stop) const override {
    monitor_bridge(app, in, stop);
  }
};
const BridgeSteps BRIDGE_STEPS;

// The hooks hold their own copy of the request and a share of the registry, but only a reference
// to the app, which must therefore outlive the run.
runs::RunMoments<> bridge_moments(AppContext& app, const BridgeRequest& r,
                                  const std::shared_ptr<KioskManualDriveProcess>& registry, const runs::Db&) {
  // The first hook writes to the ports without locking, so it counts on being called with the
  // registry's mutex held; the one for the end takes the mutex itself.
  return {
      .registered = [registry, r] { registry->ports[r.nickname] = r.port; },
      // The bridge's own end is known from its exit status at once; its port goes with its entry.
      .ended =
          [&app, registry, r] {
            {
              std::lock_guard lock(registry->mutex);
              // The port is kept if the nickname has an entry again, because a newer bridge may
              // have registered under the same name and its port would be lost.
              if (!registry->entries.contains(r.nickname)) registry->ports.erase(r.nickname);
            }
            app.send(LOG_EVENT, fmt::format("[{}] MANUAL bridge process stopped", r.nickname));
          },
      // Nothing is pressed until the page says so.
      .started = [r] { return send_manual_drive_packet(r.nickname, {}, r.port); },
  };
}

// Ties the three steps to the shared start sequence: reserve_port fills the request,
// bridge_arguments reads it, bridge_moments records it. A second start for a running nickname is
// refused rather than replacing the bridge, and no database is needed.
const runs::RunDescription<BridgeRequest, KioskManualDriveProcess> BRIDGE_RUN{
    .rules =
        {
            .kind = RunKind::KioskManualDrive,
            .log_event = LOG_EVENT,
            .start = {.needs_database = false,
                      .spawn_failure = "Failed to start kiosk manual drive bridge: {}",
                      .spawn_failure_note = {},
                      .answer = "Manual drive bridge started for nickname: {}",
                      .when_running = runs::WhenRunning::Refuse,
                      .running = "Manual drive bridge already running for nickname: {}",
                      .notes_environment_error = false},
            .output = {.stop_flag = runs::MonitorStop::EndsAtNextEvent},
            .exit = {.event = events::KIOSK_MANUAL_DRIVE_SHUTDOWN,
                     .message = "Manual drive bridge process exited unexpectedly"},
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "Manual drive bridge not running for nickname: {}",
                     .answer = "Manual drive bridge stopped for nickname: {}",
                     .kill_failure = "Failed to end manual drive bridge process tree: {}"},
            .steps = &BRIDGE_STEPS,
        },
    .prepare = reserve_port,
    .arguments = bridge_arguments,
    .moments = bridge_moments,
};

}  // namespace

const runs::RunRules& MANUAL_DRIVE_RULES = BRIDGE_RUN.rules;

// PELMOR_MANUAL_DRIVE_PORT replaces the preferred port (0: whatever the system picks), so bridges
// of programs side by side on one machine do not race for the one port.
std::uint16_t preferred_port() {
  // The whole value must be a number up to 65535: "5600" is used, while "5600x" and "70000" fall
  // back to 5561, as does an unset or empty variable.
  const char* v = std::getenv("PELMOR_MANUAL_DRIVE_PORT");
  if (!v || !*v) return PREFERRED_PORT;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *end == '\0' && n <= 65535 ? static_cast<std::uint16_t>(n) : PREFERRED_PORT;
}

// Binds a socket to prove the port is free, reads its number and closes it again, so that the
// bridge can take the port itself. The caller gets a number, not a held socket.
Result<std::uint16_t> reserve_manual_drive_udp_port() {
  auto [fd, err] = bound_udp(preferred_port());
  if (fd < 0) {
    // Port 0 lets the system choose a free one, so a taken preferred port does not fail the start;
    // the error reported is that of this second try.
    std::tie(fd, err) = bound_udp(0);
    if (fd < 0)
      return std::unexpected(fmt::format("Failed to reserve UDP port for manual drive: {}", os_error_text(err)));
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The number has to be asked for, since after a bind to port 0 only the system knows which port
  // was chosen.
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

// Each packet goes out from a fresh socket on a system-chosen port. Success means the system
// accepted the datagram; UDP gives no sign that the bridge received it.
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

// The list is the full set of keys now held, not a change to it, so an empty list, or one with no
// drive key in it, releases everything.
Result<void> send_manual_drive_keys(KioskManualDriveProcess& registry, std::string_view raw_nickname,
                                    const std::vector<std::string>& keys) {
  const std::string nickname = PELMOR_TRY(validate_nickname(raw_nickname));
  const auto pressed = normalize_manual_drive_keys(keys);
  std::uint16_t port = 0;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.ports.find(nickname);
    // Both lookups must succeed, so a port without its entry does not count as a running bridge.
    if (!registry.entries.contains(nickname) || it == registry.ports.end()) {
      return std::unexpected(fmt::format("Manual drive bridge is not running for nickname: {}", nickname));
    }
    // Copied under the lock so that the send below runs without holding it.
    port = it->second;
  }
  return send_manual_drive_packet(nickname, pressed, port);
}

// A nickname with no bridge is answered with a success text, so the error path is left to a bad
// nickname. The mutex is held to the end, which keeps other users of the registry out until the
// group has been dealt with.
Result<std::string> stop_manual_drive_bridge(KioskManualDriveProcess& registry, std::string_view raw_nickname) {
  const std::string nickname = PELMOR_TRY(validate_nickname(raw_nickname));
  std::lock_guard lock(registry.mutex);
  std::shared_ptr<runs::RemoteProcessEntry> entry;
  // Extracting removes the entry and hands over its ownership in one step, so the child stays
  // reachable here after the registry has forgotten it.
  if (auto node = registry.entries.extract(nickname); !node.empty()) entry = std::move(node.mapped());
  std::optional<std::uint16_t> port;
  if (auto node = registry.ports.extract(nickname); !node.empty()) port = node.mapped();
  // Covers a start still under way, which has no entry yet: cancelling it counts as a stop. It
  // relies on the mutex taken above.
  const bool cancelled = registry.cancel_pending_locked(nickname);
  if (!entry && cancelled) return fmt::format("Manual drive bridge stopped for nickname: {}", nickname);
  if (!entry) return fmt::format("Manual drive bridge not running for nickname: {}", nickname);
  // Sent while the bridge is still alive, so it sees all keys released before it ends. The result
  // is ignored because a failed send must not prevent the stop.
  if (port) (void)send_manual_drive_packet(nickname, {}, *port);
  entry->stop_flag->store(true);
  // uv's own child (the bridge program) goes too: the whole group is ended.
  if (entry->child) (void)runs::end_run_tree(*entry->child);
  return fmt::format("Manual drive bridge stopped for nickname: {}", nickname);
}

// Uses the stricter nickname check because the name becomes a program argument. The request leaves
// with port 0, and reserve_port sets the real one during the start sequence.
Result<std::string> start_kiosk_manual_drive(AppContext& app, const std::shared_ptr<KioskManualDriveProcess>& registry,
                                             std::string_view raw_nickname) {
  const std::string nickname = PELMOR_TRY(validate_start_nickname(raw_nickname));
  return runs::start_run(app, BRIDGE_RUN, registry, BridgeRequest{nickname});
}

}  // namespace pelmor::kiosk
