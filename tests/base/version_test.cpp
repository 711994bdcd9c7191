// The one version reader in each form its callers read: the signed update manifest, the desktop update
// check and release tags. Each row is one text read in all three forms, so where the forms part ways
// shows in one line.
#include "base/version.hpp"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

TEST(VersionForms, EachCallersAcceptedAndRefusedForms) {
  using V = std::optional<ParsedVersion>;
  auto nums = [](std::vector<std::uint64_t> n, std::string pre = {}) -> V {
    return ParsedVersion{std::move(n), std::move(pre)};
  };
  const V NONE = std::nullopt;
  constexpr VersionForm TAG = release_tag_form("pelmor/");
  struct Case {
    const char* text;  // read as is by the manifest and loose forms; after "pelmor/" by the tag form
    V manifest, loose, tag;
  };
  const Case cases[] = {
      {"1.2.3", nums({1, 2, 3}), nums({1, 2, 3}), nums({1, 2, 3})},
      {"v0.2.0", nums({0, 2, 0}), nums({0, 2, 0}), nums({0, 2, 0})},
      {"V1.2.3", nums({1, 2, 3}), nums({1, 2, 3}), NONE},
      {"vv1.2.3", NONE, nums({1, 2, 3}), NONE},
      {" 1.2.3\n", NONE, nums({1, 2, 3}), NONE},
      {"01.002.0003", nums({1, 2, 3}), nums({1, 2, 3}), nums({1, 2, 3})},
      {"+1.2.3", NONE, nums({1, 2, 3}), nums({1, 2, 3})},
      {"1.+2.3", NONE, nums({1}), nums({1, 2, 3})},
      {"-1.2.3", NONE, nums({1, 2, 3}), NONE},
      {"1.2.3-rc1", nums({1, 2, 3}, "rc1"), nums({1, 2, 3}), NONE},
      {"0.1.4-beta.1", nums({0, 1, 4}, "beta.1"), nums({0, 1, 4}), NONE},
      {"1.2.3+build-7", nums({1, 2, 3}), nums({1, 2, 3}), NONE},
      {"1.2.3-rc1+build", nums({1, 2, 3}, "rc1"), nums({1, 2, 3}), NONE},
      {"1.2.3-", nums({1, 2, 3}), nums({1, 2, 3}), NONE},
      {"1.2", NONE, nums({1, 2}), NONE},
      {"1.0", NONE, nums({1, 0}), NONE},
      {"1.2.0.1", NONE, nums({1, 2, 0, 1}), NONE},
      {"1.2.3.", NONE, nums({1, 2, 3}), NONE},
      {"1..3", NONE, NONE, NONE},
      {"release 2.", NONE, nums({2}), NONE},
      {"nightly", NONE, NONE, NONE},
      {"", NONE, NONE, NONE},
      {"v", NONE, NONE, NONE},
      {"1000000000.0.0", nums({1000000000, 0, 0}), nums({1000000000, 0, 0}), nums({1000000000, 0, 0})},
      {"1000000001.0.0", NONE, nums({1000000001, 0, 0}), nums({1000000001, 0, 0})},
      {"18446744073709551615.0.0", NONE, nums({UINT64_MAX, 0, 0}), nums({UINT64_MAX, 0, 0})},
      {"18446744073709551616.0.0", NONE, NONE, NONE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text, MANIFEST_VERSION_FORM), c.manifest) << "manifest: " << c.text;
    EXPECT_EQ(parse_version(c.text, LOOSE_VERSION_FORM), c.loose) << "loose: " << c.text;
    EXPECT_EQ(parse_version(std::string("pelmor/") + c.text, TAG), c.tag) << "tag: " << c.text;
  }
  // The tag form's prefix is whole and exact, and nothing may stand between it and the number.
  for (const char* text : {"1.2.3", "Pelmor/1.2.3", "pelmor/ 1.2.3", "kiosk/1.2.3", "pelmor/"})
    EXPECT_EQ(parse_version(text, TAG), NONE) << text;
  EXPECT_EQ(parse_version(" pelmor/1.2.3 ", TAG), nums({1, 2, 3}));
}

}  // namespace
}  // namespace pelmor
