// Access point: the stored credentials file, and the connection scripts run through a fake sudo
// that records its arguments and working folder and then runs the fake script itself.
#include "modules/settings/services/access_point.hpp"

#include <sys/stat.h>

#include "settings/settings_fixture.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
namespace fs = std::filesystem;

class AccessPointCredentialsFile : public SettingsFixture {
 protected:
  fs::path file() const { return settings_dir() / "access_point_credentials.json"; }
};

// The checks run in a fixed order: blank SSID, empty password, then control characters. So "a\nb"
// with no password reports the password first. The no-break space (C2 A0 in UTF-8) counts as
// blank, and the NUL case needs an explicit length, as the string would otherwise end at "p".
TEST_F(AccessPointCredentialsFile, ValidationOrder) {
  struct Case {
    std::string ssid, password, error;
  };
  const std::vector<Case> cases = {
      {" \t\xC2\xA0", "", "SSID is required"},
      {"a\nb", "", "Password is required"},
      {"a\nb", "pw", "SSID/password cannot contain control characters"},
      {"ok", std::string("p\0w", 3), "SSID/password cannot contain control characters"},
      {"ok", "p\rw", "SSID/password cannot contain control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_access_point_credentials(c.ssid, c.password).error(), c.error);
  // A password is never trimmed, so spaces alone are a valid one, and a tab is the control
  // character that is let through.
  EXPECT_TRUE(validate_access_point_credentials("ok", "   "));
  EXPECT_TRUE(validate_access_point_credentials("ok", "tab\there"));
}

TEST_F(AccessPointCredentialsFile, SaveIsPrivateExactAndReadsBack) {
  // No file yet is not an error: the result holds an empty optional.
  EXPECT_EQ(*load_access_point_credentials(), std::nullopt);
  ASSERT_TRUE(store_access_point_credentials("  Robot AP ", " pass\tword "));
  // The SSID is trimmed before saving, while the password keeps its outer spaces and its tab. The
  // exact text matters here: key order, two-space indent and no final newline.
  EXPECT_EQ(read_file(file()), "{\n  \"ssid\": \"Robot AP\",\n  \"password\": \" pass\\tword \"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file holds a password in plain text, so only its owner may read it, and the folder is
  // closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settings_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto got = load_access_point_credentials();
  // Two layers are checked: the read succeeded, and it found credentials.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AccessPointCredentials{"Robot AP", " pass\tword "}));
  // A second save replaces the file and keeps it private.
  ASSERT_TRUE(store_access_point_credentials("b", "c"));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reading accepts an object in any key order with extra keys, or an array of the two values in
// order. A blank SSID is refused, but " s " comes back untrimmed, since trimming happens on
// saving. The columns in the messages count characters up to where parsing stopped: 5 is the whole
// of ["s"], and 12 the whole of {"ssid":"s"}.
TEST_F(AccessPointCredentialsFile, ReadingRules) {
  const std::string prefix = "Failed to parse access point credentials " + file().string() + ": ";
  struct Case {
    std::string text, result;
  };
  const std::vector<Case> cases = {
      {R"({"password":"p","ssid":"s","extra":[1]})", "s/p"},
      {R"(["s","p"])", "s/p"},
      {R"(["s"])",
       prefix + "invalid length 1, expected struct AccessPointCredentials with 2 elements at line 1 column 5"},
      {"", prefix + "EOF while parsing a value at line 1 column 0"},
      {R"({"ssid":"s"})", prefix + "missing field `password` at line 1 column 12"},
      {R"({"ssid":"   ","password":"p"})", "SSID is required"},
      {R"({"ssid":" s ","password":"p"})", " s /p"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto r = load_access_point_credentials();
    EXPECT_EQ(r ? ((*r)->ssid + "/" + (*r)->password) : r.error(), c.result) << c.text;
  }
  fs::remove(file());
  // A folder in the file's place makes both reading and writing fail, even for root, whom
  // permission bits would not stop.
  fs::create_directories(file());
  EXPECT_TRUE(load_access_point_credentials().error().starts_with("Failed to read access point credentials"));
  EXPECT_TRUE(store_access_point_credentials("s", "p").error().starts_with("Failed to write access point credentials"));
}

// Sets up a robot folder with a place for the scripts and a fake sudo in front of them. Each test
// writes its own script bodies, which are shell code despite their .py names, because the fake
// sudo drops the "python" argument and hands the rest to sh.
class ConnectionScripts : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    fs::create_directories(scripts());
    fs::create_directories(project());
    // sudo records argv and its folder, then runs "python <script> ..." as the fake script.
    fake_tool("sudo", recorder_body() + "pwd >> '" + log().string() + "'\nshift\nexec sh \"$@\"\n");
  }
  fs::path scripts() const { return home.root() / "robot" / "scripts" / "connection" / "local"; }
  fs::path project() const { return home.root() / "robot"; }
  // The script needs no executable bit, since sh reads it as a file.
  void script(const std::string& name, const std::string& body) const { write_file(scripts() / name, body); }
  Result<std::optional<std::string>> ap(const std::string& ssid = "My AP", const std::string& pw = "pw 1") {
    // GoogleTest allows one stdout capture at a time, so a test must not call ap() while its own
    // capture is open.
    testing::internal::CaptureStdout();
    auto r = set_access_point(ssid, pw, scripts(), project());
    printed = testing::internal::GetCapturedStdout();
    return r;
  }
  // What the last ap() call wrote to standard output.
  std::string printed;
};

TEST_F(ConnectionScripts, ArgumentsFolderAndAnswers) {
  script("set_access_point.py", "echo '{\"status\":\"SUCCESS\",\"ip_address\":\" 10.42.0.1 \"}'\n");
  auto r = ap();
  ASSERT_TRUE(r) << r.error();
  // The address is passed on as the script gave it, outer spaces included.
  EXPECT_EQ(**r, " 10.42.0.1 ");
  const std::string path = (scripts() / "set_access_point.py").string();
  EXPECT_EQ(read_file(log()),
            "python\n" + path + "\n--ssid=My AP\n--password-stdin\n--stdin--\npw 1\n" + project().string() + "\n");
  EXPECT_EQ(printed, "[AccessPoint] Setting access point mode for robot SSID: My AP\n");

  // The recorder appends, so the first run's lines must go before the second run is compared.
  fs::remove(log());
  script("set_wifi.py", "echo '{\"status\":\"SUCCESS\",\"ip_address\":\"1.2.3.4\"}'\n");
  testing::internal::CaptureStdout();
  // An empty name means leaving access point mode. The script still gets "--ssid=", but no
  // "--password-stdin" and nothing on standard input.
  auto w = set_wifi("", scripts(), project());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WiFi] Disabling access point mode for robot\n");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, "SUCCESS");
  EXPECT_EQ(read_file(log()),
            "python\n" + (scripts() / "set_wifi.py").string() + "\n--ssid=\n--stdin--\n" + project().string() + "\n");
}

// The scripts' folder is a setting of the robot's image, with the kiosk project folder as its default;
// the scripts run in the set folder, else in the project folder.
TEST_F(ConnectionScripts, TheFolderIsASettingOfTheRobotsImage) {
  const fs::path project = "/home/tandrell/Desktop/Projects/tandrell-desktop";
  const fs::path fallback = project / "scripts/connection/local";
  struct Case {
    std::optional<std::string> value;
    fs::path scripts, work;
  };
  // A blank value counts as unset, and the outer spaces of a real one are trimmed. The last row
  // also shows that a set folder becomes the working folder instead of the project folder.
  const std::vector<Case> folders = {{std::nullopt, fallback, project},
                                     {"  ", fallback, project},
                                     {" " + scripts().string() + " ", scripts(), scripts()}};
  for (const auto& c : folders) {
    if (c.value)
      env.set(CONNECTION_SCRIPT_DIR_VAR, *c.value);
    else
      env.unset(CONNECTION_SCRIPT_DIR_VAR);
    EXPECT_EQ(connection_script_dir(), c.scripts) << c.value.value_or("(unset)");
    EXPECT_EQ(connection_script_work_dir(), c.work) << c.value.value_or("(unset)");
  }
}

// An image that sets the folder and has no kiosk project folder: both scripts run, in the set folder.
TEST_F(ConnectionScripts, ASetFolderRunsWithoutTheProjectFolder) {
  // The test proves nothing on a machine that has this folder, so it stops there.
  ASSERT_FALSE(fs::exists("/home/tandrell/Desktop/Projects/tandrell-desktop"));
  const fs::path elsewhere = home.root() / "image" / "connection";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "set_access_point.py", "echo '{\"status\":\"SUCCESS\",\"ip_address\":\"10.42.0.1\"}'\n");
  write_file(elsewhere / "set_wifi.py", "echo '{\"status\":\"SUCCESS\"}'\n");
  env.set(CONNECTION_SCRIPT_DIR_VAR, elsewhere.string());
  testing::internal::CaptureStdout();
  auto a = set_access_point("My AP", "pw 1", connection_script_dir(), connection_script_work_dir());
  auto w = set_wifi("home", connection_script_dir(), connection_script_work_dir());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(**a, "10.42.0.1");
  ASSERT_TRUE(w) << w.error();
  // Both runs land in one log, each ending with the folder it ran in, which is the set folder and
  // not the project folder.
  EXPECT_EQ(read_file(log()), "python\n" + (elsewhere / "set_access_point.py").string() +
                                  "\n--ssid=My AP\n--password-stdin\n--stdin--\npw 1\n" + elsewhere.string() +
                                  "\npython\n" + (elsewhere / "set_wifi.py").string() + "\n--ssid=home\n--stdin--\n" +
                                  elsewhere.string() + "\n");
}

TEST_F(ConnectionScripts, ScriptOutcomes) {
  struct Case {
    std::string body;
    std::string result;  // the answer, "null", or the error
  };
  // After a failed exit, the stderr line holding "ERROR:" is reported, trimmed; the same text on
  // stdout is ignored in favour of the exit code. After a clean exit, the whole of stdout must be
  // one JSON document whose status is exactly "SUCCESS". Without an ip_address the answer is that
  // output itself; an address that is empty or not a string gives no value. The last row's stray
  // byte makes the output unparsable instead of being skipped.
  const std::vector<Case> cases = {
      {"echo a >&2; echo '  x ERROR: no radio  ' >&2; exit 3\n", "x ERROR: no radio"},
      {"echo 'ERROR: on stdout'; exit 3\n", "Script failed with status: exit code: 3"},
      {"echo '{\"status\":\"SUCCESS\",\"note\":\"ERROR: inside\"}'\n",
       "{\"status\":\"SUCCESS\",\"note\":\"ERROR: inside\"}"},
      {"printf '  \\n'\n", "Script produced no output"},
      {"echo hello; echo '{\"status\":\"SUCCESS\"}'\n", "Failed to parse script output"},
      {"echo '{\"status\":\"success\"}'\n", "Script returned status: success"},
      {"echo '[1]'\n", "Script returned status: "},
      {"echo '{\"status\":\"SUCCESS\",\"ip_address\":\"\"}'\n", "null"},
      {"echo '{\"status\":\"SUCCESS\",\"ip_address\":5}'\n", "null"},
      {"printf '\\377{\"status\":\"SUCCESS\"}'\n", "Failed to parse script output"},
  };
  for (const auto& c : cases) {
    script("set_access_point.py", c.body);
    auto r = ap("s", "secret-pass");
    // "null" stands for success with an empty optional, which keeps it apart from an error.
    const std::string got = r ? (*r ? **r : "null") : r.error();
    EXPECT_EQ(got, c.result) << c.body;
    // The password must not show up in the answer, the error or the printed line, whichever way
    // the script ends.
    EXPECT_EQ(got.find("secret-pass"), std::string::npos);
    EXPECT_EQ(printed.find("secret-pass"), std::string::npos);
  }
  script("set_wifi.py", "exit 2\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_wifi("x", scripts(), project()).error(), "Script failed w ith status: exit code: 2");
  testing::internal::GetCapturedStdout();
}

// Names and passwords reach the scripts as values only: the name inside its "--ssid=" argument (a
// leading "-" cannot make it an option), the password on standard input and in no process's command
// line. A line break in either is refused before anything runs.
TEST_F(ConnectionScripts, NamesAndPasswordsReachTheScriptsAsValuesOnly) {
  const fs::path seen = home.root() / "seen";
  // sudo and the script each note their own command line as the system shows it to every user.
  fake_tool("sudo", "tr '\\0' '\\n' < /proc/$$/cmdline > '" + seen.string() + ".sudo'\nshift\nexec sh \"$@\"\n");
  script("set_access_point.py", "tr '\\0' '\\n' < /proc/$$/cmdline > '" + seen.string() +
                                    ".script'\n"
                                    "printf '%s\\n' \"$@\" > '" +
                                    seen.string() +
                                    ".args'\n"
                                    "cat > '" +
                                    seen.string() +
                                    ".stdin'\n"
                                    "echo '{\"status\":\"SUCCESS\",\"ip_address\":\"10.42.0.1\"}'\n");
  struct Case {
    std::string ssid, password;
    std::string error;  // empty: the script runs
  };
  const std::vector<Case> cases = {
      {"My AP", "pw with spaces", ""},
      {"-x", "-k3y", ""},
      {"--help", "--ssid=evil", ""},
      {"net", "first\nsecond", "SSID/password cannot contain control characters"},
      {"net", "first\rsecond", "SSID/password cannot contain control characters"},
      {"a\nb", "password", "SSID/password cannot contain control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid + "/" + c.password);
    // Files left by the case before would hide a script that did not run, and would make a refused
    // case look as if sudo had started.
    for (const char* ext : {".sudo", ".script", ".args", ".stdin"}) fs::remove(seen.string() + ext);
    auto r = ap(c.ssid, c.password);
    if (!c.error.empty()) {
      EXPECT_EQ(r ? std::string("ran") : r.error(), c.error);
      EXPECT_FALSE(fs::exists(seen.string() + ".sudo"));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The script's own arguments stay the same two whatever the values look like, so "--help"
    // arrives as "--ssid=--help".
    EXPECT_EQ(read_file(seen.string() + ".args"), "--ssid=" + c.ssid + "\n--password-stdin\n");
    EXPECT_EQ(read_file(seen.string() + ".stdin"), c.password + "\n");
    for (const char* ext : {".sudo", ".script"}) {
      const std::string cmdline = read_file(seen.string() + ext);
      // The line break in the search text ties the match to the end of the argument, so a cut or
      // extended name fails.
      EXPECT_NE(cmdline.find("--ssid=" + c.ssid + "\n"), std::string::npos) << cmdline;
      // This only works if no password in the table is part of a legitimate argument or path, so
      // keep that in mind when adding rows.
      EXPECT_EQ(cmdline.find(c.password), std::string::npos) << cmdline;
    }
  }
}

// What is missing is said before anything runs: the folder, the script, the folder it runs in, sudo.
TEST_F(ConnectionScripts, MissingFoldersScriptOrSudo) {
  const fs::path gone = home.root() / "gone";
  struct Case {
    fs::path scripts, work;
    std::string error;
  };
  // The second row relies on no script having been written yet: the folder exists, so the check
  // goes on to the script.
  const std::vector<Case> cases = {
      {gone, project(), "Connection script folder not found at: " + gone.string()},
      {scripts(), project(), "Script not found at: " + (scripts() / "set_access_point.py").string()},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto r = set_access_point("My AP", "pw", c.scripts, c.work);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r ? std::string("ran") : r.error(), c.error);
  }
  // With both scripts in place, the only thing missing is the working folder, so that check is the
  // one that answers.
  script("set_access_point.py", "true\n");
  script("set_wifi.py", "true\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_access_point("My AP", "pw", scripts(), gone).error(),
            "Working folder of the connection scripts not found at: " + gone.string());
  EXPECT_EQ(set_wifi("x", scripts(), gone).error(),
            "Working folder of the connection scripts not found at: " + gone.string());
  testing::internal::GetCapturedStdout();
  // No log means the fake sudo was never started by the calls above.
  EXPECT_FALSE(fs::exists(log()));
  // Folders and scripts are all present for this last call, so the lookup of sudo on PATH is what
  // fails.
  env.set("PATH", (home.root() / "empty").string());
  EXPECT_EQ(ap().error(), "Failed to execute script: program not found");
}

// The output alone decides: an active connection whose name contains "Hotspot", in that exact
// case, means active. The exit code is ignored, so a match followed by exit 8 is still true, and
// exit 8 without output is false and not an error.
TEST_F(ConnectionScripts, AccessPointCheckReadsActiveConnectionNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"printf 'Wired\\nHotspot\\n'", true},
      {"printf 'MyHotspot2\\n'", true},
      {"printf 'hotspot\\n'", false},
      {"printf 'Hotspot\\n'; exit 8", true},
      {"exit 8", false},
  };
  for (const auto& [body, want] : cases) {
    fake_tool("nmcli", recorder_body() + body + "\n");
    testing::internal::CaptureStdout();
    auto r = is_access_point_active();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[AccessPoint] Checking if access point is active\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want) << body;
  }
  // The log holds all five runs one after another, so only its beginning is compared.
  EXPECT_TRUE(read_file(log()).starts_with("-t\n-f\nNAME\nconnection\nshow\n--active\n"));
  fs::remove(bin() / "nmcli");
  // PATH is cut down to the fake tools' folder, or an nmcli installed on the machine could be
  // found instead. Failing to start the program, unlike a bad exit code, is an error.
  env.set("PATH", bin().string());
  testing::internal::CaptureStdout();
  EXPECT_EQ(is_access_point_active().error(), "Failed to check if access point is active: program not found");
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace pelmor::test
