#include "shell/shell.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "app/application.hpp"
#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "command/outbound.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/hardware_acceleration.hpp"
#include "shell/navigation.hpp"
#include "shell/permissions.hpp"
#include "shell/plugin_args.hpp"

namespace pelmor::shell {

namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A reply held until the answer arrives; answered at most once, dropped if the window has gone.
struct PendingReply {
  ScriptReplyPtr reply;
  GObjectPtr<JSCContext> context;
  std::uint64_t window_id;
  Shell* shell;
};

// A JavaScript value's text, or empty when it holds none.
std::string js_text(JSCValue* value) { return jsc_value_is_string(value) ? take_text(jsc_value_to_string(value)) : ""; }

// Ends a request of the app scheme with "not found" and `message`.
void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
  const GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
  webkit_uri_scheme_request_finish_error(request, err.get());
}

// A window's cursor becomes the blank one.
void hide_cursor(GdkWindow* gdk) {
  const GObjectPtr<GdkCursor> blank(gdk_cursor_new_for_display(gdk_window_get_display(gdk), GDK_BLANK_CURSOR));
  gdk_window_set_cursor(gdk, blank.get());
}

// Whether a window manager is there to apply full screen (X11: one that announces the EWMH state).
bool manager_applies_fullscreen(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (GDK_IS_X11_SCREEN(screen))
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
#endif
  (void)window;
  return true;
}

// Events of one evaluation stay under this many characters of script, so the page keeps up with
// input between the parts of a long batch.
constexpr std::size_t MAX_BATCH_SCRIPT = 1 << 20;
// Evaluations of events sent to a page and not yet finished.
constexpr int MAX_EVALUATIONS_IN_FLIGHT = 2;

}  // namespace

// ---- GTK / WebKit callbacks -----------------------------------------------------------------------

