#pragma once
// Shared state objects registered once at start and looked up by type (any thread).
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/result.hpp"

namespace pelmor {

// Every shared state type names itself for the start-up failure text:
//   struct RemoteTeleopProcess { static constexpr const char* STATE_NAME = "RemoteTeleopProcess"; ... };
class StateRegistry {
 public:
  template <class T>
  Result<void> manage(const std::shared_ptr<T>& value) {
    std::lock_guard lock(m_mutex);
    auto [it, inserted] = m_states.try_emplace(std::type_index(typeid(T)), value);
    if (!inserted) return std::unexpected(fmt::format("state for type '{}' is already being managed", T::STATE_NAME));
    return {};
  }

  // Null when no object of that type is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    if (it == m_states.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace pelmor
