#pragma once
// One program per user and mode, whatever session bus the environment gives or lacks. A lock in the
// home's data folder decides: the start that holds it is the program, and writes into the lock file
// the address of the session bus its application answers on (the environment's or its own); a later
// start finds the lock held, asks that program through that bus to bring its window forward, and
// ends. The kernel drops the lock with the program, so one that was killed never holds up the next
// start, and a lock file it left says nothing until a holder writes it again. On a session bus the
// environment gives, the application's name also stands for the user's program of another home.
// Main thread only.
#include <functional>
#include <string>

#include <gio/gio.h>

#include "base/unique_fd.hpp"
#include "shell/gobject_ptr.hpp"

namespace pelmor::shell {

class SingleInstance {
 public:
  // Before a session bus of the program's own and before the display: takes the lock of this home's
  // data folder and mode, or, while a running program holds it, hands over to that one (remote())
  // within a bounded wait. Without a data folder, or with a lock file that cannot be opened (said on
  // standard error), the start runs unchecked.
  explicit SingleInstance(bool kiosk);
  // Gives up the name and the lock (release()).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // On the session bus, with the display open: registers the application, hands over when another
  // program already answers to its name there, and writes where this one answers into the lock file
  // once its main loop runs (a start that reads it then is answered at once; one that comes before
  // waits for a program still starting). On no bus that is written at once: nothing will answer.
  void register_application();

  // This start found the program running and is to end without touching anything.
  bool remote() const { return m_standing != Standing::Running; }
  // The running program answered and brought its window forward (remote() only).
  bool brought_forward() const { return m_standing == Standing::BroughtForward; }
  // The program's application while it is registered; null otherwise.
  GApplication* application() const { return m_app.get(); }

  // What a later start's request does here (bring the window forward); empty: nothing.
  void on_activate(std::function<void()> present) { m_present = std::move(present); }

  // Gives up the name and the lock at once, so a new start becomes the program while this one ends.
  // Idempotent.
  void release();

 private:
  enum class Standing { Running, BroughtForward, Unanswered };
  void publish(const std::string& address);
  static void on_activated(GApplication* app, gpointer self);
  static gboolean on_loop_running(gpointer self);

  std::string m_id;
  UniqueFd m_lock;
  GObjectPtr<GApplication> m_app;
  Standing m_standing = Standing::Running;
  std::function<void()> m_present;
  // The address to write once the loop runs, and the source that will (0: none pending).
  std::string m_answering_address;
  guint m_publish_source = 0;
};

// A bus address a second start may connect to: local sockets only ("unix:" entries, each a valid
// address). Never a command (unixexec:), a network address or an autolaunch.
bool reachable_bus_address(const std::string& address);

}  // namespace pelmor::shell
