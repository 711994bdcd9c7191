/*
 * Holds the fixed failure texts, the payload lookup behind the argument decoders, and the table of
 * commands. The table owns its specs in registration order and also files them by name length, so
 * a lookup compares only names as long as the one asked for.
 */
#include "command/command_table.hpp"

#include "base/text.hpp"

namespace pelmor {

std::string task_panicked_text(std::string_view prefix, std::optional<std::uint64_t> task, const char* what) {
  const std::string named = task ? fmt::format("task {}", *task) : std::string("task");
  if (what == nullptr) return fmt::format("{}: {} panicked", prefix, named);
  return fmt::format("{}: {} panicked with message {}", prefix, named, debug_quote(what));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

std::string missing_state_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

// Only a bytes payload is an error here. An absent key gives a null pointer, which lets arg()
// refuse it and opt_arg() accept it. A found value points into the call's own payload, so it is
// good only while the call lives.
Result<const Json*> Invocation::member(std::string_view key) const {
  if (!m_call.payload) {
    return std::unexpected(invalid_args_text(
        key, command(),
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
  }
  const Json& p = *m_call.payload;
  if (!p.is_object()) return static_cast<const Json*>(nullptr);
  auto it = p.find(key);
  if (it == p.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<void> CommandTable::add(CommandSpec spec) {
  const auto n = spec.name.size();
  // The length is also the index into m_by_length, so it must be checked before anything is filed.
  if (n < MIN_NAME || n > MAX_NAME) return std::unexpected(fmt::format("command name of bad length: {}", spec.name));
  for (char c : spec.name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return std::unexpected(fmt::format("command name is not lower-case snake_case: {}", spec.name));
  if (find(spec.name)) return std::unexpected(fmt::format("duplicate command: {}", spec.name));
  if (!spec.handler) return std::unexpected(fmt::format("command without handler: {}", spec.name));
  // Each spec has its own allocation, so the pointers in m_by_length and those find() gave out
  // stay valid when m_specs grows.
  m_specs.push_back(std::make_unique<CommandSpec>(std::move(spec)));
  m_by_length[n].push_back(m_specs.back().get());
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  // Keeps the index below inside the array, whatever length a caller's name has.
  if (name.size() < MIN_NAME || name.size() > MAX_NAME) return nullptr;
  for (const CommandSpec* s : m_by_length[name.size()]) {
    if (s->name == name) return s;
  }
  return nullptr;
}

}  // namespace pelmor
