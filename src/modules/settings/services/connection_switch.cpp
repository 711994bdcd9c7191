/*
 * Holds the state of the one network switch that may run. begin() claims it, finish() records the
 * outcome and frees it, and cancel() and state() may be called from other threads in between.
 * m_kind doubles as the running flag, and m_mutex guards all the members. Each finish() must
 * follow a successful begin(), the order run_connection_switch keeps.
 */
#include "modules/settings/services/connection_switch.hpp"

#include <fmt/format.h>

#include "base/date_time.hpp"
#include "base/secret_mask.hpp"
#include "command/app_context.hpp"

namespace pelmor::settings {

namespace {

std::string_view kind_words(std::string_view kind) {
  if (kind == SWITCH_ACCESS_POINT) return "turning Access Point Mode on";
  if (kind == SWITCH_WIFI) return "turning Access Point Mode off";
  // Any kind other than the two above is worded as a join.
  return "joining a Wi-Fi network";
}

}  // namespace

std::string switch_under_way_text(std::string_view running_kind) {
  return fmt::format("A network switch is under way ({}). Wait until it has finished, then try again.",
                     kind_words(running_kind));
}

Result<std::stop_token> ConnectionSwitch::begin(std::string_view kind) {
  std::lock_guard lock(m_mutex);
  if (m_kind) return std::unexpected(switch_under_way_text(*m_kind));
  m_kind = std::string(kind);
  m_started_at = to_json_text(utc_now());
  // A stop request cannot be taken back, so each switch gets a new source; a reused one would
  // cancel the next switch at once.
  m_stop = std::stop_source();
  return m_stop.get_token();
}

ConnectionSwitchResult ConnectionSwitch::finish(bool ok, std::string message) {
  // The last end is answered as a value (get_connection_switch), which the boundary does not read: a
  // script's error line is masked here.
  if (auto masked = ok ? std::nullopt : masked_secrets(message)) message = std::move(*masked);
  std::lock_guard lock(m_mutex);
  ConnectionSwitchResult r{m_kind.value_or(""), ok, std::move(message), m_started_at, to_json_text(utc_now())};
  m_last = r;
  m_kind.reset();
  return r;
}

Result<void> ConnectionSwitch::cancel() {
  std::lock_guard lock(m_mutex);
  if (!m_kind) return std::unexpected(std::string(NO_SWITCH_TO_CANCEL));
  // m_kind stays set, so a new begin() is refused until the work has returned and finish() has
  // run.
  m_stop.request_stop();
  return {};
}

ConnectionSwitchState ConnectionSwitch::state() const {
  std::lock_guard lock(m_mutex);
  ConnectionSwitchState s;
  s.running = m_kind.has_value();
  if (m_kind) {
    s.kind = m_kind;
    s.started_at = m_started_at;
  }
  s.last = m_last;
  return s;
}

void send_switch_end(AppContext& app, const ConnectionSwitchResult& result) {
  app.send(events::CONNECTION_SWITCH_ENDED, result);
}

}  // namespace pelmor::settings
