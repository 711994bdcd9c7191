#pragma once
// The robot's one connection switch at a time: the access point on (set_access_point), off
// (set_wifi), or a join of a Wi-Fi network. Each takes the link down and up again; two at once leave
// the robot in neither state. The back end holds whether one runs, so a page loaded while it runs
// (each route is a page load of its own) sees it, a second is refused, and its end is told to
// whatever page is open. Kept in memory only: a program that was killed starts with none running.
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/event.hpp"
#include "command/events.hpp"
#include "records/record.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::settings {

// The kinds, as the pages name them.
inline constexpr std::string_view SWITCH_ACCESS_POINT = "access_point";
inline constexpr std::string_view SWITCH_WIFI = "wifi";
inline constexpr std::string_view SWITCH_WIFI_CONNECT = "wifi_connect";

// "A network switch is under way (turning Access Point Mode on). Wait until it has finished, then try
// again." for the kind that runs.
std::string switch_under_way_text(std::string_view running_kind);
inline constexpr std::string_view NO_SWITCH_TO_CANCEL = "No network switch is running.";

struct ConnectionSwitchResult {
  std::string kind;
  bool ok = false;
  std::string message;  // the answer's text (the address of an access point, may be empty) or the error
  std::string started_at;
  std::string finished_at;
  static constexpr std::string_view RECORD_NAME = "ConnectionSwitchResult";
  static constexpr auto fields() {
    using R = ConnectionSwitchResult;
    return std::tuple{records::field("kind", &R::kind), records::field("ok", &R::ok),
                      records::field("message", &R::message), records::field("started_at", &R::started_at),
                      records::field("finished_at", &R::finished_at)};
  }
  bool operator==(const ConnectionSwitchResult&) const = default;
};

// The answer of get_connection_switch.
struct ConnectionSwitchState {
  bool running = false;
  std::optional<std::string> kind;        // while running
  std::optional<std::string> started_at;  // while running (JSON time)
  std::optional<ConnectionSwitchResult> last;
  static constexpr std::string_view RECORD_NAME = "ConnectionSwitchState";
  static constexpr auto fields() {
    using R = ConnectionSwitchState;
    return std::tuple{records::field("running", &R::running), records::field("kind", &R::kind),
                      records::field("started_at", &R::started_at), records::field("last", &R::last)};
  }
  bool operator==(const ConnectionSwitchState&) const = default;
};

class ConnectionSwitch {
 public:
  static constexpr const char* STATE_NAME = "ConnectionSwitch";

  // Claims the switch for `kind`; the under-way text while another runs. The token ends the work's
  // tool when cancel() is called.
  Result<std::stop_token> begin(std::string_view kind);
  // Ends the claimed switch with its outcome and returns what was recorded.
  ConnectionSwitchResult finish(bool ok, std::string message);
  // Ends the running switch's tool; NO_SWITCH_TO_CANCEL when none runs.
  Result<void> cancel();
  ConnectionSwitchState state() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_kind;
  std::string m_started_at;
  std::stop_source m_stop;
  std::optional<ConnectionSwitchResult> m_last;
};

// Runs `work` (a Result<T>) as the one switch of `kind`: refused while another runs; its end goes out
// as connection-switch-ended with `message_of(answer)` or the error.
template <class Work, class MessageOf>
auto run_connection_switch(AppContext& app, ConnectionSwitch& sw, std::string_view kind, Work&& work,
                           MessageOf&& message_of) -> decltype(work(std::stop_token{}));

void send_switch_end(AppContext& app, const ConnectionSwitchResult& result);

template <class Work, class MessageOf>
auto run_connection_switch(AppContext& app, ConnectionSwitch& sw, std::string_view kind, Work&& work,
                           MessageOf&& message_of) -> decltype(work(std::stop_token{})) {
  auto token = sw.begin(kind);
  PELMOR_TRY_VOID(token);
  auto answer = work(*token);
  send_switch_end(app, answer ? sw.finish(true, message_of(*answer)) : sw.finish(false, answer.error()));
  return answer;
}

}  // namespace pelmor::settings

namespace pelmor::events {
template <>
struct CarriesPayload<ConnectionSwitchResult, settings::ConnectionSwitchResult> : std::true_type {};
}  // namespace pelmor::events
