// Every request the back end sends to a service, through its own caller and the real HTTP client,
// against one loopback server that records the exact header set each one carries: a service is sent
// the headers it is meant to get and those HTTP itself needs (Host, the body's length), nothing the
// client would add of its own (a User-Agent, "Accept: */*", a form Content-Type).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "command/event_sink.hpp"
#include "modules/dataset_sync/services/sync_client.hpp"
#include "modules/kiosk/services/pairing_service.hpp"
#include "modules/settings/services/desktop_auth_service.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/tag_listing.hpp"
#include "modules/updater/services/desktop_update_check.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/hand_offs/kiosk_states.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HeaderSet = std::map<std::string, std::string>;

// Any value: the body's length is the protocol's, not the caller's.
constexpr const char* ANY = "*";

// The names the server adds to a request's headers itself (the peer's addresses) are not sent.
HeaderSet sent_headers(const SeenRequest& seen) {
  // Names are lower-cased because HTTP header names ignore case, so a later comparison of whole
  // maps does not depend on how the client spells them. Entries whose names become equal collapse
  // into the last one.
  HeaderSet out;
  for (const auto& [name, value] : seen.headers) {
    // The prefixes are matched on the original spelling, before lower-casing: REMOTE_ADDR is
    // skipped here, while "remote_addr" would no longer match.
    if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_")) continue;
    out[ascii_lower(name)] = value;
  }
  return out;
}

// The server is the only recorder, and every address the back end reads (environment variables,
// stored settings, the kiosk's settings file, `sources`) is pointed at it. A request that went
// elsewhere would be missing from its list and fail the count in the test.
class RequestHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from the environment. Without this exception a proxy set on the
    // machine would receive the loopback requests in the server's place.
    env.set("NO_PROXY", "127.0.0.1,localhost");
    env.set("TANDRELL_PROJECT_ROOT", (home.root() / "project").string());
    fs::create_directories(home.root() / "project" / "modules" / "lerobot-pelmor");
    auto& r = server.routes();
    // The handler runs long after SetUp has returned, so it keeps its own copies of the status and
    // the body; references to them would dangle.
    const auto reply = [](int status, std::string body) {
      return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      };
    };
    // A refusal is enough: the cases throw the callers' results away and look at the request
    // alone.
    r.Post("/api/relay-auth/login", reply(401, R"({"error":"bad_credentials"})"));
    r.Get("/desktop/latest.json", reply(200, R"({"version":"0.1.4"})"));
    r.Get("/runtime/latest.json", reply(200, "{}"));
    // The end record of an empty ZIP archive.
    r.Get("/lerobot-pelmor.zip", reply(200, std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    // The layout of sha256sum's output: 64 hex digits, two spaces, the file name.
    r.Get("/lerobot-pelmor.zip.sha256", reply(200, std::string(64, 'a') + "  lerobot-pelmor.zip\n"));
    r.Get("/lerobot-tags", reply(200, "[]"));
    r.Get("/kiosk-tags", reply(200, "[]"));
    r.Post("/api/v1/dataset-sync/installations/register", reply(200, R"({"installation_token":"inst-tok"})"));
    // The failing answer ends the upload at this step. A case may send exactly one request, so the
    // moves that follow a granted presign must not happen.
    r.Post("/api/v1/dataset-sync/uploads/presign", reply(503, "{}"));
    // The pairing answers feed one another: `session_id` s1 is the last part of the poll's path,
    // and the poll's `device_auth_token` dev-tok is the bearer the validation has to carry. Change
    // one and the later route or expected header must change with it.
    r.Post("/api/v1/robot/bootstrap/start", reply(200, R"({"session_id":"s1","pairing_code":"ABC123","status":"pending",
                         "expires_at_utc":"2030-01-01T00:00:00Z","error":null})"));
    r.Get("/api/v1/robot/bootstrap/s1",
          reply(200, R"({"status":"claimed","owned_robot_id":"r1","device_auth_token":"dev-tok",
                        "claimed_at_utc":"2030-01-01T00:00:00Z","expires_at_utc":null,"error":null})"));
    r.Get("/api/v1/robot/session/active", reply(200, "{}"));
    server.start();

    // From here on the addresses contain the server's port, so they are built after start().
    env.set("TANDRELL_UPDATER_URL", server.url("/desktop/latest.json"));
    records::SaveDesktopEnvironmentSettingsRequest studio;
    studio.environment = "local";
    // The trailing slash is deliberate input: the sign-in is still expected at
    // /api/relay-auth/login, with a single leading slash.
    studio.customStudioWebUrl = server.origin() + "/";
    ASSERT_TRUE(environment::store_desktop_environment_settings(studio));
    // Only the API address is the recording server. A pairing request sent to the app address
    // would not be counted.
    write_file(home.home() / ".cache/huggingface/lerobot/settings/kiosk_environment.json",
               Json{{"environment", "local"},
                    {"custom_app_base_url", "http://127.0.0.1:3999"},
                    {"custom_api_base_url", server.origin()}}
                   .dump());
    sources.manifest_url = server.url("/runtime/latest.json");
    sources.tags = {"TANDRELL_LEROBOT_TAGS_URL", server.url("/lerobot-tags"), 30s};
  }

  // Makes one move of the pairing. What the next move needs stays in `pairing` and `base`, which
  // the calls share, so the same call with `start` false first polls and then validates. A failed
  // ASSERT_TRUE leaves only this function; the caller goes on to its own checks.
  void pair(bool start) {
    auto r = kiosk::resolve_kiosk_cloud_pairing(base, pairing, start, *http);
    ASSERT_TRUE(r) << r.error();
  }

  TempHome home;
  EnvGuard env;
  LoopbackServer server;
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
  setup::ReleaseSources sources;
  setup::SetupState setup_state;
  directory::BaseDir base;
  hand_offs::KioskPairingState pairing;
};