struct ShellCallbacks {
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string expected_prefix = app_origin() + "/";
    if (!uri || (!starts_with(uri, expected_prefix) && std::string_view(uri) != app_origin())) {
      finish_not_found(request, "unknown host");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_app_asset(*shell->m_options.assets, path ? path : "/", CONTENT_SECURITY_POLICY);
    if (!served) {
      finish_not_found(request, served.error().c_str());
      return;
    }
    const gsize len = served->bytes.size();
    const GBytesPtr bytes(g_bytes_new(served->bytes.data(), len));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(len)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    Shell* shell = win->shell;
    auto pending = std::make_shared<PendingReply>(PendingReply{ScriptReplyPtr(webkit_script_message_reply_ref(reply)),
                                                               retain(jsc_value_get_context(value)), win->id, shell});
    auto respond = [pending](Result<Json> answer) {
      Shell* s = pending->shell;
      if (!s->find_by_id(pending->window_id)) return;  // the page has gone: drop the answer
      // The dispatcher's answers come masked; the plugins' (the updater's) are masked here.
      outbound::mask_error(answer);
      // {"ok":value} spelled around the value's text: a long answer is not copied into a wrapper first.
      std::string text;
      if (answer) {
        text = "{\"ok\":";
        append_json(text, *answer);
        text += '}';
      } else {
        text = dump(Json{{"err", answer.error()}});
      }
      GObjectPtr<JSCValue> v(jsc_value_new_string(pending->context.get(), text.c_str()));
      if (!v) v.reset(jsc_value_new_from_json(pending->context.get(), R"({"err":"unreadable answer"})"));
      webkit_script_message_reply_return_value(pending->reply.get(), v.get());
    };
    // Only the bridge world sees the handler, and it posts each call as its text.
    auto call = read_call_text(js_text(value));
    if (!call) {
      respond(std::unexpected(std::move(call).error()));
      return TRUE;
    }
    shell->handle_call(*win, call->cmd, std::move(call->args), respond);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    Shell* shell = win->shell;
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) {
      win->committed_uri = uri ? uri : "";
      win->listeners.clear();
      // The new document has no listeners yet: what was on its way to the old one is dropped.
      const std::uint64_t generation = win->events.generation + 1;
      win->events = {};
      win->events.generation = generation;
      shell->count_window_bytes();
      if (win->label == "main" && shell->m_kiosk_redirect_pending) {
        shell->m_kiosk_redirect_pending = false;
        webkit_web_view_evaluate_javascript(view, KIOSK_REDIRECT_SCRIPT.data(),
                                            static_cast<gssize>(KIOSK_REDIRECT_SCRIPT.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
      }
    }
    if (shell->m_options.automation_notice && (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)) {
      shell->m_options.automation_notice(Json{{"event", "load"},
                                              {"window", win->label},
                                              {"phase", event == WEBKIT_LOAD_COMMITTED ? "committed" : "finished"},
                                              {"uri", uri ? uri : ""}});
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    Shell* shell = win->shell;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    NavigationRequest asked;
    asked.uri = uri;
    asked.window_label = win->label;
    asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    asked.link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    asked.modified = (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    asked.redirect = webkit_navigation_action_is_redirect(action);
    asked.development = shell->m_options.development;
    const NavigationVerdict verdict = decide_navigation(asked);
    if (verdict == NavigationVerdict::Follow) return FALSE;
    webkit_policy_decision_ignore(decision);
    const std::uint64_t id = win->id;
    switch (verdict) {
      case NavigationVerdict::Follow:
      case NavigationVerdict::Refuse:
        break;
      case NavigationVerdict::OpenOutside:
        shell->open_externally(uri);
        break;
      case NavigationVerdict::LoadAfresh:
        Shell::run_later([shell, id, uri] {
          if (ShellWindow* w = shell->find_by_id(id)) webkit_web_view_load_uri(w->view, uri.c_str());
        });
        break;
      case NavigationVerdict::CloseOffCallback:
      case NavigationVerdict::CloseOnPlainHttp:
        if (verdict == NavigationVerdict::CloseOffCallback)
          log_diagnostic("Sign-in window {} was sent to an app page other than the callback; closing it", win->label);
        else
          log_diagnostic("Sign-in window {} was sent to a plain-http page off this computer; closing it", win->label);
        // Closed once this decision has returned; a window gone meanwhile is not found.
        Shell::run_later([shell, id] {
          if (ShellWindow* w = shell->find_by_id(id)) shell->request_close(*w);
        });
        break;
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_web_close(WebKitWebView*, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    win->shell->request_close(*win);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    const auto& hook = win->shell->m_options.window_event_hook;
    const bool allowed = !hook || hook(*win, WindowEvent::CloseRequested);
    return allowed ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    win->shell->on_destroyed(win);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    win->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    if (!win->settings.maximizable || !win->settings.minimizable) {
      int fn = GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
      if (win->settings.maximizable) fn |= GDK_FUNC_MAXIMIZE;
      if (win->settings.minimizable) fn |= GDK_FUNC_MINIMIZE;
      // Flag sets: values that no single enumerator names.
      // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
      gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(fn));
      // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
    }
    if (win->cursor_hidden) hide_cursor(gdk);
    if (win->fullscreen_requested && !manager_applies_fullscreen(win->window)) win->shell->cover_monitor(*win);
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    // A kiosk cannot be closed, so it must recover by itself: reload the window's page.
    auto* win = static_cast<ShellWindow*>(data);
    log_diagnostic("Web process of window {} ended; reloading", win->label);
    webkit_web_view_load_uri(view, win->settings.url.c_str());
  }

  // This signal (unlike the one with a reply) hands over a result wrapper, not the value itself.
  static void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* win = static_cast<ShellWindow*>(data);
    if (!win->shell->m_options.automation_notice) return;
    const std::string uri = js_text(webkit_javascript_result_get_js_value(result));
    win->shell->m_options.automation_notice(Json{{"event", "first-paint"}, {"window", win->label}, {"uri", uri}});
  }
};

// ---- shell ------------------------------------------------------------------------------------------

Shell::Shell(ShellOptions options, Application& app)
    : m_options(std::move(options)),
      m_app(app),
      m_events(m_options.events ? m_options.events : std::make_shared<ShellEventSink>()) {
  namespace fs = std::filesystem;
  process_acceleration_decision();  // decided and logged once, before the first web view
  auto data = directory::app_data_dir();
  const char* xdg_cache = g_get_user_cache_dir();
  std::string data_dir = data ? (*data / "webview").string() : std::string();
  std::string cache_dir = (fs::path(xdg_cache) / std::string(APP_IDENTIFIER) / "webview").string();
  const GObjectPtr<WebKitWebsiteDataManager> manager(
      data ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                             cache_dir.c_str(), nullptr)
           : webkit_website_data_manager_new_ephemeral());
  // Each web process measures its own memory by reading and parsing /proc/self/smaps, every 30 s
  // by default. Our pages leave several hundred small heap mappings, so one read costs about 25 ms
  // of CPU: half of what a window left alone spends. The engine acts on that figure only above a
  // third of its memory limit (1 GB on most machines), far over what the pages use, and a machine
  // short of memory still tells every web process at once through the UI process's own monitor;
  // a minute between reads gives nothing up.
  constexpr double MEMORY_POLL_SECONDS = 60;
  const MemoryPressureSettingsPtr memory(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), MEMORY_POLL_SECONDS);
  m_context.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                                  "memory-pressure-settings", memory.get(), nullptr)));
  webkit_web_context_register_uri_scheme(m_context.get(), std::string(APP_SCHEME).c_str(),
                                         &ShellCallbacks::on_scheme_request, this, nullptr);
  m_events->attach(this);
}

