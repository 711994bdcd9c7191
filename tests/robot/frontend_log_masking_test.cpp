// What the page writes to frontend.log loses every secret however it is spelled, and keeps every
// text that only talks about one.
#include <gtest/gtest.h>

#include "base/secret_mask.hpp"
#include "support/secret_spellings.hpp"

namespace pelmor {
namespace {

// One table: every spelling of a secret loses its value, and every text that only talks about one
// stays as it is.
TEST(FrontendLogMasking, EverySpellingOfASecretIsMaskedAndProseStays) {
  for (const auto& c : test::secret_spellings()) EXPECT_EQ(mask_secrets(c.text), c.stored()) << c.text;
}
}  // namespace
}  // namespace pelmor
