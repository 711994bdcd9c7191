// The queue: id segments, the canonical document and its digest, duplicates, the identity, and the
// trust test of presigned addresses (pure tables).
#include <cmath>

#include <gtest/gtest.h>

#include "dataset_sync/sync_fakes.hpp"
#include "modules/dataset_sync/services/canonical_json.hpp"
#include "modules/dataset_sync/services/upload_url.hpp"

namespace pelmor::dataset_sync::test {
namespace {

// Each id is trimmed, checked, then escaped byte by byte: a byte outside the plain set becomes "~"
// and two uppercase hex digits. "é" is two UTF-8 bytes, hence "~C3~A9". "~" is escaped too
// ("~7E"), so the plain id "a~20b" cannot end up as the same segment as "a b".
TEST(SyncSegment, MapsAndRefuses) {
  struct Case {
    std::string id;
    std::string expected;  // "!message" for a refusal
  };
  // The relative names are refused only when they are the whole trimmed id: " .. " fails while
  // "..." and ".a" pass unchanged. Trimming also covers the ideographic space U+3000, so a text of
  // blanks counts as empty. The length limit is inclusive: 256 passes, 257 does not.
  const std::vector<Case> cases = {
      {"robot-1", "robot-1"},
      {"  a b  ", "a~20b"},
      {"owner/name", "owner~2Fname"},
      {"~", "~7E"},
      {"é", "~C3~A9"},
      {"a\\b", "a~5Cb"},
      {"...", "..."},
      {".a", ".a"},
      {".", "!robotId cannot be a relative path segment"},
      {" .. ", "!robotId cannot be a relative path segment"},
      {" \t\u3000", "!robotId cannot be empty"},
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(257, 'x'), "!robotId is too long"},
  };
  for (const auto& c : cases) {
    auto got = validate_sync_path_segment(c.id, "robotId");
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error(), c.expected.substr(1));
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is read here only
      // if there is an error to read.
      ASSERT_TRUE(got) << c.id << ": " << got.error();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// The digest is taken over text, so equal documents must give equal bytes. Keys are sorted by
// their UTF-8 bytes at each depth, which puts "Z" (5A) before "z" (7A) before "é" (C3), and no
// blanks are written.
TEST(CanonicalJson, SortedCompactAndKindKeeping) {
  // Only quotes, backslashes and characters below 0x20 are escaped; "/", "é" and 0x7f go out raw.
  // Numbers keep their kind: 30 and 30.0 stay different, and the largest unsigned and smallest
  // signed 64-bit integers must not pass through a double, which would round the first one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":{"d":[1,2.0,-3],"c":null},"ab":true,"":false})",
       R"({"":false,"a":{"c":null,"d":[1,2.0,-3]},"ab":true,"b":1})"},
      {R"("q\" b\\ t\t u\u001f / é \u007f")", "\"q\\\" b\\\\ t\\t u\\u001f / é \x7f\""},
      {R"("\b\f\n\r\u0001")", R"("\b\f\n\r\u0001")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"30", "30"},
      {"30.0", "30.0"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
  };
  for (const auto& [in, out] : cases) {
    auto got = canonical_json(nlohmann::json::parse(in));
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, out) << in;
  }
}

// The layout switches at fixed sizes: 1e15 is written out in full with ".0", 1e16 takes an
// exponent; 1e-5 is written out, 1e-6 takes an exponent. A different choice at either edge changes
// the digest of documents that hold such numbers.
TEST(CanonicalJson, DoublesInTheirShortestLayout) {
  const std::vector<std::pair<double, std::string>> cases = {{100.0, "100.0"},
                                                             {1e15, "1000000000000000.0"},
                                                             {1e16, "1e+16"},
                                                             {1e-5, "0.00001"},
                                                             {1e-6, "1e-6"},
                                                             {1.5e-7, "1.5e-7"},
                                                             {0.0, "0.0"},
                                                             {-0.0, "-0.0"},
                                                             {1.5, "1.5"},
                                                             {-2.25, "-2.25"},
                                                             {0.1, "0.1"},
                                                             {123456.789, "123456.789"},
                                                             {1.7976931348623157e308, "1.7976931348623157e+308"},
                                                             {5e-324, "5e-324"},
                                                             {1234567890123456789.0, "1.2345678901234568e+18"}};
  // Comparing text and not values matters for -0.0, which equals 0.0 as a double but must keep its
  // sign here.
  for (const auto& [d, text] : cases) EXPECT_EQ(canonical_double(d), text) << text;
  // JSON has no spelling for NaN. The library's own dump would write null, so the canonical form
  // has to refuse it explicitly.
  EXPECT_FALSE(canonical_json(nlohmann::json(std::nan(""))));
}

