// Wi-Fi: netsh's command lines and output readers on sample outputs, the normalisation, and both
// tool forms run against fake netsh / nmcli programs on PATH that record what they were given.
#include "modules/settings/services/wifi_service.hpp"
#include "settings/settings_fixture.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
namespace fs = std::filesystem;

// The program name is quoted in each row, an argument only if it is empty or holds a space or a
// quote. Backslashes are doubled only in front of a quote: the one ending "c:\dir with space\"
// becomes two because the closing quote follows, and two before an inner quote become five, four
// for themselves and one for the quote. In plain\path the backslash stays single.
TEST(NetshCommandLine, QuotesLikeTheMicrosoftRuntimeSplitsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"wlan", "show", "networks", "mode=Bssid"}, R"("netsh" wlan show networks mode=Bssid)"},
      {{"wlan", "connect", "name=My Net"}, R"("netsh" wlan connect "name=My Net")"},
      {{""}, R"("netsh" "")"},
      {{"a\"b"}, R"("netsh" "a\"b")"},
      {{"c:\\dir with space\\"}, R"("netsh" "c:\dir with space\\")"},
      {{"x\\\\\"y"}, R"("netsh" "x\\\\\"y")"},
      {{"plain\\path"}, R"("netsh" plain\path)"},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh::command_line("netsh", c.args), c.line);
  // These functions give separate arguments, so the name "a&b" is passed on unescaped; quoting is
  // left to command_line.
  EXPECT_EQ(netsh::add_profile_args("/t/p.xml").back(), "filename=/t/p.xml");
  EXPECT_EQ(netsh::connect_args("a&b").back(), "name=a&b");
}

// No percent sign means no signal at all (nullopt). With the sign, a text that is not a whole
// number, or one too large for an int, counts as 0: "85 %" gives 0 because of the space. Negative
// values pass here and are clamped later by the normalisation.
TEST(NetshSignal, TextRule) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"85%", 85}, {"+7%", 7}, {"-5%", -5},         {"85 %", 0},
      {"%", 0},    {"x%", 0},  {"99999999999%", 0}, {"85", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(netsh::signal_of(in), out) << in;
}

// The traps in this sample are a name with a colon, a network without a name, one name in two
// blocks, signals outside 0 to 100, BSSID lines that contain the word SSID, and a last line
// without a line end.
const char* SCAN_SAMPLE =
    "\r\nInterface name : Wi-Fi \r\nThere are 4 networks currently visible.\r\n\r\n"
    "SSID 1 : Home:Net  \r\n    Network type            : Infrastructure\r\n"
    "    Authentication          : WPA2-Personal\r\n    Encryption              : CCMP \r\n"
    "    BSSID 1                 : aa:bb:cc:dd:ee:ff\r\n         Signal             : 40%  \r\n"
    "    BSSID 2                 : aa:bb:cc:dd:ee:00\r\n         Signal             : 90%  \r\n"
    "SSID 2 : \r\n    Authentication          : Open\r\n         Signal             : 99%\r\n"
    "SSID 3 : cafe\r\n    Authentication          : Open\r\n         Signal             : 150%\r\n"
    "SSID 4 : weak\r\n    Authentication          : --\r\n         Signal             : -5%\r\n"
    "SSID 5 : Home:Net\r\n    Authentication          : WPA3\r\n         Signal             : 20%";

TEST(NetshScan, ReadsTheSampleAndNormalises) {
  const auto raw = netsh::parse_networks(SCAN_SAMPLE);
  // Five blocks give four entries: the nameless one is dropped, but both Home:Net blocks are still
  // here, since merging is left to the normalisation. The order is by signal, strongest first:
  // 150, 90, 20, -5.
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0], (WifiNetwork{"cafe", 150, "Open"}));
  EXPECT_EQ(raw[1], (WifiNetwork{"Home:Net", 90, "WPA2-Personal"}));  // the last BSSID's signal counts
  EXPECT_EQ(raw.back(), (WifiNetwork{"weak", -5, "--"}));
  const auto norm = normalize_wifi_networks(raw);
  // The two Home:Net entries become one, keeping 90 over 20 along with the security text of the
  // stronger. 150 is clamped to 100 and -5 to 0, and "--" reads as Open.
  ASSERT_EQ(norm.size(), 3u);
  EXPECT_EQ(norm[0], (WifiNetwork{"cafe", 100, "Open"}));
  EXPECT_EQ(norm[1], (WifiNetwork{"Home:Net", 90, "WPA2-Personal"}));
  EXPECT_EQ(norm[2], (WifiNetwork{"weak", 0, "Open"}));
  EXPECT_TRUE(netsh::parse_networks("no networks here").empty());
}

