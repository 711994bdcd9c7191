// Reference for the shell benchmark: a bare WebKitGTK window (no scheme, no bridge) that loads one
// page and reports its first paint with a double requestAnimationFrame, as the shell does.
// `--never` sets the hardware-acceleration policy to never, as the shell does without a GPU.
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_paint(WebKitUserContentManager*, JSCValue*, gpointer) {
  std::printf("AUTOMATION {\"event\":\"first-paint\",\"window\":\"main\"}\n");
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_bare_webkit <uri> [--never]\n");
    return 2;
  }
  const bool never = argc > 2 && std::strcmp(argv[2], "--never") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::firstPaint", G_CALLBACK(on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "firstPaint");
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
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