Shell::~Shell() {
  m_alive.reset();
  m_events->detach();
  m_quitting = true;
  for (auto& [id, win] : m_windows) {
    g_signal_handlers_disconnect_by_data(win->window, win.get());
    g_signal_handlers_disconnect_by_data(win->view, win.get());
    g_signal_handlers_disconnect_by_data(win->ucm.get(), win.get());
    gtk_widget_destroy(GTK_WIDGET(win->window));
  }
  m_windows.clear();  // each window's content manager goes with it, then the context
}

std::vector<std::string> Shell::bridge_origins() const {
  std::vector<std::string> out{app_origin()};
  if (m_options.development) {
    for (const char* host : {"localhost", "127.0.0.1"})
      for (int port = 3000; port <= 3005; ++port) out.push_back(fmt::format("http://{}:{}", host, port));
  }
  return out;
}

namespace {

// The primary monitor, else the first one; none on a display without monitors.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

ShellWindow* Shell::create_window(const WindowSettings& settings, bool load) {
  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* win = owned.get();
  win->id = m_next_id++;
  win->label = settings.label;
  win->settings = settings;
  win->shell = this;

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = GTK_WINDOW(w);
  // A window larger than the screen shows only part of its page: its size and minimum fit the
  // screen's work area (panels left out).
  if (GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(w))) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    win->settings = fitted_to_area(settings, area.width, area.height);
  }
  gtk_window_set_title(win->window, settings.title.c_str());
  gtk_window_set_default_size(win->window, win->settings.width, win->settings.height);
  apply_configured_size_limits(*win);
  gtk_window_set_resizable(win->window, settings.resizable);
  gtk_window_set_decorated(win->window, settings.decorations);
  gtk_window_set_deletable(win->window, settings.closable);
  if (settings.parent) {
    if (ShellWindow* parent = find(*settings.parent)) gtk_window_set_transient_for(win->window, parent->window);
  }
  if (settings.center)
    gtk_window_set_position(win->window, settings.parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (settings.background) {
    // The GTK window paints this colour from its first frame, before the web view draws anything.
    const auto& c = *settings.background;
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
    const GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  win->ucm.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = win->ucm.get();
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + IPC_HANDLER).c_str(),
                   G_CALLBACK(&ShellCallbacks::on_message), win);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, IPC_HANDLER, BRIDGE_WORLD);
  const auto origins = bridge_origins();
  const UserScriptPtr main_script(webkit_user_script_new(
      main_world_bridge_script(win->label, origins).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, main_script.get());
  const UserScriptPtr relay(webkit_user_script_new_for_world(
      isolated_world_bridge_script(origins).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm, relay.get());
  if (m_options.automation_notice) {
    g_signal_connect(ucm, "script-message-received::firstPaint", G_CALLBACK(&ShellCallbacks::on_first_paint), win);
    webkit_user_content_manager_register_script_message_handler(ucm, "firstPaint");
    const UserScriptPtr paint(webkit_user_script_new(
        "if (window.top === window) requestAnimationFrame(function () { requestAnimationFrame(function () {"
        " window.webkit.messageHandlers.firstPaint.postMessage(location.href); }); });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, paint.get());
  }

  const GObjectPtr<WebKitSettings> ws(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(ws.get(), m_options.development);
  webkit_settings_set_javascript_can_open_windows_automatically(ws.get(), FALSE);
  if (process_acceleration_decision().disable)
    webkit_settings_set_hardware_acceleration_policy(ws.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(), "user-content-manager",
                                           ucm, "settings", ws.get(), nullptr));
  if (settings.background) {
    const auto& c = *settings.background;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(win->view, &rgba);
  }
  g_signal_connect(win->view, "load-changed", G_CALLBACK(&ShellCallbacks::on_load_changed), win);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(&ShellCallbacks::on_decide_policy), win);
  g_signal_connect(win->view, "create", G_CALLBACK(&ShellCallbacks::on_create), win);
  g_signal_connect(win->view, "close", G_CALLBACK(&ShellCallbacks::on_web_close), win);
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(&ShellCallbacks::on_web_process_terminated), win);
  g_signal_connect(w, "delete-event", G_CALLBACK(&ShellCallbacks::on_delete), win);
  g_signal_connect(w, "destroy", G_CALLBACK(&ShellCallbacks::on_destroy), win);
  g_signal_connect(w, "window-state-event", G_CALLBACK(&ShellCallbacks::on_window_state), win);
  g_signal_connect(w, "realize", G_CALLBACK(&ShellCallbacks::on_realize), win);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(win->view));

  m_windows.emplace(win->id, std::move(owned));
  if (settings.fullscreen) set_fullscreen(*win, true);
  if (settings.maximized) gtk_window_maximize(win->window);
  if (settings.visible) {
    gtk_widget_show_all(w);
    if (settings.focus) gtk_window_present(win->window);
  }
  if (load) load_start_page(*win);
  return win;
}

