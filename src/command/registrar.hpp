#pragma once
// What a feature's register function fills: its commands and the shared states it owns. Errors
// (a duplicate or malformed command name, a state type registered twice) are kept, and start-up
// fails on the first one, so no registration is ever dropped silently.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "command/command_table.hpp"
#include "command/state_registry.hpp"

namespace pelmor {

class Registrar {
 public:
  Registrar(CommandTable& table, StateRegistry& states) : m_table(table), m_states(states) {}

  void command(CommandSpec spec) { keep(m_table.add(std::move(spec))); }

  template <class T>
  void state(const std::shared_ptr<T>& value) {
    keep(m_states.manage(value));
  }

  // A state an earlier register function registered; null, and the start-up fails, when none did.
  template <class T>
  std::shared_ptr<T> registered() {
    auto value = m_states.get<T>();
    if (!value) keep(std::unexpected(std::string("state for type '") + T::STATE_NAME + "' is not registered yet"));
    return value;
  }

  // The first error met, if any.
  Result<void> result() const {
    if (m_error) return std::unexpected(*m_error);
    return {};
  }

 private:
  void keep(Result<void> r) {
    if (!r && !m_error) m_error = std::move(r.error());
  }

  CommandTable& m_table;
  StateRegistry& m_states;
  std::optional<std::string> m_error;
};

}  // namespace pelmor
