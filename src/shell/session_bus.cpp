#include "shell/session_bus.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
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
constexpr const char* SOCKET_NAME = "bus";
// An address GIO and libdbus refuse at once, where an unset one has them autolaunch a bus.
constexpr const char* NO_BUS = "disabled:";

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

// Sets a variable, and says what it was so that end() can give it back.
OwnSessionBus::SavedVariable saved_and_set(const char* name, const std::string& value) {
  std::optional<std::string> previous;
  if (const char* v = std::getenv(name)) previous = v;
  ::setenv(name, value.c_str(), 1);
  return {name, std::move(previous)};
}

void restore(const std::vector<OwnSessionBus::SavedVariable>& saved) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void remove_socket_dir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dir) / SOCKET_NAME, ec);
  std::filesystem::remove(dir, ec);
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

OwnSessionBus::OwnSessionBus(std::optional<ChildProcess> daemon, std::string address, std::string socket_dir,
                             std::vector<SavedVariable> saved)
    : m_daemon(std::move(daemon)),
      m_address(std::move(address)),
      m_socket_dir(std::move(socket_dir)),
      m_saved(std::move(saved)) {}

OwnSessionBus::~OwnSessionBus() { end(); }

Result<std::unique_ptr<OwnSessionBus>> OwnSessionBus::start() {
  remove_dead_socket_dirs();
  auto dir = make_socket_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to prepare the session bus folder: {}", dir.error()));
  const std::string address = "unix:path=" + escaped_address_value((*dir / SOCKET_NAME).string());
  // Set first, so the daemon and the services it starts see their bus as the session's.
  std::vector<SavedVariable> saved{saved_and_set(ADDRESS_VAR, address)};
  SpawnOptions o;
  o.program = "dbus-daemon";
  o.args = {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=" + address};
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Null;
  auto daemon = spawn_process(o);
  if (!daemon) {
    restore(saved);
    remove_socket_dir(dir->string());
    return std::unexpected(fmt::format("Failed to start the session bus: {}", daemon.error()));
  }
  const UniqueFd out = daemon->take_stdout();
  auto ready = read_address_line(out);
  std::unique_ptr<OwnSessionBus> bus(new OwnSessionBus(std::move(*daemon), address, dir->string(), std::move(saved)));
  if (!ready) {
    bus->end();
    return std::unexpected(fmt::format("Failed to start the session bus: {}", ready.error()));
  }
  return bus;
}

std::unique_ptr<OwnSessionBus> OwnSessionBus::none() {
  std::vector<SavedVariable> saved{saved_and_set(ADDRESS_VAR, NO_BUS), saved_and_set("NO_AT_BRIDGE", "1")};
  return std::unique_ptr<OwnSessionBus>(new OwnSessionBus(std::nullopt, "", "", std::move(saved)));
}

void OwnSessionBus::end() {
  if (m_ended) return;
  m_ended = true;
  if (m_daemon) {
    // GIO's shared connection ends the program (SIGTERM) when its bus goes away: not this bus's end.
    if (const GObjectPtr<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); shared)
      g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
    const std::uint32_t pid = m_daemon->pid();
    if (!m_daemon->has_exited()) ::kill(static_cast<pid_t>(pid), SIGTERM);
    (void)m_daemon->wait_for(SERVICES_GRACE);
    // The accessibility launcher ends when it loses the bus, its own bus when it does.
    const auto deadline = Clock::now() + SERVICES_GRACE;
    while (group_running(pid) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!m_daemon->has_exited() || group_running(pid)) (void)kill_process_tree(pid);
    (void)m_daemon->wait_for(SERVICES_GRACE);
  }
  remove_socket_dir(m_socket_dir);
  restore(m_saved);
}

std::unique_ptr<OwnSessionBus> own_session_bus_if_none_given() {
  if (session_bus_given()) return nullptr;
  auto bus = OwnSessionBus::start();
  if (!bus) {
    log_diagnostic("{}; running without a session bus", bus.error());
    return OwnSessionBus::none();
  }
  return std::move(*bus);
}

}  // namespace pelmor::shell
