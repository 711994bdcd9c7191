#pragma once
// The command surface: one table of named commands, each bound to sync/async, its argument keys and
// its handler. Features fill it from their own register functions (see register_commands.hpp).
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "records/decode.hpp"

namespace pelmor {

// One call as it reaches the dispatcher.
struct Call {
  std::string name;
  std::optional<Json> payload;  // nullopt: a raw-bytes payload
  std::string window_label = "main";
  // What the command's `on_accept` returned when the call was dispatched (null without one). Dropped
  // just before the answer goes out, so a call written right after the answer never meets it.
  mutable std::shared_ptr<void> accepted = {};
};

// A value (sent as JSON; "nothing" is null) or a rejection text.
using Answer = Result<Json>;
using Responder = std::function<void(Answer)>;

// Wraps an inner decoding failure the way every entry reports it.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view inner);
std::string missing_state_text(std::string_view field, std::string_view command);

// What a handler gets: the application handle, the call, and the argument and state decoders
// with the fixed failure texts. Every argument first passes records::check_request_texts (no NUL,
// bounded fields). Decode in the order of the command's table row; the first failure ends
// the call (return it as the handler's answer).
class Invocation {
 public:
  Invocation(AppContext& app, const Call& call) : m_app(app), m_call(call) {}

  AppContext& app() { return m_app; }
  const Call& call() const { return m_call; }
  std::string_view command() const { return m_call.name; }

  // Required argument of any decodable type (text, bool, list of texts, records ...).
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto raw = member(key);
    PELMOR_TRY_VOID(raw);
    if (*raw == nullptr) {
      return std::unexpected(
          invalid_args_text(key, command(), fmt::format("command {} missing required key {}", command(), key)));
    }
    PELMOR_TRY_VOID(records::check_request_texts(**raw, key));
    auto v = records::decode_value<T>(**raw);
    if (!v) return std::unexpected(invalid_args_text(key, command(), v.error()));
    PELMOR_TRY_VOID(records::check_argument_texts(key, *v));
    return v;
  }

  // Optional argument: absent or null gives nullopt; a raw-bytes payload or a wrong type still fails.
  template <class T>
  Result<std::optional<T>> opt_arg(std::string_view key) const {
    auto raw = member(key);
    PELMOR_TRY_VOID(raw);
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    PELMOR_TRY_VOID(records::check_request_texts(**raw, key));
    auto v = records::decode_value<T>(**raw);
    if (!v) return std::unexpected(invalid_args_text(key, command(), v.error()));
    PELMOR_TRY_VOID(records::check_argument_texts(key, *v));
    return std::optional<T>{std::move(*v)};
  }

  // A registered shared state, by type; `field` is the handler's parameter name used in the text.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field) const {
    auto s = m_app.states().get<T>();
    if (!s) return std::unexpected(missing_state_text(field, command()));
    return s;
  }

 private:
  // nullptr when the key is absent (or the payload is not an object).
  Result<const Json*> member(std::string_view key) const;

  AppContext& m_app;
  const Call& m_call;
};

using Handler = std::function<Answer(Invocation&)>;

// The words of work that ended abnormally (an exception out of it): `what` is the exception's text,
// null when it carried none.
using AbnormalEnd = std::function<std::string(const char* what)>;
// The pool's words for such an end, after the caller's prefix: "{prefix}: task panicked with message
// {what}" ({what} debug-quoted) or "{prefix}: task panicked", with the task's number after "task"
// when it has one.
std::string task_panicked_text(std::string_view prefix, std::optional<std::uint64_t> task, const char* what);

// The one catch-all: `work`'s outcome, or its abnormal end in `words` (none: "{name} failed: {what}"
// or "{name} failed: unknown error"). The dispatcher's for every command, and that of work that
// answers no call (a job handed to the pool).
template <class T, class F>
Result<T> guarded(std::string_view name, const AbnormalEnd& words, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(words ? words(e.what()) : fmt::format("{} failed: {}", name, e.what()));
  } catch (...) {
    return std::unexpected(words ? words(nullptr) : fmt::format("{} failed: unknown error", name));
  }
}

enum class Runs { Sync, Async };

struct CommandSpec {
  std::string name;
  Runs runs = Runs::Async;
  std::vector<std::string> arg_keys;  // payload keys in decoding order (camelCase)
  Handler handler;
  // Runs on the dispatching thread when the call is accepted, so in the order calls arrive, before
  // the call is queued, run or sent to the pool; its result travels in Call::accepted until the call
  // answered.
  std::function<std::shared_ptr<void>(Invocation&)> on_accept = {};
  // A synchronous command that answers at once from memory (no file, database, child process or
  // long-held lock): a window's call runs it on the GTK thread when no other synchronous call is
  // queued or running, sparing the two thread hand-offs of a page's most frequent calls.
  bool quick = false;
  // What the command answers when its handler throws; none: the dispatcher's words (guarded).
  AbnormalEnd abnormal_end = {};
};

class CommandTable {
 public:
  // Refuses a duplicate name or a name outside 8..37 bytes.
  Result<void> add(CommandSpec spec);
  // Exact, case-sensitive match; null when unknown.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<std::unique_ptr<CommandSpec>>& all() const { return m_specs; }

  static constexpr std::size_t MIN_NAME = 8;
  static constexpr std::size_t MAX_NAME = 37;

 private:
  std::vector<std::unique_ptr<CommandSpec>> m_specs;
  std::array<std::vector<const CommandSpec*>, MAX_NAME + 1> m_by_length{};
};

}  // namespace pelmor
