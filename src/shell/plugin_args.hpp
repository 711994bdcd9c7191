#pragma once
// The arguments of the shell's plugin commands as records, and their reader. Arguments come as one
// object of named members; anything else (a text, a list, a bytes payload) is refused, and so is a
// member of the wrong kind, with the texts the application's commands use:
//   "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected a string".
// Members of any kind (an event's payload, `with`, `pid`) are read from the object as sent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::shell {

// "invalid args for command `{}`: {}" — the arguments as a whole.
std::string plugin_args_text(std::string_view command, std::string_view inner);
// "invalid args `{}` for command `{}`: {}" — one member.
std::string plugin_arg_text(std::string_view key, std::string_view command, std::string_view inner);
// The refusal of a call that sent bytes instead of named arguments.
std::string plugin_bytes_text(std::string_view command);

// Reads `args` as the record R, member by member. A required member that is absent, a member of the
// wrong kind and a text holding a NUL character (a path or address would be cut short at it) fail.
template <records::FieldRecord R>
Result<R> decode_plugin_args(std::string_view command, const Json& args) {
  if (!args.is_object())
    return std::unexpected(plugin_args_text(command, records::invalid_type(args, "a map of named arguments")));
  R out{};
  std::string error;
  const auto read = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (!error.empty()) return;
    const auto it = args.find(f.key);
    if (it == args.end()) {
      if (f.presence == records::Presence::Required)
        error = plugin_arg_text(f.key, command, fmt::format("command {} missing required key {}", command, f.key));
      return;
    }
    auto value = records::decode_value<M>(*it);
    if (!value) {
      error = plugin_arg_text(f.key, command, value.error());
      return;
    }
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
      const std::string_view text = [&]() -> std::string_view {
        if constexpr (std::is_same_v<M, std::string>)
          return *value;
        else
          return *value ? std::string_view(**value) : std::string_view();
      }();
      if (text.find('\0') != std::string_view::npos) {
        error = records::nul_field_text(f.key);
        return;
      }
    }
    out.*(f.member) = std::move(*value);
  };
  std::apply([&](const auto&... f) { (read(f), ...); }, R::fields());
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

// A command without arguments still takes them as an object (which may hold anything).
struct NoArgs {
  static constexpr std::string_view RECORD_NAME = "NoArgs";
  static constexpr auto fields() { return std::tuple{}; }
};

struct EventArgs {
  std::string event;
  static constexpr std::string_view RECORD_NAME = "EventArgs";
  static constexpr auto fields() { return std::tuple{records::defaulted("event", &EventArgs::event)}; }
};

struct UnlistenArgs {
  std::string event;
  std::optional<std::uint32_t> eventId;
  static constexpr std::string_view RECORD_NAME = "UnlistenArgs";
  static constexpr auto fields() {
    using R = UnlistenArgs;
    return std::tuple{records::defaulted("event", &R::event), records::field("eventId", &R::eventId)};
  }
};

// The window `emit_to` sends to: its label, or an object that names it.
struct WindowTarget {
  std::string label;
};
Result<WindowTarget> decode_record(const Json& v, std::type_identity<WindowTarget>);

struct EmitToArgs {
  std::string event;
  WindowTarget target;
  static constexpr std::string_view RECORD_NAME = "EmitToArgs";
  static constexpr auto fields() {
    using R = EmitToArgs;
    return std::tuple{records::defaulted("event", &R::event), records::field("target", &R::target)};
  }
};

struct MessageDialogArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;  // info | warning | error
  static constexpr std::string_view RECORD_NAME = "MessageDialogArgs";
  static constexpr auto fields() {
    using R = MessageDialogArgs;
    return std::tuple{records::defaulted("message", &R::message), records::field("title", &R::title),
                      records::field("kind", &R::kind)};
  }
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr std::string_view RECORD_NAME = "DialogFilter";
  static constexpr auto fields() {
    using R = DialogFilter;
    return std::tuple{records::defaulted("name", &R::name), records::defaulted("extensions", &R::extensions)};
  }
};

