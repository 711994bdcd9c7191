// What the page writes to frontend.log loses every secret however it is spelled, and keeps every
// text that only talks about one.
#include <gtest/gtest.h>

#include "modules/log/services/frontend_log_text.hpp"

namespace pelmor {
namespace {

TEST(FrontendLogMasking, EverySpellingOfASecretIsMasked) {
  struct Case {
    std::string text, masked;
  } cases[] = {
      {"password=hunter2", "password=***"},
      {"PASSWORD=hunter2", "PASSWORD=***"},
      {"passwd=hunter2", "passwd=***"},
      {"passphrase: hunter2", "passphrase: ***"},
      {"pass=hunter2", "pass=***"},
      {"pwd=hunter2", "pwd=***"},
      {"pw=hunter2", "pw=***"},
      {"db_pass=hunter2", "db_pass=***"},
      {"userPw=hunter2", "userPw=***"},
      {"token=abc123", "token=***"},
      {"access_token=abc123", "access_token=***"},
      {"refreshToken: abc123", "refreshToken: ***"},
      {"secret=abc123", "secret=***"},
      {"client_secret=abc123", "client_secret=***"},
      {"api_key=k1", "api_key=***"},
      {"apiKey=k1", "apiKey=***"},
      {"x-api-key: k1", "x-api-key: ***"},
      {"access-key=k1", "access-key=***"},
      {"private.key=k1", "private.key=***"},
      {"cookie=sid=1; theme=dark", "cookie=***; theme=dark"},
      {"Set-Cookie: sid=1", "Set-Cookie: ***"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***"},
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic ***"},
      {"Bearer abc.def", "Bearer ***"},
      {"Bearer\tabc.def", "Bearer\t***"},
      {"sent with bearer eyJhbGciOi.x.y", "sent with bearer ***"},
      {"auth=abc123", "auth=***"},
      {"basic_auth=abc123", "basic_auth=***"},
      {"key=abc123", "key=***"},
      {"ssh_key=abc123", "ssh_key=***"},
      {"sessionid=abc123", "sessionid=***"},
      {"session_id=abc123", "session_id=***"},
      {"PHPSESSID=abc123", "PHPSESSID=***"},
      {"jwt=eyJabc", "jwt=***"},
      {"pin=1234", "pin=***"},
      {"wifi_pin=1234", "wifi_pin=***"},
      {"password%3Dhunter2&x=1", "password%3D***&x=1"},
      {"token%3dabc123", "token%3d***"},
      {"Password is: hunter2", "Password is: ***"},
      {"my password is hunter2 ok", "my password is *** ok"},
      {"ssh-pass hunter2", "ssh-pass ***"},
      {"--password hunter2", "--password ***"},
      {"mot de passe=hunter2", "mot de passe=***"},
      {"Mot de passe: hunter2", "Mot de passe: ***"},
      {"mot_de_passe=hunter2", "mot_de_passe=***"},
      {"Passwort=hunter2", "Passwort=***"},
      {"contrase\xc3\xb1"
       "a=hunter2",
       "contrase\xc3\xb1"
       "a=***"},
      {"wss://TOKEN123@host.example/ws", "wss://***@host.example/ws"},
      {"https://bob:hunter2@host.example/x", "https://bob:***@host.example/x"},
      {"github_pat_11ABCDEFG0abcdefghijklmnop", "github_pat_***"},
      {"use ghp_abcdefghij0123456789XYZ now", "use ghp_*** now"},
      {"hf_AbCdEfGhIjKlMnOp0123456789", "hf_***"},
      {"glpat-abcdefghij0123456789", "glpat-***"},
      {R"({"password":"hunter2","pin":"1234"})", R"({"password":"***","pin":"***"})"},
      {R"(body "{\"client_secret\":\"s3\",\"n\":1}")", R"(body "{\"client_secret\":\"***\",\"n\":1}")"},
      {"Token = 'a b' and SECRET=z", "Token = '***' and SECRET=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
}

TEST(FrontendLogMasking, TextsAboutASecretStayReadable) {
  const std::string texts[] = {
      "passwords need 8 characters",
      "Failed to save password: Password must be at least 8 characters",
      "Failed to save password: Error: Password is required",
      "The password is incorrect",
      "password reset link sent",
      "Enter the Wi-Fi password",
      "Bearer token missing",
      "the bearer is unknown",
      "Press any key: the robot stops",
      "keyboard=azerty bypass=1 compass: north spin=3 passCount=2",
      "hf_hub_download_timeout reached",
      "task-management-board opened",
      "http://h.example:80/a@b",
      "ssh://host.example/path",
      "mot de passe oublié",
      "session started",
  };
  for (const auto& t : texts) EXPECT_EQ(mask_secrets(t), t);
}

}  // namespace
}  // namespace pelmor
