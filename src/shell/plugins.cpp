// The shell's plugin modules as the pages reach them ("plugin:<module>|<command>"), each limited to
// what the permission set grants: one table row per command, its arguments read as a record first.
// GTK thread; blocking work (updater) runs on its own thread.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "app/application.hpp"
#include "base/result.hpp"
#include "command/outbound.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_args.hpp"
#include "shell/shell.hpp"

namespace pelmor::shell {

// ---- argument reading ------------------------------------------------------------------------------

std::string plugin_args_text(std::string_view command, std::string_view inner) {
  // No member is named here, because this text is for arguments refused as a whole, such as a list
  // sent where an object belongs. Faults in a single member go through plugin_arg_text.
  return fmt::format("invalid args for command `{}`: {}", command, inner);
}

std::string plugin_arg_text(std::string_view key, std::string_view command, std::string_view inner) {
  return invalid_args_text(key, command, inner);
}

std::string plugin_bytes_text(std::string_view command) {
  return plugin_args_text(command, "the call used a bytes payload, expected a map of named arguments");
}

// The reader that EmitToArgs relies on for its target. A bare text is taken as the label itself,
// so "main" and {"label": "main"} give the same WindowTarget. Other members of the object are
// ignored, and whether such a window exists is not checked here.
Result<WindowTarget> decode_record(const Json& v, std::type_identity<WindowTarget>) {
  if (v.is_string()) return WindowTarget{v.get<std::string>()};
  if (v.is_object()) {
    auto label = v.find("label");
    // A missing label is an error rather than an empty label, so an object without one never turns
    // into a target with no name.
    if (label == v.end()) return std::unexpected(std::string("missing field `label`"));
    auto text = records::decode_string(*label);
    PELMOR_TRY_VOID(text);
    return WindowTarget{std::move(*text)};
  }
  return std::unexpected(records::invalid_type(v, "a window label or an object with its label"));
}

int whole_number(double v) {
  // NaN has to be caught first: clamp would hand it through unchanged, and casting NaN to int is
  // undefined behaviour.
  if (std::isnan(v)) return 0;
  constexpr double LOW = std::numeric_limits<int>::min();
  constexpr double HIGH = std::numeric_limits<int>::max();
  // Clamping comes before the cast because a double outside int's range cannot be cast validly.
  // Both limits are exact as doubles. So 3.9 gives 3, -3.9 gives -3, and 1e12 gives 2147483647.
  return static_cast<int>(std::clamp(v, LOW, HIGH));
}

namespace {

// The answer of an updater call made while the program is closing.
constexpr const char* SHUTTING_DOWN = "the application is shutting down";

// The answer for a call that matches no row of the table, neither by its own command nor by the
// module's "*".
std::string unsupported(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{} is not supported by this shell", module, command);
}

// "with" would let a page choose the program: only the desktop's default handler is used.
Result<void> refuse_with(const Json& args) {
  // The raw arguments are searched because `with` may be of any kind and the records of the
  // opening commands do not carry it. Callers run after their row has decoded the arguments, so
  // `args` is an object by then.
  auto it = args.find("with");
  // An explicit null counts as absent, so a page that sends every option, set or not, is still
  // served. Any other value is refused, even an empty text.
  if (it != args.end() && !it->is_null())
    return std::unexpected(fmt::format("Opening with a chosen program is not allowed: {}", it->dump()));
  return {};
}

// Compact, on one line. Invalid UTF-8 is replaced instead of making dump() throw, so an event
// payload with broken text still goes out.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Returns a bare std::unexpected, which converts to any result type with a text error. That is why
// it serves both for Answer and for the Result of a path.
std::unexpected<std::string> refusal(std::string text) { return std::unexpected(std::move(text)); }

// What a dialog must remember between being shown and being answered. It is allocated with new,
// passed as the data of the "response" signal and owned by the handler from then on, which deletes
// it after answering.
struct DialogRequest {
  Shell::Reply reply;
  std::string kind;  // "message" | "ask" | "confirm" | "open" | "save"
  bool multiple = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership at once, so the request is freed on every way out. The handler must therefore
  // run no more than once per request.
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  if (req->kind == "message")
    req->reply(Json());
  else
    req->reply(Json(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK));
  // Destroying the dialog is left to this handler, since GTK does not do it after a response. The
  // other responses, such as No, Cancel or the window's close button, have been answered with
  // false by now.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  const GObjectPtr<GtkNativeDialog> chooser(dialog);  // the reference made with it
  // Cancelling and closing both answer null, also when several files could have been picked. A
  // page must tell null from a list.
  if (response != GTK_RESPONSE_ACCEPT) {
    req->reply(Json());
  } else if (req->multiple) {
    // The shape follows what was asked, not how much was picked: with `multiple` set, one chosen
    // file still comes back as a list of one.
    Json list = Json::array();
    const GTextList files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
    for (GSList* f = files.get(); f; f = f->next) list.push_back(static_cast<char*>(f->data));
    req->reply(list);
  } else {
    // GTK gives no name for a choice that has no local path, and a null pointer must not be made
    // into a text, so that case answers null.
    const GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    req->reply(name ? Json(name.get()) : Json());
  }
}

// Fills in the defaults for what the page left out. The url is still as the page wrote it, and
// create_webview_window turns it into a full address or refuses it. parent_label is the calling
// window's label.
WindowSettings settings_from_options(const WebviewOptions& o, const std::string& parent_label) {
  // Keeps absent apart from zero: a limit that was not sent stays unset, while a sent 640.5
  // becomes 640.
  const auto number = [](const std::optional<double>& v) -> std::optional<int> {
    if (v) return whole_number(*v);
    return std::nullopt;
  };
  WindowSettings s;
  s.label = o.label;
  s.url = o.url.value_or("index.html");
  s.title = o.title.value_or(std::string(PRODUCT_NAME));
  s.width = number(o.width).value_or(800);
  s.height = number(o.height).value_or(600);
  s.min_width = number(o.minWidth);
  s.min_height = number(o.minHeight);
  s.max_width = number(o.maxWidth);
  s.max_height = number(o.maxHeight);
  s.center = o.center.value_or(false);
  s.visible = o.visible.value_or(true);
  s.focus = o.focus.value_or(true);
  s.resizable = o.resizable.value_or(true);
  s.maximizable = o.maximizable.value_or(true);
  s.minimizable = o.minimizable.value_or(true);
  s.closable = o.closable.value_or(true);
  s.decorations = o.decorations.value_or(true);
  s.fullscreen = o.fullscreen.value_or(false);
  s.background = Rgba{15, 23, 42, 255};
  // A window opened without naming a parent belongs to the window that asked for it.
  s.parent = o.parent.value_or(parent_label);
  return s;
}

// The numbers are GTK's logical pixels, not device pixels. At a scale factor of 2, a width of 800
// covers 1600 device pixels, so pages need scale_factor to convert.
Json window_size(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return Json{{"width", width}, {"height", height}};
}

Json window_position(GtkWindow* w) {
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  return Json{{"x", x}, {"y", y}};
}

Json monitor_json(GdkMonitor* m) {
  // GDK may have no monitor to give, for instance when no primary one is set, so callers pass its
  // answer straight in and the page receives null.
  if (!m) return Json();
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // The model name is optional in GDK. It becomes null in the answer because a text cannot be
  // built from a null pointer.
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json()},
              {"size", {{"width", r.width}, {"height", r.height}}},
              {"position", {{"x", r.x}, {"y", r.y}}},
              {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
}

// The window's state flags (none before it is realised).
unsigned window_state(GtkWindow* g) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
  // Zero means no flag is set, so callers can test a bit without checking for a window first; an
  // unrealised window reads as neither maximized nor minimized.
  return gdk ? static_cast<unsigned>(gdk_window_get_state(gdk)) : 0U;
}

// The first half was settled when the window was created, the second is asked of GTK now. A window
// created with resizable false and maximizable left at its default of true therefore answers
// false. internal_toggle_maximize uses the same test.
bool may_maximize(const ShellWindow& w) { return w.settings.maximizable && gtk_window_get_resizable(w.window); }

}  // namespace

