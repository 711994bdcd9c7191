/*
 * Turns text from the page into one bounded line for the frontend log.
 */
#include "modules/log/services/frontend_log_text.hpp"

#include "base/text.hpp"

namespace pelmor {

// Masking comes first, on the raw text, because the escapes change what the mask would see; the
// limit comes last, because escaping can lengthen the text.
std::string frontend_log_text(std::string_view text, std::size_t limit) {
  const std::string masked = mask_secrets(text);
  std::string s = escape_controls(is_valid_utf8(masked) ? masked : lossy_utf8(masked));
  if (s.size() <= limit) return s;
  // Steps back over UTF-8 continuation bytes. With limit 32 and a three-byte character at bytes 30
  // to 32, cut goes 32, 31, 30 and the whole character is dropped; the dots then make 33 bytes.
  // The result can thus be up to 3 bytes longer than limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

}  // namespace pelmor