// Two kinds of refusal are kept apart: "invalid" for texts that are not accepted as an absolute
// address, "untrusted" for well-formed ones with the wrong scheme or host. The host needs at least
// one label and a dot before the domain, so "bucket.r2.example.net" passes, while "r2.example.net"
// itself and "evilr2.example.net" do not.
TEST(UploadUrl, TrustedDomainOnADotBoundary) {
  struct Case {
    std::string url;
    std::string expected;  // the href, or "!" + error prefix
  };
  const std::string domain = "r2.example.net";
  // The accepted rows also fix the normal form that href() returns: scheme and host in lower case,
  // the default port 443 dropped but 8443 kept, the fragment removed, and an empty path turned
  // into "/". The query stays as it was, since the signature of a presigned address travels in it.
  const std::vector<Case> cases = {
      {"https://bucket.r2.example.net/a/b?X-Sig=1", "https://bucket.r2.example.net/a/b?X-Sig=1"},
      {"HTTPS://Bucket.R2.Example.Net:443/k", "https://bucket.r2.example.net/k"},
      {"https://a.b.r2.example.net:8443/k#frag", "https://a.b.r2.example.net:8443/k"},
      {"https://bucket.r2.example.net", "https://bucket.r2.example.net/"},
      {"http://bucket.r2.example.net/k", "!Backend returned an untrusted upload URL"},
      {"https://r2.example.net/k", "!Backend returned an untrusted upload URL"},
      {"https://evilr2.example.net/k", "!Backend returned an untrusted upload URL"},
      {"https://bucket.r2.example.net.evil.com/k", "!Backend returned an untrusted upload URL"},
      {"https://127.0.0.1/k", "!Backend returned an untrusted upload URL"},
      {"https://[::1]/k", "!Backend returned an untrusted upload URL"},
      {"ftp://bucket.r2.example.net/k", "!Backend returned an untrusted upload URL"},
      {"/relative/path", "!Backend returned an invalid upload URL: "},
      {"not a url", "!Backend returned an invalid upload URL: "},
      {"", "!Backend returned an invalid upload URL: "},
      // Texts two parsers could read differently are refused rather than guessed at.
      {"https://bucket.r2.example.net\\@evil.com/", "!Backend returned an invalid upload URL: "},
      {"https://user:pw@bucket.r2.example.net/k", "!Backend returned an invalid upload URL: "},
      {"https://bucket.r2.example.net%2eevil.com/k", "!Backend returned an invalid upload URL: "},
      {"https://bucket.r2.example.net/\tk", "!Backend returned an invalid upload URL: "},
      {"https://bucket.r2.example.net:99999/k", "!Backend returned an invalid upload URL: invalid port number"},
  };
  for (const auto& c : cases) {
    auto got = check_upload_url(c.url, domain);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got) << c.url;
      // Only the start is compared, because some of the expected errors go on with a detail after
      // the colon.
      EXPECT_TRUE(got.error().starts_with(c.expected.substr(1))) << c.url << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(got->href(), c.expected);
    }
  }
  // The configured domain has a check of its own: it must not be empty or start with a dot, but a
  // single label is enough. SyncFixture relies on that when it trusts "localhost" for a store at
  // "bucket.localhost".
  EXPECT_FALSE(check_trusted_domain(""));
  EXPECT_FALSE(check_trusted_domain(".example.net"));
  EXPECT_TRUE(check_trusted_domain("localhost"));
}

