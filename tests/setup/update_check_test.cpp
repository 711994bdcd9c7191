// The runtime update check's verdicts and the manifest reader, against a fake HTTP client.
#include <map>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/runtime_setup.hpp"
#include "setup/zip_builder.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::setup {
namespace {

namespace fs = std::filesystem;

// Answers by address; an address it does not know is a transport failure.
class FakeHttp : public http::HttpClient {
 public:
  std::map<std::string, std::pair<long, std::string>> routes;
  std::map<std::string, int> hits;
  std::expected<http::Response, std::string> send(const http::Request& r) override {
    hits[r.url]++;
    auto it = routes.find(r.url);
    if (it == routes.end()) return std::unexpected(std::string("Could not connect to server"));
    http::Response resp;
    resp.status = it->second.first;
    resp.body = it->second.second;
    return resp;
  }
  std::expected<http::Response, std::string> download(const http::Request& r, const fs::path&) override {
    return send(r);
  }
};

constexpr const char* TAGS = "https://tags.test/tags";
constexpr const char* MANIFEST = "https://updates.test/latest.json";

TEST(RuntimeUpdateCheck, VerdictsInRuleOrder) {
  test::TempHome home;
  ::setenv("TANDRELL_LEROBOT_TAGS_URL", TAGS, 1);
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  const fs::path setup_dir = home.app_data() / "setup";
  fs::create_directories(setup_dir);

  const std::string with_tag = R"({"modules":{"lerobot-pelmor":{"tag":" pelmor/0.1.20 ","commit":"ABCDEF1"}}})";
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // commit marker content
    std::optional<std::pair<long, std::string>> tags, manifest;
    std::string state, message;
    std::optional<std::string> latest_commit;
  };
  const std::vector<Case> cases = {
      {"older installed",
       R"({"commit":"pelmor/0.1.19"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       {{200, with_tag}},
       "update_available",
       "A newer lerobot-pelmor runtime release tag is available: pelmor/0.1.20.",
       "abcdef1"},
      {"newer installed",
       R"({"commit":"x","tag":"pelmor/0.2.0"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       {{200, with_tag}},
       "up_to_date",
       "Your lerobot-pelmor runtime is on the latest released tag.",
       "abcdef1"},
      {"manifest unreachable",
       R"({"commit":"pelmor/0.1.20"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       std::nullopt,
       "unknown",
       "Release metadata is incomplete because latest.json is missing modules.lerobot-pelmor.tag.",
       std::nullopt},
      {"manifest without runtime",
       R"({"commit":"pelmor/0.1.20"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       {{200, R"({"version":"1.0.0"})"}},
       "unknown",
       "Release metadata is incomplete because latest.json is missing modules.lerobot-pelmor.tag.",
       std::nullopt},
      {"listing unreachable",
       R"({"commit":"pelmor/0.1.20"})",
       std::nullopt,
       {{200, with_tag}},
       "unknown",
       "Unable to resolve the latest released lerobot-pelmor runtime tag.",
       "abcdef1"},
      {"no marker",
       std::nullopt,
       {{200, R"([{"name":"pelmor/0.1.20","commit":{"sha":"1234567"}}])"}},
       {{200, with_tag}},
       "unknown",
       "Installed lerobot-pelmor runtime release metadata could not be determined.",
       "1234567"},
      {"marker tag not a version",
       R"({"commit":"x","tag":"pelmor/latest"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       {{200, with_tag}},
       "unknown",
       "lerobot-pelmor runtime release tags could not be compared.",
       "abcdef1"},
      {"listing 404",
       R"({"commit":"pelmor/0.1.20"})",
       {{404, ""}},
       {{200, with_tag}},
       "unknown",
       "Unable to resolve the latest released lerobot-pelmor runtime tag.",
       "abcdef1"},
  };
  for (const auto& c : cases) {
    SetupState state;  // an empty listing cache for each case
    fs::remove(setup_dir / "lerobot_pelmor_commit.json");
    if (c.marker) test::write_file_or_throw(setup_dir / "lerobot_pelmor_commit.json", *c.marker);
    auto http = std::make_shared<FakeHttp>();
    if (c.tags) http->routes[TAGS] = *c.tags;
    if (c.manifest) http->routes[MANIFEST] = *c.manifest;
    SetupEnv env{app, state, http, {}, {}};
    auto s = to_json(check_runtime_update(env));
    EXPECT_EQ(s["state"], c.state) << c.what;
    EXPECT_EQ(s["message"], c.message) << c.what;
    EXPECT_EQ(s["upToDate"], c.state == "up_to_date") << c.what;
    EXPECT_EQ(s["latestCommit"], c.latest_commit ? Json(*c.latest_commit) : Json(nullptr)) << c.what;
  }

