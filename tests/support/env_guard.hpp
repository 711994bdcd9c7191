/*
 * Remembers each variable's value before its first change and puts it back in the destructor. The
 * environment belongs to the whole process, so other threads see the changes too.
 */
#pragma once
// Sets or unsets environment variables for one scope and restores them afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace pelmor::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [k, v] : m_saved) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  void set(const std::string& key, const std::string& value) {
    save(key);
    setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    save(key);
    unsetenv(key.c_str());
  }

 private:
  void save(const std::string& key) {
    // Only the first change saves: after set to "1" and then "2", the value from before "1"
    // returns.
    if (m_saved.count(key)) return;
    const char* v = std::getenv(key.c_str());
    m_saved[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace pelmor::test