// ---- the table -------------------------------------------------------------------------------------

// One plugin call as its handler sees it.
struct PluginCall {
  // The references and views here hold for the duration of handle_plugin only. A handler that
  // answers later must copy what it needs, such as the window's label, and must not keep the call
  // itself.
  Shell& shell;
  ShellWindow& win;
  std::string_view name;  // "plugin:<module>|<command>"
  // Module and command are views into `name`, already split, so one handler can serve several
  // commands and tell them apart.
  std::string_view module;
  std::string_view command;
  const Json& args;
  Shell::Reply& reply;  // taken by a handler that answers later
};

// The answer now, or none when the handler took the reply to answer later.
using PluginAnswer = std::optional<Answer>;

struct PluginRow {
  // Both names are views and the table lives as long as the program, so they must point at string
  // literals or other static text.
  std::string_view module;
  std::string_view command;  // "*": every command of the module
  // Returning a value means handle_plugin sends it. Returning nullopt means the handler has moved
  // call.reply away and owes the answer itself. Doing both, or neither, would break the rule of
  // one answer per call.
  std::function<PluginAnswer(PluginCall&)> run;
};

namespace {

// A row whose handler gets its arguments read as `Args`; malformed ones never reach it.
template <class Args, class F>
PluginRow row(std::string_view module, std::string_view command, F handler) {
  // Wraps a typed handler into the table's common signature. `Args` is visible only inside this
  // lambda, which is how rows with different records fit into one vector.
  return {module, command, [handler = std::move(handler)](PluginCall& call) -> PluginAnswer {
            // The full name goes into the error text, so a page reads which command refused its
            // arguments.
            auto args = decode_plugin_args<Args>(call.name, call.args);
            if (!args) return Answer(std::unexpected(std::move(args).error()));
            // The record is a local of this lambda. A handler that answers later has to copy or
            // move its members before returning.
            return handler(call, *args);
          }};
}

// A row that answers the same value whatever it is sent.
PluginRow constant(std::string_view module, std::string_view command, std::function<Json()> value) {
  // `value` runs on each call, not once when the table is built. Going through row<NoArgs> means
  // that arguments which are not an object are still refused first.
  return row<NoArgs>(module, command,
                     [value = std::move(value)](PluginCall&, NoArgs&) -> PluginAnswer { return value(); });
}

// A window-module row: it acts on the window `label` names, or on the calling one.
template <class Args = WindowArgs, class F>
PluginRow window_row(std::string_view command, F handler) {
  // `Args` can be any record with an optional `label`, as PointArgs shows. The window is resolved
  // here, so the handlers get a reference and need no null check.
  return row<Args>("window", command, [handler = std::move(handler)](PluginCall& call, Args& args) -> PluginAnswer {
    // Only an absent label stands for the calling window. An empty text is looked up as it is.
    const std::string label = args.label.value_or(call.win.label);
    ShellWindow* w = call.shell.find(label);
    if (!w) return Answer(refusal(fmt::format("window not found: {}", label)));
    return handler(call, *w, args);
  });
}

// A window-module getter of the window's GTK side.
PluginRow window_getter(std::string_view command, Json (*get)(ShellWindow&)) {
  // A plain function pointer is enough because getters capture nothing. They have no way to fail,
  // apart from the lookup that window_row does before them.
  return window_row(command, [get](PluginCall&, ShellWindow& w, WindowArgs&) -> PluginAnswer { return get(w); });
}

}  // namespace

