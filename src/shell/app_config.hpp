#pragma once
// The constant application context the shell starts from: identity, the main window's settings record,
// the page security policy and the updater's settings. Values fixed at build time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::shell {

inline constexpr std::string_view PRODUCT_NAME = "Pelmor Studio";
inline constexpr std::string_view APP_VERSION = "0.1.4";
inline constexpr std::string_view APP_IDENTIFIER = "com.pelmorstudio.desktop";
// Version of this shell itself (reported by the app module).
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// The application's own origin: pages are served at pelmor://localhost/<path>.
inline constexpr std::string_view APP_SCHEME = "pelmor";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view APP_START_URL = "pelmor://localhost/index.html";
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:3000/";

inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; object-src 'none'; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost ws://localhost:* ws://127.0.0.1:* "
    "http://localhost:* http://127.0.0.1:* https://* wss://*; img-src 'self' asset: http://asset.localhost data: "
    "blob: https:; media-src 'self' data: blob:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-inline' https://www.google.com https://www.gstatic.com; frame-src 'self' "
    "https://www.google.com; worker-src 'self' blob:;";

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

// The shell's window-settings record (the keys the front end passes when it opens a window).
struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool center = false;
  bool visible = true, focus = true, resizable = true, maximizable = true, minimizable = true;
  bool closable = true, decorations = true, fullscreen = false, maximized = false;
  std::optional<Rgba> background;
  std::optional<std::string> parent;  // label of the parent window
};

// Window "main" as configured: 1280×800, at least 800×600, #0f172a before the first paint.
WindowSettings main_window_settings();

// The settings with the size and the minimum brought within a screen area of `area_width` ×
// `area_height` (a 1024×600 panel gets a window it can show whole); a larger area changes nothing.
WindowSettings fitted_to_area(WindowSettings settings, int area_width, int area_height);

bool development_build();

}  // namespace pelmor::shell
