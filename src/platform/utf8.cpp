#include "base/text.hpp"
#include "platform/process.hpp"

namespace pelmor {

// Kept for the declaration in process.hpp; the one decoder is base/text's.
std::string decode_utf8_lossy(std::string_view bytes) { return lossy_utf8(bytes); }

}  // namespace pelmor