// The handlers behind the table. Each function ending in _rows appends the rows of one module,
// table() joins them, and the functions that return a PluginAnswer are handlers too long to stand
// inside a row.
struct PluginHandlers {
  static const std::vector<PluginRow>& table();

  static void app_rows(std::vector<PluginRow>& t);
  static void event_rows(std::vector<PluginRow>& t);
  static void dialog_rows(std::vector<PluginRow>& t);
  static void opener_rows(std::vector<PluginRow>& t);
  static void process_rows(std::vector<PluginRow>& t);
  static void updater_rows(std::vector<PluginRow>& t);
  static void webview_rows(std::vector<PluginRow>& t);
  static void window_rows(std::vector<PluginRow>& t);

  static PluginAnswer message_dialog(PluginCall& call, MessageDialogArgs& args);
  static PluginAnswer file_dialog(PluginCall& call, FileDialogArgs& args);
  static PluginAnswer update_check(PluginCall& call);
  static PluginAnswer update_download(PluginCall& call, const ChannelArgs& args);
  static PluginAnswer create_webview_window(PluginCall& call);
};

const std::vector<PluginRow>& PluginHandlers::table() {
  // Built on the first call and shared afterwards. Rows must not capture a shell or a window:
  // everything that differs between calls reaches them through PluginCall.
  static const std::vector<PluginRow> rows = [] {
    std::vector<PluginRow> t;
    app_rows(t);
    event_rows(t);
    dialog_rows(t);
    opener_rows(t);
    process_rows(t);
    // The permission set grants no path to the file-system module.
    t.push_back(row<FsArgs>("fs", "*", [](PluginCall&, FsArgs& a) -> PluginAnswer {
      // For a rename sent as {"oldPath": "/a", "newPath": "/b"} the loop stops at oldPath and the
      // refusal shows "/a". If all five are empty, the text ends after the colon.
      std::string path;
      for (const std::string* p : {&a.path, &a.fromPath, &a.oldPath, &a.toPath, &a.newPath}) {
        path = *p;
        if (!path.empty()) break;
      }
      return Answer(refusal(fmt::format("forbidden path: {}", path)));
    }));
    // Both are refused without looking at the program. They have rows of their own so that the
    // page gets the scope text and not "not supported".
    for (std::string_view command : {"spawn", "execute"}) {
      t.push_back(row<SpawnArgs>("shell", command, [](PluginCall&, SpawnArgs& a) -> PluginAnswer {
        return Answer(refusal(fmt::format("program not allowed on the configured shell scope: {}", a.program)));
      }));
    }
    t.push_back(row<PathArgs>("shell", "open", [](PluginCall& call, PathArgs& a) -> PluginAnswer {
      // `with` is checked before the target, so a call that breaks both rules is told about the
      // chosen program.
      if (auto ok = refuse_with(call.args); !ok) return Answer(refusal(ok.error()));
      if (auto ok = admit_shell_open(a.path); !ok) return Answer(refusal(ok.error()));
      call.shell.open_externally(a.path);
      return Json();
    }));
    // Pages start no child processes, so there is none of theirs to end.
    t.push_back(row<NoArgs>("shell", "kill", [](PluginCall& call, NoArgs&) -> PluginAnswer {
      // `pid` may be of any kind and is not in the record, so it is read from the raw object. A
      // call without one is answered with "no child process with id null".
      return Answer(refusal(fmt::format("no child process with id {}", call.args.value("pid", Json()).dump())));
    }));
    updater_rows(t);
    webview_rows(t);
    window_rows(t);
    return t;
  }();
  return rows;
}

