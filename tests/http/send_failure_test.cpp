// How callers say a failed send(): an answer past its cap is not a request that could not be sent.
#include "services/http/send_failure.hpp"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

TEST(SendFailure, AnAnswerPastItsCapIsSaidAsTooLarge) {
  // The cap text comes from answer_too_large_cause itself, while the rows below spell out the
  // wording expected for 1048576 bytes, so a change of wording fails here.
  const std::string capped =
      "error sending request for url (http://127.0.0.1:5/login): " + answer_too_large_cause(1048576);
  struct Case {
    const char* name;
    // An empty text means the error is not about a cap, and cause then equals error unchanged. The
    // last row holds the cap's words in the middle of another message, so a plain substring search
    // would fail it.
    std::string error, cause, text;
  } cases[] = {
      {"the client's text of a capped answer", capped,
       "answer too large from http://127.0.0.1:5/login: the response body is larger than 1048576 bytes",
       "Answer too large from Studio login at X: the response body is larger than 1048576 bytes"},
      {"a refused connection", "error sending request for url (http://127.0.0.1:5/login): Connection refused",
       "error sending request for url (http://127.0.0.1:5/login): Connection refused", ""},
      {"the words inside another cause", "the server said: the response body is larger than 3 bytes, it seems",
       "the server said: the response body is larger than 3 bytes, it seems", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_cause(c.error), c.cause);
    EXPECT_EQ(answer_too_large_text("Studio login at X", c.error), c.text);
  }
}

}  // namespace
}  // namespace pelmor::http
