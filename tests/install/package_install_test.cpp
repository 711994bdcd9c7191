// The installed program as a user receives it: `cmake --install` of this build tree into a staging
// prefix and `cpack -G DEB`, with a fake uv program given as the bundled one; the desktop entry passes
// desktop-file-validate, the icons have their sizes, the uv look-up of a program in the installed
// folder finds the bundled uv with nothing on PATH, a bundled uv that is no program for the target is
// refused, and the package passes lintian and its AppStream metadata appstreamcli where they are
// installed.
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "setup/release_fakes.hpp"
#include "support/dispatch_harness.hpp"
#include "support/files.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Ran {
  int code = -1;
  std::string output;
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line (arguments quoted here) with both streams captured.
Ran run(const std::vector<std::string>& argv, const std::string& env_prefix = "") {
  std::string cmd = env_prefix;
  for (const auto& a : argv) cmd += quoted(a) + " ";
  cmd += "2>&1";
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool on_path(const std::string& tool) { return run({"sh", "-c", "command -v " + tool}).code == 0; }

// Width and height from a PNG's header; {0, 0} when the file is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  const std::string b = read_file(p);
  if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(b[at])) << 24) |
           (unsigned(static_cast<unsigned char>(b[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(b[at + 2])) << 8) | unsigned(static_cast<unsigned char>(b[at + 3]));
  };
  return {be32(16), be32(20)};
}

// What both the staging install and the package must hold, relative to the prefix.
struct Item {
  std::string path;
  unsigned icon_size;  // 0: not an icon
};
const Item INSTALLED[] = {
    {"lib/pelmor-studio/pelmor-studio", 0},
    {"lib/pelmor-studio/resources/uv/uv", 0},
    {"bin/pelmor-studio", 0},
    {"share/applications/com.pelmorstudio.desktop.desktop", 0},
    {"share/icons/hicolor/32x32/apps/com.pelmorstudio.desktop.png", 32},
    {"share/icons/hicolor/128x128/apps/com.pelmorstudio.desktop.png", 128},
    {"share/icons/hicolor/256x256/apps/com.pelmorstudio.desktop.png", 256},
    {"share/icons/hicolor/48x48/apps/com.pelmorstudio.desktop.png", 48},
    {"share/icons/hicolor/64x64/apps/com.pelmorstudio.desktop.png", 64},
    {"share/icons/hicolor/scalable/apps/com.pelmorstudio.desktop.svg", 0},
    {"share/doc/pelmor-studio/copyright", 0},
    {"share/doc/pelmor-studio/changelog.gz", 0},
    {"share/man/man1/pelmor-studio.1.gz", 0},
    {"share/metainfo/com.pelmorstudio.desktop.metainfo.xml", 0},
    {"share/lintian/overrides/pelmor-studio", 0},
};

// The words lintian --show-overrides shows as overridden misspellings of a package's programs
// ("O: pelmor-studio: spelling-error-in-binary WORD CORRECTION [path]").
std::set<std::string> overridden_misspellings(const std::string& lint) {
  std::set<std::string> words;
  std::istringstream lines(lint);
  const std::string tag = "O: pelmor-studio: spelling-error-in-binary ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) == 0) words.insert(line.substr(tag.size(), line.find(' ', tag.size()) - tag.size()));
  }
  return words;
}

// The project's own texts, where every literal of the program and every text of its pages is
// written: the sources (src/, the build's templates under cmake/) and the front end's own code, not
// its packages, its build output, its tests or its lock file's hashes.
std::string project_texts() {
  const fs::path root = PELMOR_SOURCE_DIR;
  static const std::set<std::string> SUFFIXES = {".cpp", ".hpp", ".h",   ".in",  ".ts",
                                                 ".tsx", ".js",  ".mjs", ".css", ".json"};
  static const std::set<std::string> NOT_PAGES = {"node_modules", "out", "tests", "bench"};
  std::string texts;
  for (const char* folder : {"src", "cmake", "frontend"}) {
    for (auto it = fs::recursive_directory_iterator(root / folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name.starts_with(".") || (folder == std::string_view("frontend") && it.depth() == 0 &&
                                                           NOT_PAGES.contains(name)))) {
        it.disable_recursion_pending();
      } else if (it->is_regular_file() && SUFFIXES.contains(it->path().extension().string()) &&
                 name != "package-lock.json") {
        texts += read_file(it->path()) + "\n";
      }
    }
  }
  return texts;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The readings that are words of `texts` (a run of letters, case aside): a misspelling of ours, in a