void Shell::load_start_page(ShellWindow& win) { webkit_web_view_load_uri(win.view, win.settings.url.c_str()); }

ShellWindow* Shell::find(std::string_view label) {
  for (auto& [id, w] : m_windows)
    if (w->label == label) return w.get();
  return nullptr;
}

ShellWindow* Shell::find_by_id(std::uint64_t id) {
  auto it = m_windows.find(id);
  return it == m_windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  out.reserve(m_windows.size());
  for (const auto& [id, w] : m_windows) out.push_back(w->label);
  return out;
}

void Shell::present_main_window(bool kiosk) {
  ShellWindow* win = find("main");
  if (!win) return;
  set_fullscreen(*win, kiosk);
  gtk_window_set_decorated(win->window, !kiosk);
  gtk_window_set_resizable(win->window, !kiosk);
  win->cursor_hidden = kiosk;
  if (kiosk) {
    // WebKit sets its own cursor over page content, so the page is told too.
    const UserStyleSheetPtr sheet(webkit_user_style_sheet_new("* { cursor: none !important; }",
                                                              WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr));
    webkit_user_content_manager_add_style_sheet(win->ucm.get(), sheet.get());
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win->window))) hide_cursor(gdk);
    // The page may not have committed yet: the redirect runs at the first commit of "main".
    m_kiosk_redirect_pending = true;
  }
}

