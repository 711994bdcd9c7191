#pragma once
// The session bus the program runs on. A desktop session gives one; a bare X session (a kiosk) gives
// none, and then whatever asks for one (GTK's accessibility bridge, GIO, the web process) has libdbus
// autolaunch a dbus-daemon through X11 that, with the accessibility bus it activates, lives on after
// the program for as long as the display does. So a start that was given no bus runs a private one
// of its own, with the standard session services (accessibility included), and ends it with itself.
// Main thread only, before GTK opens the display and before any other thread reads the environment.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::shell {

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or the user bus in
// $XDG_RUNTIME_DIR/bus.
bool session_bus_given();

// A dbus-daemon of the program's own (its own process group, killed by the system if the program
// dies), its address in DBUS_SESSION_BUS_ADDRESS for the program and every child from then on, until
// its end. Its socket is in a folder of its own under /tmp (make_socket_dir), whose path is short
// whatever the runtime folder's is.
// Or, when none could start, no bus at all: DBUS_SESSION_BUS_ADDRESS names none ("disabled:", which
// GIO and libdbus refuse without autolaunching a bus through X11) and the accessibility bridge is off
// (NO_AT_BRIDGE), so nothing starts a bus that would outlive the program.
class OwnSessionBus {
 public:
  // Starts one and waits (bounded) until it takes connections. Error: the step and the cause.
  static Result<std::unique_ptr<OwnSessionBus>> start();
  // The program without a session bus, as above.
  static std::unique_ptr<OwnSessionBus> none();
  // Ends the bus and what it started (end()).
  ~OwnSessionBus();
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;

  // Asks the bus to end, gives the services it started a moment to end on their own (the
  // accessibility launcher takes its bus and its display property with it), then ends what is left
  // of its process group, and gives the variables it set back the values they had before (a program
  // started from then on finds its session bus as this one did). Idempotent.
  void end();
  // The bus's address; empty for none().
  const std::string& address() const { return m_address; }

  // A variable's name and the value it had (none: unset).
  using SavedVariable = std::pair<std::string, std::optional<std::string>>;

 private:
  OwnSessionBus(std::optional<ChildProcess> daemon, std::string address, std::string socket_dir,
                std::vector<SavedVariable> saved);
  std::optional<ChildProcess> m_daemon;
  std::string m_address;
  std::string m_socket_dir;
  std::vector<SavedVariable> m_saved;
  bool m_ended = false;
};

// A bus of our own when none was given (null when one was). When ours cannot start (said once on
// standard error) the program runs on without one: OwnSessionBus::none().
std::unique_ptr<OwnSessionBus> own_session_bus_if_none_given();

}  // namespace pelmor::shell
