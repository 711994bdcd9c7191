#pragma once
// An optional count argument as the front end sends it: a non-negative JSON integer that fits the
// platform's size type. Mismatches read "invalid type: floating point `2.5`, expected usize" and
// "invalid value: integer `-1`, expected usize".
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pelmor {

struct CountArg {
  std::uint64_t value = 0;
};

// Found by records::decode_value through argument-dependent lookup.
Result<CountArg> decode_record(const Json& v, std::type_identity<CountArg>);

}  // namespace pelmor
