// The runtime update check's verdicts and the manifest reader, against a fake HTTP client.
#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/runtime_setup.hpp"
#include "setup/zip_builder.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/routed_http.hpp"
#include "support/temp_home.hpp"

namespace pelmor::setup {
namespace {

namespace fs = std::filesystem;

using FakeHttp = test::RoutedHttp;

// Both addresses serve twice: as the environment value the code under test reads and as the route
// key in the fake client. A request finds its answer only if the configured address is used
// unchanged.
constexpr const char* TAGS = "https://tags.test/tags";
constexpr const char* MANIFEST = "https://updates.test/latest.json";

// Runs a table of marker, tag listing and manifest combinations through the check, then reuses one
// state for two checks to observe the listing cache.
TEST(RuntimeUpdateCheck, VerdictsInRuleOrder) {
  test::TempHome home;
  ::setenv("TANDRELL_LEROBOT_TAGS_URL", TAGS, 1);
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  const fs::path setup_dir = home.app_data() / "setup";
  fs::create_directories(setup_dir);

  // The commit is in upper case on purpose: the rows below expect "abcdef1", so the check has to
  // report it lower-cased.
  const std::string with_tag = R"({"modules":{"lerobot-pelmor":{"tag":" pelmor/0.1.20 ","commit":"ABCDEF1"}}})";
  // An absent marker means no file on disk. Absent tags or manifest means no route, which the fake
  // client reports as a failed connection rather than an HTTP status.
  struct Case {
    const char* what;
    std::optional<std::string> marker;  // commit marker content
    std::optional<std::pair<long, std::string>> tags, manifest;
    std::string state, message;
    std::optional<std::string> latest_commit;
  };
  // Versions are compared by order, not equality: 0.1.19 against 0.1.20 is an update, while 0.2.0
  // against 0.1.20 is up to date. A marker without a tag lets its commit stand in as the installed
  // tag; with both, the tag decides. A manifest that fails or lacks the runtime gives "unknown"
  // even when the installed and listed tags match. A sha in the listing (1234567) is reported
  // ahead of the manifest's commit, which fills in when the listing holds names only.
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
       "Release metadata could not be read: Failed to download updater manifest: Could not connect to server",
       std::nullopt},
      {"manifest answered 503",
       R"({"commit":"pelmor/0.1.20"})",
       {{200, R"(["pelmor/0.1.20"])"}},
       {{503, ""}},
       "unknown",
       std::string("Release metadata could not be read: Updater manifest download failed (503 Service Unavailable): ") +
           MANIFEST,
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
    // The directory is shared by all rows, so the last row's marker must go first. Otherwise "no
    // marker" would read the pelmor/0.1.20 left by "listing unreachable". Removing a file that
    // does not exist is not an error, which the first row relies on.
    fs::remove(setup_dir / "lerobot_pelmor_commit.json");
    if (c.marker) test::write_file_or_throw(setup_dir / "lerobot_pelmor_commit.json", *c.marker);
    auto http = std::make_shared<FakeHttp>();
    if (c.tags) http->routes[TAGS] = *c.tags;
    if (c.manifest) http->routes[MANIFEST] = *c.manifest;
    SetupEnv env{app, state, http, {}, {}};
    auto s = encode(check_runtime_update(env, read_release_sources()));
    EXPECT_EQ(s["state"], c.state) << c.what;
    EXPECT_EQ(s["message"], c.message) << c.what;
    // Only the "up_to_date" state sets the flag; "unknown" gives false just as "update_available"
    // does.
    EXPECT_EQ(s["upToDate"], c.state == "up_to_date") << c.what;
    EXPECT_EQ(s["latestCommit"], c.latest_commit ? Json(*c.latest_commit) : Json(nullptr)) << c.what;
  }

