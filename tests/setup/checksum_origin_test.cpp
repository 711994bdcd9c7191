// The checksum address derived from an archive's address carries the origin of the document that
// named the archive, through a resolver that rebinds the archive's host to 127.0.0.1: a remote
// manifest's archive gets no checksum request sent here, and the refusal fails the check instead of
// counting as a missing checksum. Real HTTPS on 127.0.0.1 with a certificate made for the test.
#include <gtest/gtest.h>

#include "modules/setup/services/release_sources.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/rebinding_http.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificate.hpp"

namespace pelmor::test {
namespace {

TEST(ChecksumOrigin, ARemoteManifestsArchiveGetsNoChecksumFromThisMachine) {
  TestCertificate cert("127.0.0.1", "DNS:archive.test");
  LoopbackServer server("127.0.0.1",
                        std::make_unique<httplib::SSLServer>(cert.cert_path().c_str(), cert.key_path().c_str()));
  // This machine's listener has no checksum: the answer an unenforced install reads as "missing".
  server.routes().Get("/rel/a.zip.sha256", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  RebindingHttp http(cert.cert_path());
  // The archive's host answered a remote address when the archive came; it answers this machine now.
  http.answer("archive.test", server.port(), "127.0.0.1");
  TempHome home;
  const auto archive = home.root() / "a.zip";
  write_file(archive, "PK\x05\x06" + std::string(18, '\0'));
  const std::string url = "https://archive.test:" + std::to_string(server.port()) + "/rel/a.zip";
  const std::string sum = url + ".sha256";
  const std::string skipped = "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)";

  struct Case {
    std::string what, named_by, error;  // error empty: the 404 is read as a missing checksum
  } cases[] = {
      {"named by a remote manifest", "https://updates.test/latest.json?key=k1",
       "Failed to download zip checksum " + sum + ": refused " + sum +
           " named by https://updates.test/latest.json: a remote host may not send a request to this machine "
           "(127.0.0.1)"},
      {"named by a manifest from loopback", server.url("/latest.json", "https"), ""},
      {"the user's own address", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.seen().size();
    std::vector<setup::SetupProgressEvent> events;
    auto r = setup::verify_runtime_archive(
        http, setup::ReleaseSources{}, [&](const setup::SetupProgressEvent& e) { events.push_back(e); }, url, archive,
        std::nullopt, c.named_by);
    EXPECT_EQ(http.origins().back(), c.named_by);
    const bool was_skipped = std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.status == "success" && e.message.value_or("") == skipped;
    });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(was_skipped);
      EXPECT_EQ(server.seen().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(was_skipped);
    EXPECT_EQ(server.seen().size(), before);
  }
}

}  // namespace
}  // namespace pelmor::test
