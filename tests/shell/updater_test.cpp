// The updater against a fake manifest server on 127.0.0.1: the offered version, the signature check
// before anything is kept, and the diagnostics command's exact texts.
#include "modules/updater/services/updater.hpp"

#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "modules/updater/services/minisign.hpp"
#include "support/temp_home.hpp"

namespace pelmor::updater {
namespace {

// A minisign key pair made for the test, with its public-key file and signing in minisign's format.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Every TestKey carries these same eight bytes, so a signature made with a second key differs
  // from the first key's in the cryptography alone, not in its key id.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  TestKey() {
    // sodium_init returns 1 when the library is already initialised, as for the second key in one
    // test, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The base64 is applied twice. The inner line holds 2 marker bytes, 8 id bytes and 32 key bytes,
  // 42 in all, giving 56 characters; then the whole two-line file is encoded again to fit in one
  // setting. The id in the comment line is the same eight bytes written last to first.
  std::string pubkey_setting() const {
    std::string line = base64_encode("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), 32));
    return base64_encode("untrusted comment: minisign public key 0807060504030201\n" + line + "\n");
  }
  // Builds a whole signature file and encodes it again as one base64 string. With prehash the
  // signed message is the 64-byte BLAKE2b digest of the data and the marker is "ED"; without it
  // the data itself is signed and the marker is "Ed". Marker and message must change together.
  std::string sign(const std::string& data, bool prehash = true) const {
    unsigned char sig[64];
    std::string message = data;
    if (prehash) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    const std::string comment = "timestamp:1700000000\tfile:PelmorStudio_0.2.0_amd64.AppImage";
    // The second signature covers the 64 raw bytes of the first followed by the comment text,
    // without the "trusted comment: " label or the newline, so neither part can be swapped alone.
    std::string global_input = std::string(reinterpret_cast<const char*>(sig), 64) + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       base64_encode(std::string(prehash ? "ED" : "Ed") + key_id +
                                     std::string(reinterpret_cast<const char*>(sig), 64)) +
                       "\ntrusted comment: " + comment + "\n" +
                       base64_encode(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    return base64_encode(file);
  }
};

class FakeUpdateServer {
 public:
  FakeUpdateServer() {
    // Binding before the thread starts fixes the port early, so url() can read m_port without the
    // lock.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's own threads while the test swaps the answers, so both sides
      // take the mutex.
      std::lock_guard lock(m_mutex);
      res.status = m_status;
      res.set_content(m_manifest, "application/json");
    });
    m_server.Get("/artifact", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      ++m_downloads;
      res.set_content(m_artifact, "application/octet-stream");
    });
    // A body with no length that never ends, until the client goes away.
    m_server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider never marks the body as done, so 64 KiB pieces keep coming until a write
      // fails and the false result ends the response.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        static const std::string piece(64 << 10, 'E');
        return sink.write(piece.data(), piece.size());
      });
    });
    // listen_after_bind blocks until the server is stopped, hence the thread. The constructor then
    // waits for the server to run, so that no request or stop comes too early.
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::yield();
  }
  // Stopping makes the listening call return, which lets the join finish. The join must come
  // before the members go, since the thread and the handlers use them.
  ~FakeUpdateServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  void set(int status, std::string manifest) {
    std::lock_guard lock(m_mutex);
    m_status = status;
    m_manifest = std::move(manifest);
  }
  void set_artifact(std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_artifact = std::move(bytes);
  }
  // The signature is passed in as it is and need not match what /artifact serves, which lets a
  // test offer a bad one.
  std::string manifest_offering(const std::string& version, const std::string& signature) const {
    Json m{{"version", version},
           {"notes", "Release notes"},
           {"pub_date", "2025-01-01T00:00:00Z"},
           {"force", false},
           {"platforms", {{"linux-x86_64", {{"url", url("/artifact")}, {"signature", signature}}}}}};
    return m.dump();
  }

 private:
  httplib::Server m_server;
  std::thread m_thread;
  std::mutex m_mutex;
  int m_port = 0;
  int m_status = 200;
  int m_downloads = 0;
  std::string m_manifest = "{}", m_artifact;
};

struct CapturedOutput {
  std::FILE* file = std::tmpfile();
  ~CapturedOutput() { std::fclose(file); }
  // Reads from the start of the file on each call, so the result is everything written so far.
  std::string text() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
};

// This tail belongs to the returned error only: the printed line is expected to break right after
// the failure's own text.
const char* CAUSES =
    "\n\nPossible causes:\n- Network connectivity issues\n- GitHub API rate limiting\n- SSL certificate problems\n"
    "- Corporate firewall blocking requests\n- Missing User-Agent headers";

