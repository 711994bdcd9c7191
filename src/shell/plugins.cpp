// The shell's plugin modules as the pages reach them ("plugin:<module>|<command>"), each limited to
// what the permission set grants. GTK thread; blocking work (updater) runs on its own thread.
#include <cstdlib>

#include <fmt/format.h>

#include "app/application.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

namespace pelmor::shell {

namespace {

// The answer of an updater call made while the program is closing.
constexpr const char* SHUTTING_DOWN = "the application is shutting down";

std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

std::optional<bool> bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it != args.end() && it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

std::optional<int> int_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it != args.end() && it->is_number()) return static_cast<int>(it->get<double>());
  return std::nullopt;
}

// "with" would let a page choose the program: only the desktop's default handler is used.
std::expected<void, std::string> refuse_with(const Json& args) {
  auto it = args.find("with");
  if (it != args.end() && !it->is_null())
    return std::unexpected(fmt::format("Opening with a chosen program is not allowed: {}", it->dump()));
  return {};
}

std::string unsupported(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{} is not supported by this shell", module, command);
}

struct DialogRequest {
  Shell::Reply reply;
  std::string kind;  // "message" | "ask" | "confirm" | "open" | "save"
  bool multiple = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<DialogRequest*>(data);
  if (req->kind == "message")
    req->reply(Json());
  else
    req->reply(Json(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete req;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<DialogRequest*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    req->reply(Json());
  } else if (req->multiple) {
    Json list = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    req->reply(list);
  } else {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    req->reply(name ? Json(name) : Json());
    g_free(name);
  }
  g_object_unref(dialog);
  delete req;
}

WindowSettings settings_from_options(const Json& o, const std::string& parent_label) {
  WindowSettings s;
  s.label = text_arg(o, "label");
  s.url = text_arg(o, "url", "index.html");
  s.title = text_arg(o, "title", std::string(PRODUCT_NAME));
  s.width = int_arg(o, "width").value_or(800);
  s.height = int_arg(o, "height").value_or(600);
  s.min_width = int_arg(o, "minWidth");
  s.min_height = int_arg(o, "minHeight");
  s.max_width = int_arg(o, "maxWidth");
  s.max_height = int_arg(o, "maxHeight");
  s.center = bool_arg(o, "center").value_or(false);
  s.visible = bool_arg(o, "visible").value_or(true);
  s.focus = bool_arg(o, "focus").value_or(true);
  s.resizable = bool_arg(o, "resizable").value_or(true);
  s.maximizable = bool_arg(o, "maximizable").value_or(true);
  s.minimizable = bool_arg(o, "minimizable").value_or(true);
  s.closable = bool_arg(o, "closable").value_or(true);
  s.decorations = bool_arg(o, "decorations").value_or(true);
  s.fullscreen = bool_arg(o, "fullscreen").value_or(false);
  s.background = Rgba{15, 23, 42, 255};
  if (auto p = o.find("parent"); p != o.end() && p->is_string())
    s.parent = p->get<std::string>();
  else
    s.parent = parent_label;
  return s;
}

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
  if (!m) return Json();
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json()},
              {"size", {{"width", r.width}, {"height", r.height}}},
              {"position", {{"x", r.x}, {"y", r.y}}},
              {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
}

}  // namespace