  // The listing is cached for the update check: two checks, one listing request, two manifest requests.
  SetupState state;
  auto http = std::make_shared<FakeHttp>();
  http->routes[TAGS] = {200, R"(["pelmor/0.1.20"])"};
  http->routes[MANIFEST] = {200, with_tag};
  // Both checks below share this state, which is what carries the listing from the first to the
  // second.
  SetupEnv env{app, state, http, {}, {}};
  check_runtime_update(env, read_release_sources());
  // The listing changes between the checks, so a second request would report 9.0.0. Getting 0.1.20
  // again proves the answer came from the cache.
  http->routes[TAGS] = {200, R"(["pelmor/9.0.0"])"};
  EXPECT_EQ(encode(check_runtime_update(env, read_release_sources()))["latestTag"], "pelmor/0.1.20");
  EXPECT_EQ(http->hits[TAGS], 1);
  EXPECT_EQ(http->hits[MANIFEST], 2);
  ::unsetenv("TANDRELL_LEROBOT_TAGS_URL");
  ::unsetenv("TANDRELL_UPDATER_URL");
}

// The check names the release an install would take: the archive address it would download, which
// is not the manifest's newest release when no address is set.
TEST(RuntimeUpdateCheck, NamesTheReleaseTheInstallTakes) {
  test::TempHome home;
  test::EnvGuard env_vars;
  env_vars.set("TANDRELL_LEROBOT_TAGS_URL", TAGS);
  env_vars.set("TANDRELL_UPDATER_URL", MANIFEST);
  env_vars.unset("TANDRELL_LEROBOT_ZIP_URL");
  AppContext app(false, std::make_shared<NullEventSink>(), 1);
  // With no address set, the install takes 0.1.15 although 0.1.20 is listed, so this value must
  // change together with the default release. A file name ending in pelmor-0.1.20.zip yields the
  // tag pelmor/0.1.20, and a name without a version yields null. A blank address is not treated as
  // unset: it gives null, not 0.1.15.
  const std::vector<std::pair<std::optional<std::string>, Json>> cases = {
      {std::nullopt, "pelmor/0.1.15"},
      {"https://cdn.test/lerobot-pelmor_pelmor-0.1.20.zip", "pelmor/0.1.20"},
      {"https://cdn.test/runtime.zip", nullptr},
      {"   ", nullptr},
  };
  for (const auto& [address, tag] : cases) {
    if (address)
      env_vars.set("TANDRELL_LEROBOT_ZIP_URL", *address);
    else
      env_vars.unset("TANDRELL_LEROBOT_ZIP_URL");
    SetupState state;
    auto http = std::make_shared<FakeHttp>();
    http->routes[TAGS] = {200, R"(["pelmor/0.1.20"])"};
    http->routes[MANIFEST] = {200, R"({"modules":{"lerobot-pelmor":{"tag":"pelmor/0.1.20"}}})"};
    SetupEnv env{app, state, http, {}, {}};
    const Json s = encode(check_runtime_update(env, read_release_sources()));
    EXPECT_EQ(s["installTag"], tag) << address.value_or("(unset)");
    // The latest tag stays the same in every row: the address chosen for the install must not
    // influence it.
    EXPECT_EQ(s["latestTag"], "pelmor/0.1.20");
  }
}

// The reader's result has three levels: an error when the manifest cannot be fetched or read, an
// empty optional when it has no entry for the runtime, and an entry whose fields may each be
// missing.
TEST(UpdaterManifest, ReadingRulesAndFailures) {
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  FakeHttp http;
  // Replaces the route and fetches anew on each call, so no body carries over to the next
  // expectation.
  auto read = [&](long status, std::string body) {
    http.routes[MANIFEST] = {status, std::move(body)};
    return fetch_runtime_release_metadata(http, read_release_sources());
  };
  // The numeric version does not disturb the reading. The tag is trimmed, the commit lower-cased,
  // and a zip_url of blanks counts as absent.
  auto entry = read(
      200, R"({"version":5,"modules":{"lerobot-pelmor":{"tag":" pelmor/0.1.20 ","commit":"ABCDEF1","zip_url":"  "}}})");
  // Checks both layers, the result and then the optional inside it, before the entry is
  // dereferenced.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->tag, "pelmor/0.1.20");
  EXPECT_EQ((*entry)->commit, "abcdef1");
  EXPECT_EQ((*entry)->zip_url, std::nullopt);
  EXPECT_EQ(read(200, R"({"modules":null})").value(), std::nullopt);
  EXPECT_EQ(read(200, R"({"modules":{"other":{}}})").value(), std::nullopt);
  // An empty object still counts as an entry, only without fields, unlike the missing entry just
  // above.
  auto empty = read(200, R"({"modules":{"lerobot-pelmor":{}}})");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->tag, std::nullopt);
  // A tag without the "pelmor/" prefix is dropped without failing the whole manifest.
  EXPECT_EQ((*read(200, R"({"modules":{"lerobot-pelmor":{"tag":"0.1.20","commit":"abcdeg1"}}})"))->tag, std::nullopt);
  // The prefix alone is enough here: the reader does not require a version after it.
  EXPECT_EQ((*read(200, R"({"modules":{"lerobot-pelmor":{"tag":"pelmor/"}}})"))->tag, "pelmor/");
  // The archive's declared size narrows the download's cap; one of another form is passed over.
  EXPECT_EQ((*read(200, R"({"modules":{"lerobot-pelmor":{"size":123456}}})"))->size, 123456u);
  // A size of the wrong type is ignored, whereas a tag of the wrong type, as in the next loop,
  // makes the whole manifest invalid.
  for (const char* other : {R"("123456")", "-5", "1.5", "null"})
    EXPECT_EQ((*read(200, std::string(R"({"modules":{"lerobot-pelmor":{"size":)") + other + "}}}"))->size, std::nullopt)
        << other;
  for (const char* bad : {R"({"modules":{"lerobot-pelmor":{"tag":5}}})", R"({"modules":"x"})", "[1]", "<html>"}) {
    auto r = read(200, bad);
    // Stops the test here on success, since a result holding a value has no error to read.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid updater manifest JSON: ")) << r.error();
  }
  EXPECT_EQ(read(404, "").error(), std::string("Updater manifest download failed (404 Not Found): ") + MANIFEST);
  // Without routes the request fails at the connection, which has its own message, separate from
  // the HTTP status one above.
  http.routes.clear();
  EXPECT_EQ(fetch_runtime_release_metadata(http, read_release_sources()).error(),
            "Failed to download updater manifest: Could not connect to server");
  ::setenv("TANDRELL_UPDATER_URL", "http://updates.test/latest.json", 1);
  EXPECT_TRUE(
      fetch_runtime_release_metadata(http, read_release_sources()).error().find("insecure URL scheme refused") !=
      std::string::npos);
  // A count of zero shows that the scheme is refused before a request goes out.
  EXPECT_EQ(http.hits["http://updates.test/latest.json"], 0);
  ::unsetenv("TANDRELL_UPDATER_URL");
}