void PluginHandlers::app_rows(std::vector<PluginRow>& t) {
  t.push_back(constant("app", "version", [] { return Json(std::string(APP_VERSION)); }));
  t.push_back(constant("app", "name", [] { return Json(std::string(PRODUCT_NAME)); }));
  t.push_back(constant("app", "identifier", [] { return Json(std::string(APP_IDENTIFIER)); }));
  t.push_back(constant("app", "shell_version", [] { return Json(std::string(SHELL_VERSION)); }));
  // The AppImage runtime sets this variable for the program it starts. Only its presence counts,
  // not its value; without it the answer is null.
  t.push_back(constant("app", "bundle_type", [] { return std::getenv("APPIMAGE") ? Json("appimage") : Json(); }));
  // Registering and removing do nothing here and answer null, so a page that makes these calls
  // gets a success instead of "not supported".
  t.push_back(constant("app", "register_listener", [] { return Json(); }));
  t.push_back(constant("app", "remove_listener", [] { return Json(); }));
}

void PluginHandlers::event_rows(std::vector<PluginRow>& t) {
  t.push_back(row<EventArgs>("event", "listen", [](PluginCall& call, EventArgs& a) -> PluginAnswer {
    if (a.event.empty()) return Answer(refusal("listen needs an event name"));
    // The counter belongs to the shell, not to the window or the event, so two windows listening
    // to the same event get different ids.
    const std::uint32_t id = call.shell.m_next_listener++;
    // Kept per window and per event name. The page must send back both the name and the id to
    // unlisten.
    call.win.listeners[a.event].insert(id);
    return Json(id);
  }));
  t.push_back(row<UnlistenArgs>("event", "unlisten", [](PluginCall& call, UnlistenArgs& a) -> PluginAnswer {
    // Looks only at the calling window, so a page cannot remove another window's listener. An
    // unknown event, an unknown id or a missing eventId changes nothing and still answers null: an
    // id given for "a" is not removed by unlistening to "b".
    auto it = call.win.listeners.find(a.event);
    if (it != call.win.listeners.end() && a.eventId) it->second.erase(*a.eventId);
    return Json();
  }));
  // The payload is any value, passed on as the page sent it.
  t.push_back(row<EventArgs>("event", "emit", [](PluginCall& call, EventArgs& a) -> PluginAnswer {
    // A sign-in window speaks only its result; any other event from it could pass for the app's own.
    if (is_sign_in_window(call.win.label) && !sign_in_may_emit(a.event))
      return Answer(refusal(acl_refusal_text("plugin:event|emit")));
    // check_call sees only the command's name, so the event's name had to be checked here, before
    // delivery. A missing payload is sent as null.
    call.shell.deliver_event(a.event, dump(call.args.value("payload", Json())));
    return Json();
  }));
  t.push_back(row<EmitToArgs>("event", "emit_to", [](PluginCall& call, EmitToArgs& a) -> PluginAnswer {
    // The sign-in check of `emit` is not repeated, because emit_to is not among
    // SIGN_IN_CALLBACK_COMMANDS, the only commands a sign-in window may call.
    call.shell.deliver_event(a.event, dump(call.args.value("payload", Json())), a.target.label);
    return Json();
  }));
}

PluginAnswer PluginHandlers::message_dialog(PluginCall& call, MessageDialogArgs& args) {
  const std::string_view command = call.command;
  const std::string kind = args.kind.value_or("info");
  // A kind of error or warning decides the icon whatever the command is. Any other text counts
  // like "info", and then the command decides: "ask" without a kind shows a question, "message" an
  // information icon.
  const GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                              : kind == "warning"    ? GTK_MESSAGE_WARNING
                              : command == "message" ? GTK_MESSAGE_INFO
                                                     : GTK_MESSAGE_QUESTION;
  // The buttons depend on the command alone, so "ask" with the kind "warning" shows a warning icon
  // with Yes and No. on_message_response counts Yes and OK as true, so a new button set needs a
  // look there as well.
  const GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                                 : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                      : GTK_BUTTONS_OK_CANCEL;
  // Flag sets: values that no single enumerator names.
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
  GtkWidget* d = gtk_message_dialog_new(call.win.window, flags, type, buttons, "%s", args.message.c_str());
  // The message above goes in through "%s", so a percent sign in a page's text is shown and not
  // read as a format. An empty title leaves GTK's own in place.
  if (args.title && !args.title->empty()) gtk_window_set_title(GTK_WINDOW(d), args.title->c_str());
  // From here on call.reply has been moved from, so the function must end with nullopt. The
  // command is copied because the view in `call` does not outlive this call.
  auto* req = new DialogRequest{.reply = std::move(call.reply), .kind = std::string(command), .multiple = false};
  g_signal_connect(d, "response", G_CALLBACK(on_message_response), req);
  // Shown without a nested main loop: control returns at once, and the answer comes from the
  // response signal.
  gtk_widget_show(d);
  return std::nullopt;
}

