/*
 * Runs the kiosk's cloud pairing against an HTTP server living in the test process. The fixture
 * writes an environment file that names the fake's port; each test then scripts the fake's
 * replies, calls resolve, and compares the returned info, the recorded requests and the files left
 * on disk. The pairing state file carries progress from one resolve to the next, so the order of
 * calls inside a test is the pairing sequence itself. The last test needs no server and checks the
 * error text and time helpers directly.
 */
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/kiosk/services/kiosk_rules.hpp"
#include "modules/kiosk/services/pairing_service.hpp"
#include "modules/kiosk/services/pairing_store.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The account service's pairing endpoints on 127.0.0.1, answering what the test scripts.
class FakeAccountService {
 public:
  FakeAccountService() {
    server.Post("/api/v1/robot/bootstrap/start", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = start_status;
      res.set_content(start_body, "application/json");
    });
    // The pattern takes whatever follows bootstrap/ as the session id, so one route serves the
    // polls of each session a test starts.
    server.Get(R"(/api/v1/robot/bootstrap/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = poll_status;
      res.set_content(poll_body, "application/json");
    });
    server.Get("/api/v1/robot/session/active", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = session_status;
    });
    // Binding here, before the thread starts, means the port is known and base() is valid as soon
    // as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits for the accept loop, so that neither a request nor the destructor's stop comes before
    // the server is running.
    if (!eventually([this] { return server.is_running(); })) throw std::runtime_error("the account fake did not start");
  }
  // The stop has to come first: it ends listen_after_bind, and without that the join would wait
  // forever.
  ~FakeAccountService() {
    server.stop();
    thread.join();
  }
  // httplib gives an empty string for a missing parameter or header, so an empty query_device_id
  // or authorization is how a test sees that none was sent.
  struct Seen {
    std::string method, path, query_device_id, authorization, body;
  };
  // Returns a copy taken under the lock, because the handlers append from the server's threads
  // while the test reads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The handlers read these without taking the mutex, so change them only between calls to
  // resolve, when no request is in flight.
  int start_status = 200, poll_status = 200, session_status = 200;
  std::string start_body, poll_body;

 private:
  // Each handler calls this before it fills in the reply, so a request is already in the list when
  // the client gets its answer.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(
        {req.method, req.path, req.get_param_value("device_id"), req.get_header_value("Authorization"), req.body});
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<Seen> requests;
};

class KioskPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TANDRELL_PROJECT_ROOT", (home.root() / "project").string());
    fs::create_directories(home.root() / "project" / "modules" / "lerobot-pelmor");
    // The kiosk environment points at the fake before anything runs.
    write_file(home.home() / ".cache/huggingface/lerobot/settings/kiosk_environment.json",
               json{{"environment", "local"},
                    {"custom_app_base_url", "http://127.0.0.1:3999"},
                    {"custom_api_base_url", service.base()}}
                   .dump());
  }
  // Worked out afresh on each call from the environment set in SetUp, and value() throws if there
  // is no folder to give.
  fs::path dir() { return kiosk::cloud_pairing_dir().value(); }
  json state_file() { return json::parse(read_file(dir() / "cloud_pairing_state.json")); }
  // With start false this only reports where pairing stands; with true it may start a session,
  // poll a pending one or validate a claim. On failure the test is marked failed and an empty info
  // is returned, so the caller's checks still run.
  records::KioskCloudPairingInfo resolve(bool start) {
    auto r = kiosk::resolve_kiosk_cloud_pairing(base, pairing, start, *http);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(records::KioskCloudPairingInfo{});
  }
  // A distinctive text, so that searching replies and log output for it shows whether the token
  // leaked.
  static constexpr const char* TOKEN = "tok-SECRET-123";

  // Members are torn down in reverse order: the client goes first, then the fake stops, and the
  // environment and home go last. The fake is up before SetUp runs, which needs its base().
  TempHome home;
  EnvGuard env;
  FakeAccountService service;
  directory::BaseDir base;
  hand_offs::KioskPairingState pairing;
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
};

