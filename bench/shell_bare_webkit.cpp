// Reference for the shell benchmark: a bare WebKitGTK window (no scheme, no bridge) that loads one
// page and reports its first paint with a double requestAnimationFrame, as the shell does.
// `--never` sets the hardware-acceleration policy to never, as the shell does without a GPU.
// `--echo` adds the peer of the bridge's call round trip: a script-message handler that replies with
// an answer at once; each stdin line "echo N" makes the page await N such calls one after another and
// report their total time ("echo-done", "ms"); "echo-text N" does the same with the call and its answer
// as JSON text.
// `--serve DIR` serves DIR's files on pelmor://localhost/ the way the shell serves its embedded
// export (a path, then path.html, path/index.html, then /index.html), so a page and its script assets
// load through the same kind of scheme on both sides; the uri is then a path on it. `--page FILE`
// answers that first path with FILE instead (a page as another window rendered it, scripts left out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static std::string g_root;
static std::string g_page;

static const char* content_type(const std::string& path) {
  static const std::pair<const char*, const char*> BY_EXT[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : BY_EXT) {
    const std::size_t n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

static void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string key = webkit_uri_scheme_request_get_path(request);
  gchar* unescaped = g_uri_unescape_string(key.c_str(), nullptr);
  if (unescaped) key = unescaped;
  g_free(unescaped);
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (key.find("..") != std::string::npos) key.clear();
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    std::string file = g_root + candidate;
    const char* type = content_type(candidate);
    if (!g_page.empty()) {
      file = g_page;
      type = "text/html";
      g_page.clear();
    }
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) continue;
    gchar* data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(file.c_str(), &data, &len, nullptr)) continue;
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    return;
  }
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

static void on_paint(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::printf("AUTOMATION {\"event\":\"first-paint\",\"window\":\"main\"}\n");
  std::fflush(stdout);
}

static gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The same shape of answer as the bridge's: {"ok": value}; as text to a call that came as text.
  JSCValue* answer = jsc_value_is_string(value)
                         ? jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false}")
                         : jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":false}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static void on_echo_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  const double ms = jsc_value_to_double(webkit_javascript_result_get_js_value(result));
  std::printf("AUTOMATION {\"event\":\"echo-done\",\"ms\":%.6f}\n", ms);
  std::fflush(stdout);
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer view) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const bool text = std::strncmp(line, "echo-text ", 10) == 0;
  if (text || std::strncmp(line, "echo ", 5) == 0) {
    const std::string message =
        text ? "JSON.parse(await h.echo.postMessage(JSON.stringify({cmd: 'get_app_mode', args: {}})))"
             : "await h.echo.postMessage({cmd: 'get_app_mode', args: {}})";
    const std::string js =
        "(async function () { const h = window.webkit.messageHandlers; const t = performance.now();"
        " for (let i = 0; i < " +
        std::to_string(std::atoi(line + (text ? 10 : 5))) + "; ++i) " + message +
        "; h.echoDone.postMessage(performance.now() - t); })(); 0";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_bare_webkit <uri> [--never] [--echo] [--serve DIR]\n");
    return 2;
  }
  bool never = false, echo = false;
  for (int i = 2; i < argc; ++i) {
    never = never || std::strcmp(argv[i], "--never") == 0;
    echo = echo || std::strcmp(argv[i], "--echo") == 0;
    if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) g_root = argv[++i];
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) g_page = argv[++i];
  }
  gtk_init(&argc, &argv);
  std::string uri = argv[1];
  if (!g_root.empty()) {
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "pelmor", on_scheme, nullptr, nullptr);
    uri = "pelmor://localhost" + uri;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::firstPaint", G_CALLBACK(on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "firstPaint");
  if (echo) {
    g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
    g_signal_connect(ucm, "script-message-received::echoDone", G_CALLBACK(on_echo_done), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "echoDone");
  }
  WebKitUserScript* paint = webkit_user_script_new(
      "if (window.top === window) requestAnimationFrame(function () { requestAnimationFrame(function () {"
      " window.webkit.messageHandlers.firstPaint.postMessage(location.href); }); });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, paint);
  WebKitSettings* settings = webkit_settings_new();
  if (never) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  if (echo) {
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, view);
    g_io_channel_unref(in);
  }
  gtk_main();
  return 0;
}
