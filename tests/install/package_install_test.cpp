// The installed program as a user receives it: `cmake --install` of this build tree into a staging
// prefix and `cpack -G DEB`, with a fake uv given as the bundled one; the desktop entry passes
// desktop-file-validate, the icons have their sizes, and the uv look-up of a program in the
// installed folder finds the bundled uv with nothing on PATH.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
};

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fake_uv(fake_uv);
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
  EXPECT_EQ(valid.output.find("error"), std::string::npos) << valid.output;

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
  auto depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.output;
  for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl", "libarchive", "libsqlite3", "libsodium"}) {
    EXPECT_NE(depends.output.find(lib), std::string::npos) << lib << " in: " << depends.output;
  }
}

}  // namespace
}  // namespace pelmor::test
