#include "services/runs/output_monitor.hpp"

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::runs {

namespace {

bool is_set(const StopFlag& flag) { return flag && flag->load(); }

}  // namespace

void run_output_monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop) {
  const OutputRules& out = rules.output;
  const std::string tag(run_kind_name(rules.kind));
  bool ready = false;
  // Held open for the whole run instead of opened for every line.
  std::optional<HeldLogFile> log;
  if (in.log_path) log.emplace(*in.log_path);
  // The events of one drained batch go out together: one write to the run log and one hand-off of
  // the log events, in the order the lines came. What is held is sent before anything else happens.
  const std::string prefix = fmt::format("[{}] ", in.nickname);
  // The event texts of a batch are made in strings kept from batch to batch (`used` of them hold
  // this batch's), so a long line costs no allocation of its own on the way out.
  std::vector<std::string> events, logged;
  std::size_t used = 0;
  auto event_text = [&]() -> std::string& {
    if (used == events.size()) events.emplace_back();
    return events[used++];
  };
  auto flush = [&] {
    if (log) log->write_lines(tag, logged);
    logged.clear();
    if (used > 0) {
      try {
        app.send_lines(rules.log_event, std::span<const std::string>(events.data(), used));
      } catch (...) {
        // A failed emission is dropped.
      }
    }
    used = 0;
  };
  auto send = [&](std::string text) {
    std::string& event = event_text();
    event.assign(prefix);
    event += text;
    if (log) logged.push_back(std::move(text));
  };
  bool ended = false;
  while (!ended) {
    auto batch = in.events->next_batch(stop);
    if (batch.empty()) break;
    for (auto& ev : batch) {
      if (out.stop_flag == MonitorStop::EndsAtNextEvent && is_set(in.stop_flag)) {
        ended = true;
        break;
      }
      if (ev.kind == RunEvent::Kind::Error) {
        send(fmt::format(fmt::runtime(out.shell_error), ev.text));
        continue;
      }
      if (ev.kind == RunEvent::Kind::Terminated) {
        send(fmt::format(fmt::runtime(out.terminated), exit_words(ExitStatus{ev.code, ev.signal})));
        flush();
        if (out.clears_request_at_end && rules.stop.clear) rules.stop.clear(in.nickname);
        if (in.completed && ready && ev.code && *ev.code == 0) {
          try {
            (void)app.threads().start([f = std::move(in.completed)](const std::stop_token&) { f(); });
          } catch (const std::system_error&) {
          }
        }
        ended = true;
        break;
      }
      // An output line. Most are valid UTF-8 ending in a visible ASCII character: they are taken as
      // they are, without the copies the repair and the trim would make.
      std::string line = is_valid_utf8(ev.text) ? std::move(ev.text) : lossy_utf8(ev.text);
      if (!line.empty()) {
        const auto last = static_cast<unsigned char>(line.back());
        if (last >= 0x80 || is_unicode_space(last)) line = trim_end(line);
      }
      if (line.empty()) continue;
      if (out.ready_test != ReadyTest::None) {
        const bool tested = out.ready_test == ReadyTest::StdoutConsumed ? ev.kind == RunEvent::Kind::Stdout : !ready;
        if (tested && line.find(out.marker) != std::string::npos) {
          if (!ready) {
            ready = true;
            // An event only, not a run-log line.
            event_text().assign(prefix).append(out.ready_message);
          }
          if (out.ready_test == ReadyTest::StdoutConsumed) continue;
        }
      }
      send(std::move(line));
    }
    flush();
  }
  in.events->close_receiver();
}

}  // namespace pelmor::runs
