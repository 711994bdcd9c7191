/*
 * Turns minisign key text into a MinisignPublicKey and checks signatures over a block of bytes
 * with libsodium, with the Base64 conversion both need. Key and signature text may be the file
 * itself or Base64 of it: unwrap() brings both to the file, and lines() cuts that into the lines
 * whose number and prefixes are then checked. Parsing the key comes first, since verify_minisign()
 * takes the parsed form. Failures come back as error texts.
 */
#include "modules/updater/services/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace pelmor::updater {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Blank lines are dropped, so a trailing newline does not change the line counts the callers test.
// The views point into `text`, whose characters must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    auto line = trim(text.substr(i, j - i));
    if (!line.empty()) out.push_back(line);
    i = j + 1;
  }
  return out;
}

// The file itself when the text already is one, else the decoded Base64 wrapper.
Result<std::string> unwrap(std::string_view text) {
  text = trim(text);
  // ':' is not a Base64 character, so a wrapped file cannot match this prefix.
  if (text.starts_with("untrusted comment:")) return std::string(text);
  return base64_decode(text);
}

bool init_sodium() {
  // sodium_init() returns 1 when the library is already started, so only a negative value means
  // failure. The static keeps the first answer for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  init_sodium();
  // The computed length counts the closing NUL: 3 bytes need 5 places, and the resize below leaves
  // the 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // Whitespace is skipped; with no end pointer given, any other leftover character fails the call,
  // so text decodes whole or not at all.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("invalid base64");
  }
  out.resize(len);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  if (!init_sodium()) return std::unexpected("the signature library did not start");
  text = trim(text);
  if (text.empty()) return std::unexpected("the public key is empty");
  auto raw = base64_decode(text);
  std::string key_line;
  // 2 algorithm bytes, 8 of key id and 32 of key make 42. A key file with its comment line fails
  // to decode at the ':', and a wrapped one decodes to more than 42 bytes, so both take the other
  // branch.
  if (raw && raw->size() == 42) {
    key_line = std::string(text);  // just the key line
  } else {
    auto unwrapped = unwrap(text);
    if (!unwrapped) return std::unexpected("the public key is not valid Base64");
    auto ls = lines(*unwrapped);
    if (ls.size() != 2 || !ls[0].starts_with("untrusted comment:"))
      return std::unexpected("the public key is not a minisign public-key file");
    key_line = std::string(ls[1]);
  }
  auto bytes = base64_decode(key_line);
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
    return std::unexpected("the public key line is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view data, std::string_view signature) {
  if (!init_sodium()) return std::unexpected("the signature library did not start");
  auto file = unwrap(signature);
  if (!file) return std::unexpected("the signature is not valid Base64");
  auto ls = lines(*file);
  if (ls.size() != 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return std::unexpected("the signature is not a minisign signature file");
  auto sig = base64_decode(ls[1]);
  if (!sig || sig->size() != 74) return std::unexpected("the signature line is malformed");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected("the signature algorithm is not supported");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected("the signature was made with another key");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc;
  // "ED" signs the 64-byte BLAKE2b digest of the data, "Ed" the data itself; the wrong choice
  // would refuse a good signature.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected("the signature does not match the data");

  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return std::unexpected("the global signature is malformed");
  // The global signature covers the 64 signature bytes (74 less the 10 of algorithm and key id),
  // then the comment text without its prefix. This order ties the comment to this one signature.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += std::string(ls[2].substr(std::string_view("trusted comment: ").size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected("the trusted comment signature does not match");
  return {};
}

}  // namespace pelmor::updater