PluginAnswer PluginHandlers::file_dialog(PluginCall& call, FileDialogArgs& args) {
  const bool save = call.command == "save";
  const bool directory = args.directory.value_or(false);
  // An empty title is treated like none, and GTK then picks a title that suits the action.
  const std::string title = args.title.value_or("");
  // The response handler drops this reference.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), call.win.window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
      nullptr, nullptr);
  // Saving names one target, so `multiple` is dropped for it. The corrected value also goes into
  // the request, which keeps "save" answering with a single path.
  const bool multiple = !save && args.multiple.value_or(false);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (const std::string dp = args.defaultPath.value_or(""); !dp.empty()) {
    // When saving, a path that is not an existing folder is read as a proposed file:
    // "/home/u/report.pdf" fills in the name "report.pdf". An existing folder is opened as the
    // starting place instead.
    if (save && !g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR)) {
      const GText base(g_path_get_basename(dp.c_str()));
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), base.get());
    } else {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dp.c_str());
    }
  }
  for (const DialogFilter& filter : args.filters.value_or(std::vector<DialogFilter>{})) {
    GtkFileFilter* ff = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(ff, filter.name.c_str());
    // Extensions are expected without a dot: "png" becomes the pattern "*.png".
    for (const std::string& e : filter.extensions) gtk_file_filter_add_pattern(ff, ("*." + e).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), ff);
  }
  // Picked paths are handed to the page only; they never widen any file-system scope.
  auto* req = new DialogRequest{std::move(call.reply), std::string(call.command), multiple};
  // Connected before the dialog is shown, so no response can be missed. The handler takes over
  // both the request and the reference to the chooser.
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), req);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return std::nullopt;
}

void PluginHandlers::dialog_rows(std::vector<PluginRow>& t) {
  // One handler serves all three names and reads call.command to pick icon, buttons and the kind
  // of answer.
  for (std::string_view command : {"message", "ask", "confirm"})
    t.push_back(row<MessageDialogArgs>("dialog", command, &message_dialog));
  for (std::string_view command : {"open", "save"}) t.push_back(row<FileDialogArgs>("dialog", command, &file_dialog));
}

void PluginHandlers::opener_rows(std::vector<PluginRow>& t) {
  t.push_back(row<UrlArgs>("opener", "open_url", [](PluginCall& call, UrlArgs& a) -> PluginAnswer {
    if (auto ok = refuse_with(call.args); !ok) return Answer(refusal(ok.error()));
    if (auto ok = admit_open_url(a.url); !ok) return Answer(refusal(ok.error()));
    call.shell.open_externally(a.url);
    return Json();
  }));
  t.push_back(row<PathArgs>("opener", "open_path", [](PluginCall& call, PathArgs& a) -> PluginAnswer {
    if (auto ok = refuse_with(call.args); !ok) return Answer(refusal(ok.error()));
    // The scope is worked out anew for each call, not kept in the table.
    auto admitted = admit_open_path(a.path, open_path_scope());
    if (!admitted) return Answer(refusal(admitted.error()));
    // Opens the path that admit_open_path returned and not the text the page sent, so what is
    // opened is what was checked.
    call.shell.open_externally(admitted->string());
    return Json();
  }));
  // Revealing shows the folder that holds the item; that folder must be in the scope.
  t.push_back(row<PathArgs>("opener", "reveal_item_in_dir", [](PluginCall& call, PathArgs& a) -> PluginAnswer {
    if (auto ok = refuse_with(call.args); !ok) return Answer(refusal(ok.error()));
    // Normalized before the parent is taken, since the parent of the raw text could be wrong:
    // "/home/u/docs/../a.txt" becomes "/home/u/a.txt", whose folder is "/home/u". A symlink that
    // exists is resolved, so the folder is that of its target.
    auto normal = normalize_request_path(a.path);
    auto admitted = normal ? admit_open_path(normal->parent_path().string(), open_path_scope())
                           : Result<std::filesystem::path>(refusal(""));
    // Every failure gets the same text with the path as the page wrote it. The empty refusal above
    // is therefore never shown, and neither is the folder that was tried.
    if (!admitted) return Answer(refusal(fmt::format("Not allowed to open path {}", a.path)));
    call.shell.open_externally(admitted->string());
    return Json();
  }));
}

void PluginHandlers::process_rows(std::vector<PluginRow>& t) {
  t.push_back(row<ExitArgs>("process", "exit", [](PluginCall& call, ExitArgs& a) -> PluginAnswer {
    // A missing code means 0. Codes arrive as numbers of any kind, so 2.9 exits with 2.
    call.shell.quit(a.code ? whole_number(*a.code) : 0, false);
    return Json();
  }));
  t.push_back(row<NoArgs>("process", "restart", [](PluginCall& call, NoArgs&) -> PluginAnswer {
    call.shell.quit(0, true);
    return Json();
  }));
}

PluginAnswer PluginHandlers::update_check(PluginCall& call) {
  Shell* shell = &call.shell;
  // Copied on the GTK thread, so the worker does not read the shell's options while it runs.
  const updater::UpdaterSettings settings = shell->m_options.updater;
  // Shared because there are two possible users: the worker's closure, and the branch below that
  // answers when no thread could be started.
  auto shared = std::make_shared<Shell::Reply>(std::move(call.reply));
  // A thread of the application's group: the program joins it before this shell goes.
  const bool started = shell->m_app.context().threads().start([shell, settings, shared](const std::stop_token&) {
    auto updater = updater::Updater::build(settings, std::string(APP_VERSION));
    Result<Json> answer;
    std::optional<updater::UpdateInfo> info;
    if (!updater) {
      answer = std::unexpected(updater.error());
    } else if (auto r = updater->check(); !r) {
      // A failed check carries a record of which only the display text goes to the page, while a
      // failed build gives its text directly.
      answer = std::unexpected(r.error().display);
    } else {
      // A check that succeeds may find nothing: `info` is then empty and the page gets null, which
      // is not an error.
      info = *r;
      answer = *r ? (*r)->encode() : Json();
    }
    // Back to the GTK thread, where replies are given. The closure holds copies, because the
    // worker's locals are gone by the time it runs.
    Shell::run_on_main([shell, shared, answer, info] {
      {
        std::lock_guard lock(shell->m_update_mutex);
        // Stored before the reply, so a page that downloads as soon as it has its answer finds the
        // update. A failed check keeps the earlier result, while a successful one that found
        // nothing clears it.
        if (answer) shell->m_last_update = info;
      }
      (*shared)(answer);
    });
  });
  // The closure never ran, so this is the only place that can still answer.
  if (!started) (*shared)(std::unexpected(std::string(SHUTTING_DOWN)));
  return std::nullopt;
}

