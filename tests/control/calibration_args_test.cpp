/*
 * Pins word for word the argument lists handed to uv for the calibration tools, and how blanks and
 * '@' signs are taken off a nickname.
 */
#include "modules/configuration/services/calibration_args.hpp"

#include <gtest/gtest.h>

#include "base/directory.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::configuration {
namespace {

using Args = std::vector<std::string>;

TEST(CalibrationArgs, NicknameNormalisation) {
  struct Case {
    std::string in, out;
  };
  // Outer blanks go first, then the leading '@'s, with no second trim: "@ @" loses its first '@'
  // and stays " @".
  const std::vector<Case> cases = {
      {"  @@arm1 ", "arm1"}, {"@ @", " @"}, {"  @@ word", " word"}, {" @@ ", ""}, {"a@b", "a@b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(directory::nickname_file_name(c.in), c.out) << c.in;
}

TEST(CalibrationArgs, Builders) {
  EXPECT_EQ(build_remote_calibrate_args("  @@arm1 ", false),
            (Args{"run", "--no-sync", "tandrell-calibrate", "--id=arm1"}));
  EXPECT_EQ(build_remote_calibrate_args("bot", true),
            (Args{"run", "--no-sync", "tandrell-calibrate", "--id=bot", "--full-reset", "--yes"}));
  // A blank or '=' inside a port needs no quoting, as each element is one whole argument.
  EXPECT_EQ(build_teleop_calibrate_args("COM 3", "a=b"),
            (Args{"run", "--no-sync", "tandrell-teleop-calibrate", "--left-arm-port=COM 3", "--right-arm-port=a=b"}));
  const Args probe = build_serial_probe_args();
  // Fatal on a mismatch, since the indexing below would read past the end of a shorter list.
  ASSERT_EQ(probe.size(), 5u);
  EXPECT_EQ((Args{probe[0], probe[1], probe[2], probe[3]}), (Args{"run", "--no-sync", "python", "-c"}));
  EXPECT_EQ(probe[4].front(), '\n');
  EXPECT_EQ(runs::format_uv_command(build_remote_calibrate_args("bot", true)),
            "uv run --no-sync tandrell-calibrate --id=bot --full-reset --yes");
}

}  // namespace
}  // namespace pelmor::configuration
