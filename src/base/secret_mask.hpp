#pragma once
// The one secret masking of every text the program stores (the front-end log, run and program logs,
// command-log rows), from the one table of spellings (secret_table.json, which the pages' logger is
// generated from too). Pure, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Key names whose values are secrets: any name holding one of the table's words (password, token,
// secret, credential, signature …), however its parts are joined (pass_phrase, api_key, X-API-Key),
// in any letter case; and names whose last word is one of its short words (pwd, db_pass, userPw,
// wifi_pin, psk, otp). Full-width and look-alike letters count as the letters they look like.
//
// Replaces every secret value with "***". The text is matched folded (full-width forms as ASCII,
// look-alike Cyrillic and Greek letters as Latin, zero-width characters as breaks, '=' and ':' as
// entities or escapes as themselves) and masked as written. The forms: JSON ("password": "x"),
// key=value and "key: value" (unless a sentence follows the colon: "Failed to save password:
// Password must be ..."), percent-encoded (password%3Dx), a tab or a zero-width break as the
// separator, "password is x" and "password is: x", a plain word before a value that looks like one
// ("ssh password hunter2", "token abc123"; any value after an nmcli "password"), a joined name used
// as a flag (ssh-pass x, --password x, wifi-sec.psk x), "-p x" (not a port, a version or a path;
// anything after sshpass; joined, -px, after sshpass and a MySQL or MariaDB client), chpasswd's
// "user:secret" (also as printf's argument: printf 'pi:%s' *** | chpasswd), wpa_passphrase's
// passphrase (the network's name stays), what reaches the input of a tool that reads a password
// there, the shell line read as a shell reads it (base/shell_line.hpp: echo *** | sudo -S cmd,
// sudo -S cmd <<< ***, smbpasswd -s <<EOF then *** to EOF, { echo ***; } | timeout 5 sudo -S cmd,
// ssh host 'sudo -S cmd <<< ***', after a prompt or inside a logged JSON string; not a shell
// variable, echo "$PASS" | sudo -S, nor a producer with no value, yes | sudo apt install x),
// chpasswd's pairs (chpasswd <<< 'pi:***'), a tool's own credential options (curl -u pi:***,
// redis-cli -a ***, htpasswd -b file pi ***, smbclient -U pi%***, mosquitto_pub -P ***; a port
// after -p stays: docker run -p 8080:80), every cookie of a request's Cookie header, also folded
// over lines after a ';', and of a cookie option's list (curl -b 'theme=***; sid=***', -sb, -b'…',
// a logged argument list ["curl", "-b", "…"]; a cookie file's name stays), the
// names kept (Cookie: theme=***; sid=***), a cookie known by the Set-Cookie attribute after it
// (session=***; Path=/), the table's phrases (mot de passe=x, пароль=x, 密码：x), the credential after
// "Bearer" wherever it stands, tokens known by their prefix (github_pat_***, xoxb-***, AKIA***), a
// JSON web token standing alone, the one-time code or signature of an address's query (?code=***,
// &sig=***), the body of a PEM private key, and the secret of an address (https://user:***@host,
// wss://***@host, also JSON-escaped). A value runs to white space, a separator or the end of its
// own quoting; a backslash escape inside it (\/, \", \u0026, an escaped line break) is part of it.
// A name at the end of a line takes the next line's value ("password:" then the value below it, past
// blank lines).
std::string mask_secrets(std::string_view text);
// The same, nullopt when nothing in the text is secret (no copy: for writers that go line by line).
std::optional<std::string> masked_secrets(std::string_view text);
// What a line of a text read line by line leaves for the next.
struct LineCarry {
  enum class Kind : std::uint8_t {
    None,
    Name,        // the line ended in a secret's name whose value it did not hold ("password:")
    Cookies,     // the line ended in a ';' of a Cookie header or a cookie option's list: the next line's pairs are
                 // cookies too
    Input,       // inside a here-document a password reader reads: every line up to `end_line` is secret
    InputPairs,  // the same for chpasswd's pairs: the part after each line's ':' is secret
  };
  Kind kind = Kind::None;
  std::string end_line;  // Input: the line that ends the here-document

  explicit operator bool() const { return kind != Kind::None; }
  bool operator==(const LineCarry&) const = default;
};
// One line of a text read line by line (a run's output): `carry` tells what the line before left
// ("password:", {"password":, "Authorization: Bearer": this line's first value is that secret, every
// value when it holds a Cookie header's pairs), and is left telling what this line leaves. A blank
// line leaves it as it is.
std::optional<std::string> masked_line_secrets(std::string_view line, LineCarry& carry);
}  // namespace pelmor