PluginAnswer PluginHandlers::update_download(PluginCall& call, const ChannelArgs& args) {
  Shell* shell = &call.shell;
  std::optional<updater::UpdateInfo> info;
  {
    // Copied under the lock and used from the copy, so the lock is not held during the download
    // and a later check cannot change what is being fetched.
    std::lock_guard lock(shell->m_update_mutex);
    info = shell->m_last_update;
  }
  // Refused before the reply is moved, which is why this can still be returned as an ordinary
  // answer.
  if (!info) return Answer(refusal("no update is available; check for one first"));
  const std::string channel = args.channel;
  // The label and not the window is kept, since the window may be closed while the download runs.
  const std::string label = call.win.label;
  const bool install = call.command == "download_and_install";
  const updater::UpdaterSettings settings = shell->m_options.updater;
  auto shared = std::make_shared<Shell::Reply>(std::move(call.reply));
  auto notify = [shell, channel, label](Json message) {
    if (channel.empty()) return;
    // Its texts leave the program here, as every event's do (outbound.hpp).
    outbound::mask_payload(message);
    // Called on the worker thread, but events are delivered on the GTK thread. They go only to the
    // window that asked.
    Shell::run_on_main([shell, channel, label, message] { shell->deliver_event(channel, dump(message), label); });
  };
  const bool started =
      shell->m_app.context().threads().start([shell, settings, info, shared, notify, install](const std::stop_token&) {
        // Starts as success with null. The steps below overwrite it only when they fail.
        Result<Json> answer = Json();
        auto updater = updater::Updater::build(settings, std::string(APP_VERSION));
        if (!updater) {
          answer = std::unexpected(updater.error());
        } else {
          updater::DownloadProgress progress;
          // Capturing by reference holds because `notify` and `progress` stay alive until
          // download() has returned.
          progress.started = [&](std::optional<std::size_t> len) {
            Json data = Json::object();
            // The size may be unknown. The page then gets an empty `data` object rather than a
            // length of 0.
            if (len) data["contentLength"] = *len;
            notify(Json{{"event", "Started"}, {"data", data}});
          };
          progress.chunk = [&](std::size_t n) { notify(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
          auto bytes = updater->download(*info, progress);
          if (!bytes) {
            answer = std::unexpected(bytes.error());
          } else {
            // Says that the download is complete, not the installation. If installing fails
            // afterwards, the page learns it from the command's answer, so "Finished" can be
            // followed by an error.
            notify(Json{{"event", "Finished"}});
            if (install) {
              if (auto ok = updater::Updater::install(*bytes); !ok) answer = std::unexpected(ok.error());
            } else {
              // A plain "download" keeps the bytes for a later "install". The lock is needed
              // because that command reads them from another thread.
              std::lock_guard lock(shell->m_update_mutex);
              shell->m_downloaded = std::move(*bytes);
            }
          }
        }
        Shell::run_on_main([shared, answer] { (*shared)(answer); });
      });
  if (!started) (*shared)(std::unexpected(std::string(SHUTTING_DOWN)));
  return std::nullopt;
}

void PluginHandlers::updater_rows(std::vector<PluginRow>& t) {
  t.push_back(row<NoArgs>("updater", "check", [](PluginCall& call, NoArgs&) { return update_check(call); }));
  for (std::string_view command : {"download", "download_and_install"})
    t.push_back(row<ChannelArgs>("updater", command,
                                 [](PluginCall& call, ChannelArgs& a) { return update_download(call, a); }));
  t.push_back(row<NoArgs>("updater", "install", [](PluginCall& call, NoArgs&) -> PluginAnswer {
    std::optional<std::string> downloaded;
    {
      // The bytes are copied out so that the lock is free again before installing. The stored ones
      // stay, so a failed install can be tried again without a new download.
      std::lock_guard lock(call.shell.m_update_mutex);
      downloaded = call.shell.m_downloaded;
    }
    if (!downloaded) return Answer(refusal("no verified update has been downloaded"));
    if (auto ok = updater::Updater::install(*downloaded); !ok) return Answer(refusal(ok.error()));
    return Json();
  }));
}

PluginAnswer PluginHandlers::create_webview_window(PluginCall& call) {
  Shell& shell = call.shell;
  // The row reads NoArgs, which checks only that the arguments are an object, because the options
  // may be nested under `options` or be the arguments themselves. The real decoding happens here.
  const auto given = call.args.find("options");
  const Json& raw = given != call.args.end() ? *given : call.args;
  auto options = decode_plugin_args<WebviewOptions>(call.name, raw);
  // Each failure is told twice: as an event that carries the label, and as the refusal of the
  // call. Later checks should return through this too, so that listeners of the event miss none.
  const auto fail = [&](const std::string& label, std::string error) -> PluginAnswer {
    shell.deliver(events::SHELL_WINDOW_ERROR, WindowError{label, error});
    return Answer(refusal(std::move(error)));
  };
  if (!options) {
    // The decoded record does not exist here, so the label is looked up in the raw value to let
    // the event name its window. For {"label": "a", "width": "x"} it is "a". When the label is
    // missing or not a text, it is empty.
    const auto label = raw.is_object() ? raw.find("label") : raw.end();
    return fail(label != raw.end() && label->is_string() ? label->get<std::string>() : "", options.error());
  }
  WindowSettings s = settings_from_options(*options, call.win.label);
  if (s.label.empty()) return fail(s.label, "a window needs a label");
  // Windows are found by label, so a second one with the same label could not be told from the
  // first. This must come before create_window.
  if (shell.find(s.label)) return fail(s.label, fmt::format("a window with the label `{}` already exists", s.label));
  // Without "://" the text is a path on the app's own host: "index.html" and "/index.html" both
  // end in "/index.html", and an empty one becomes "/". Something like "about:blank" also counts
  // as a path here.
  if (s.url.find("://") == std::string::npos) {
    std::string path = s.url;
    if (path.empty() || path.front() != '/') path = "/" + path;
    s.url = fmt::format("{}://{}{}", APP_SCHEME, APP_HOST, path);
  } else if (!(s.url.starts_with("https://") || s.url.starts_with("http://") ||
               s.url.starts_with(std::string(APP_SCHEME) + "://"))) {
    return fail(s.label, fmt::format("a window cannot show {}", s.url));
  }
  shell.create_window(s, true);
  // Announced after create_window has returned, so a listener that asks for the label can find the
  // window.
  shell.deliver(events::SHELL_WINDOW_CREATED, WindowLabel{s.label});
  return Json();
}

void PluginHandlers::webview_rows(std::vector<PluginRow>& t) {
  t.push_back(row<NoArgs>("webview", "create_webview_window",
                          [](PluginCall& call, NoArgs&) { return create_webview_window(call); }));
  t.push_back(row<NoArgs>("webview", "get_all_webviews",
                          [](PluginCall& call, NoArgs&) -> PluginAnswer { return Json(call.shell.labels()); }));
  t.push_back(row<NoArgs>("webview", "webview_size",
                          [](PluginCall& call, NoArgs&) -> PluginAnswer { return window_size(call.win.window); }));
  // The answer is always the origin, for any window and any size.
  t.push_back(constant("webview", "webview_position", [] { return Json{{"x", 0}, {"y", 0}}; }));
  t.push_back(row<NoArgs>("webview", "internal_toggle_devtools", [](PluginCall& call, NoArgs&) -> PluginAnswer {
    // Outside development builds this does nothing and still answers null, so the page sees no
    // error.
    if (call.shell.m_options.development) webkit_web_inspector_show(webkit_web_view_get_inspector(call.win.view));
    return Json();
  }));
}

void PluginHandlers::window_rows(std::vector<PluginRow>& t) {
  t.push_back(row<NoArgs>("window", "get_all_windows",
                          [](PluginCall& call, NoArgs&) -> PluginAnswer { return Json(call.shell.labels()); }));
  // Through the window-event hook: in kiosk mode the request is refused and the window stays.
  t.push_back(window_row("close", [](PluginCall& call, ShellWindow& w, WindowArgs&) -> PluginAnswer {
    call.shell.request_close(w);
    return Json();
  }));
  t.push_back(window_row("hide", [](PluginCall&, ShellWindow& w, WindowArgs&) -> PluginAnswer {
    // Hidden is not destroyed: GTK keeps the window, and it can be shown again.
    gtk_widget_hide(GTK_WIDGET(w.window));
    return Json();
  }));
  t.push_back(window_getter("title", [](ShellWindow& w) {
    // GTK returns null for a window that has no title. The page gets an empty text.
    const char* title = gtk_window_get_title(w.window);
    return Json(title ? title : "");
  }));
  // Either mark is enough: a window that covers a monitor is reported as fullscreen even when its
  // `fullscreen` flag is not set.
  t.push_back(window_getter("is_fullscreen", [](ShellWindow& w) { return Json(w.fullscreen || w.covering_monitor); }));
  t.push_back(window_getter(
      "is_decorated", [](ShellWindow& w) { return Json(static_cast<bool>(gtk_window_get_decorated(w.window))); }));
  t.push_back(window_getter(
      "is_resizable", [](ShellWindow& w) { return Json(static_cast<bool>(gtk_window_get_resizable(w.window))); }));
  t.push_back(window_getter("is_visible", [](ShellWindow& w) {
    return Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window))));
  }));
  t.push_back(window_getter("is_focused",
                            [](ShellWindow& w) { return Json(static_cast<bool>(gtk_window_is_active(w.window))); }));
  // Reads the state GDK reports, not what was last requested. Before the window is realised the
  // answer is false.
  t.push_back(window_getter(
      "is_maximized", [](ShellWindow& w) { return Json((window_state(w.window) & GDK_WINDOW_STATE_MAXIMIZED) != 0); }));
  t.push_back(window_getter(
      "is_minimized", [](ShellWindow& w) { return Json((window_state(w.window) & GDK_WINDOW_STATE_ICONIFIED) != 0); }));
  t.push_back(window_getter("is_maximizable", [](ShellWindow& w) { return Json(may_maximize(w)); }));
  t.push_back(window_getter("is_minimizable", [](ShellWindow& w) { return Json(w.settings.minimizable); }));
  t.push_back(window_getter(
      "is_closable", [](ShellWindow& w) { return Json(static_cast<bool>(gtk_window_get_deletable(w.window))); }));
  // The fixed answers still go through window_row, so an unknown label is refused here as well.
  t.push_back(window_getter("is_always_on_top", [](ShellWindow&) { return Json(false); }));
  t.push_back(window_getter("is_enabled", [](ShellWindow&) { return Json(true); }));
  for (std::string_view command : {"inner_size", "outer_size"})
    t.push_back(window_getter(command, [](ShellWindow& w) { return window_size(w.window); }));
  for (std::string_view command : {"inner_position", "outer_position"})
    t.push_back(window_getter(command, [](ShellWindow& w) { return window_position(w.window); }));
  t.push_back(window_getter("scale_factor",
                            [](ShellWindow& w) { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }));
  t.push_back(window_getter("theme", [](ShellWindow&) { return Json("dark"); }));
  t.push_back(window_getter("current_monitor", [](ShellWindow& w) {
    // The monitor is found through the GDK window, which does not exist before the window is
    // realised; until then the answer is null.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gdk ? monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w.window)), gdk))
               : Json();
  }));
  t.push_back(window_getter("primary_monitor", [](ShellWindow& w) {
    return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.window))));
  }));
  t.push_back(window_getter("available_monitors", [](ShellWindow& w) {
    // The window serves only to reach its display. The list covers all monitors of that display,
    // in GDK's order.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }));
  t.push_back(
      window_row<PointArgs>("monitor_from_point", [](PluginCall&, ShellWindow& w, PointArgs& a) -> PluginAnswer {
        // A missing coordinate counts as 0 and fractions are dropped, so {"x": 12.7} asks for the
        // point (12, 0). GDK may answer with a nearby monitor when none contains the point.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
        return monitor_json(
            gdk_display_get_monitor_at_point(display, whole_number(a.x.value_or(0)), whole_number(a.y.value_or(0))));
      }));
  t.push_back(window_getter("cursor_position", [](ShellWindow& w) {
    // Without a seat there is no pointer to ask and the answer stays at 0, 0. Otherwise the
    // position is relative to the root window, not to the page.
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w.window))))
      gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), &x, &y, nullptr);
    return Json{{"x", x}, {"y", y}};
  }));
  t.push_back(window_row("internal_toggle_maximize", [](PluginCall&, ShellWindow& w, WindowArgs&) -> PluginAnswer {
    // When the window may not be maximized the call does nothing and answers null, as it does on
    // success. Pages that need to know can ask is_maximizable.
    if (may_maximize(w)) {
      if (window_state(w.window) & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(w.window);
      else
        gtk_window_maximize(w.window);
    }
    return Json();
  }));
}

