#pragma once
// How a caller says a failed send(). A service whose answer passed the request's cap was reached:
// its failure is an answer too large, not a failure to send or to reach it. Pure, any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmor::http {

// The client's cause for a body past its cap: "the response body is larger than N bytes".
std::string answer_too_large_cause(std::uint64_t cap);
// True when `error`, a failure of send() or download(), is an answer past its cap.
bool is_answer_too_large(std::string_view error);
// The cause a caller puts after its own words: "answer too large from <address>: the response body is
// larger than N bytes" for an answer past its cap; any other failure as the client gave it.
std::string failure_cause(std::string_view error);
// "Answer too large from <service>: the response body is larger than N bytes", for a caller whose own
// words would say the service was not reached; nothing for another failure.
std::string answer_too_large_text(std::string_view service, std::string_view error);

}  // namespace pelmor::http
