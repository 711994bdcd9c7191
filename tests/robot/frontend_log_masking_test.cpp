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

// Read line by line, as a run's output is, with what each line leaves carried to the next: every
// spelling on one line, every split one and every one printed line by line is stored as the whole
// text is.
TEST(FrontendLogMasking, LineByLineEveryLineAndEverySplitSpellingIsMaskedAsAWhole) {
  for (const auto& c : test::secret_spellings()) {
    if (c.text.find('\n') != std::string::npos && c.split == 0 && !c.lines) continue;
    LineCarry named;
    std::string masked;
    for (std::size_t from = 0; from <= c.text.size();) {
      const std::size_t lf = std::min(c.text.find('\n', from), c.text.size());
      const std::string_view line = std::string_view(c.text).substr(from, lf - from);
      const auto m = masked_line_secrets(line, named);
      masked += m ? *m : std::string(line);
      if (lf < c.text.size()) masked += '\n';
      from = lf + 1;
    }
    EXPECT_EQ(masked, c.stored()) << c.text;
    EXPECT_FALSE(named) << c.text;
  }
}
}  // namespace
}  // namespace pelmor