void Shell::handle_plugin(ShellWindow& win, std::string_view module, std::string_view command, const Json& args,
                          Reply reply) {
  auto target = [&]() -> ShellWindow* {
    std::string label = text_arg(args, "label", win.label);
    return find(label);
  };

  if (module == "app") {
    if (command == "version") return reply(Json(std::string(APP_VERSION)));
    if (command == "name") return reply(Json(std::string(PRODUCT_NAME)));
    if (command == "identifier") return reply(Json(std::string(APP_IDENTIFIER)));
    if (command == "shell_version") return reply(Json(std::string(SHELL_VERSION)));
    if (command == "bundle_type") return reply(std::getenv("APPIMAGE") ? Json("appimage") : Json());
    if (command == "register_listener" || command == "remove_listener") return reply(Json());
  } else if (module == "event") {
    const std::string event = text_arg(args, "event");
    if (command == "listen") {
      if (event.empty()) return reply(std::unexpected("listen needs an event name"));
      const std::uint32_t id = m_next_listener++;
      win.listeners[event].insert(id);
      return reply(Json(id));
    }
    if (command == "unlisten") {
      auto it = win.listeners.find(event);
      if (it != win.listeners.end() && args.contains("eventId") && args["eventId"].is_number_unsigned())
        it->second.erase(args["eventId"].get<std::uint32_t>());
      return reply(Json());
    }
    const Json payload = args.contains("payload") ? args["payload"] : Json();
    if (command == "emit") {
      deliver_event(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
      return reply(Json());
    }
    if (command == "emit_to") {
      std::string label;
      if (auto t = args.find("target"); t != args.end()) {
        if (t->is_string())
          label = t->get<std::string>();
        else if (t->is_object())
          label = text_arg(*t, "label");
      }
      deliver_event(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace), label);
      return reply(Json());
    }
  } else if (module == "dialog") {
    GtkWindow* parent = win.window;
    const std::string title = text_arg(args, "title");
    if (command == "message" || command == "ask" || command == "confirm") {
      const std::string kind = text_arg(args, "kind", "info");
      const GtkMessageType type = kind == "error"        ? GTK_MESSAGE_ERROR
                                  : kind == "warning"    ? GTK_MESSAGE_WARNING
                                  : command == "message" ? GTK_MESSAGE_INFO
                                                         : GTK_MESSAGE_QUESTION;
      const GtkButtonsType buttons = command == "message" ? GTK_BUTTONS_OK
                                     : command == "ask"   ? GTK_BUTTONS_YES_NO
                                                          : GTK_BUTTONS_OK_CANCEL;
      // Flag sets: values that no single enumerator names.
      // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
      const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
      // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
      GtkWidget* d = gtk_message_dialog_new(parent, flags, type, buttons, "%s", text_arg(args, "message").c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      auto* req = new DialogRequest{std::move(reply), std::string(command), false};
      g_signal_connect(d, "response", G_CALLBACK(on_message_response), req);
      gtk_widget_show(d);
      return;
    }
    if (command == "open" || command == "save") {
      const bool save = command == "save";
      const bool directory = bool_arg(args, "directory").value_or(false);
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.empty() ? nullptr : title.c_str(), parent,
          save ? GTK_FILE_CHOOSER_ACTION_SAVE
               : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
          nullptr, nullptr);
      const bool multiple = !save && bool_arg(args, "multiple").value_or(false);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (auto dp = text_arg(args, "defaultPath"); !dp.empty()) {
        if (save && !g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR)) {
          char* base = g_path_get_basename(dp.c_str());
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), base);
          g_free(base);
        } else {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dp.c_str());
        }
      }
      if (auto f = args.find("filters"); f != args.end() && f->is_array()) {
        for (const auto& filter : *f) {
          GtkFileFilter* ff = gtk_file_filter_new();
          gtk_file_filter_set_name(ff, text_arg(filter, "name").c_str());
          if (auto ex = filter.find("extensions"); ex != filter.end() && ex->is_array())
            for (const auto& e : *ex)
              if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), ff);
        }
      }
      // Picked paths are handed to the page only; they never widen any file-system scope.
      auto* req = new DialogRequest{std::move(reply), std::string(command), multiple};
      g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), req);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return;
    }
  } else if (module == "opener") {
    if (auto ok = refuse_with(args); !ok) return reply(std::unexpected(ok.error()));
    if (command == "open_url") {
      const std::string url = text_arg(args, "url");
      if (auto ok = admit_open_url(url); !ok) return reply(std::unexpected(ok.error()));
      open_externally(url);
      return reply(Json());
    }
    if (command == "open_path" || command == "reveal_item_in_dir") {
      const std::string path = text_arg(args, "path");
      const auto scope = open_path_scope();
      if (command == "open_path") {
        auto admitted = admit_open_path(path, scope);
        if (!admitted) return reply(std::unexpected(admitted.error()));
        open_externally(admitted->string());
        return reply(Json());
      }
      // Revealing shows the folder that holds the item; that folder must be in the scope.
      auto normal = normalize_request_path(path);
      auto admitted = normal ? admit_open_path(normal->parent_path().string(), scope)
                             : std::expected<std::filesystem::path, std::string>(
                                   std::unexpected(fmt::format("Not allowed to open path {}", path)));
      if (!admitted) return reply(std::unexpected(fmt::format("Not allowed to open path {}", path)));
      open_externally(admitted->string());
      return reply(Json());
    }
  } else if (module == "process") {
    if (command == "exit") {
      quit(int_arg(args, "code").value_or(0), false);
      return reply(Json());
    }
    if (command == "restart") {
      quit(0, true);
      return reply(Json());
    }
  } else if (module == "fs") {
    // The permission set grants no path to the file-system module.
    std::string path;
    for (const char* key : {"path", "fromPath", "oldPath", "toPath", "newPath"}) {
      path = text_arg(args, key);
      if (!path.empty()) break;
    }
    return reply(std::unexpected(fmt::format("forbidden path: {}", path)));
  } else if (module == "shell") {
    if (command == "spawn" || command == "execute") {
      std::string program = text_arg(args, "program");
      return reply(std::unexpected(fmt::format("program not allowed on the configured shell scope: {}", program)));
    }
    if (command == "open") {
      if (auto ok = refuse_with(args); !ok) return reply(std::unexpected(ok.error()));
      const std::string path = text_arg(args, "path");
      if (auto ok = admit_shell_open(path); !ok) return reply(std::unexpected(ok.error()));
      open_externally(path);
      return reply(Json());
    }
    if (command == "kill") {
      // Pages start no child processes, so there is none of theirs to end.
      return reply(std::unexpected(fmt::format("no child process with id {}", args.value("pid", Json()).dump())));
    }
  } else if (module == "updater") {
    if (command == "check") {
      const UpdaterSettings settings = m_options.updater;
      const std::uint64_t window_id = win.id;
      auto shared = std::make_shared<Reply>(std::move(reply));
      // A thread of the application's group: the program joins it before this shell goes.
      const bool started = m_app.context().threads().start([this, settings, shared, window_id](const std::stop_token&) {
        auto updater = Updater::build(settings, std::string(APP_VERSION));
        std::expected<Json, std::string> answer;
        std::optional<UpdateInfo> info;
        if (!updater) {
          answer = std::unexpected(updater.error());
        } else if (auto r = updater->check(); !r) {
          answer = std::unexpected(r.error().display);
        } else {
          info = *r;
          answer = *r ? (*r)->to_json() : Json();
        }
        run_on_main([this, shared, answer, info, window_id] {
          {
            std::lock_guard lock(m_update_mutex);
            if (answer) m_last_update = info;
          }
          (void)window_id;
          (*shared)(answer);
        });
      });
      if (!started) (*shared)(std::unexpected(std::string(SHUTTING_DOWN)));
      return;
    }
    if (command == "download" || command == "download_and_install" || command == "install") {
      std::optional<UpdateInfo> info;
      std::optional<std::string> downloaded;
      {
        std::lock_guard lock(m_update_mutex);
        info = m_last_update;
        downloaded = m_downloaded;
      }
      if (command == "install") {
        if (!downloaded) return reply(std::unexpected("no verified update has been downloaded"));
        if (auto ok = Updater::install(*downloaded); !ok) return reply(std::unexpected(ok.error()));
        return reply(Json());
      }
      if (!info) return reply(std::unexpected("no update is available; check for one first"));
      const std::string channel = text_arg(args, "channel");
      const std::string label = win.label;
      const bool install = command == "download_and_install";
      const UpdaterSettings settings = m_options.updater;
      auto shared = std::make_shared<Reply>(std::move(reply));
      auto notify = [this, channel, label](const Json& message) {
        if (channel.empty()) return;
        run_on_main([this, channel, label, message] {
          deliver_event(channel, message.dump(-1, ' ', false, Json::error_handler_t::replace), label);
        });
      };
      const bool started = m_app.context().threads().start([this, settings, info, shared, notify,
                                                            install](const std::stop_token&) {
        std::expected<Json, std::string> answer = Json();
        auto updater = Updater::build(settings, std::string(APP_VERSION));
        if (!updater) {
          answer = std::unexpected(updater.error());
        } else {
          DownloadProgress progress;
          progress.started = [&](std::optional<std::size_t> len) {
            Json data = Json::object();
            if (len) data["contentLength"] = *len;
            notify(Json{{"event", "Started"}, {"data", data}});
          };
          progress.chunk = [&](std::size_t n) { notify(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
          auto bytes = updater->download(*info, progress);
          if (!bytes) {
            answer = std::unexpected(bytes.error());
          } else {
            notify(Json{{"event", "Finished"}});
            if (install) {
              if (auto ok = Updater::install(*bytes); !ok) answer = std::unexpected(ok.error());
            } else {
              std::lock_guard lock(m_update_mutex);
              m_downloaded = std::move(*bytes);
            }
          }
        }
        run_on_main([shared, answer] { (*shared)(answer); });
      });
      if (!started) (*shared)(std::unexpected(std::string(SHUTTING_DOWN)));
      return;
    }
  } else if (module == "webview") {
    if (command == "create_webview_window") {
      const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
      WindowSettings s = settings_from_options(options, win.label);
      auto fail = [&](std::string error) {
        deliver_event("shell:window-error", Json{{"label", s.label}, {"error", error}}.dump());
        reply(std::unexpected(std::move(error)));
      };
      if (s.label.empty()) return fail("a window needs a label");
      if (find(s.label)) return fail(fmt::format("a window with the label `{}` already exists", s.label));
      if (s.url.find("://") == std::string::npos) {
        std::string path = s.url;
        if (path.empty() || path.front() != '/') path = "/" + path;
        s.url = fmt::format("{}://{}{}", APP_SCHEME, APP_HOST, path);
      } else if (!(s.url.rfind("https://", 0) == 0 || s.url.rfind("http://", 0) == 0 ||
                   s.url.rfind(std::string(APP_SCHEME) + "://", 0) == 0)) {
        return fail(fmt::format("a window cannot show {}", s.url));
      }
      create_window(s, true);
      deliver_event("shell:window-created", Json{{"label", s.label}}.dump());
      return reply(Json());
    }
    if (command == "get_all_webviews") return reply(Json(labels()));
    if (command == "webview_size") return reply(window_size(win.window));
    if (command == "webview_position") return reply(Json{{"x", 0}, {"y", 0}});
    if (command == "internal_toggle_devtools") {
      if (!m_options.development) return reply(Json());
      webkit_web_inspector_show(webkit_web_view_get_inspector(win.view));
      return reply(Json());
    }
  } else if (module == "window") {
    if (command == "get_all_windows") return reply(Json(labels()));
    ShellWindow* w = target();
    if (!w) return reply(std::unexpected(fmt::format("window not found: {}", text_arg(args, "label", win.label))));
    GtkWindow* g = w->window;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(g));
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    if (command == "close") {
      // Through the window-event hook: in kiosk mode the request is refused and the window stays.
      request_close(*w);
      return reply(Json());
    }
    if (command == "hide") {
      gtk_widget_hide(GTK_WIDGET(g));
      return reply(Json());
    }
    if (command == "title") return reply(Json(gtk_window_get_title(g) ? gtk_window_get_title(g) : ""));
    if (command == "is_fullscreen") return reply(Json(w->fullscreen || w->covering_monitor));
    if (command == "is_decorated") return reply(Json(static_cast<bool>(gtk_window_get_decorated(g))));
    if (command == "is_resizable") return reply(Json(static_cast<bool>(gtk_window_get_resizable(g))));
    if (command == "is_visible") return reply(Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(g)))));
    if (command == "is_focused") return reply(Json(static_cast<bool>(gtk_window_is_active(g))));
    if (command == "is_maximized") return reply(Json((state & GDK_WINDOW_STATE_MAXIMIZED) != 0));
    if (command == "is_minimized") return reply(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (command == "is_maximizable") return reply(Json(w->settings.maximizable && gtk_window_get_resizable(g)));
    if (command == "is_minimizable") return reply(Json(w->settings.minimizable));
    if (command == "is_closable") return reply(Json(static_cast<bool>(gtk_window_get_deletable(g))));
    if (command == "is_always_on_top") return reply(Json(false));
    if (command == "is_enabled") return reply(Json(true));
    if (command == "inner_size" || command == "outer_size") return reply(window_size(g));
    if (command == "inner_position" || command == "outer_position") return reply(window_position(g));
    if (command == "scale_factor") return reply(Json(gtk_widget_get_scale_factor(GTK_WIDGET(g))));
    if (command == "theme") return reply(Json("dark"));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g));
    if (command == "current_monitor")
      return reply(gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json());
    if (command == "primary_monitor") return reply(monitor_json(gdk_display_get_primary_monitor(display)));
    if (command == "available_monitors") {
      Json list = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      return reply(list);
    }
    if (command == "monitor_from_point")
      return reply(monitor_json(
          gdk_display_get_monitor_at_point(display, int_arg(args, "x").value_or(0), int_arg(args, "y").value_or(0))));
    if (command == "cursor_position") {
      int x = 0, y = 0;
      if (GdkSeat* seat = gdk_display_get_default_seat(display))
        gdk_window_get_device_position(gdk_get_default_root_window(), gdk_seat_get_pointer(seat), &x, &y, nullptr);
      return reply(Json{{"x", x}, {"y", y}});
    }
    if (command == "internal_toggle_maximize") {
      if (w->settings.maximizable && gtk_window_get_resizable(g)) {
        if (state & GDK_WINDOW_STATE_MAXIMIZED)
          gtk_window_unmaximize(g);
        else
          gtk_window_maximize(g);
      }
      return reply(Json());
    }
  }
  reply(std::unexpected(unsupported(module, command)));
}

}  // namespace pelmor::shell
