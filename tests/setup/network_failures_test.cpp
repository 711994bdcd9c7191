// What the setup says when a server fails it: a download the server drops or stalls says what the
// server did and how far it got (a failure of this machine's disk names the file), a manifest
// service or a tag server that never answers gives the fetch's own cause. Real HTTP on 127.0.0.1,
// small time-outs through the settings.
#include <signal.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "command/app_context.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/runtime_update_check.hpp"
#include "modules/setup/services/setup_env.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/tag_listing.hpp"
#include "setup/release_fakes.hpp"
#include "support/env_guard.hpp"
#include "support/silent_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

class NetworkFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put("/rel/big.zip", std::string(ZIP_START) + std::string((300 << 10) - 4, 'z'));
    fs::create_directories(archive.parent_path());
    env_vars.set("NO_PROXY", "127.0.0.1,localhost");
    env_vars.set(setup::RELEASE_REQUEST_TIMEOUT_VAR, "1");
  }
  TempHome home;
  EnvGuard env_vars;
  ReleaseServer server;
  SilentService silent;
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
  const fs::path archive = home.root() / "dl" / "lerobot-pelmor.zip";
};

TEST_F(NetworkFailures, ADownloadTheServerDropsOrStallsSaysWhatHappenedWithoutThePath) {
  setup::DownloadLimits quick;
  quick.stall = std::chrono::seconds(1);
  quick.min_rate_bytes = 0;
  struct Case {
    std::string what, route, error;
  };
  const std::vector<Case> cases = {
      {"closed halfway", "/trunc/big.zip",
       "Failed to download " + server.url("/trunc/big.zip") +
           ": the server closed the connection after 150.0 of 300.0 KiB"},
      {"stalled halfway", "/stall/big.zip",
       "Failed to download " + server.url("/stall/big.zip") + ": no data for 1 s, after 150.0 of 300.0 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setup::SetupState state;
    auto r = setup::download_runtime_archive(state, *http, server.url(c.route), archive, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().find(archive.parent_path().string()), std::string::npos);
    EXPECT_TRUE(fs::is_empty(archive.parent_path()));
  }
}

// A disk that takes no more: the file the download was written to is named, as before.
TEST_F(NetworkFailures, AWriteFailureKeepsItsPath) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  setup::SetupState state;
  auto r = setup::download_runtime_archive(state, *http, server.url("/rel/big.zip"), archive);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write download to " + archive.string() + ": ")) << r.error();
  EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
}

// A manifest service that accepts and never answers: the check says the fetch's error, not that the
// file lacks a field it never delivered.
TEST_F(NetworkFailures, AHangingManifestServiceIsTheCheckCause) {
  env_vars.set("TANDRELL_UPDATER_URL", silent.url("/latest.json"));
  env_vars.set("TANDRELL_LEROBOT_TAGS_URL", server.url("/tags"));
  server.publish("0.1.20", runtime_archive());
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  setup::SetupState state;
  setup::SetupEnv env{app, state, http, {}, {}};
  const auto s = setup::check_runtime_update(env, setup::read_release_sources());
  ASSERT_TRUE(s.message);
  EXPECT_TRUE(
      s.message->starts_with("Release metadata could not be read: Failed to download updater manifest: "
                             "error sending request for url (" +
                             silent.url("/latest.json") + "): "))
      << *s.message;
  EXPECT_NE(s.message->find("timed out"), std::string::npos) << *s.message;
  EXPECT_EQ(s.message->find("is missing"), std::string::npos) << *s.message;
  EXPECT_GT(silent.accepted(), 0u);
}

// A tag server that never answers: the kiosk's check names the server's silence and the time limit.
TEST_F(NetworkFailures, AHangingTagServerIsNamedAsTheCause) {
  env_vars.set(setup::KIOSK_APP_TAGS_ENV, silent.url("/app-tags"));
  auto r = setup::fetch_release_tags(*http, setup::read_kiosk_sources().app_tags, "kiosk/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: the server did not "
                            "answer within 1 s (error sending request for url (" +
                            silent.url("/app-tags") + "): "))
      << r.error();
}

}  // namespace
}  // namespace pelmor::test