  // The listing is cached for the update check: two checks, one listing request, two manifest requests.
  SetupState state;
  auto http = std::make_shared<FakeHttp>();
  http->routes[TAGS] = {200, R"(["pelmor/0.1.20"])"};
  http->routes[MANIFEST] = {200, with_tag};
  SetupEnv env{app, state, http, {}, {}};
  check_runtime_update(env);
  http->routes[TAGS] = {200, R"(["pelmor/9.0.0"])"};
  EXPECT_EQ(to_json(check_runtime_update(env))["latestTag"], "pelmor/0.1.20");
  EXPECT_EQ(http->hits[TAGS], 1);
  EXPECT_EQ(http->hits[MANIFEST], 2);
  ::unsetenv("TANDRELL_LEROBOT_TAGS_URL");
  ::unsetenv("TANDRELL_UPDATER_URL");
}

TEST(UpdaterManifest, ReadingRulesAndFailures) {
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  FakeHttp http;
  auto read = [&](long status, std::string body) {
    http.routes[MANIFEST] = {status, std::move(body)};
    return fetch_runtime_release_metadata(http);
  };
  auto entry = read(
      200, R"({"version":5,"modules":{"lerobot-pelmor":{"tag":" pelmor/0.1.20 ","commit":"ABCDEF1","zip_url":"  "}}})");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->tag, "pelmor/0.1.20");
  EXPECT_EQ((*entry)->commit, "abcdef1");
  EXPECT_EQ((*entry)->zip_url, std::nullopt);
  EXPECT_EQ(read(200, R"({"modules":null})").value(), std::nullopt);
  EXPECT_EQ(read(200, R"({"modules":{"other":{}}})").value(), std::nullopt);
  auto empty = read(200, R"({"modules":{"lerobot-pelmor":{}}})");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->tag, std::nullopt);
  EXPECT_EQ((*read(200, R"({"modules":{"lerobot-pelmor":{"tag":"0.1.20","commit":"abcdeg1"}}})"))->tag, std::nullopt);
  EXPECT_EQ((*read(200, R"({"modules":{"lerobot-pelmor":{"tag":"pelmor/"}}})"))->tag, "pelmor/");
  for (const char* bad : {R"({"modules":{"lerobot-pelmor":{"tag":5}}})", R"({"modules":"x"})", "[1]", "<html>"}) {
    auto r = read(200, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid updater manifest JSON: ")) << r.error();
  }
  EXPECT_EQ(read(404, "").error(), std::string("Updater manifest download failed (404 Not Found): ") + MANIFEST);
  http.routes.clear();
  EXPECT_EQ(fetch_runtime_release_metadata(http).error(),
            "Failed to download updater manifest: Could not connect to server");
  ::setenv("TANDRELL_UPDATER_URL", "http://updates.test/latest.json", 1);
  EXPECT_TRUE(fetch_runtime_release_metadata(http).error().find("insecure URL scheme refused") != std::string::npos);
  EXPECT_EQ(http.hits["http://updates.test/latest.json"], 0);
  ::unsetenv("TANDRELL_UPDATER_URL");
}

}  // namespace
}  // namespace pelmor::setup
