#pragma once
// The system's error text in the form every message of this program shows it:
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace pelmor {

std::string os_error_text(int err);
// A std::error_code of the system category reads as above; any other category gives its message.
std::string os_error_text(const std::error_code& ec);

}  // namespace pelmor