// The steps build on each other in one temporary home: first the variable decides, then it is
// blanked and each later answer comes from the settings file as it stands at that moment. The
// answers change with the file, so a cached value would fail this test.
TEST(BaseUrl, EnvironmentFirstThenTheSettings) {
  pelmor::test::TempHome home;
  pelmor::test::EnvGuard env;
  // Outer blanks go first, then the trailing slashes. The "/v1/graphql" tail stays, unlike in an
  // address taken from the settings file.
  env.set("PELMOR_DATASET_SYNC_API_BASE_URL", "  https://sync.example.net/v1/graphql//  ");
  EXPECT_EQ(*dataset_sync_api_base_url(), "https://sync.example.net/v1/graphql");
  // Nothing is left of this value after trimming, so it counts as not set. It stays in place for
  // the rest of the test and lets the settings file decide.
  env.set("PELMOR_DATASET_SYNC_API_BASE_URL", " // ");
  const auto settings = home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json";
  // No file: production, the address the settings page shows.
  EXPECT_EQ(*dataset_sync_api_base_url(), std::string("https://") + PELMOR_PROD_API_HOST);
  fs::create_directories(settings.parent_path());
  // The same reading as the settings page: the local default and the refusal of unknown names.
  { std::ofstream(settings) << R"({"environment":"local"})"; }
  EXPECT_EQ(*dataset_sync_api_base_url(), std::string("http://") + PELMOR_LAN_DEV_HOST + ":5200");
  { std::ofstream(settings) << R"({"environment":"prod"})"; }
  // An unknown name is an error and does not fall back to production, so a typing mistake cannot
  // send data to the wrong service.
  EXPECT_EQ(dataset_sync_api_base_url().error(), "Unknown desktop environment 'prod'");
  {
    std::ofstream(settings) << R"({"environment":"local","custom_graphql_api_url":"http://127.0.0.1:7/v1/graphql//"})";
  }
  // The custom address wins over the "local" environment in the same file, and it loses its
  // GraphQL tail because the sync needs the base address.
  EXPECT_EQ(*dataset_sync_api_base_url(), "http://127.0.0.1:7");
  { std::ofstream(settings) << "{not json"; }
  // A file that exists but cannot be parsed is an error; only a missing file means the default.
  auto bad = dataset_sync_api_base_url();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse desktop environment settings ")) << bad.error();

  const std::vector<std::pair<std::string, std::string>> tails = {
      {"https://a.net/v1/graphql", "https://a.net"},
      {"https://a.net/v1/graphql///", "https://a.net"},
      {"https://a.net/graphql/", "https://a.net/graphql"},
      {"https://a.net/V1/GraphQL", "https://a.net/V1/GraphQL"},
      {"/v1/graphql", ""}};
  for (const auto& [in, out] : tails) EXPECT_EQ(base_url_from_graphql(in), out) << in;
}

// Googletest builds a new fixture for each test, so each starts with its own migrated database and
// an empty queue, and the row counts below need no clean-up.
class Queue : public ::testing::Test {
 protected:
  SyncFixture f;
};