TEST_F(KioskPairing, IdleThenStartPendingThenClaimedThenValidated) {
  EXPECT_EQ(kiosk::pairing_refresh_needed().value(), false);
  auto idle = resolve(false);
  EXPECT_EQ(idle.status, "idle");
  EXPECT_EQ(idle.deviceId.size(), 36u);
  EXPECT_EQ(idle.apiBaseUrl, service.base());
  EXPECT_EQ(idle.environment, "local");
  EXPECT_TRUE(service.seen().empty());
  // The device id is kept from call to call.
  EXPECT_EQ(resolve(false).deviceId, idle.deviceId);
  EXPECT_EQ(dir().filename().string(),
            "local-app-http-127-0-0-1-3999-api-http-127-0-0-1-" + service.base().substr(service.base().rfind(':') + 1));

  // The space in the session id tests how the poll's path is built, and the unknown field extra
  // must not make the reply unreadable.
  service.start_body = R"({"session_id":"s 1","pairing_code":"ABC123","status":"pending",
    "expires_at_utc":"2030-01-01T02:00:00.5+02:00","error":null,"extra":{"x":[1,2]}})";
  auto pending = resolve(true);
  EXPECT_EQ(pending.status, "pending");
  EXPECT_EQ(pending.pairingCode, "ABC123");
  // 02:00:00.5 at +02:00 is midnight UTC plus half a second: 1893456000 seconds times 1000, plus
  // 500.
  EXPECT_EQ(pending.expiresAtMs, 1893456000500ull);
  ASSERT_EQ(service.seen().size(), 1u);
  // Comparing parsed JSON ignores key order but still requires the two null fields to be present.
  EXPECT_EQ(
      json::parse(service.seen()[0].body),
      json::parse(
          R"({"device_id":")" + idle.deviceId +
          R"(","robot_model_name":"tandrell","default_nickname":"tandrell","agent_version":null,"last_known_address":null})"));
  EXPECT_EQ(kiosk::pairing_refresh_needed().value(), true);

  // The poll follows the session; the claim writes the credentials, owner-only.
  service.poll_body = json{{"status", "claimed"},
                           {"owned_robot_id", "owned-9"},
                           {"device_auth_token", TOKEN},
                           {"claimed_at_utc", "2030-01-01T00:00:00Z"}}
                          .dump();
  // The same call as before now polls instead of starting, because the saved state holds a pending
  // session.
  auto claimed = resolve(true);
  EXPECT_EQ(claimed.status, "claimed");
  EXPECT_EQ(claimed.pairingCode, std::nullopt);
  EXPECT_EQ(claimed.ownedRobotId, "owned-9");
  EXPECT_EQ(claimed.claimedAtMs, 1893456000000ull);
  ASSERT_EQ(service.seen().size(), 2u);
  // The server records the decoded path, so the space shows here as a plain space.
  EXPECT_EQ(service.seen()[1].path, "/api/v1/robot/bootstrap/s 1");
  EXPECT_EQ(service.seen()[1].query_device_id, idle.deviceId);
  EXPECT_EQ(service.seen()[1].authorization, "");
  const fs::path creds = dir() / "cloud_device_credentials.json";
  json c = json::parse(read_file(creds));
  EXPECT_EQ(c["version"], 1);
  EXPECT_EQ(c["device_auth_token"], TOKEN);
  EXPECT_EQ(c["relay_http_base_url"], service.base());
  EXPECT_EQ(c["relay_ws_base_url"], "ws://" + service.base().substr(7));
  EXPECT_EQ(c["active_session_id"], "s 1");
  struct stat st {};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir() / "cloud_pairing_state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(read_file(dir() / "cloud_pairing_state.json").ends_with("\n"));
  EXPECT_EQ(kiosk::pairing_refresh_needed().value(), false);

  // Validation: the token only in the Authorization header, never in the reply.
  struct Case {
    int status;
    std::optional<std::string> error;
  };
  // A 404 or 409 passes without an error, while a 500 is reported but leaves the claim standing.
  // None of the four may remove the credentials.
  for (const Case& v : {Case{200, std::nullopt}, Case{404, std::nullopt}, Case{409, std::nullopt},
                        Case{500, "Cloud pairing validation returned 500 Internal Server Error"}}) {
    service.session_status = v.status;
    auto r = resolve(true);
    EXPECT_EQ(r.status, "claimed") << v.status;
    EXPECT_EQ(r.errorMessage, v.error) << v.status;
    EXPECT_EQ(service.seen().back().path, "/api/v1/robot/session/active");
    EXPECT_EQ(service.seen().back().authorization, std::string("Bearer ") + TOKEN);
    EXPECT_EQ(records::to_compact_text(r).find(TOKEN), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(creds));

  // 401 revokes: the claim is cleared, the credentials removed, and a new session starts.
  service.session_status = 401;
  service.start_body = R"({"session_id":"s2","pairing_code":"NEW1","status":"pending"})";
  // One call does it all: the validation is refused, the claim is dropped and a start request
  // follows. The device id survives, so the robot keeps its identity.
  auto restarted = resolve(true);
  EXPECT_EQ(restarted.status, "pending");
  EXPECT_EQ(restarted.pairingCode, "NEW1");
  EXPECT_EQ(restarted.ownedRobotId, std::nullopt);
  EXPECT_FALSE(fs::exists(creds));
  EXPECT_EQ(state_file()["device_auth_token"], nullptr);
  EXPECT_EQ(state_file()["device_id"], idle.deviceId);
}

