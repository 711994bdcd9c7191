#pragma once
// The status line text of an HTTP answer, as error texts show it. Pure, any thread.
#include <string>

namespace pelmor::http {

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(long status);

}  // namespace pelmor::http
