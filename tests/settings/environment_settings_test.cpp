// The environment settings of both modes: the files' exact reading and writing rules, the address
// normalisation, load and save, and the kiosk's environment key.
#include "services/environment/environment_settings.hpp"

#include <sys/stat.h>

#include "services/environment/web_url.hpp"
#include "settings/settings_fixture.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
namespace fs = std::filesystem;

// The host comes from a macro set at build time, so expected default addresses are built from this
// string and follow the build's own setting instead of a fixed address.
const std::string LAN = PELMOR_LAN_DEV_HOST;

TEST(PersistedSettingsReading, RefusalsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string text, error;
  };
  // Columns count bytes from 1, and several rows pin exactly where the reader stops. In the
  // duplicate row the second key ends at column 38 and the refusal comes at 39, its colon, before
  // the value is looked at. In the four-element array the first byte of "d" is column 14, so three
  // elements are taken and the fourth is trailing text. A null inside the object is reported at
  // 21, the brace after it, while a bare null has nothing after it and is reported at 4. A byte
  // order mark is not skipped.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `environment` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PersistedKioskEnvironmentSettings with 3 elements at line 1 column 2"},
      {R"({"environment": null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"environment": 5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"Environment": "local"})", "missing field `environment` at line 1 column 24"},
      {R"({"environment": "local", "environment": "x"})", "duplicate field `environment` at line 1 column 39"},
      {"null", "invalid type: null, expected struct PersistedKioskEnvironmentSettings at line 1 column 4"},
      {R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
      {R"({"environment": "local",})", "trailing comma at line 1 column 25"},
      {R"({"environment": "local"}{})", "trailing characters at line 1 column 25"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = environment::parse_persisted_kiosk_environment_settings(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Unknown keys are skipped with their nested values and may even repeat, as "x" does here, whereas
// a repeated known key is refused.
TEST(PersistedSettingsReading, DefaultsExtraKeysEscapesAndArrays) {
  auto k = environment::parse_persisted_kiosk_environment_settings(
      R"({"x":{"y":[1,{"z":null}]},"environment":"production","x":1})");
  ASSERT_TRUE(k) << k.error();
  // Absent kiosk addresses read as empty strings, so the reader leaves the choice of a default to
  // a later step. The desktop reader below differs: it fills in the studio address and the log
  // level itself but leaves the GraphQL address empty.
  EXPECT_EQ(*k, (environment::PersistedKioskEnvironmentSettings{"production", "", ""}));
  auto d = environment::parse_persisted_desktop_environment_settings(R"({"environment":"production"})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->custom_graphql_api_url, "");
  EXPECT_EQ(d->custom_studio_web_url, "http://" + LAN + ":3000");
  EXPECT_EQ(d->teleop_log_level, "warning");
  // An array gives the fields by position and may stop early: one element is enough because the
  // environment is the sole required field, while an empty array is refused.
  auto a = environment::parse_persisted_kiosk_environment_settings(R"(["local"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->environment, "local");
  auto e = environment::parse_persisted_kiosk_environment_settings(R"({"\u0065nvironment":"a\/b"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->environment, "a/b");
  auto ws = environment::parse_persisted_kiosk_environment_settings(" \n{\"environment\":\"staging\"}\n \n");
  ASSERT_TRUE(ws);
}

TEST(PersistedSettingsWriting, ExactTextAndRoundTrip) {
  const environment::PersistedKioskEnvironmentSettings k{"staging", "http://a:1", "https://b"};
  const std::string text = environment::encode_persisted_kiosk_environment_settings(k);
  // The text is compared byte for byte: two-space indent, fields in a fixed order and no newline
  // after the closing brace. Reordering the fields or ending the file with a newline breaks this.
  EXPECT_EQ(text,
            "{\n  \"environment\": \"staging\",\n  \"custom_app_base_url\": \"http://a:1\",\n  "
            "\"custom_api_base_url\": \"https://b\"\n}");
  EXPECT_EQ(*environment::parse_persisted_kiosk_environment_settings(text), k);
  const environment::PersistedDesktopEnvironmentSettings d{"local", "g", "s", "u", "info"};
  const std::string dt = environment::encode_persisted_desktop_environment_settings(d);
  // Five fields give six newlines: one after the opening brace, four after the commas and one
  // before the closing brace.
  EXPECT_EQ(std::count(dt.begin(), dt.end(), '\n'), 6);
  EXPECT_TRUE(dt.ends_with("\"teleop_log_level\": \"info\"\n}"));
  EXPECT_EQ(*environment::parse_persisted_desktop_environment_settings(dt), d);
}

TEST(AddressNormalisation, KioskAndDesktopRules) {
  struct Case {
    std::string in;
    std::string kiosk;    // validate_base_url
    std::string desktop;  // validate_settings_url
  };
  const std::vector<Case> cases = {
      {"devbox:3000/path/", "http://devbox:3000", "http://devbox:3000/path"},
      {"HTTPS://Api.Example.COM:443/a?q=1#f", "https://api.example.com", "https://api.example.com/a?q=1"},
      {"http://host:80", "http://host", "http://host"},
      {"http://user:pw@host:8080", "http://host:8080", "http://user:pw@host:8080"},
      {"https://h/v1/graphql/#frag", "https://h", "https://h/v1/graphql"},
      {"  http://h///  ", "http://h", "http://h"},
      {"http://127.1", "http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:3000", "http://[::1]:3000", "http://[::1]:3000"},
      {"", "Base URL cannot be empty", "URL cannot be empty"},
      {"ftp://host", "Base URL must use http or https", "URL must use http or https"},
      {"host:abc", "Invalid base URL 'host:abc': invalid port number", "Invalid URL 'host:abc': invalid port number"},
      {"://x", "Invalid base URL '://x': relative URL without a base",
       "Invalid URL '://x': relative URL without a base"},
      {"http://", "Invalid base URL 'http://': empty host", "Invalid URL 'http://': empty host"},
      {"http://a b", "Invalid base URL 'http://a b': invalid domain character",
       "Invalid URL 'http://a b': invalid domain character"},
      {"http://1.2.3.999", "Invalid base URL 'http://1.2.3.999': invalid IPv4 address",
       "Invalid URL 'http://1.2.3.999': invalid IPv4 address"},
      {"http://[1::2::3]", "Invalid base URL 'http://[1::2::3]': invalid IPv6 address",
       "Invalid URL 'http://[1::2::3]': invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto k = environment::validate_base_url(c.in);
    // Address and refusal share one column, so a row fails when the text differs, including when
    // an address is accepted that should be refused or the reverse.
    EXPECT_EQ(k ? *k : k.error(), c.kiosk) << c.in;
    auto d = environment::validate_settings_url(c.in);
    EXPECT_EQ(d ? *d : d.error(), c.desktop) << c.in;
  }
}

// Words are trimmed and lowercased before they are matched, and a refusal quotes the cleaned word,
// so " Moon " is reported as 'moon'. The two modes have separate aliases: "dev" and "developer"
// mean Local on the desktop, while the kiosk refuses "developer" and takes "custom".
TEST(EnvironmentWords, AliasesAndRefusals) {
  using environment::DesktopEnvironment;
  using environment::KioskEnvironment;
  EXPECT_EQ(environment::parse_desktop_environment("  DEVELOPER ").value(), DesktopEnvironment::Local);
  EXPECT_EQ(environment::parse_desktop_environment("Staging").value(), DesktopEnvironment::Staging);
  EXPECT_EQ(environment::parse_desktop_environment("dev").value(), DesktopEnvironment::Local);
  EXPECT_EQ(environment::parse_desktop_environment(" Moon ").error(), "Unknown desktop environment 'moon'");
  EXPECT_EQ(environment::parse_environment_id("custom").value(), KioskEnvironment::Local);
  EXPECT_EQ(environment::parse_environment_id("developer").error(), "Unknown kiosk environment 'developer'");
  EXPECT_EQ(environment::validate_teleop_log_level(" WARN ").value(), "warning");
  EXPECT_EQ(environment::validate_teleop_log_level("Error").value(), "error");
  EXPECT_EQ(environment::validate_teleop_log_level("").error(),
            "Invalid teleop log level ''. Expected debug, info, warning, or error.");
  EXPECT_EQ(environment::validate_teleop_log_level("Trace").error(),
            "Invalid teleop log level 'trace'. Expected debug, info, warning, or error.");
  const auto staging = environment::resolve_desktop_environment(
      DesktopEnvironment::Staging, environment::default_local_desktop_urls(), environment::default_teleop_log_level());
  EXPECT_EQ(staging.displayName, "Staging");
  EXPECT_EQ(staging.badgeLabel, "STAGING");
}

// Runs of bytes other than ASCII letters and digits become one dash, and dashes at the ends are
// dropped. In "--A..b\xC3\xA9--" the leading dashes go, A is lowercased, the two dots become one
// dash, and the two bytes of the accented letter merge with the final dashes and are trimmed,
// leaving "a-b".
TEST(Slugs, KeyPartsOfAddresses) {
  EXPECT_EQ(environment::slugify("http"), "http");
  EXPECT_EQ(environment::slugify("127.0.0.1"), "127-0-0-1");
  EXPECT_EQ(environment::slugify("[::1]"), "1");
  EXPECT_EQ(environment::slugify("--A..b\xC3\xA9--"), "a-b");
  // The port is written out even when the address leaves it to the scheme, hence 443 here.
  EXPECT_EQ(*environment::slugify_local_environment_url("https://localhost"), "https-localhost-443");
  EXPECT_EQ(*environment::slugify_local_environment_url("http://127.0.0.1:3000"), "http-127-0-0-1-3000");
}

class KioskSettings : public SettingsFixture {
 protected:
  // The store call takes no path, so this name has to match the file it writes; otherwise the
  // tests that read or damage the file would look at a different one.
  fs::path file() const { return settings_dir() / "kiosk_environment.json"; }
  // An address left out means "keep what is stored", which is not the same as a blank one: blank
  // text resets the address to its built-in default.
  Result<records::KioskEnvironmentSettingsView> save(std::string env, std::optional<std::string> app = {},
                                                     std::optional<std::string> api = {}) {
    return environment::store_kiosk_environment_settings({std::move(env), std::move(app), std::move(api)});
  }
};

TEST_F(KioskSettings, NoFileGivesLocalDefaultsAndCreatesNothing) {
  auto v = environment::load_kiosk_environment_settings(file());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->environment, "local");
  EXPECT_EQ(v->badgeLabel, "Local");
  EXPECT_EQ(v->appBaseUrl, "http://" + LAN + ":3000");
  EXPECT_EQ(v->apiBaseUrl, "http://" + LAN + ":5200");
  // The local key is built from both effective addresses, so changing either host or port gives a
  // different key. The host is slugified here too, because it may contain dots.
  EXPECT_EQ(*environment::kiosk_environment_key(),
            "local-app-http-" + environment::slugify(LAN) + "-3000-api-http-" + environment::slugify(LAN) + "-5200");
  // Reading must have no side effects: not even the settings directory may appear.
  EXPECT_FALSE(fs::exists(settings_dir()));
}

TEST_F(KioskSettings, SavesNormaliseKeepAndRefuse) {
  auto v = save(" CUSTOM ", "http://127.0.0.1:3000", "https://localhost");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->environment, "local");
  EXPECT_EQ(*environment::kiosk_environment_key(), "local-app-http-127-0-0-1-3000-api-https-localhost-443");
  // Production keeps the stored custom addresses and shows the built-in effective ones.
  v = save("production");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->customAppBaseUrl, "http://127.0.0.1:3000");
  EXPECT_EQ(v->badgeLabel, std::nullopt);
  EXPECT_TRUE(v->appBaseUrl.starts_with("https://"));
  EXPECT_EQ(*environment::kiosk_environment_key(), "production");
  v = save("STAGING");
  EXPECT_EQ(v->displayName, "Staging");
  EXPECT_EQ(v->badgeLabel, "Staging");
  // A blank address becomes its built-in default; a refused save leaves the file as it was.
  v = save("local", "  ", std::nullopt);
  // The blank app address was reset, while the API address saved at the start has outlived the
  // production and staging saves because none of them named one.
  EXPECT_EQ(v->customAppBaseUrl, "http://" + LAN + ":3000");
  EXPECT_EQ(v->customApiBaseUrl, "https://localhost");
  const std::string before = read_file(file());
  EXPECT_EQ(save("dev").error(), "Unknown kiosk environment 'dev'");
  // Both the word and the address are bad here, and the word's refusal is reported, so the
  // environment is checked first. The next line shows that the kiosk checks a given address even
  // for production.
  EXPECT_EQ(save("", "ftp://x").error(), "Unknown kiosk environment ''");
  EXPECT_EQ(save("production", "ftp://x").error(), "Base URL must use http or https");
  EXPECT_EQ(save("local", "ftp://x", "ftp://y").error(), "Base URL must use http or https");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(KioskSettings, DamagedFileFailsReadersButNotASave) {
  write_file(file(), "{not json");
  auto v = environment::load_kiosk_environment_settings(file());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("Failed to parse kiosk environment settings " + file().string() + ": "));
  EXPECT_FALSE(environment::kiosk_environment_key());
  // A save over an unparsable file succeeds and starts again from the defaults, so a damaged file
  // can be repaired through the settings themselves.
  ASSERT_TRUE(save("staging"));
  EXPECT_EQ(environment::load_kiosk_environment_settings(file())->customAppBaseUrl, "http://" + LAN + ":3000");
  // A stored kiosk address is checked even when production does not use it; the desktop loader
  // lets the same case pass.
  write_file(file(), R"({"environment":"production","custom_api_base_url":"ftp://x"})");
  EXPECT_EQ(environment::load_kiosk_environment_settings(file()).error(), "Base URL must use http or https");
  // These bytes are not valid UTF-8, so the failure is reported as one of reading, before any
  // parsing.
  write_file(file(), "\xff\xfe");
  EXPECT_TRUE(environment::load_kiosk_environment_settings(file()).error().starts_with(
      "Failed to read kiosk environment settings"));
}

class DesktopSettings : public SettingsFixture {
 protected:
  fs::path file() const { return settings_dir() / "desktop_environment.json"; }
  Result<records::DesktopEnvironmentSettingsView> save(std::string env, std::optional<std::string> studio = {},
                                                       std::optional<std::string> level = {}) {
    // Only the fields these tests vary are set; the other addresses keep the request's own
    // defaults.
    records::SaveDesktopEnvironmentSettingsRequest r;
    r.environment = std::move(env);
    r.customStudioWebUrl = std::move(studio);
    r.teleopLogLevel = std::move(level);
    return environment::store_desktop_environment_settings(r);
  }
};

TEST_F(DesktopSettings, NoFileGivesProduction) {
  auto v = environment::load_desktop_environment_settings(file());
  ASSERT_TRUE(v);
  // With no file the desktop starts in production, whereas the kiosk starts in local.
  EXPECT_EQ(v->environment, "production");
  EXPECT_EQ(v->badgeLabel, std::nullopt);
  EXPECT_EQ(v->customGraphqlApiUrl, "http://" + LAN + ":5200/v1/graphql");
  EXPECT_EQ(v->customUpdaterManifestUrl, "http://" + LAN + ":3000/latest.json");
  EXPECT_EQ(v->teleopLogLevel, "warning");
  // The updater address follows the effective environment, so in production it is the built-in one
  // and not the custom address checked above.
  EXPECT_EQ(*environment::desktop_updater_manifest_url(), v->updaterManifestUrl);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DesktopSettings, SavesAliasesLevelsAndAddresses) {
  auto v = save(" Developer ", "https://studio.test:8443/x///#f", "WARN");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->environment, "local");
  EXPECT_EQ(v->displayName, "Developer");
  EXPECT_EQ(v->badgeLabel, "DEV MODE");
  EXPECT_EQ(v->studioWebUrl, "https://studio.test:8443/x");
  EXPECT_EQ(v->teleopLogLevel, "warning");
  // The opening brace and newline take offsets 0 and 1 and the indent 2 and 3, so the first key
  // starts at 4. It also shows that the alias "Developer" is stored as "local".
  EXPECT_EQ(read_file(file()).find("\"environment\": \"local\""), 4u);
  // The level alone keeps the stored custom addresses.
  v = save("local", std::nullopt, " info ");
  EXPECT_EQ(v->studioWebUrl, "https://studio.test:8443/x");
  EXPECT_EQ(v->teleopLogLevel, "info");
  // Production ignores a bad address and stores the built-in local defaults.
  v = save("production", "not a url at all");
  ASSERT_TRUE(v) << v.error();
  // Unlike the kiosk, a desktop save to production discards the custom studio address stored
  // before it, though the log level is kept.
  EXPECT_EQ(v->customStudioWebUrl, "http://" + LAN + ":3000");
  EXPECT_EQ(v->teleopLogLevel, "info");
  EXPECT_EQ(save("prod").error(), "Unknown desktop environment 'prod'");
  // A blank level is refused instead of meaning "keep" or "default"; leaving it out is the way to
  // keep the stored one.
  EXPECT_EQ(save("local", std::nullopt, "").error(),
            "Invalid teleop log level ''. Expected debug, info, warning, or error.");
  // With both values bad the address is reported, so it is checked before the level.
  EXPECT_EQ(save("local", "ftp://h", "loud").error(), "URL must use http or https");
}

TEST_F(DesktopSettings, StoredValuesAreCheckedOnEveryLoad) {
  // The alias is understood in a file as well: "developer" resolves to local, which uses the
  // custom address and therefore refuses it.
  write_file(file(), R"({"environment":"developer","custom_studio_web_url":"ftp://h"})");
  EXPECT_EQ(environment::load_desktop_environment_settings(file()).error(), "URL must use http or https");
  write_file(file(), R"({"environment":"production","custom_studio_web_url":"ftp://h","teleop_log_level":"warn"})");
  auto v = environment::load_desktop_environment_settings(file());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->teleopLogLevel, "warning");
  // An empty file is damage, not absence: it fails to parse instead of giving the defaults, and
  // the updater address fails with it.
  write_file(file(), "");
  EXPECT_EQ(environment::load_desktop_environment_settings(file()).error(),
            "Failed to parse desktop environment settings " + file().string() +
                ": EOF while parsing a value at line 1 column 0");
  EXPECT_FALSE(environment::desktop_updater_manifest_url());
}

TEST_F(DesktopSettings, ASaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(save("staging"));
  ASSERT_TRUE(save("local", "http://127.0.0.1:9"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(settings_dir())) {
    (void)e;
    ++files;
  }
  // Two saves must leave one directory entry, so a leftover temporary file from either would raise
  // the count.
  EXPECT_EQ(files, 1u);
  fs::remove(file());
  // A directory in the file's place makes the write fail, even for a user whom file permissions
  // would not stop.
  fs::create_directory(file());
  EXPECT_TRUE(save("staging").error().starts_with("Failed to write desktop environment settings"));
}

}  // namespace
}  // namespace pelmor::test
