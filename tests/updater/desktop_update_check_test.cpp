// The desktop update check: its manifest reader against a fake HTTP client, and its version order.
#include "modules/updater/services/desktop_update_check.hpp"

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "support/routed_http.hpp"
#include "support/temp_home.hpp"

namespace pelmor::updater {
namespace {

// Serves both as the updater's configured address and as the fake client's route key, so the two
// can't drift apart.
constexpr const char* MANIFEST = "https://updates.test/latest.json";

// The desktop check reads its three members when they have their kinds and passes over anything else;
// only a body that is not JSON (or not UTF-8) fails it.
TEST(DesktopUpdateCheck, ManifestShapes) {
  // Declared before the app, so it is destroyed after it.
  test::TempHome home;
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  struct Case {
    std::string body;
    std::optional<std::string> target, notes;
    bool force;
    bool failed;
  };
  // Surrounding blanks go from version and notes: " New " is expected as "New". A numeric version
  // leaves no target, and an array or bare string is still valid JSON, so neither sets an error.
  // The last row fails despite its good version, since the byte 0xFF never occurs in UTF-8.
  const std::vector<Case> cases = {
      {R"({"version":"9.0.0","force":true,"notes":" New "})", "9.0.0", "New", true, false},
      {R"({"version":" 9.0.0 ","force":true})", "9.0.0", std::nullopt, false, false},
      {R"({"version":"9.0.0","force":"yes","notes":7,"other":[1]})", "9.0.0", std::nullopt, false, false},
      {R"({"version":5,"force":true,"notes":null})", std::nullopt, std::nullopt, false, false},
      {R"(["9.0.0",true,"notes"])", std::nullopt, std::nullopt, false, false},
      {R"("9.0.0")", std::nullopt, std::nullopt, false, false},
      {"<html>", std::nullopt, std::nullopt, false, true},
      {"{\"version\":\"9.0.0\",\"notes\":\"\xFF\"}", std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    // A fresh client per case holds no route but this body's.
    test::RoutedHttp http;
    http.routes[MANIFEST] = {200, c.body};
    const auto r = desktop_update_check(app, http, "0.1.4");
    EXPECT_EQ(r.target_version, c.target) << c.body;
    // Holds because every target in the table is 9.0.0, newer than the 0.1.4 passed as current.
    EXPECT_EQ(r.update_available, c.target.has_value()) << c.body;
    EXPECT_EQ(r.release_notes, c.notes) << c.body;
    EXPECT_EQ(r.force, c.force) << c.body;
    EXPECT_EQ(r.error.has_value(), c.failed) << c.body;
    if (c.failed) {
      EXPECT_TRUE(r.error->starts_with("Failed to parse updater manifest from ")) << *r.error;
    }
  }
  ::unsetenv("TANDRELL_UPDATER_URL");
}

TEST(DesktopUpdateCheck, VersionOrder) {
  // Each row is current, candidate, expected. Parts compare as numbers: 1.10.0 beats 1.9.9 because
  // 10 > 9, though text order says otherwise. A missing part counts as zero, so 1.2 is no update
  // to 1.2.0, while "nightly" counts as newer unless the current version is the same text.
  const std::tuple<const char*, const char*, bool> versions[] = {
      {"1.2.3", "1.2.3", false},  {"1.2.3", "v1.2.4", true},     {"1.9.9", "1.10.0", true},
      {"1.2.0", "1.2", false},    {"1.2.0", "1.2.0.1", true},    {"1.2.3-beta.1", "1.2.3", false},
      {"1.2.3", "nightly", true}, {"nightly", "nightly", false}, {"1.2.0", "1..2", true},
  };
  for (const auto& [cur, cand, want] : versions) EXPECT_EQ(is_newer_version(cur, cand), want) << cur << " vs " << cand;
}

}  // namespace
}  // namespace pelmor::updater
