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

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::shell {

// True when the environment names a session bus: DBUS_SESSION_BUS_ADDRESS, or the user bus in
// $XDG_RUNTIME_DIR/bus.
bool session_bus_given();

// A dbus-daemon of the program's own (its own process group, killed by the system if the program
// dies), its address in DBUS_SESSION_BUS_ADDRESS for the program and every child from then on, until
// its end.
class OwnSessionBus {
 public:
  // Starts one and waits (bounded) until it takes connections. Error: the step and the cause.
  static Result<std::unique_ptr<OwnSessionBus>> start();
  // Ends the bus and what it started (end()).
  ~OwnSessionBus();
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;

  // Asks the bus to end, gives the services it started a moment to end on their own (the
  // accessibility launcher takes its bus and its display property with it), then ends what is left
  // of its process group, and gives DBUS_SESSION_BUS_ADDRESS back the value it had before start()
  // (a program started from then on finds its session bus as this one did). Idempotent.
  void end();

 private:
  OwnSessionBus(ChildProcess daemon, std::string socket, std::optional<std::string> previous_address);
  ChildProcess m_daemon;
  std::string m_socket;
  std::optional<std::string> m_previous_address;
  bool m_ended = false;
};

// A bus of our own when none was given (null when one was, or ours could not start: said once on
// standard error, and the program runs on without, as before).
std::unique_ptr<OwnSessionBus> own_session_bus_if_none_given();

}  // namespace pelmor::shell
