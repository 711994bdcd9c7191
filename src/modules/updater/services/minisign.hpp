#pragma once
// minisign signatures (Ed25519, plain "Ed" and BLAKE2b-prehashed "ED"), checked with libsodium.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// `text` is the Base64 of the two-line public-key file (as configured), or that file itself, or just
// its key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// `signature` is the Base64 of the four-line signature file (as the manifest carries it) or the file.
// Checks the key id, the signature over the data and the global signature over the trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace pelmor::updater