void Shell::handle_plugin(ShellWindow& win, std::string_view name, const Json& args, Reply reply) {
  constexpr std::string_view PREFIX = "plugin:";
  // The caller must pass a name that starts with the prefix. That is not checked here, and substr
  // throws for a name shorter than it.
  const std::string_view rest = name.substr(PREFIX.size());
  const auto bar = rest.find('|');
  const std::string_view module = rest.substr(0, bar);
  // "opener|open_url" splits into "opener" and "open_url". Without a bar, npos + 1 wraps to 0, so
  // "foo" gives "foo" for both parts and normally ends as not supported.
  const std::string_view command = rest.substr(bar + 1);  // without a bar: the whole rest
  const auto& table = PluginHandlers::table();
  // An exact row wins over the module's "*", wherever they stand in the table. "fs|read_file" has
  // no row of its own and falls to the "*" row of "fs".
  auto found = std::find_if(table.begin(), table.end(),
                            [&](const PluginRow& r) { return r.module == module && r.command == command; });
  if (found == table.end())
    found = std::find_if(table.begin(), table.end(),
                         [&](const PluginRow& r) { return r.module == module && r.command == "*"; });
  if (found == table.end()) return reply(std::unexpected(unsupported(module, command)));
  // `reply` is passed by reference to this function's own parameter, so a handler can move it out
  // and answer after this function has returned.
  PluginCall call{*this, win, name, module, command, args, reply};
  // An empty answer means the reply was moved away. Calling it here would then be wrong, so only a
  // value is sent.
  if (PluginAnswer answer = found->run(call)) reply(std::move(*answer));
}

}  // namespace pelmor::shell