// literal or a page. Any other is no text of ours: a chance fragment of the program's bytes (an
// immediate value, a constant cut from a longer literal, the compressed pages) or a library's wording.
std::set<std::string> words_of_ours(const std::set<std::string>& readings, const std::string& texts) {
  std::set<std::string> words;
  for (std::size_t i = 0; i < texts.size();) {
    std::size_t j = i;
    while (j < texts.size() && std::isalpha(static_cast<unsigned char>(texts[j]))) ++j;
    if (j > i) words.insert(lowered(std::string_view(texts).substr(i, j - i)));
    i = j + 1;
  }
  std::set<std::string> ours;
  for (const auto& r : readings)
    if (words.contains(lowered(r))) ours.insert(r);
  return ours;
}

// lintian's own lines, less the overridden tags and the overrides' comments it shows beside them.
std::string shown_tags(const std::string& lint) {
  std::string out;
  std::istringstream lines(lint);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("O: ", 0) != 0 && line.rfind("N: ", 0) != 0) out += line + "\n";
  }
  return out;
}

// The text of a gzip file, read through gzip itself.
std::string gunzip(const fs::path& p) { return run({"gzip", "-dc", p.string()}).output; }

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    fs::copy_file(PELMOR_FAKE_UV_PROGRAM, fake_uv);
    bundled = "PELMOR_BUNDLED_UV=" + quoted(fake_uv.string()) + " ";
  }
  TempHome home;
  fs::path work = home.root() / "work";
  fs::path fake_uv = work / "fake-uv";
  std::string bundled;
};