// Runs the cases in table order against one fixture. Most stand alone, but the three pairing cases
// at the end each need the state the one before left behind, so they can be neither reordered nor
// run singly.
TEST_F(RequestHeaders, EachServiceGetsItsOwnHeadersAndThoseOfTheProtocolAlone) {
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  const dataset_sync::SyncClient sync{http, 30s, {}, "", std::make_shared<std::atomic<bool>>(false)};
  const std::string zip = server.url("/lerobot-pelmor.zip");
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string method, path;
    HeaderSet headers;
  };
  // The lambdas capture the locals above and the fixture by reference, which holds because they
  // are called before this function returns.
  const std::vector<Case> cases = {
      {"sign-in",
       [&] {
         (void)settings::login_via_studio({"a@b.c", "pw", 0, std::nullopt}, http);
       },
       "POST",
       "/api/relay-auth/login",
       {{"host", host}, {"content-type", "application/json"}, {"accept", "application/json"}, {"content-length", ANY}}},
      {"desktop update manifest",
       [&] { (void)updater::desktop_update_check(app, *http, "0.1.4"); },
       "GET",
       "/desktop/latest.json",
       {{"host", host}}},
      {"runtime update manifest",
       [&] { (void)setup::fetch_runtime_release_metadata(*http, sources); },
       "GET",
       "/runtime/latest.json",
       {{"host", host}}},
      {"runtime archive",
       [&] { (void)setup::download_runtime_archive(setup_state, *http, zip, home.root() / "lerobot-pelmor.zip"); },
       "GET",
       "/lerobot-pelmor.zip",
       {{"host", host}}},
      {"runtime archive checksum",
       [&] { (void)setup::resolve_runtime_zip_checksum(*http, sources, zip); },
       "GET",
       "/lerobot-pelmor.zip.sha256",
       {{"host", host}}},
      {"runtime release tags",
       [&] { (void)setup::fetch_latest_runtime_tag(*http, sources); },
       "GET",
       "/lerobot-tags",
       {{"host", host}, {"user-agent", "PelmorStudio/lerobot-tag-check"}}},
      {"kiosk release tags",
       [&] {
         (void)setup::fetch_release_tags(*http, {"TANDRELL_KIOSK_APP_TAGS_URL", server.url("/kiosk-tags"), 30s},
                                         "kiosk/");
       },
       "GET",
       "/kiosk-tags",
       {{"host", host}, {"user-agent", "PelmorStudio/kiosk-tag-check"}}},
      {"dataset sync registration",
       [&] { (void)dataset_sync::register_installation(sync, server.origin(), "inst-1"); },
       "POST",
       "/api/v1/dataset-sync/installations/register",
       {{"host", host}, {"content-type", "application/json"}, {"content-length", ANY}}},
      {"dataset sync presign",
       [&] {
         (void)dataset_sync::upload_metadata_row(sync, server.origin(), "inst-tok",
                                                 {"row-1", "inst-1", "robot-1", "ds-1", "{}", std::string(64, 'b')});
       },
       "POST",
       "/api/v1/dataset-sync/uploads/presign",
       {{"host", host},
        {"authorization", "Bearer inst-tok"},
        {"content-type", "application/json"},
        {"content-length", ANY}}},
      // The pairing's three moves, one after the other: a start, the poll of its session, and the
      // validation of the claim the poll brought.
      {"cloud pairing start",
       [&] { pair(true); },
       "POST",
       "/api/v1/robot/bootstrap/start",
       {{"host", host}, {"content-type", "application/json"}, {"content-length", ANY}}},
      {"cloud pairing poll", [&] { pair(false); }, "GET", "/api/v1/robot/bootstrap/s1", {{"host", host}}},
      {"cloud pairing validation",
       [&] { pair(false); },
       "GET",
       "/api/v1/robot/session/active",
       {{"host", host}, {"authorization", "Bearer dev-tok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list grows over all cases, so each one is measured from its own starting count.
    // Exactly one more request rules out a retry, a redirect that was followed and a call that
    // never went out.
    const std::size_t before = server.seen().size();
    c.send();
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1) << "one request";
    const SeenRequest& request = seen.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    HeaderSet sent = sent_headers(request);
    // Only a header that was really sent is replaced by the wildcard: a content-length of 42
    // becomes "*" and matches, while a missing one stays missing and fails the comparison below.
    for (const auto& [name, value] : c.headers)
      if (value == ANY && sent.contains(name)) sent[name] = ANY;
    // Comparing whole maps fails on an additional header just as on a missing or different one.
    EXPECT_EQ(sent, c.headers);
  }
}

}  // namespace
}  // namespace pelmor::test
