#include "shell/app_config.hpp"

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

bool development_build() {
#ifdef PELMOR_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace pelmor::shell
