#include "shell/session_bus.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/diagnostic.hpp"
#include "base/os_error.hpp"
#include "base/private_dir.hpp"
#include "base/sys_call.hpp"
#include "platform/proc_table.hpp"
#include "shell/gobject_ptr.hpp"

namespace pelmor::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* ADDRESS_VAR = "DBUS_SESSION_BUS_ADDRESS";
// A daemon that is not taking connections by then will not.
constexpr auto READY_WAIT = 10s;
// How long the services the bus started get to end once it has gone.
constexpr auto SERVICES_GRACE = 2s;
constexpr const char* SOCKET_PREFIX = "session-bus-";

// A D-Bus address value: bytes outside the optionally-escaped set as %XX.
std::string escaped_address_value(const std::string& value) {
  std::string out;
  for (const unsigned char c : value) {
    const bool plain = std::isalnum(c) != 0 || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
  }
  return out;
}

// Its first line, the address it listens on: read until it arrives, the pipe ends or the wait does.
Result<std::string> read_address_line(const UniqueFd& out) {
  std::string line;
  const auto deadline = Clock::now() + READY_WAIT;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("no address within 10 s"));
    pollfd p{out.get(), POLLIN, 0};
    const int r = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
    if (r < 0) return std::unexpected(os_error_text(errno));
    if (r == 0) continue;
    char chunk[512];
    const ssize_t got = retry_on_eintr([&] { return ::read(out.get(), chunk, sizeof chunk); });
    if (got < 0) return std::unexpected(os_error_text(errno));
    if (got == 0) return std::unexpected(std::string("it ended before it gave its address"));
    line.append(chunk, static_cast<std::size_t>(got));
  }
  line.resize(line.find('\n'));
  return line;
}

// A member of the process group still runs (zombies waiting for a reaper do not count).
bool group_running(std::uint32_t group) {
  const auto all = snapshot_processes();
  return std::any_of(all.begin(), all.end(),
                     [&](const auto& p) { return p.second.pgrp == group && !p.second.is_zombie(); });
}

// Sockets of programs killed before they could remove theirs.
void remove_stale_sockets(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(SOCKET_PREFIX)) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + std::strlen(SOCKET_PREFIX), &end, 10);
    if (pid <= 0 || *end != '\0' || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      std::filesystem::remove(entry.path(), ec);
  }
}

// DBUS_SESSION_BUS_ADDRESS as it was before a bus of our own named itself there.
void restore_address(const std::optional<std::string>& previous) {
  if (previous)
    ::setenv(ADDRESS_VAR, previous->c_str(), 1);
  else
    ::unsetenv(ADDRESS_VAR);
}

}  // namespace

bool session_bus_given() {
  const char* address = std::getenv(ADDRESS_VAR);
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

OwnSessionBus::OwnSessionBus(ChildProcess daemon, std::string socket, std::optional<std::string> previous_address)
    : m_daemon(std::move(daemon)), m_socket(std::move(socket)), m_previous_address(std::move(previous_address)) {}

OwnSessionBus::~OwnSessionBus() { end(); }

Result<std::unique_ptr<OwnSessionBus>> OwnSessionBus::start() {
  auto dir = ensure_private_temp_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to prepare the session bus folder: {}", dir.error()));
  remove_stale_sockets(*dir);
  // Named by our pid: a socket left by an earlier program with that pid is stale.
  const std::string socket = (*dir / fmt::format("{}{}", SOCKET_PREFIX, ::getpid())).string();
  std::error_code ec;
  std::filesystem::remove(socket, ec);
  const std::string address = "unix:path=" + escaped_address_value(socket);
  std::optional<std::string> previous;
  if (const char* value = std::getenv(ADDRESS_VAR)) previous = value;
  // Set first, so the daemon and the services it starts see their bus as the session's.
  ::setenv(ADDRESS_VAR, address.c_str(), 1);
  SpawnOptions o;
  o.program = "dbus-daemon";
  o.args = {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=" + address};
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  auto daemon = spawn_process(o);
  if (!daemon) {
    restore_address(previous);
    return std::unexpected(fmt::format("Failed to start the session bus: {}", daemon.error()));
  }
  const UniqueFd out = daemon->take_stdout();
  auto ready = read_address_line(out);
  std::unique_ptr<OwnSessionBus> bus(new OwnSessionBus(std::move(*daemon), socket, std::move(previous)));
  if (!ready) {
    bus->end();
    return std::unexpected(fmt::format("Failed to start the session bus: {}", ready.error()));
  }
  return bus;
}

void OwnSessionBus::end() {
  if (m_ended) return;
  m_ended = true;
  // GIO's shared connection ends the program (SIGTERM) when its bus goes away: not this bus's end.
  if (const GObjectPtr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); shared)
    g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
  const std::uint32_t pid = m_daemon.pid();
  if (!m_daemon.has_exited()) ::kill(static_cast<pid_t>(pid), SIGTERM);
  (void)m_daemon.wait_for(SERVICES_GRACE);
  // The accessibility launcher ends when it loses the bus, its own bus when it does.
  const auto deadline = Clock::now() + SERVICES_GRACE;
  while (group_running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!m_daemon.has_exited() || group_running(pid)) (void)kill_process_tree(pid);
  (void)m_daemon.wait_for(SERVICES_GRACE);
  std::error_code ec;
  std::filesystem::remove(m_socket, ec);
  restore_address(m_previous_address);
}

std::unique_ptr<OwnSessionBus> own_session_bus_if_none_given() {
  if (session_bus_given()) return nullptr;
  auto bus = OwnSessionBus::start();
  if (!bus) {
    log_diagnostic("{}; running without a session bus", bus.error());
    return nullptr;
  }
  return std::move(*bus);
}

}  // namespace pelmor::shell
