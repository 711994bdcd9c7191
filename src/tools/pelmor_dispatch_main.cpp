// pelmor-dispatch: the program's start-up without a window. Reads one JSON call per line on stdin,
// writes one JSON line per answer and per event on stdout.
//
//   in:  {"id":1,"cmd":"get_app_mode","args":{}}          (optional: "async":true, "raw":true, "window":"main")
//   out: {"id":1,"ok":false}  |  {"id":1,"err":"…"}  |  {"event":"teleop-log","payload":"…"}
//
// Calls are dispatched in input order and each answer is awaited before the next line is read, unless
// the line carries "async":true. At end of input the answers still due are awaited (bounded by
// PELMOR_DISPATCH_DRAIN_SECONDS, default 60), then the program ends its background work and exits 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "app/application.hpp"

namespace {

std::mutex g_out_mutex;

void write_line(const pelmor::Json& j) {
  // Invalid UTF-8 from a child's output must not end the harness.
  std::string s = j.dump(-1, ' ', false, pelmor::Json::error_handler_t::replace);
  std::lock_guard lock(g_out_mutex);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StdoutEvents final : public pelmor::EventSink {
 public:
  void emit(std::string_view event, const pelmor::Json& payload) override {
    pelmor::Json line;
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
  }
};

struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const bool kiosk = pelmor::detect_kiosk_mode_from_environment(argc, argv);
  pelmor::print_mode_line(kiosk);

  std::unique_ptr<pelmor::Application> app;
  try {
    app = pelmor::Application::create(kiosk, std::make_shared<StdoutEvents>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 101;
  }
  app->run_setup_hook();

  Outstanding out;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    pelmor::Json req = pelmor::Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      write_line({{"id", nullptr}, {"err", "malformed request line"}});
      continue;
    }
    pelmor::Json id = req.value("id", pelmor::Json());
    pelmor::Call call;
    call.name = req["cmd"].get<std::string>();
    if (!req.value("raw", false)) call.payload = req.value("args", pelmor::Json::object());
    if (req.contains("window") && req["window"].is_string()) call.window_label = req["window"].get<std::string>();
    const bool async = req.value("async", false);

    auto done = std::make_shared<bool>(false);
    {
      std::lock_guard lock(out.mutex);
      ++out.count;
    }
    auto respond = [id, &out, done](pelmor::Answer answer) {
      pelmor::Json reply;
      reply["id"] = id;
      if (answer) {
        reply["ok"] = std::move(*answer);
      } else {
        reply["err"] = std::move(answer.error());
      }
      write_line(reply);
      std::lock_guard lock(out.mutex);
      *done = true;
      --out.count;
      out.cv.notify_all();
    };
    const std::string name = call.name;
    if (!app->dispatcher().dispatch(std::move(call), respond)) {
      respond(std::unexpected(pelmor::Dispatcher::not_found_text(name)));
    }
    if (!async) {
      std::unique_lock lock(out.mutex);
      out.cv.wait(lock, [&] { return *done; });
    }
  }

  long drain = 60;
  if (const char* d = std::getenv("PELMOR_DISPATCH_DRAIN_SECONDS")) drain = std::strtol(d, nullptr, 10);
  {
    std::unique_lock lock(out.mutex);
    out.cv.wait_for(lock, std::chrono::seconds(drain), [&] { return out.count == 0; });
  }
  // Ends every background thread and task (a thread blocked on a child is woken, not waited for),
  // so nothing touches the application, `out` or stdout once main returns.
  app->shutdown();
  app.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}
