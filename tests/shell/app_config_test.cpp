/*
 * Checks that fitted_to_area shrinks a window's size and minimum size to the given screen area
 * without ever enlarging them, using the main window's settings and one plain window.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

TEST(WindowFit, TheConfiguredWindowFitsEveryScreenAreaItIsOpenedOn) {
  struct Case {
    const char* what;
    int area_width, area_height;
    int width, height, min_width, min_height;
  };
  // Each dimension is limited on its own: 1366x705 keeps the width of 1280 and cuts only the
  // height. At 800x480 the minimum height drops too. A zero area means unknown and changes
  // nothing.
  const Case cases[] = {
      {"a large screen changes nothing", 1920, 1080, 1280, 800, 800, 600},
      {"exactly the configured size", 1280, 800, 1280, 800, 800, 600},
      {"a 1024x600 panel", 1024, 600, 1024, 600, 800, 600},
      {"an 800x480 panel, below the minimum", 800, 480, 800, 480, 800, 480},
      {"a work area without its panels", 1366, 705, 1280, 705, 800, 600},
      {"no area known", 0, 0, 1280, 800, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const WindowSettings w = fitted_to_area(main_window_settings(), c.area_width, c.area_height);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_EQ(w.min_width, c.min_width);
    EXPECT_EQ(w.min_height, c.min_height);
  }
  // A window without a minimum gets none.
  WindowSettings plain;
  plain.width = 2000;
  const WindowSettings fitted = fitted_to_area(plain, 1024, 600);
  EXPECT_EQ(fitted.width, 1024);
  EXPECT_FALSE(fitted.min_width.has_value());
}

}  // namespace
}  // namespace pelmor::shell