void Shell::set_fullscreen(ShellWindow& win, bool on) {
  win.fullscreen_requested = on;
  if (on) {
    gtk_window_fullscreen(win.window);
    // Before realisation the realize handler decides, once the window's screen is known.
    if (gtk_widget_get_realized(GTK_WIDGET(win.window)) && !manager_applies_fullscreen(win.window)) cover_monitor(win);
    return;
  }
  gtk_window_unfullscreen(win.window);
  if (win.covering_monitor) {
    win.covering_monitor = false;
    gtk_window_set_default_size(win.window, win.settings.width, win.settings.height);
    apply_configured_size_limits(win);
    gtk_window_resize(win.window, win.restore_width, win.restore_height);
    gtk_window_move(win.window, win.restore_x, win.restore_y);
  }
}

void Shell::cover_monitor(ShellWindow& win) {
  GtkWidget* widget = GTK_WIDGET(win.window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  if (!win.covering_monitor) {
    gtk_window_get_position(win.window, &win.restore_x, &win.restore_y);
    gtk_window_get_size(win.window, &win.restore_width, &win.restore_height);
  }
  win.covering_monitor = true;
  log_diagnostic("No window manager applies full screen; window {} covers its monitor ({}x{} at {},{})", win.label,
                 area.width, area.height, area.x, area.y);
  // A window that is not resizable keeps at least its default size, and the configured minimum may
  // exceed a small panel: both become the monitor's size, so the cover shrinks as well as grows.
  GdkGeometry exact{};
  exact.min_width = exact.max_width = area.width;
  exact.min_height = exact.max_height = area.height;
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange): a flag set
  gtk_window_set_geometry_hints(win.window, nullptr, &exact,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
  gtk_window_set_default_size(win.window, area.width, area.height);
  gtk_window_move(win.window, area.x, area.y);
  gtk_window_resize(win.window, area.width, area.height);
}

void Shell::apply_configured_size_limits(ShellWindow& win) {
  const WindowSettings& settings = win.settings;
  GdkGeometry g{};
  int mask = 0;
  if (settings.min_width || settings.min_height) {
    g.min_width = settings.min_width.value_or(0);
    g.min_height = settings.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    g.max_width = settings.max_width.value_or(G_MAXINT16);
    g.max_height = settings.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange): a flag set, possibly empty
  gtk_window_set_geometry_hints(win.window, nullptr, &g, static_cast<GdkWindowHints>(mask));
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
}

bool Shell::request_close(ShellWindow& win) {
  const auto& hook = m_options.window_event_hook;
  if (hook && !hook(win, WindowEvent::CloseRequested)) return false;
  gtk_widget_destroy(GTK_WIDGET(win.window));
  return true;
}

void Shell::on_destroyed(ShellWindow* win) {
  const std::string label = win->label;
  const std::uint64_t id = win->id;
  // A window GTK destroys after the quit (a close that ended the program) still leaves the list:
  // the shell's own end must not touch it again.
  if (!m_quitting && m_options.window_event_hook) m_options.window_event_hook(*win, WindowEvent::Destroyed);
  g_signal_handlers_disconnect_by_data(win->ucm.get(), win);
  g_signal_handlers_disconnect_by_data(win->view, win);
  m_windows.erase(id);  // its content manager goes with it
  if (m_quitting) return;
  count_window_bytes();
  deliver(events::SHELL_WINDOW_DESTROYED, WindowLabel{label});
  if (m_windows.empty()) quit(0, false);
}

void Shell::deliver_event(const std::string& event, const std::string& payload_json, std::optional<std::string> only) {
  EventRun run{event, {}, {}};
  run.add(payload_json);
  for (auto& [id, win] : m_windows) {
    if (only && win->label != *only) continue;
    queue_run(*win, run);
    pump_events(*win);
  }
  count_window_bytes();
}

void Shell::deliver_events(const EventBatch& batch) {
  for (auto& [id, win] : m_windows) {
    for (const auto& run : batch) queue_run(*win, run);
    pump_events(*win);
  }
  count_window_bytes();
}

void Shell::count_window_bytes() {
  std::size_t fullest = 0;
  for (const auto& [id, win] : m_windows) {
    const auto& q = win->events;
    std::size_t held = q.open.size();
    for (const auto& part : q.ready) held += part.size();
    for (const std::size_t sent : q.in_flight_bytes) held += sent;
    fullest = std::max(fullest, held);
  }
  m_events->set_window_bytes(fullest);
}

namespace {

// The part being gathered becomes a whole JSON text at the end of the ready ones.
void close_open_part(ShellWindow::PageEvents& q) {
  q.open += "]]]";
  q.ready.push_back(std::move(q.open));
  q.open.clear();
  q.group.clear();
}

}  // namespace

void Shell::queue_run(ShellWindow& win, const EventRun& run) {
  auto it = win.listeners.find(run.event);
  if (it == win.listeners.end() || it->second.empty()) return;
  // The payloads of consecutive events of one name go under that name once: the page parses about
  // half the text and builds half the arrays. A run goes in as few stretches as the parts' size
  // allows, each copied at once.
  auto& q = win.events;
  const std::size_t count = run.ends.size();
  for (std::size_t i = 0; i < count;) {
    const bool new_group = q.open.empty() || q.group != run.event;
    if (q.open.empty()) {
      q.open = "[[";
    } else {
      q.open += new_group ? "]],[" : ",";
    }
    if (new_group) {
      append_json_string(q.open, run.event);
      q.open += ",[";
      q.group = run.event;
    }
    const std::size_t from = run.begin(i);
    const std::size_t room = MAX_BATCH_SCRIPT > q.open.size() ? MAX_BATCH_SCRIPT - q.open.size() : 0;
    // The events that fit; at least one, however long.
    auto fits = std::upper_bound(run.ends.begin() + static_cast<std::ptrdiff_t>(i), run.ends.end(), from + room);
    std::size_t next = static_cast<std::size_t>(fits - run.ends.begin());
    if (next == i) next = i + 1;
    q.open.append(std::string_view(run.payloads).substr(from, run.ends[next - 1] - from));
    i = next;
    if (i < count || q.open.size() >= MAX_BATCH_SCRIPT) close_open_part(q);
  }
}

struct EventsTicket {
  std::weak_ptr<Shell*> shell;
  std::uint64_t window_id;
  std::uint64_t generation;
};

void Shell::pump_events(ShellWindow& win) {
  auto& q = win.events;
  while (q.in_flight < MAX_EVALUATIONS_IN_FLIGHT) {
    if (q.ready.empty() && !q.open.empty()) close_open_part(q);
    if (q.ready.empty()) return;
    auto part = std::make_unique<std::string>(std::move(q.ready.front()));
    q.ready.pop_front();
    // One evaluation per part, not per event: each costs a round of work in the web process. The
    // part is one JSON text, the string argument of a constant function (compiled once, no script
    // text is built from the events), which the page parses once; the handlers get the events in
    // order, as the web process runs evaluations in the order they were sent.
    static constexpr std::string_view BODY = "const i = window.__PELMOR_IPC__; if (i) i.__deliverBatch(JSON.parse(t));";
    if (!is_valid_utf8(*part)) *part = lossy_utf8(*part);  // a GVariant string must be UTF-8
    // The variant takes the text with its terminating zero as it is: checked above, JSON escapes
    // every zero inside, so it is neither copied nor checked again.
    q.in_flight_bytes.push_back(part->size());
    std::string* text = part.release();
    const GBytesPtr bytes(g_bytes_new_with_free_func(
        text->c_str(), text->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); }, text));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "t", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes.get(), TRUE));
    const GVariantPtr args = sink(g_variant_builder_end(&builder));
    ++q.in_flight;
    webkit_web_view_call_async_javascript_function(win.view, BODY.data(), static_cast<gssize>(BODY.size()), args.get(),
                                                   nullptr, nullptr, nullptr, &Shell::on_events_evaluated,
                                                   new EventsTicket{m_alive, win.id, q.generation});
  }
}

