/*
 * Builds the main window's settings record, with the start page chosen by a compile-time switch,
 * and shrinks such a record to fit a screen.
 */
#include "shell/app_config.hpp"

#include <algorithm>

namespace pelmor::shell {

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.url = development_build() ? std::string(DEV_SERVER_URL) : std::string(APP_START_URL);
  w.title = std::string(PRODUCT_NAME);
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.background = Rgba{15, 23, 42, 255};
  return w;
}

WindowSettings fitted_to_area(WindowSettings settings, int area_width, int area_height) {
  if (area_width <= 0 || area_height <= 0) return settings;
  const auto fit = [](int& size, std::optional<int>& minimum, int area) {
    size = std::min(size, area);
    // The minimum shrinks too, or it could exceed the screen: 1280×800 with minimum 800×600 on a
    // 1024×560 area becomes 1024×560 with minimum 800×560.
    if (minimum) minimum = std::min(*minimum, area);
  };
  fit(settings.width, settings.min_width, area_width);
  fit(settings.height, settings.min_height, area_height);
  return settings;
}

bool development_build() {
#ifdef PELMOR_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace pelmor::shell