// Only the manifest's objects are read: an array where an object belongs is refused, not read by
// position; a bad byte is refused as it always was.
TEST(UpdaterManifest, OnlyItsObjectShapesRead) {
  ::setenv("TANDRELL_UPDATER_URL", MANIFEST, 1);
  FakeHttp http;
  // The four nulls matter: read by position, they could fill tag, commit, zip_url and size and
  // pass as an empty entry.
  for (const std::string bad : {R"({"modules":[null]})", R"({"modules":{"lerobot-pelmor":[null,null,null,null]}})",
                                R"({"modules":{"lerobot-pelmor":["pelmor/1.0.0"]}})", "\xEF\xBB\xBF{}",
                                "{\"modules\":{\"lerobot-pelmor\":{\"tag\":\"pelmor/1.0.0\xFF\"}}}"}) {
    http.routes[MANIFEST] = {200, bad};
    auto r = fetch_runtime_release_metadata(http, read_release_sources());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("Invalid updater manifest JSON: ")) << r.error();
  }
  // The byte order mark is not skipped, so the error points at column 1 although the "{}" after it
  // is valid.
  http.routes[MANIFEST] = {200, "\xEF\xBB\xBF{}"};
  EXPECT_EQ(fetch_runtime_release_metadata(http, read_release_sources()).error(),
            "Invalid updater manifest JSON: expected value at line 1 column 1");
  // This body is valid JSON of the wrong shape, so the message names the expected object instead
  // of a syntax position.
  http.routes[MANIFEST] = {200, R"("pelmor/1.0.0")"};
  EXPECT_EQ(fetch_runtime_release_metadata(http, read_release_sources()).error(),
            "Invalid updater manifest JSON: expected an object");
  ::unsetenv("TANDRELL_UPDATER_URL");
}

// The installed-release marker: the form every version wrote reads back; anything else is no marker.
TEST(CommitMarker, StoredFormsAndRefusals) {
  test::TempHome home;
  const fs::path dir = home.app_data() / "setup";
  fs::create_directories(dir);
  const fs::path file = dir / "lerobot_pelmor_commit.json";
  // A missing tag is stored as an explicit null. The next line pins the exact bytes, with
  // two-space indentation and no final newline.
  ASSERT_TRUE(write_commit_marker(dir, "abcdef1", std::nullopt));
  EXPECT_EQ(test::read_file(file), "{\n  \"commit\": \"abcdef1\",\n  \"tag\": null\n}");
  // The byte 0xFF is not valid UTF-8, so serializing fails. The file is then compared again
  // because a failed write must leave the previous marker untouched.
  auto bad = write_commit_marker(dir, "abc\xFF", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to serialize commit marker: ")) << bad.error();
  EXPECT_EQ(test::read_file(file), "{\n  \"commit\": \"abcdef1\",\n  \"tag\": null\n}");

  // The outer optional says whether the text is a marker at all, the inner one whether that marker
  // has a tag.
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::optional<std::string>>> marker;
  };
  // The commit must be a string. The tag may be null or missing but not a number, and unknown keys
  // are ignored.
  const std::vector<Case> cases = {
      {"{\n  \"commit\": \"pelmor/0.1.20\",\n  \"tag\": \"pelmor/0.1.20\"\n}", {{"pelmor/0.1.20", "pelmor/0.1.20"}}},
      {R"({"commit":"abcdef1"})", {{"abcdef1", std::nullopt}}},
      {R"({"tag":null,"commit":"abcdef1","other":{"x":[1]}})", {{"abcdef1", std::nullopt}}},
      {R"(["abcdef1","pelmor/0.1.20"])", std::nullopt},
      {R"({"commit":5})", std::nullopt},
      {R"({"tag":"pelmor/0.1.20"})", std::nullopt},
      {R"({"commit":"abcdef1","tag":5})", std::nullopt},
      {"\xEF\xBB\xBF{\"commit\":\"abcdef1\"}", std::nullopt},
      {"{\"commit\":\"abc\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file_or_throw(file, c.text);
    const auto m = read_commit_marker(dir);
    // Once this holds, c.marker has a value whenever m does, so both can be dereferenced below.
    ASSERT_EQ(m.has_value(), c.marker.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->commit, c.marker->first) << c.text;
      EXPECT_EQ(m->tag, c.marker->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace pelmor::setup
