#pragma once
// Test builds only (the automation program): a line protocol on stdin/stdout that lets the shell's
// tests run page scripts, close windows, emit events from a worker thread and read window state.
//   in:  {"id":1,"op":"eval","window":"main","js":"return await window.__PELMOR_IPC__.invoke('get_app_mode')"}
//   out: AUTOMATION {"id":1,"ok":false}   |   AUTOMATION {"id":1,"err":"…"}
//        AUTOMATION {"event":"load","window":"main","phase":"finished","uri":"…"}  (notices)
#include <memory>

#include "base/json.hpp"

namespace pelmor {
class Application;
}

namespace pelmor::shell {

class Shell;

// The protocol's state for one run of the program: the shell and back end it drives and the page
// scripts still running. It outlives the shell it is started on.
class Automation {
 public:
  Automation();
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Reads requests from stdin on the main loop.
  void start(Shell& shell, Application& app);
  // Prints a shell notice. A committed load answers the scripts still running in the window's
  // previous document with an error: that document is gone and WebKit never completes them, so a
  // caller polling across a navigation would otherwise wait out its whole deadline.
  void notice(const Json& notice);

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace pelmor::shell
