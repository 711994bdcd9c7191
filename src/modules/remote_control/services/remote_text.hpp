#pragma once
// Text forms shared by the remote runs: trims, number texts of command lines and start lines,
// the two nickname sanitisers, lossy decoding of child output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::remote {

// Unicode white space removed at both ends (trim_end, at the end only, is in base/text.hpp).
std::string trim(std::string_view s);
bool is_blank(std::string_view s);

// Shortest decimal text that reads back as the same double, never with an exponent and without a
// fractional part for whole values: 3600, 12.5, 0.00001, -0, 1 followed by 21 zeros for 1e21.
std::string format_f64(double value);
// The debug form of the inference start line: 30.0, 12.5, 1e-5, 1.5e16.
std::string format_f64_debug(double value);
// "Some(30.0)" / "None".
std::string format_some_f64(std::optional<double> value);

// One '_' per character (code point) that is not an ASCII letter or digit; nothing trimmed.
std::string sanitize_key_state_name(std::string_view nickname);
// Trim, drop leading '@', A-Z lower-cased, a-z 0-9 '-' kept, any other character one '-',
// '-' trimmed at both ends, empty gives "robot".
std::string sanitize_rollout_name(std::string_view name);

bool contains_nul(std::string_view s);

}  // namespace pelmor::remote

#include "base/text.hpp"