TEST_F(PackageInstall, StagingInstallIsCompleteAndItsUvIsFound) {
  const fs::path stage = work / "stage";
  auto installed = run({"cmake", "--install", PELMOR_BINARY_DIR, "--prefix", stage.string()}, bundled);
  ASSERT_EQ(installed.code, 0) << installed.output;

  for (const auto& item : INSTALLED) {
    SCOPED_TRACE(item.path);
    EXPECT_TRUE(fs::exists(stage / item.path));
    if (item.icon_size) {
      EXPECT_EQ(png_size(stage / item.path), std::make_pair(item.icon_size, item.icon_size));
    }
  }
  // The link works from any prefix, and the uv keeps its bytes and its execute bit.
  EXPECT_TRUE(fs::is_symlink(stage / "bin/pelmor-studio"));
  EXPECT_EQ(fs::canonical(stage / "bin/pelmor-studio"), fs::canonical(stage / "lib/pelmor-studio/pelmor-studio"));
  EXPECT_EQ(read_file(stage / "lib/pelmor-studio/resources/uv/uv"), read_file(fake_uv));
  EXPECT_EQ(::access((stage / "lib/pelmor-studio/resources/uv/uv").c_str(), X_OK), 0);

  ASSERT_TRUE(on_path("desktop-file-validate")) << "desktop-file-validate is missing (scripts/install-deps.sh)";
  auto valid = run({"desktop-file-validate", (stage / "share/applications/com.pelmorstudio.desktop.desktop").string()});
  EXPECT_EQ(valid.code, 0) << valid.output;
  // Not even a hint: docks and menus file and group it as it is.
  EXPECT_EQ(valid.output, "");
  // Docks group the window (class "pelmor-studio") with its launcher.
  EXPECT_NE(
      read_file(stage / "share/applications/com.pelmorstudio.desktop.desktop").find("\nStartupWMClass=pelmor-studio\n"),
      std::string::npos);

  // --version and --help answer without a display, and the manual page documents every option the
  // help names; the metadata names this version among its releases, as the changelog's top entry does.
  for (const char* option : {"--version", "--help"}) {
    auto answer = run({(stage / "bin/pelmor-studio").string(), option}, "env -u DISPLAY -u WAYLAND_DISPLAY ");
    EXPECT_EQ(answer.code, 0) << option << ": " << answer.output;
    EXPECT_EQ(answer.output.find("display"), std::string::npos) << option << ": " << answer.output;
    EXPECT_EQ(answer.output.find("kiosk_detected"), std::string::npos) << option << ": " << answer.output;
    if (std::string(option) == "--version") {
      EXPECT_EQ(answer.output, std::string("pelmor-studio ") + PELMOR_VERSION + "\n");
    }
  }
  const std::string help = run({(stage / "bin/pelmor-studio").string(), "--help"}).output;
  const std::string man = gunzip(stage / "share/man/man1/pelmor-studio.1.gz");
  for (const char* named : {"--kiosk", "--version", "--help", "TANDRELL_APP_MODE", "PELMOR_HARDWARE_ACCELERATION",
                            "PELMOR_RUN_GUARD", "TANDRELL_LOG_MAX_BYTES", "TANDRELL_LOG_MAX_FILES"}) {
    std::string in_man = named;
    for (std::size_t at = 0; (at = in_man.find('-', at)) != std::string::npos; at += 2) in_man.replace(at, 1, "\\-");
    EXPECT_NE(help.find(named), std::string::npos) << named << " in the help:\n" << help;
    EXPECT_NE(man.find(in_man), std::string::npos) << named << " in the manual page";
  }
  EXPECT_EQ(gunzip(stage / "share/doc/pelmor-studio/changelog.gz")
                .rfind(std::string("pelmor-studio (") + PELMOR_VERSION + ")", 0),
            0u)
      << "the changelog's top entry is not this version";
  EXPECT_NE(read_file(stage / "share/metainfo/com.pelmorstudio.desktop.metainfo.xml")
                .find(std::string("<release version=\"") + PELMOR_VERSION + "\""),
            std::string::npos)
      << "the metadata has no release of this version";
  if (on_path("appstreamcli")) {
    auto meta = run({"appstreamcli", "validate", "--pedantic", "--no-net", "--explain",
                     (stage / "share/metainfo/com.pelmorstudio.desktop.metainfo.xml").string()});
    EXPECT_EQ(meta.code, 0) << meta.output;
    EXPECT_EQ(meta.output.find("W:"), std::string::npos) << meta.output;
    EXPECT_EQ(meta.output.find("E:"), std::string::npos) << meta.output;
  }

  // A program in the installed folder (the back end without a window, beside the installed one)
  // sets up the runtime with no uv on PATH or in HOME: the bundled uv is the one copied and used.
  const fs::path beside = stage / "lib/pelmor-studio/pelmor-dispatch";
  fs::copy_file(PELMOR_DISPATCH_PATH, beside);
  ReleaseServer server;
  server.publish("0.1.20", runtime_archive());
  HarnessOptions o;
  o.program = beside.string();
  o.timeout = std::chrono::seconds(90);
  o.env = {{"HOME", home.home().string()},
           {"XDG_DATA_HOME", home.data_home().string()},
           {"PATH", (work / "empty-path").string() + ":/bin"},
           {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")},
           {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
           {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
           {"NO_PROXY", "127.0.0.1,localhost"},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  o.unset_env = {"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", "TANDRELL_LEROBOT_ZIP_SHA256", "TANDRELL_LEROBOT_ZIP_SHA256_URL"};
  auto r = run_dispatch(
      {R"({"id":1,"cmd":"setup_run","args":{"force":false}})", R"({"id":2,"cmd":"setup_check","args":{}})"}, o);
  EXPECT_EQ(r.answer(1), (json{{"id", 1}, {"ok", nullptr}})) << r.stderr_text;
  EXPECT_EQ(r.answer(2)["ok"]["installed"], true) << r.stderr_text;
  EXPECT_EQ(read_file(home.app_data() / "bin/uv"), read_file(fake_uv));

  // Without a bundled uv the answer names the installed resource folder, where one can be put.
  if (fs::exists("/usr/bin/uv") || fs::exists("/usr/local/bin/uv")) return;  // this machine has its own
  fs::remove(stage / "lib/pelmor-studio/resources/uv/uv");
  fs::remove(home.app_data() / "bin/uv");
  auto missing = run_dispatch({R"({"id":1,"cmd":"setup_run","args":{"force":true}})"}, o);
  EXPECT_EQ(missing.answer(1)["err"], "Bundled uv binary not found for this platform. Install uv or add it to " +
                                          (stage / "lib/pelmor-studio/resources/uv").string() + ".")
      << missing.stderr_text;
}

TEST_F(PackageInstall, DebianPackageHoldsTheInstallAndNamesItsLibraries) {
  const fs::path out = work / "deb";
  auto packed =
      run({"cpack", "--config", std::string(PELMOR_BINARY_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B", out.string()},
          bundled);
  ASSERT_EQ(packed.code, 0) << packed.output;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << packed.output;

  auto listing = run({"dpkg-deb", "-c", deb.string()});
  ASSERT_EQ(listing.code, 0) << listing.output;
  for (const auto& item : INSTALLED) {
    EXPECT_NE(listing.output.find("./usr/" + item.path), std::string::npos) << item.path << "\n" << listing.output;
  }
  // The control fields a package index shows, the size counted as dpkg counts it (KiB per file).
  auto field = [&](const char* name) {
    auto r = run({"dpkg-deb", "-f", deb.string(), name});
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  };
  EXPECT_EQ(field("Section"), "science");
  EXPECT_EQ(field("Homepage"), PELMOR_HOMEPAGE);
  EXPECT_EQ(field("Maintainer"), PELMOR_MAINTAINER);
  EXPECT_NE(field("Description").find("\n ."), std::string::npos)
      << "no extended description: " << field("Description");
  const fs::path unpacked = work / "unpacked";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), unpacked.string()}).code, 0);
  std::uintmax_t kib = 0;
  for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
    if (e.is_regular_file() && !e.is_symlink())
      kib += (e.file_size() + 1023) / 1024;
    else
      kib += 1;  // a folder or a link, as dpkg-gencontrol counts them
  }
  const auto said = std::stoull(field("Installed-Size"));
  EXPECT_LE(said, kib + kib / 50 + 4) << "files: " << kib << " KiB";
  EXPECT_GE(said + kib / 50 + 4, kib) << "files: " << kib << " KiB";

  // lintian, as a Debian maintainer runs it: no error and no warning, pedantic tags shown.
  if (on_path("lintian")) {
    auto lint = run(
        {"lintian", "--pedantic", "--display-info", "--show-overrides", "--fail-on", "error,warning", deb.string()});
    EXPECT_EQ(lint.code, 0) << lint.output;
    EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
    EXPECT_EQ(lint.output.find("\nW: "), std::string::npos) << lint.output;
    if (lint.output.rfind("E: ", 0) == 0 || lint.output.rfind("W: ", 0) == 0) ADD_FAILURE() << lint.output;
    // The package's overrides take lintian's misreadings of the program, and each still matches one.
    const std::string shown = shown_tags(lint.output);
    for (const char* tag : {"spelling-error-in-binary", "unused-override", "mismatched-override"}) {
      EXPECT_EQ(shown.find(tag), std::string::npos) << tag << "\n" << lint.output;
    }
    // What the override took is no word of ours: a misspelling in a literal or a page fails.
    EXPECT_EQ(words_of_ours(overridden_misspellings(lint.output), project_texts()), std::set<std::string>{})
        << lint.output;
    std::printf("lintian --pedantic:\n%s", lint.output.c_str());
  } else {
    std::printf("lintian is not installed (scripts/install-deps.sh installs it): the package was not linted\n");
  }

  auto depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.output;
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl", "libarchive", "libsqlite3", "libsodium"}) {
    EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " in: " << depends.output;
  }
}