void Shell::on_events_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventsTicket> ticket(static_cast<EventsTicket*>(data));
  // The value and any error are not needed: the page's batch either ran or its document has gone.
  GErrorPtr error;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  auto alive = ticket->shell.lock();
  if (!alive) return;
  Shell* shell = *alive;
  if (shell->m_quitting) return;
  ShellWindow* win = shell->find_by_id(ticket->window_id);
  if (!win || win->events.generation != ticket->generation) return;
  --win->events.in_flight;
  if (!win->events.in_flight_bytes.empty()) win->events.in_flight_bytes.pop_front();
  shell->pump_events(*win);
  shell->count_window_bytes();
}

void Shell::run_on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Shell::run_later(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void Shell::quit(int code, bool restart) {
  m_exit_code = code;
  m_restart = restart;
  if (!m_quitting) {
    m_quitting = true;
    gtk_main_quit();
  }
}

void Shell::open_externally(const std::string& target) {
  // Always through the desktop's default handler, with an argument vector (never a shell).
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
  GErrorPtr err;
  // Flag sets: values that no single enumerator names.
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, err.out()))
    log_diagnostic("Failed to open {}: {}", target, err ? err->message : "unknown error");
}

void Shell::handle_call(ShellWindow& win, const std::string& cmd, std::optional<Json> payload, Reply reply) {
  if (auto ok = check_call(cmd, win.label, win.committed_uri, m_options.development); !ok) {
    reply(std::unexpected(ok.error()));
    return;
  }
  if (m_holding_calls) {
    if (m_options.automation_notice)
      m_options.automation_notice(Json{{"event", "call-held"}, {"window", win.label}, {"cmd", cmd}});
    m_held_calls.push_back(HeldCall{win.id, cmd, std::move(payload), std::move(reply)});
    return;
  }
  route_call(win, cmd, std::move(payload), std::move(reply));
}

