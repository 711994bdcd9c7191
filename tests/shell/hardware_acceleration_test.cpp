// The web views' hardware-acceleration choice: the environment setting overrides the render-node probe
// either way; the probe takes only a node that opens.
#include "shell/hardware_acceleration.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace pelmor::shell {
namespace {

namespace fs = std::filesystem;

TEST(HardwareAcceleration, SettingOverridesTheProbeEitherWay) {
  const std::optional<fs::path> node = fs::path("/dev/dri/renderD128");
  const std::optional<fs::path> none;
  struct Case {
    std::optional<std::string_view> setting;
    std::optional<fs::path> node;
    bool disable;
    std::string_view reason_has;
  };
  // Unset, empty and "auto" follow the probe. Values are compared without regard to case or
  // surrounding spaces, as " Auto " and "FALSE" show. Off wins although a node exists, and on wins
  // although none does.
  const Case cases[] = {
      {std::nullopt, none, true, "no usable GPU render node under /dev/dri"},
      {std::nullopt, node, false, "GPU render node /dev/dri/renderD128"},
      {"", none, true, "no usable GPU render node"},
      {"auto", node, false, "GPU render node"},
      {" Auto ", none, true, "no usable GPU render node"},
      {"off", node, true, "PELMOR_HARDWARE_ACCELERATION=off turns it off"},
      {"never", node, true, "turns it off"},
      {"0", node, true, "turns it off"},
      {"FALSE", node, true, "turns it off"},
      {"no", node, true, "turns it off"},
      {"on", none, false, "PELMOR_HARDWARE_ACCELERATION=on keeps WebKit's default"},
      {"always", none, false, "keeps WebKit's default"},
      {" 1 ", none, false, "keeps WebKit's default"},
      {"true", none, false, "keeps WebKit's default"},
      {"Yes", none, false, "keeps WebKit's default"},
      // An unknown value follows the probe and says so.
      {"gpu", none, true, "PELMOR_HARDWARE_ACCELERATION=gpu is not on, off or auto"},
      {"gpu", node, false, "is not on, off or auto"},
  };
  for (const auto& c : cases) {
    const auto d = decide_hardware_acceleration(c.setting, c.node);
    const std::string label = std::string(c.setting.value_or("<unset>")) + (c.node ? " with node" : " without node");
    EXPECT_EQ(d.disable, c.disable) << label;
    // Only a part of the reason is compared, so wording around it may change; the two full log
    // lines are pinned below.
    EXPECT_NE(d.reason.find(c.reason_has), std::string::npos) << label << ": " << d.reason;
  }
  EXPECT_EQ(acceleration_log_line(decide_hardware_acceleration(std::nullopt, none)),
            "Hardware acceleration off: no usable GPU render node under /dev/dri");
  // The line says "left to WebKit" and not "on", because a false disable flag only means that the
  // default is kept.
  EXPECT_EQ(acceleration_log_line(decide_hardware_acceleration("on", none)),
            "Hardware acceleration left to WebKit: PELMOR_HARDWARE_ACCELERATION=on keeps WebKit's default");
}

TEST(HardwareAcceleration, ProbeTakesTheFirstRenderNodeThatOpens) {
  test::TempHome home;
  // The probe takes its folder as a parameter, so the test needs no GPU and does not depend on the
  // machine's /dev/dri.
  const fs::path dri = home.root() / "dri";
  fs::create_directories(dri);
  // A missing folder, like an empty one, gives no node and must not throw.
  EXPECT_EQ(find_usable_render_node(home.root() / "missing"), std::nullopt);
  EXPECT_EQ(find_usable_render_node(dri), std::nullopt);

  // Card nodes are not render nodes; a node that does not open (here a folder, a dangling link) is
  // passed over.
  std::ofstream(dri / "card0") << "";
  // A folder can be opened read-only, so passing over this entry takes an open for writing or a
  // check of the file type.
  fs::create_directory(dri / "renderD128");
  fs::create_symlink(dri / "gone", dri / "renderD129");
  EXPECT_EQ(find_usable_render_node(dri), std::nullopt);

  // Node 131 is created before 130, yet 130 is expected: the choice goes by name, not by creation
  // or directory order. The unusable 128 and 129 are still present and must be skipped on the way.
  std::ofstream(dri / "renderD131") << "";
  std::ofstream(dri / "renderD130") << "";
  EXPECT_EQ(find_usable_render_node(dri), dri / "renderD130");
}

}  // namespace
}  // namespace pelmor::shell