TEST(Updater, DebugCheckUpdatesAnswers) {
  test::TempHome home;
  TestKey key;
  FakeUpdateServer server;
  const UpdaterSettings settings{server.url("/latest.json"), key.pubkey_setting()};

  // The signature is over "x" and no artifact has been set, so the answers here depend on the
  // version alone: a check does not verify the signature against any download.
  server.set(200, server.manifest_offering("0.1.4", key.sign("x")));
  {
    CapturedOutput out;
    auto r = run_debug_check_updates(settings, out.file);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json("No updates available"));
    EXPECT_EQ(out.text(),
              "🔍 Debug: Starting update check...\n🔍 Debug: Updater obtained successfully, checking for updates...\n"
              "ℹ️ Debug: No updates available\n");
  }
  server.set(200, server.manifest_offering("0.2.0", key.sign("x")));
  {
    CapturedOutput out;
    auto r = run_debug_check_updates(settings, out.file);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json("Update found: 0.2.0"));
    EXPECT_NE(out.text().find("✅ Debug: Update found: 0.2.0\n"), std::string::npos);
  }
  struct Failure {
    int status;
    std::string manifest;
    std::string display;
  } failures[] = {
      {500, "{}", "the update server answered with status 500"},
      {200, "not json", "the update manifest is not valid JSON"},
      {200, R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform linux-x86_64 was not found in the update manifest"},
  };
  for (const auto& f : failures) {
    server.set(f.status, f.manifest);
    CapturedOutput out;
    auto r = run_debug_check_updates(settings, out.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Update check failed: " + f.display + CAUSES);
    EXPECT_NE(out.text().find("❌ Debug: Update check failed: " + f.display + "\n❌ Debug: Error details: "),
              std::string::npos);
  }
  // An unreachable endpoint: a port that was free a moment ago.
  int closed_port;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it chose. The socket never listens, and closing it leaves nothing to answer
    // there.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    close(fd);
  }
  CapturedOutput out;
  auto r = run_debug_check_updates(
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/latest.json", key.pubkey_setting()}, out.file);
  ASSERT_FALSE(r);
  // Only the two ends are compared, because the middle is the connection error's own wording.
  EXPECT_TRUE(r.error().starts_with("Update check failed: "));
  EXPECT_TRUE(r.error().ends_with("\n- Missing User-Agent headers"));
}

// Both cases fail before any request is made. The output therefore stops after two lines, without
// the "obtained successfully" one, and the returned error has no list of causes.
TEST(Updater, UpdaterThatCannotBeBuilt) {
  TestKey key;
  struct Case {
    UpdaterSettings settings;
    std::string error;
  } cases[] = {
      {{"https://updates.pelmor.example/updater/latest.json", ""},
       "invalid updater public key: the public key is empty"},
      {{"http://updates.pelmor.example/updater/latest.json", key.pubkey_setting()},
       "the update endpoint must use HTTPS: http://updates.pelmor.example/updater/latest.json"},
  };
  for (const auto& c : cases) {
    CapturedOutput out;
    auto r = run_debug_check_updates(c.settings, out.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to get updater: " + c.error);
    EXPECT_EQ(out.text(), "🔍 Debug: Starting update check...\n❌ Debug: Failed to get updater: " + c.error + "\n");
  }
}

TEST(Updater, DownloadKeepsOnlyVerifiedBytes) {
  TestKey key, other;
  FakeUpdateServer server;
  const std::string artifact(100000, 'A');
  server.set_artifact(artifact);
  auto updater = Updater::build({server.url("/latest.json"), key.pubkey_setting()});
  ASSERT_TRUE(updater);
  // Both signature formats must pass. The failures are a signature over one extra byte, one from
  // another key with the same id, and a file that does not parse.
  struct Case {
    std::string signature;
    bool verifies;
  } cases[] = {
      {key.sign(artifact, true), true},
      {key.sign(artifact, false), true},
      {key.sign(artifact + "B"), false},
      {other.sign(artifact), false},
      {base64_encode("untrusted comment: x\nnot a signature\n"), false},
  };
  for (const auto& c : cases) {
    server.set(200, server.manifest_offering("0.2.0", c.signature));
    auto check = updater->check();
    // Two layers are tested: the outer one is empty when the check failed, the inner one when
    // there is no newer version.
    ASSERT_TRUE(check && *check);
    std::size_t received = 0;
    std::optional<std::size_t> total;
    // The second callback gets the size of each new piece, not a running total, so the test adds
    // them up.
    DownloadProgress progress{[&](std::optional<std::size_t> n) { total = n; }, [&](std::size_t n) { received += n; }};
    auto bytes = updater->download(**check, progress);
    EXPECT_EQ(bytes.has_value(), c.verifies);
    if (bytes) {
      EXPECT_EQ(*bytes, artifact);
    } else {
      EXPECT_TRUE(bytes.error().starts_with("signature verification failed: ")) << bytes.error();
    }
    // This holds for the rejected cases too: the whole body arrives and is reported before the
    // signature decides.
    EXPECT_EQ(received, artifact.size());
    EXPECT_EQ(total, artifact.size());
  }
}

// An artifact is held in memory until it verifies: a body that never ends is cut at the size the
// manifest declares (and a margin), not read for the whole time-out.
TEST(Updater, AnEndlessArtifactIsCutAtItsDeclaredSize) {
  TestKey key;
  FakeUpdateServer server;
  // The ordinary manifest is parsed and altered, so only the address and the declared size differ
  // from a normal offer.
  Json m = Json::parse(server.manifest_offering("0.2.0", key.sign("x")));
  m["platforms"]["linux-x86_64"]["url"] = server.url("/endless");
  m["platforms"]["linux-x86_64"]["size"] = 100000;
  server.set(200, m.dump());
  auto updater = Updater::build({server.url("/latest.json"), key.pubkey_setting()});
  ASSERT_TRUE(updater);
  auto check = updater->check();
  ASSERT_TRUE(check && *check);
  EXPECT_EQ((*check)->size, 100000u);
  // The peak resident size, in KiB on Linux, covers the whole process and never falls, so the
  // difference is printed for information and not asserted.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::size_t received = 0;
  DownloadProgress progress{[](std::optional<std::size_t>) {}, [&](std::size_t n) { received += n; }};
  auto bytes = updater->download(**check, progress);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(bytes);
  // The limit is the declared size plus 1 MiB: 100000 + 1048576 = 1148576 bytes.
  EXPECT_NE(bytes.error().find("the response body is larger than " + std::to_string(100000 + (1 << 20)) + " bytes"),
            std::string::npos)
      << bytes.error();
  // The piece that would cross the limit must not be reported as progress.
  EXPECT_LE(received, 100000u + (1 << 20));
  std::printf("endless artifact: %zu bytes received, peak memory growth %ld KiB\n", received,
              after.ru_maxrss - before.ru_maxrss);
}

TEST(Updater, InstallOnlyOverAnAppImage) {
  test::TempHome home;
  // A value inherited from the environment would name a real file for install to overwrite, so it
  // is cleared before the first call.
  unsetenv("APPIMAGE");
  EXPECT_FALSE(Updater::install("bytes"));
  const auto target = home.root() / "PelmorStudio.AppImage";
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
  }
  setenv("APPIMAGE", target.c_str(), 1);
  ASSERT_TRUE(Updater::install("new bytes"));
  // Cleared before the remaining assertions, so that a failure there cannot leave the variable set
  // for later tests.
  unsetenv("APPIMAGE");
  std::FILE* f = std::fopen(target.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The zeroed buffer, read to at most 31 bytes, stays a terminated string for the comparison
  // below.
  char buf[32] = {0};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, f), std::string_view("new bytes").size());
  std::fclose(f);
  EXPECT_STREQ(buf, "new bytes");
}

TEST(Updater, VersionOrder) {
  EXPECT_EQ(compare_versions("0.1.4", "0.1.4"), 0);
  EXPECT_EQ(compare_versions("v0.2.0", "0.1.4"), 1);
  // Parts compare as numbers: 10 is above 4, though as text "10" would sort before "4".
  EXPECT_EQ(compare_versions("0.1.10", "0.1.4"), 1);
  // A pre-release comes before the release with the same three numbers.
  EXPECT_EQ(compare_versions("0.1.4-beta.1", "0.1.4"), -1);
  // Two parts do not make a version, so there is no order at all, which differs from being equal.
  EXPECT_EQ(compare_versions("1.0", "0.1.4"), std::nullopt);
  EXPECT_TRUE(transport_allowed("https://updates.pelmor.example/x"));
  EXPECT_TRUE(transport_allowed("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(transport_allowed("http://localhost/x"));
  // The host must match as a whole; comparing only the start of the address would take this one
  // for loopback.
  EXPECT_FALSE(transport_allowed("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(transport_allowed("http://updates.pelmor.example/x"));
  EXPECT_FALSE(transport_allowed("file:///tmp/x"));
}

}  // namespace
}  // namespace pelmor::updater