TEST_F(KioskPairing, FailuresLandInTheErrorMessage) {
  service.start_status = 503;
  service.start_body = "  upstream\n\n   busy  ";
  auto r = resolve(true);
  EXPECT_EQ(r.status, "error");
  // Each run of spaces and newlines in the body becomes one space, and the ends are trimmed.
  EXPECT_EQ(r.errorMessage, "Relay bootstrap request failed (503 Service Unavailable): upstream busy");
  service.start_status = 200;
  // A reply with status 200 whose body cannot be read, here with status given twice and no
  // session_id, also ends up in the message rather than failing the call.
  service.start_body = R"({"status":"pending","status":"claimed"})";
  EXPECT_TRUE(resolve(true).errorMessage.value_or("").starts_with("Failed to parse relay bootstrap response: "));

  // A poll that fails leaves the state file as it was.
  service.start_body = R"({"session_id":"s9","pairing_code":"C9","status":"pending"})";
  ASSERT_EQ(resolve(true).status, "pending");
  const std::string before = read_file(dir() / "cloud_pairing_state.json");
  // This body has no status, so the poll cannot be read; the session stays pending and a later
  // poll can still claim it.
  service.poll_body = R"({"owned_robot_id":"x"})";
  auto unreadable = resolve(true);
  EXPECT_EQ(unreadable.status, "pending");
  EXPECT_EQ(unreadable.errorMessage, "Failed to parse relay bootstrap status response: error decoding response body");
  EXPECT_EQ(read_file(dir() / "cloud_pairing_state.json"), before);

  // A damaged state file counts as none.
  write_file(dir() / "cloud_pairing_state.json", "{\"expires_at_ms\": 1.5}");
  // 1.5 is not a whole number of milliseconds, so loading gives no state and pairing begins again
  // from idle.
  EXPECT_FALSE(kiosk::load_cloud_pairing_state());
  EXPECT_EQ(kiosk::pairing_refresh_needed().value(), false);
  EXPECT_EQ(resolve(false).status, "idle");
}

TEST_F(KioskPairing, ASaveThatFailsIsLoggedAndTheAnswerStands) {
  // A file where the pairing folders go: no state or credentials can be written.
  const fs::path blocker = dir().parent_path();
  // A plain file in the parent's place makes creating the folder fail whatever rights the test
  // runs with.
  write_file(blocker, "not a folder");
  struct Case {
    const char* name;
    std::string start_body;
    std::vector<std::string> logged;
  };
  // The expected texts stop before the folder's path, which differs from run to run. The second
  // case is claimed by the start reply itself, so no poll is needed.
  const Case cases[] = {
      {"pending: the state",
       R"({"session_id":"s1","pairing_code":"P1","status":"pending"})",
       {"Failed to save cloud pairing state: Failed to create cloud pairing state directory "}},
      {"claimed: the state and the credentials",
       json{{"session_id", "s2"}, {"status", "claimed"}, {"owned_robot_id", "owned-2"}, {"device_auth_token", TOKEN}}
           .dump(),
       {"Failed to save cloud pairing state: Failed to create cloud pairing state directory ",
        "Failed to save cloud device credentials: Failed to create cloud device credential directory "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.start_body = c.start_body;
    testing::internal::CaptureStderr();
    const auto r = resolve(true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.errorMessage, std::nullopt);
    EXPECT_EQ(r.status, json::parse(c.start_body)["status"].get<std::string>());
    std::vector<std::string> lines;
    // Walks the captured text one newline at a time and keeps only the save failures, so other log
    // lines do not disturb the count.
    for (std::size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = err.substr(at, nl - at);
      if (line.starts_with("Failed to save ")) lines.push_back(line);
    }
    // The first save is the idle state before the session starts; each names the blocked folder.
    ASSERT_EQ(lines.size(), c.logged.size() + 1) << err;
    EXPECT_TRUE(lines[0].starts_with(c.logged[0])) << lines[0];
    for (std::size_t i = 0; i < c.logged.size(); ++i) {
      EXPECT_TRUE(lines[i + 1].starts_with(c.logged[i])) << lines[i + 1];
      EXPECT_NE(lines[i + 1].find(dir().string()), std::string::npos) << lines[i + 1];
    }
    EXPECT_EQ(err.find(TOKEN), std::string::npos);
    EXPECT_FALSE(fs::is_directory(blocker));
  }
}

TEST(KioskPairingRules, RelayErrorTextsAndTimes) {
  // A blank body adds no colon and no text after the status.
  EXPECT_EQ(kiosk::relay_error_message("P", 404, "   "), "P (404 Not Found)");
  EXPECT_EQ(kiosk::relay_error_message("P", 599, ""), "P (599 <unknown status code>)");
  const std::string long_body(1000, 'a');
  EXPECT_EQ(kiosk::relay_error_message("P", 400, long_body), "P (400 Bad Request): " + std::string(300, 'a') + "...");
  // The cut never splits a character.
  const std::string accented = std::string(299, 'a') + "\xc3\xa9" + "zz";
  // The two-byte character fills bytes 300 and 301, so a cut at 300 would halve it; the text ends
  // after 299 bytes instead.
  EXPECT_EQ(kiosk::relay_error_message("P", 400, accented), "P (400 Bad Request): " + std::string(299, 'a') + "...");
  // Fractions below a millisecond are cut off, not rounded: 1.2345 s gives 1234. A time before
  // 1970 gives no value.
  EXPECT_EQ(kiosk::rfc3339_to_ms(std::string("1970-01-01T00:00:01.2345Z")), 1234u);
  EXPECT_EQ(kiosk::rfc3339_to_ms(std::string("1969-12-31T23:59:59Z")), std::nullopt);
  EXPECT_EQ(kiosk::rfc3339_to_ms(std::string("no date")), std::nullopt);
  EXPECT_EQ(kiosk::rfc3339_to_ms(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace pelmor::test
