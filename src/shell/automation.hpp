#pragma once
// Test builds only (the automation program): a line protocol on stdin/stdout that lets the shell's
// tests run page scripts, close windows, emit events from a worker thread and read window state.
//   in:  {"id":1,"op":"eval","window":"main","js":"return await window.__PELMOR_IPC__.invoke('get_app_mode')"}
//   out: AUTOMATION {"id":1,"ok":false}   |   AUTOMATION {"id":1,"err":"…"}
//        AUTOMATION {"event":"load","window":"main","phase":"finished","uri":"…"}  (notices)
#include "base/json.hpp"

namespace pelmor {
class Application;
}

namespace pelmor::shell {

class Shell;

void automation_print(const Json& line);
void start_automation(Shell& shell, Application& app);

}  // namespace pelmor::shell