std::function<void()> Shell::hold_calls() {
  m_holding_calls = true;
  return [alive = std::weak_ptr<Shell*>(m_alive)] {
    run_on_main([alive] {
      if (auto shell = alive.lock()) (*shell)->release_calls();
    });
  };
}

void Shell::release_calls() {
  m_holding_calls = false;
  std::vector<HeldCall> held;
  held.swap(m_held_calls);
  for (auto& call : held) {
    // A window that has gone takes its calls with it.
    if (ShellWindow* win = find_by_id(call.window_id))
      route_call(*win, call.cmd, std::move(call.payload), std::move(call.reply));
  }
}

void Shell::route_call(ShellWindow& win, const std::string& cmd, std::optional<Json> payload, Reply reply) {
  constexpr std::string_view PREFIX = "plugin:";
  if (starts_with(cmd, PREFIX)) {
    // Plugin arguments are named: anything but an object is refused there, never read as none.
    if (!payload) return reply(std::unexpected(plugin_bytes_text(cmd)));
    handle_plugin(win, cmd, *payload, std::move(reply));
    return;
  }
  Call call{cmd, std::move(payload), win.label};
  // Answers come from worker threads; each hops to the GTK thread before it touches the page. A quick
  // command answered here, on the GTK thread, replies at once (run_on_main calls it directly).
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  const bool known = m_app.dispatcher().dispatch_quick_here(std::move(call), [shared_reply](Answer answer) {
    run_on_main([shared_reply, answer = std::move(answer)]() mutable { (*shared_reply)(std::move(answer)); });
  });
  if (!known) (*shared_reply)(std::unexpected(Dispatcher::not_found_text(cmd)));
}

}  // namespace pelmor::shell