// For "dup" the strongest entry wins, and of the two at 80 the first one given, B. Names are
// trimmed before a blank one is dropped, but "Case" and "case" stay two networks. Equal signals
// are ordered by name without regard to case, which puts alpha before Beta.
TEST(WifiNormalisation, DuplicatesCaseAndOrder) {
  const auto out = normalize_wifi_networks({{" Beta ", 50, " None "},
                                            {"alpha", 50, "WPA2"},
                                            {"dup", 60, "A"},
                                            {"dup", 80, "B"},
                                            {"dup", 80, "C"},
                                            {"Case", 10, "x"},
                                            {"case", 10, "y"},
                                            {"   ", 99, ""}});
  const std::vector<WifiNetwork> want = {
      {"dup", 80, "B"}, {"alpha", 50, "WPA2"}, {"Beta", 50, "Open"}, {"Case", 10, "x"}, {"case", 10, "y"}};
  EXPECT_EQ(out, want);
}

TEST(NetshInterfaces, CurrentConnectionCases) {
  struct Case {
    std::string text;
    std::optional<WifiNetwork> want;
  };
  // Only the state "connected" counts. In the fourth text the network is complete, signal
  // included, before a second State line appears, so it is kept; in the fifth the state changes
  // before any signal was read, and there is no connection. The BSSID line must not replace the
  // SSID.
  const std::vector<Case> cases = {
      {"    State : connected\n    SSID : office\n    BSSID : 1:2\n    Signal : 77%\n",
       WifiNetwork{"office", 77, "Unknown"}},
      {"    State : disconnected\n", std::nullopt},
      {"    State : authenticating\n    SSID : office\n", std::nullopt},
      {"State : connected\nSSID : a\nSignal : 50%\nState : disconnected\n", WifiNetwork{"a", 50, "Unknown"}},
      {"State : connected\nSSID : a\nState : authenticating\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(netsh::parse_interfaces(c.text), c.want) << c.text;
}

TEST(NetshProfile, EscapesAndReadsBack) {
  const std::string xml = netsh::wlan_profile_xml("a&<b>\"'", " p&ss ");
  // 24 line ends and no final one make 25 lines; the check on the ending below holds the other
  // half of this.
  EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 24);
  EXPECT_NE(xml.find("    <name>a&amp;&lt;b&gt;&quot;&apos;</name>\n"), std::string::npos);
  // The spaces around the password are part of it and must reach the profile untrimmed.
  EXPECT_NE(xml.find("<keyMaterial> p&amp;ss </keyMaterial>"), std::string::npos);
  EXPECT_NE(xml.find("<authentication>WPA2PSK</authentication>"), std::string::npos);
  EXPECT_TRUE(xml.ends_with("</WLANProfile>"));
  // The function is given the name and the security but not the password, so the log line has
  // nothing to leak. The security is printed as None or Some with its quotes escaped.
  EXPECT_EQ(wifi_connect_log_line("n", std::nullopt),
            "Connecting to WiFi: n with password: [REDACTED] and security: None");
  EXPECT_EQ(wifi_connect_log_line("n", "W\"2"),
            "Connecting to WiFi: n with password: [REDACTED] and security: Some(\"W\\\"2\")");
}

TEST(NmcliTerse, Fields) {
  // An escaped colon belongs to the field, while a bare one separates fields.
  EXPECT_EQ(nmcli::split_terse("a\\:b:42:WPA2 WPA3"), (std::vector<std::string>{"a:b", "42", "WPA2 WPA3"}));
  // The row without a name is dropped although its signal of 90 is the strongest, and the rest are
  // sorted by signal. The empty security of "cafe" is left as it is at this stage.
  const auto list = nmcli::parse_scan("home:40:WPA2\n:90:\ncafe:70:\n");
  EXPECT_EQ(list, (std::vector<WifiNetwork>{{"cafe", 70, ""}, {"home", 40, "WPA2"}}));
  // The first row is marked "no" and is skipped, so the connected network need not be listed
  // first.
  EXPECT_EQ(nmcli::parse_current("no:x:10\nyes:office:66\n"), (WifiNetwork{"office", 66, "Unknown"}));
  EXPECT_EQ(nmcli::wifi_device("lo:loopback\nwlan0:wifi\n"), "wlan0");
}

class WifiTools : public SettingsFixture {};

TEST_F(WifiTools, NmcliFormTakesThePassphraseOnStandardInputOnly) {
  fake_tool("nmcli", recorder_body());
  auto wifi = make_nmcli_wifi();
  testing::internal::CaptureStdout();
  auto r = wifi->connect("My Net", "s3cret pass", std::optional<std::string>("WPA2"));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Successfully connected to My Net");
  // Each argument has its own line, so this also shows that "My Net" was passed as one word and
  // that the security given to connect is not handed to nmcli. The passphrase ends with a line
  // end, as an answer typed at the prompt would.
  EXPECT_EQ(read_file(log()), "--ask\ndevice\nwifi\nconnect\nMy Net\n--stdin--\ns3cret pass\n");
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
  // An open network: no --ask and nothing on standard input.
  fs::remove(log());
  // The log is removed first because the recorder appends to it. Without a password the line after
  // the --stdin-- mark must be missing altogether, not just empty.
  ASSERT_TRUE(wifi->connect("open", "", std::nullopt));
  EXPECT_EQ(read_file(log()), "device\nwifi\nconnect\nopen\n--stdin--\n");
}

// nmcli gets the name as its last word and the password as one line of its input; what it could
// misread is refused before it runs: a name that starts with "-", is empty or blank, or holds a line
// break or a control character (ESC, bidirectional controls), and a password with a line break. A
// name with spaces or letters of any script is a name.
TEST_F(WifiTools, NmcliNeverReadsANameOrPasswordAsAnOption) {
  // Holds the command line as the kernel shows it for the running fake, with the separating zero
  // bytes turned into line ends; it is a second witness beside the recorded arguments.
  const fs::path cmdline = home.root() / "nmcli.cmdline";
  // The command line is saved first, then arguments and input are recorded. Only a call with
  // "refuse" among its arguments goes on to fail as nmcli does for missing secrets, so the log of
  // that row is complete as well.
  fake_tool("nmcli", "tr '\\0' '\\n' < /proc/$$/cmdline > '" + cmdline.string() + "'\n" + recorder_body() +
                         "case \"$*\" in *refuse*) echo 'Error: Connection activation failed: Secrets were required, "
                         "but not provided.' >&2; exit 4;; esac\n");
  auto wifi = make_nmcli_wifi();
  struct Case {
    std::string ssid, password, result, log;  // log: what nmcli got; empty: it never ran
  };
  // A password such as "-p --help" is accepted because it goes to the input, where it cannot act
  // as an option. The ideographic space U+3000 counts as blank and U+2028 as a line break. The
  // trailing space of "My Home Net " must reach nmcli. The "refuse" row does run the tool, and its
  // secrets error is turned into the wrong-password text.
  const std::vector<Case> cases = {
      {"home", "-p --help", "Successfully connected to home",
       "--ask\ndevice\nwifi\nconnect\nhome\n--stdin--\n-p --help\n"},
      {"-x", "pw", std::string(nmcli::SSID_DASH_REFUSED), ""},
      {"--ask", "", std::string(nmcli::SSID_DASH_REFUSED), ""},
      {"", "pw", std::string(nmcli::SSID_EMPTY_REFUSED), ""},
      {" \t ", "pw", std::string(nmcli::SSID_EMPTY_REFUSED), ""},
      {"\u3000", "", std::string(nmcli::SSID_EMPTY_REFUSED), ""},
      {"home\nsecond", "pw", std::string(nmcli::SSID_LINE_BREAK_REFUSED), ""},
      {"home\r", "pw", std::string(nmcli::SSID_LINE_BREAK_REFUSED), ""},
      {"home\u2028net", "pw", std::string(nmcli::SSID_LINE_BREAK_REFUSED), ""},
      {"home\x1b[2Jnet", "pw", std::string(nmcli::SSID_CONTROL_REFUSED), ""},
      {"home\x7f", "pw", std::string(nmcli::SSID_CONTROL_REFUSED), ""},
      {"home\u009bnet", "pw", std::string(nmcli::SSID_CONTROL_REFUSED), ""},
      {"home\u202enet", "pw", std::string(nmcli::SSID_CONTROL_REFUSED), ""},
      {"home\u2066net\u2069", "pw", std::string(nmcli::SSID_CONTROL_REFUSED), ""},
      {"My Home Net ", "pw", "Successfully connected to My Home Net ",
       "--ask\ndevice\nwifi\nconnect\nMy Home Net \n--stdin--\npw\n"},
      {"Домашняя сеть 我的网络", "", "Successfully connected to Домашняя сеть 我的网络",
       "device\nwifi\nconnect\nДомашняя сеть 我的网络\n--stdin--\n"},
      {"home", "first\nsecond", std::string(nmcli::PASSWORD_LINE_BREAK_REFUSED), ""},
      {"home", "first\rsecond", std::string(nmcli::PASSWORD_LINE_BREAK_REFUSED), ""},
      {"refuse", "wrong-pass", std::string(nmcli::PASSWORD_REFUSED),
       "--ask\ndevice\nwifi\nconnect\nrefuse\n--stdin--\nwrong-pass\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid + "/" + c.password);
    // Both records are removed so that a refused row, which must not start nmcli, cannot find
    // those of the row before.
    fs::remove(log());
    fs::remove(cmdline);
    testing::internal::CaptureStdout();
    auto r = wifi->connect(c.ssid, c.password, std::nullopt);
    testing::internal::GetCapturedStdout();
    // Success and error texts share one column, so a row says which of them it expects only by its
    // wording.
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(fs::exists(log()) ? read_file(log()) : std::string(), c.log);
    // An empty password is left out because searching for an empty text finds it at position 0,
    // and the check would fail for no reason.
    if (!c.password.empty() && fs::exists(cmdline)) {
      EXPECT_EQ(read_file(cmdline).find(c.password), std::string::npos);
    }
  }
}

TEST_F(WifiTools, NmcliScanCurrentDisconnectAndFailures) {
  // The fake answers by the field list or command it finds in its arguments. The disconnect
  // pattern has to match in full, so the device name wlan0 must have come from the DEVICE,TYPE
  // answer.
  fake_tool("nmcli",
            "case \"$*\" in\n"
            "  *SSID,SIGNAL,SECURITY*) printf 'home:40:WPA2\\nhome:60:WPA2\\n' ;;\n"
            "  *ACTIVE*) printf 'yes:home:60\\n' ;;\n"
            "  *DEVICE,TYPE*) printf 'wlan0:wifi\\n' ;;\n"
            "  'device disconnect wlan0') echo ok ;;\n"
            "esac\n");
  auto wifi = make_nmcli_wifi();
  // The scan gives "home" twice, at 40 and 60; after the normalisation the stronger one remains.
  EXPECT_EQ(normalize_wifi_networks(*wifi->scan()), (std::vector<WifiNetwork>{{"home", 60, "WPA2"}}));
  // The first star opens the result, the second the optional network inside it.
  EXPECT_EQ(**wifi->current(), (WifiNetwork{"home", 60, "Unknown"}));
  EXPECT_EQ(*wifi->disconnect(), "Successfully disconnected from WiFi");
  fake_tool("nmcli", "echo 'Error: boom' >&2; exit 4\n");
  // The tool's error text is passed on with its line end, unlike the sudo error of the system
  // password, which comes without one.
  EXPECT_EQ(wifi->scan().error(), "WiFi scan failed: Error: boom\n");
  // A failing nmcli means "no current network" here and not an error, while the same failure is an
  // error for scan and connect.
  EXPECT_EQ(*wifi->current(), std::nullopt);
  EXPECT_EQ(wifi->connect("x", "pw", std::nullopt).error(), "Connection failed: Error: boom\n");
  fs::remove(bin() / "nmcli");
  // PATH shrinks to the now empty folder; otherwise a real nmcli further along it could be found
  // and run.
  env.set("PATH", bin().string());
  EXPECT_EQ(wifi->scan().error(), "Failed to scan WiFi: program not found");
  EXPECT_EQ(wifi->current().error(), "Failed to get current WiFi: program not found");
}

TEST_F(WifiTools, NetshFormWritesAPrivateProfileAndRemovesIt) {
  // The profile's folder, pelmor-studio, is made below this one, so the test can look into it
  // without touching the real runtime folder.
  env.set("XDG_RUNTIME_DIR", (home.root() / "run").string());
  fs::create_directories(home.root() / "run");
  // The fake copies the profile it is handed, with its mode, before the program removes it.
  const std::string copy = (home.root() / "profile-copy.xml").string();
  // The profile's path is the fourth argument, after "filename=". Content and both modes have to
  // be taken while the fake runs, because by the time connect returns the file is gone.
  fake_tool("netsh", recorder_body() + "case \"$4\" in filename=*) f=\"${4#filename=}\"; cp \"$f\" '" + copy +
                         "'; stat -c %a \"$f\" > '" + copy + ".mode'; stat -c %a \"$(dirname \"$f\")\" > '" + copy +
                         ".dirmode' ;; esac\n");
  auto wifi = make_netsh_wifi();
  testing::internal::CaptureStdout();
  // The name holds path parts and the password a character that XML must escape, so one call
  // covers both.
  auto r = wifi->connect("../evil/..", "pa<ss", std::nullopt);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(read_file(copy).find("<keyMaterial>pa&lt;ss</keyMaterial>"), std::string::npos);
  // 600 for the file and 700 for its folder: the passphrase is in plain text inside, so no other
  // user may read or list it.
  EXPECT_EQ(read_file(copy + ".mode"), "600\n");
  EXPECT_EQ(read_file(copy + ".dirmode"), "700\n");
  // The folder itself stays after a connect; only the profile in it is removed.
  EXPECT_TRUE(fs::is_empty(home.root() / "run" / "pelmor-studio"));
  // The name reaches netsh unchanged, whatever the profile file was called.
  EXPECT_NE(read_file(log()).find("wlan\nconnect\nname=../evil/..\n"), std::string::npos);

  fake_tool("netsh", "echo 'denied' >&2; exit 1\n");
  // Adding the profile comes before connecting, so a tool that fails from the start is reported
  // for that first step.
  EXPECT_EQ(wifi->connect("n", "p", std::nullopt).error(), "Failed to add profile: denied\n");
  // The profile must also be gone when netsh refused it, not only after a success.
  EXPECT_TRUE(fs::is_empty(home.root() / "run" / "pelmor-studio"));
  EXPECT_EQ(wifi->disconnect().error(), "Disconnect failed: denied\n");
  EXPECT_EQ(wifi->scan().error(), "WiFi scan failed: denied\n");
  fs::remove(bin() / "netsh");
  env.set("PATH", bin().string());
  // A program that cannot be started has its own wording, "Failed to add WiFi profile", apart from
  // "Failed to add profile" for one that ran and failed.
  EXPECT_EQ(wifi->connect("n", "p", std::nullopt).error(), "Failed to add WiFi profile: program not found");
  // The profile was meant for a netsh that never ran, and still nothing may stay behind.
  EXPECT_TRUE(fs::is_empty(home.root() / "run" / "pelmor-studio"));
  EXPECT_EQ(wifi->disconnect().error(), "Failed to disconnect from WiFi: program not found");
}

}  // namespace
}  // namespace pelmor::test
