#pragma once
// What the page may put into frontend.log: one call is one line, secrets never reach the file, and a
// message has a bounded length. Pure, any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmor {

// The escaped message is cut to this many bytes (at a character boundary) and "..." is appended.
inline constexpr std::size_t FRONTEND_LOG_MESSAGE_LIMIT = 4096;
// The level becomes part of the tag "frontend/<level>".
inline constexpr std::size_t FRONTEND_LOG_LEVEL_LIMIT = 32;

// Key names whose values are secrets: any name holding password, passwd, passphrase, token, secret,
// authorization, cookie, passwort, kennwort or signature, or api key, access key, private key, session id or
// mot de passe however joined, in any letter case (accessToken, client_secret, Set-Cookie,
// x-api-key, PHPSESSID ...); and names whose last word is pass, pwd, pw, passwd, passe, auth, key,
// jwt or pin (pwd, db_pass, userPw, wifi_pin).
bool is_secret_key(std::string_view key);

// Replaces the value of every secret key with "***", in the JSON form ("password": "x", "token": 5),
// the key=value form (password=x, token="a b"), "key: value" (unless a sentence follows the colon:
// "Failed to save password: Password must be ..."), the percent-encoded forms (password%3Dx),
// "password is x" (unless x describes it: "is required") and "password is: x", a joined name used as
// a flag (ssh-pass x, --password x), a few names written as words or in other scripts (mot de
// passe=x, пароль=x, 密码：x), the credential after "Bearer" wherever it stands, tokens known by their
// prefix (github_pat_***, hf_***), a JSON web token standing alone, the one-time code of an address's
// query (?code=***), the body of a PEM private key, and the secret of an address
// (https://user:***@host, wss://***@host).
std::string mask_secrets(std::string_view text);

// mask_secrets, invalid UTF-8 as U+FFFD, escape_controls (base/text.hpp), then cut to `limit` bytes with "..." appended
// when cut.
std::string frontend_log_text(std::string_view text, std::size_t limit);

}  // namespace pelmor