// The override takes the program's misreadings whole, so each is judged by the project's own texts: a
// reading that is a word of them is a misspelling of ours and fails, any other (a fragment of the
// program's bytes, a library's wording) passes. A package of a planted program with the package's
// override, through lintian, beside planted texts.
TEST_F(PackageInstall, LintianOverrideTakesNoWordOfOurTexts) {
  ASSERT_TRUE(on_path("lintian")) << "lintian is missing (scripts/install-deps.sh): the override was not checked";
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string planted;  // bytes added to the program
    std::string texts;    // the project's texts
    std::set<std::string> overridden, ours;
  } cases[] = {
      {"a library's wording",
       "Statement needs to be reseted\0"s,
       "db.reset();  // the statement is reset\n",
       {"reseted"},
       {}},
      {"a constant cut from a longer literal", "ment\0"s, "fail(\"the segment is not kept\");\n", {"ment"}, {}},
      {"a misspelling in a literal", "it occured\0"s, "fail(\"it occured\");\n", {"occured"}, {"occured"}},
      {"a misspelling in a page",
       "Could not recieve\0"s,
       "<p>Could not recieve the model</p>\n",
       {"recieve"},
       {"recieve"}},
      {"one of each",
       "installe\0it occured\0"s,
       "text(\"installed\");\ntext(\"It occured\");\n",
       {"installe", "occured"},
       {"occured"}},
  };
  auto arch = run({"dpkg", "--print-architecture"});
  ASSERT_EQ(arch.code, 0) << arch.output;
  while (!arch.output.empty() && arch.output.back() == '\n') arch.output.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = work / "planted";
    fs::remove_all(root);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/lib/pelmor-studio");
    fs::create_directories(root / "usr/share/lintian/overrides");
    write_file_or_throw(root / "DEBIAN/control", "Package: pelmor-studio\nVersion: 1.0\nArchitecture: " + arch.output +
                                                     "\nMaintainer: " PELMOR_MAINTAINER
                                                     "\nDescription: planted\n planted.\n");
    write_file_or_throw(root / "usr/lib/pelmor-studio/pelmor-studio", read_file(fake_uv) + c.planted);
    ::chmod((root / "usr/lib/pelmor-studio/pelmor-studio").c_str(), 0755);
    fs::copy_file(fs::path(PELMOR_SOURCE_DIR) / "packaging/pelmor-studio.lintian-overrides",
                  root / "usr/share/lintian/overrides/pelmor-studio");
    const fs::path deb = work / "planted.deb";
    auto built = run({"dpkg-deb", "--root-owner-group", "-b", root.string(), deb.string()});
    ASSERT_EQ(built.code, 0) << built.output;
    // Its other tags (a planted package has no copyright and no docs) are not this test's.
    auto lint = run({"lintian", "--display-info", "--show-overrides", deb.string()});
    const auto overridden = overridden_misspellings(lint.output);
    EXPECT_EQ(overridden, c.overridden) << lint.output;
    EXPECT_EQ(words_of_ours(overridden, c.texts), c.ours) << lint.output;
  }
}

