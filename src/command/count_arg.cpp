/*
 * Decodes a JSON integer into a count, refusing negative numbers and other types with different
 * texts.
 */
#include "command/count_arg.hpp"

#include "records/decode.hpp"

namespace pelmor {

Result<CountArg> decode_record(const Json& v, std::type_identity<CountArg>) {
  // Tested first, as a count above the int64_t maximum would not survive the signed read below.
  if (v.is_number_unsigned()) return CountArg{v.get<std::uint64_t>()};
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(records::invalid_value(v, "usize"));
    return CountArg{static_cast<std::uint64_t>(i)};
  }
  return std::unexpected(records::invalid_type(v, "usize"));
}

}  // namespace pelmor