TEST_F(Queue, NewDocumentThenDuplicate) {
  const nlohmann::json meta = nlohmann::json::parse(R"({"fps":30,"info":{"b":[1,2],"a":"x"}})");
  auto first = queue_dataset_metadata_upload(f.conn(), " robot ", "owner/set", meta);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->state, "queued");
  const auto identity = load_installation_identity(f.conn());
  ASSERT_TRUE(identity);
  // The key is built from the installation id, the two escaped ids and the digest: " robot "
  // becomes "robot" and "owner/set" becomes "owner~2Fset". With the digest as file name, changed
  // metadata gets a new key instead of replacing the earlier object.
  EXPECT_EQ(first->objectKey,
            identity->installationId + "/robot/owner~2Fset/metadata/" + first->payloadSha256 + ".json");
  EXPECT_EQ(first->payloadSha256.size(), 64u);

  // The same members in another order are the same document.
  auto again = queue_dataset_metadata_upload(f.conn(), " robot ", "owner/set",
                                             nlohmann::json::parse(R"({"info":{"a":"x","b":[1,2]},"fps":30})"));
  ASSERT_TRUE(again);
  // A duplicate is a success that returns the row already stored, so a caller can queue the same
  // document again without checking first.
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->objectKey, first->objectKey);
  EXPECT_EQ(again->payloadSha256, first->payloadSha256);

  // 30 against 30.0, an untrimmed id, and changed metadata are three more documents.
  auto as_double = queue_dataset_metadata_upload(f.conn(), " robot ", "owner/set",
                                                 nlohmann::json::parse(R"({"fps":30.0,"info":{"b":[1,2],"a":"x"}})"));
  // "robot" and " robot " share a key segment, but the payload holds the id as given, so the
  // digests differ.
  auto trimmed = queue_dataset_metadata_upload(f.conn(), "robot", "owner/set", meta);
  auto changed = queue_dataset_metadata_upload(f.conn(), " robot ", "owner/set", nlohmann::json{{"fps", 31}});
  for (auto* q : {&as_double, &trimmed, &changed}) {
    ASSERT_TRUE(*q);
    EXPECT_FALSE((*q)->duplicate);
  }
  // The two keys agree up to "/metadata/" and part only in the digest that follows.
  EXPECT_EQ(trimmed->objectKey.substr(0, first->objectKey.find("/metadata/")),
            first->objectKey.substr(0, first->objectKey.find("/metadata/")));
  // One row for the first call and one for each of the three variants; the duplicate added none.
  EXPECT_EQ(f.rows().size(), 4u);

  // The row keeps the ids as given and the payload names the installation.
  auto payload = f.conn().run([&](SQLite::Database& d) -> Result<std::string> {
    SQLite::Statement st(d, "SELECT payload_json, robot_id, customer_id FROM dataset_metadata_upload WHERE id = ?");
    // Bind positions count from 1, while the columns read below count from 0.
    st.bind(1, first->id);
    st.executeStep();
    EXPECT_EQ(st.getColumn(1).getString(), " robot ");
    EXPECT_TRUE(st.getColumn(2).isNull());
    return st.getColumn(0).getString();
  });
  ASSERT_TRUE(payload);
  // The whole envelope is canonical too, not just the metadata: its keys are sorted, and a missing
  // customer is written as null instead of being left out.
  EXPECT_EQ(*payload,
            R"({"customerId":null,"datasetId":"owner/set","installationId":")" + identity->installationId +
                R"(","metadata":{"fps":30,"info":{"a":"x","b":[1,2]}},"robotId":" robot ","schemaVersion":1})");
}

TEST_F(Queue, RefusalsNameTheFieldAndWriteNothing) {
  // Both ids are bad here, and the error names the robot id, which fixes the order of the checks.
  // The second call has a good robot id and so reaches the dataset id.
  auto bad = queue_dataset_metadata_upload(f.conn(), ".", "", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "robotId cannot be a relative path segment");
  bad = queue_dataset_metadata_upload(f.conn(), "r", "  ", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "datasetId cannot be empty");
  EXPECT_TRUE(f.rows().empty());

  // Without the identity row its message wins over the ids'.
  f.exec("DELETE FROM installation_identity");
  bad = queue_dataset_metadata_upload(f.conn(), ".", "", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to load installation identity: Custom Error: installation identity is missing");
}

// The customer id is empty at first, and the update made behind the service's back shows in the
// next read, so the identity must come from the row each time. The creation time must spell UTC as
// "+00:00", not "Z".
TEST_F(Queue, IdentityReadsTheStoredRow) {
  auto identity = load_installation_identity(f.conn());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->installationId.size(), 36u);
  EXPECT_FALSE(identity->customerId);
  EXPECT_TRUE(identity->createdAt.ends_with("+00:00")) << identity->createdAt;
  f.exec("UPDATE installation_identity SET customer_id = 'cust-9'");
  EXPECT_EQ(load_installation_identity(f.conn())->customerId, std::optional<std::string>("cust-9"));
}

}  // namespace
}  // namespace pelmor::dataset_sync::test