// Only a program for the target is bundled: each of these stops the install with its reason, at
// configure time (-DPELMOR_BUNDLED_UV) as at install time (the environment), before anything is copied.
TEST_F(PackageInstall, BundledUvThatIsNoProgramForTheTargetIsRefused) {
  // An ELF machine number that is not this one's: AArch64 here, x86-64 elsewhere.
#if defined(__x86_64__)
  constexpr unsigned char OTHER_MACHINE = 0xb7;
#else
  constexpr unsigned char OTHER_MACHINE = 0x3e;
#endif
  auto elf = [](unsigned char type, unsigned char machine) {
    std::string head = std::string(
                           "\x7f"
                           "ELF\x02\x01\x01",
                           7) +
                       std::string(9, '\0');
    head += std::string(1, char(type)) + '\0' + std::string(1, char(machine)) + '\0';
    return head + std::string(64, '\0');
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"a shell script", FAKE_UV_SCRIPT, "not an executable program (no ELF header)"},
      {"a text file", "uv 0.4.0\n", "not an executable program (no ELF header)"},
      {"an object file", elf(1, 0x3e), "an ELF file but not an executable program"},
      {"a program for another architecture", elf(2, OTHER_MACHINE), "for another architecture"},
      {"an empty file", "", "not an executable program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path uv = work / "not-uv";
    write_file_or_throw(uv, c.bytes);
    ::chmod(uv.c_str(), 0755);
    const fs::path stage = work / "refused";
    auto installed = run({"cmake", "--install", PELMOR_BINARY_DIR, "--prefix", stage.string()},
                         "PELMOR_BUNDLED_UV=" + quoted(uv.string()) + " ");
    EXPECT_NE(installed.code, 0) << installed.output;
    EXPECT_NE(installed.output.find(c.reason), std::string::npos) << installed.output;
    EXPECT_FALSE(fs::exists(stage / "lib/pelmor-studio/resources/uv/uv"));
  }
  auto missing = run({"cmake", "--install", PELMOR_BINARY_DIR, "--prefix", (work / "refused").string()},
                     "PELMOR_BUNDLED_UV=" + quoted((work / "no-such-uv").string()) + " ");
  EXPECT_NE(missing.code, 0);
  EXPECT_NE(missing.output.find("names no file"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace pelmor::test