struct FileDialogArgs {
  std::optional<std::string> title;
  std::optional<bool> directory;
  std::optional<bool> multiple;
  std::optional<std::string> defaultPath;
  std::optional<std::vector<DialogFilter>> filters;
  static constexpr std::string_view RECORD_NAME = "FileDialogArgs";
  static constexpr auto fields() {
    using R = FileDialogArgs;
    return std::tuple{records::field("title", &R::title), records::field("directory", &R::directory),
                      records::field("multiple", &R::multiple), records::field("defaultPath", &R::defaultPath),
                      records::field("filters", &R::filters)};
  }
};

struct UrlArgs {
  std::string url;
  static constexpr std::string_view RECORD_NAME = "UrlArgs";
  static constexpr auto fields() { return std::tuple{records::defaulted("url", &UrlArgs::url)}; }
};

struct PathArgs {
  std::string path;
  static constexpr std::string_view RECORD_NAME = "PathArgs";
  static constexpr auto fields() { return std::tuple{records::defaulted("path", &PathArgs::path)}; }
};

struct ExitArgs {
  std::optional<double> code;
  static constexpr std::string_view RECORD_NAME = "ExitArgs";
  static constexpr auto fields() { return std::tuple{records::field("code", &ExitArgs::code)}; }
};

// The file-system module names its path under one of these keys; the first non-empty one is shown.
struct FsArgs {
  std::string path, fromPath, oldPath, toPath, newPath;
  static constexpr std::string_view RECORD_NAME = "FsArgs";
  static constexpr auto fields() {
    using R = FsArgs;
    return std::tuple{records::defaulted("path", &R::path), records::defaulted("fromPath", &R::fromPath),
                      records::defaulted("oldPath", &R::oldPath), records::defaulted("toPath", &R::toPath),
                      records::defaulted("newPath", &R::newPath)};
  }
};

struct SpawnArgs {
  std::string program;
  static constexpr std::string_view RECORD_NAME = "SpawnArgs";
  static constexpr auto fields() { return std::tuple{records::defaulted("program", &SpawnArgs::program)}; }
};

struct ChannelArgs {
  std::string channel;  // the event name of the download's progress; none without it
  static constexpr std::string_view RECORD_NAME = "ChannelArgs";
  static constexpr auto fields() { return std::tuple{records::defaulted("channel", &ChannelArgs::channel)}; }
};

// A new window's options (`options`, or else the arguments themselves). Sizes and coordinates are numbers, as a page
// may compute them.
struct WebviewOptions {
  std::string label;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<double> width, height, minWidth, minHeight, maxWidth, maxHeight;
  std::optional<bool> center, visible, focus, resizable, maximizable, minimizable, closable, decorations, fullscreen;
  std::optional<std::string> parent;
  static constexpr std::string_view RECORD_NAME = "WebviewOptions";
  static constexpr auto fields() {
    using R = WebviewOptions;
    using records::field;
    return std::tuple{records::defaulted("label", &R::label),
                      field("url", &R::url),
                      field("title", &R::title),
                      field("width", &R::width),
                      field("height", &R::height),
                      field("minWidth", &R::minWidth),
                      field("minHeight", &R::minHeight),
                      field("maxWidth", &R::maxWidth),
                      field("maxHeight", &R::maxHeight),
                      field("center", &R::center),
                      field("visible", &R::visible),
                      field("focus", &R::focus),
                      field("resizable", &R::resizable),
                      field("maximizable", &R::maximizable),
                      field("minimizable", &R::minimizable),
                      field("closable", &R::closable),
                      field("decorations", &R::decorations),
                      field("fullscreen", &R::fullscreen),
                      field("parent", &R::parent)};
  }
};

// The window module's commands act on the window `label`, or on the calling one.
struct WindowArgs {
  std::optional<std::string> label;
  static constexpr std::string_view RECORD_NAME = "WindowArgs";
  static constexpr auto fields() { return std::tuple{records::field("label", &WindowArgs::label)}; }
};

struct PointArgs {
  std::optional<std::string> label;
  std::optional<double> x, y;
  static constexpr std::string_view RECORD_NAME = "PointArgs";
  static constexpr auto fields() {
    using R = PointArgs;
    return std::tuple{records::field("label", &R::label), records::field("x", &R::x), records::field("y", &R::y)};
  }
};

// A number the page sent, as an int: fractions dropped, out-of-range values held at the ends.
int whole_number(double v);

}  // namespace pelmor::shell
