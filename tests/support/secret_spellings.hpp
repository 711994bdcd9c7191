#pragma once
// The one table of secret spellings the tests hold every store to: each text with what it is stored
// as, every secret masked; a text with no masked form only talks about a secret and is stored as it
// is. Each spelling of the value hunter2 comes again with every value of escaped_values() in its
// place, stored the same: an escape inside a value is part of it; each text holding no escape yet
// comes again as a JSON string carries it, stored as its stored form is carried; and each spelling
// with a split comes again split over two lines there, the secret's name ending the first line and
// its value on the next, and again with a blank line between the two, stored as its stored form
// split there.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::test {

struct SecretSpelling {
  std::string text, masked = {};  // empty: the text stays as it is
  // Where a line break splits it in two (0: not split): text and stored form alike before it, unless
  // the stored form's split is given apart (a value masked before the break).
  std::size_t split = 0, stored_split = 0;
  // Its lines are printed one by one as a run prints them (a here-document), each stored as the whole
  // text is.
  bool lines = false;
  const std::string& stored() const { return masked.empty() ? text : masked; }
};

// The spellings as written (secret_spellings() adds the escaped values).
inline const std::vector<SecretSpelling>& written_spellings() {
  static const std::vector<SecretSpelling> table = {
      {"password=hunter2", "password=***", 9},
      {"PASSWORD=hunter2", "PASSWORD=***"},
      {"passwd=hunter2", "passwd=***"},
      {"passphrase: hunter2", "passphrase: ***", 11},
      {"pass=hunter2", "pass=***"},
      {"pwd=hunter2", "pwd=***"},
      {"pw=hunter2", "pw=***"},
      {"db_pass=hunter2", "db_pass=***"},
      {"userPw=hunter2", "userPw=***"},
      {"token=abc123", "token=***"},
      {"access_token=abc123", "access_token=***"},
      {"refreshToken: abc123", "refreshToken: ***", 13},
      {"secret=abc123", "secret=***"},
      {"client_secret=abc123", "client_secret=***"},
      {"api_key=k1", "api_key=***"},
      {"apiKey=k1", "apiKey=***"},
      {"x-api-key: k1", "x-api-key: ***", 10},
      {"access-key=k1", "access-key=***"},
      {"private.key=k1", "private.key=***"},
      {"cookie=sid=1; theme=dark", "cookie=***; theme=dark"},
      {"Set-Cookie: sid=1", "Set-Cookie: ***", 11},
      {"Authorization: Bearer abc.def", "Authorization: Bearer ***", 21},
      {"Authorization: Basic dXNlcjpwdw==", "Authorization: Basic ***", 14},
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
      {"token%3dabc123", "token%3d***", 8},
      {"Password is: hunter2", "Password is: ***"},
      {"my password is hunter2 ok", "my password is *** ok"},
      {"ssh-pass hunter2", "ssh-pass ***"},
      {"--password hunter2", "--password ***"},
      {"mot de passe=hunter2", "mot de passe=***", 13},
      {"Mot de passe: hunter2", "Mot de passe: ***"},
      {"mot_de_passe=hunter2", "mot_de_passe=***"},
      {"Passwort=hunter2", "Passwort=***"},
      {"contrase\xc3\xb1"
       "a=hunter2",
       "contrase\xc3\xb1"
       "a=***"},
      {"wss://TOKEN123@host.example/ws", "wss://***@host.example/ws"},
      {"https://bob:hunter2@host.example/x", "https://bob:***@host.example/x"},
      {R"(https:\/\/bob:hunter2@host.example\/x)", R"(https:\/\/bob:***@host.example\/x)"},
      {"github_pat_11ABCDEFG0abcdefghijklmnop", "github_pat_***"},
      {"use ghp_abcdefghij0123456789XYZ now", "use ghp_*** now"},
      {"hf_AbCdEfGhIjKlMnOp0123456789", "hf_***"},
      {"glpat-abcdefghij0123456789", "glpat-***"},
      {R"({"password":"hunter2","pin":"1234"})", R"({"password":"***","pin":"***"})", 12},
      {R"(body "{\"client_secret\":\"s3\",\"n\":1}")", R"(body "{\"client_secret\":\"***\",\"n\":1}")"},
      {"Token = 'a b' and SECRET=z", "Token = '***' and SECRET=***"},
      {"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=***"},
      {"PGPASSWORD=hunter2 psql", "PGPASSWORD=*** psql"},
      {"set-cookie: sid=abc123; Path=/", "set-cookie: ***; Path=/"},
      {"https://app.example/cb?code=4/0AX4XfWh&state=xyz", "https://app.example/cb?code=***&state=xyz"},
      {"GET /cb?state=1&code=SplxlOBeZQQ", "GET /cb?state=1&code=***"},
      {"https://s3.example/k?X-Amz-Credential=AKIA/1&X-Amz-Signature=fe5f80f77d&X-Amz-Date=1",
       "https://s3.example/k?X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Date=1"},
      {"https://store.example/o?Expires=1&Signature=abc%2Bdef", "https://store.example/o?Expires=1&Signature=***"},
      {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dozjgNryP4J3jVmNHl0w5N done", "token *** done"},
      {"unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "unsigned ***"},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----***-----END PRIVATE KEY-----"},
      {"got -----BEGIN RSA PRIVATE KEY----- MIIEpAIBAAKCAQEA -----END RSA PRIVATE KEY----- ok",
       "got -----BEGIN RSA PRIVATE KEY-----***-----END RSA PRIVATE KEY----- ok"},
      {R"(pem "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----")",
       R"(pem "-----BEGIN OPENSSH PRIVATE KEY-----***-----END OPENSSH PRIVATE KEY-----")"},
      {"cut -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB", "cut -----BEGIN EC PRIVATE KEY-----***"},
      {"\u043f\u0430\u0440\u043e\u043b\u044c=hunter2", "\u043f\u0430\u0440\u043e\u043b\u044c=***"},
      {"\u041f\u0430\u0440\u043e\u043b\u044c: hunter2", "\u041f\u0430\u0440\u043e\u043b\u044c: ***"},
      {"\u041f\u0410\u0420\u041e\u041b\u042c=hunter2", "\u041f\u0410\u0420\u041e\u041b\u042c=***"},
      {"{\"\u043f\u0430\u0440\u043e\u043b\u044c\":\"hunter2\"}", "{\"\u043f\u0430\u0440\u043e\u043b\u044c\":\"***\"}"},
      {"Contrase\u00f1a: hunter2", "Contrase\u00f1a: ***"},
      {"\u5bc6\u7801=hunter2", "\u5bc6\u7801=***"},
      {"\u5bc6\u7801\uff1ahunter2", "\u5bc6\u7801\uff1a***"},
      {"\u5bc6\u78bc: hunter2", "\u5bc6\u78bc: ***"},
      {"\u30d1\u30b9\u30ef\u30fc\u30c9=hunter2", "\u30d1\u30b9\u30ef\u30fc\u30c9=***"},
      {"\ube44\ubc00\ubc88\ud638=hunter2", "\ube44\ubc00\ubc88\ud638=***"},
      {"senha=hunter2", "senha=***"},
      {"wachtwoord: hunter2", "wachtwoord: ***"},
      {"has\u0142o=hunter2", "has\u0142o=***"},
      {"l\u00f6senord=hunter2", "l\u00f6senord=***"},
      // Joined, other words, other separators.
      {"pass_phrase=hunter2", "pass_phrase=***"},
      {"credentials=alice:hunter2", "credentials=***"},
      {"psk=hunter2", "psk=***", 4},
      {"wifi_psk: hunter2", "wifi_psk: ***"},
      {"otp=123456", "otp=***"},
      {"https://blob.example/c?sv=2021&sig=abc%2Bdef&se=1", "https://blob.example/c?sv=2021&sig=***&se=1"},
      {"pass word=hunter2", "pass word=***"},
      {"pass phrase: hunter2", "pass phrase: ***"},
      {"password\\u003dhunter2", "password\\u003d***"},
      {"{\"password\"\\u003a\"hunter2\"}", "{\"password\"\\u003a\"***\"}"},
      {"password&#61;hunter2", "password&#61;***"},
      {"token&#x3D;abc123&amp;x=1", "token&#x3D;***&amp;x=1"},
      {"password&equals;hunter2", "password&equals;***"},
      {"password\thunter2", "password\t***"},
      {"password\u200bhunter2", "password\u200b***"},
      {"pass\u200bword=hunter2", "pass\u200bword=***"},
      {"to\u200bken=abc123", "to\u200bken=***"},
      {"pass\u2060word: hunter2", "pass\u2060word: ***"},
      // Full-width and look-alike letters.
      {"\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44=hunter2",
       "\uff50\uff41\uff53\uff53\uff57\uff4f\uff52\uff44=***"},
      {"\uff30\uff21\uff33\uff33\uff37\uff2f\uff32\uff24\uff1ahunter2",
       "\uff30\uff21\uff33\uff33\uff37\uff2f\uff32\uff24\uff1a***"},
      {"p\u0430ssword=hunter2", "p\u0430ssword=***"},
      {"\u0440\u0430ss\u051dord=hunter2", "\u0440\u0430ss\u051dord=***"},
      {"t\u03bfken: abc123", "t\u03bfken: ***"},
      {"\u0455\u0435\u0441r\u0435t=abc123", "\u0455\u0435\u0441r\u0435t=***"},
      {"password\u3000=\u3000hunter2", "password\u3000=\u3000***"},
      // Words before a value, options, tools.
      {"ssh password hunter2", "ssh password ***"},
      {"token abc123", "token ***"},
      {"password S3cret!", "password ***"},
      {"the password hunter2 was used", "the password *** was used"},
      {"sshpass -p hunter2 ssh pi@robot.local", "sshpass -p *** ssh pi@robot.local"},
      {"sshpass -p 1234 ssh pi@robot.local", "sshpass -p *** ssh pi@robot.local"},
      {"sshpass -phunter2 ssh pi@robot.local", "sshpass -p*** ssh pi@robot.local"},
      {"mysql -u root -p hunter2", "mysql -u root -p ***"},
      {"mysql -u root -phunter2 shop", "mysql -u root -p*** shop"},
      {"sudo /usr/bin/mysqldump -phunter2 shop", "sudo /usr/bin/mysqldump -p*** shop"},
      {R"({"command":"mariadb -uroot -phunter2"})", R"({"command":"mariadb -uroot -p***"})"},
      {R"(echo pi:Qv7m004\/T3x+R9pLw | chpasswd)", "echo pi:*** | chpasswd"},
      {R"({"command":"echo pi:Qv7m004\"T3x | sudo chpasswd"})", R"({"command":"echo pi:*** | sudo chpasswd"})"},
      // A value continued on the next line, or broken by an escaped line break, goes whole.
      {"password=Qv7m004\\\nT3x+R9pLw done", "password=*** done"},
      {"token=abc123\\nT3x+R9pLw", "token=***"},
      {"password=\"Qv7m004\nT3x+R9pLw\" done", "password=\"***\" done"},
      {"chpasswd pi:hunter2", "chpasswd pi:***"},
      {"echo 'pi:hunter2' | sudo chpasswd", "echo 'pi:***' | sudo chpasswd"},
      {"echo pi:hunter2|chpasswd", "echo pi:***|chpasswd"},
      {"nmcli device wifi connect Home password supersecret", "nmcli device wifi connect Home password ***"},
      {"nmcli connection modify Home wifi-sec.psk supersecret", "nmcli connection modify Home wifi-sec.psk ***"},
      {"key id AKIAIOSFODNN7EXAMPLE used", "key id AKIA*** used"},
      {"ASIAY34FZKBOKMUTVV7A", "ASIA***"},
      {"slack xoxb-123456-7890-abcdef", "slack xoxb-***"},
      {"xoxp-1234567890-abc", "xoxp-***"},
      {"uv run --token=abc123 x", "uv run --token=*** x"},
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: Bearer ***' x", 30},
      // A cookie as Set-Cookie sets it, wpa_passphrase's and printf's arguments, the codes of a
      // device's sign-in and pairing.
      {"session=hunter2; Path=/", "session=***; Path=/"},
      {"connect.sid=hunter2; path=/; HttpOnly", "connect.sid=***; path=/; HttpOnly"},
      {"wpa_passphrase Home hunter2", "wpa_passphrase Home ***"},
      {"wpa_passphrase \"My Net\" hunter2 > /etc/wpa.conf", "wpa_passphrase \"My Net\" *** > /etc/wpa.conf"},
      {"printf 'pi:%s' hunter2 | chpasswd", "printf 'pi:%s' *** | chpasswd"},
      {R"(printf "pi:%s\n" hunter2 | sudo chpasswd)", R"(printf "pi:%s\n" *** | sudo chpasswd)"},
      {"device_code=hunter2", "device_code=***", 12},
      {"pairing_code=hunter2", "pairing_code=***", 13},
      {R"({"device_code":"hunter2","interval":5})", R"({"device_code":"***","interval":5})", 15},
      // A request's Cookie header: every pair is a cookie, each value goes and each name stays (a
      // Set-Cookie line keeps its attributes).
      {"Cookie: theme=dark; sid=hunter2; lang=en", "Cookie: theme=***; sid=***; lang=***", 7},
      {"Cookie: session=hunter2", "Cookie: session=***", 16},
      {"cookie: a=1;b=hunter2", "cookie: a=***;b=***"},
      {"Cookie: sid=\"hunter2\"; lang=en", "Cookie: sid=\"***\"; lang=***"},
      {"curl -H 'Cookie: theme=dark; sid=hunter2' x", "curl -H 'Cookie: theme=***; sid=***' x"},
      {R"({"Cookie":"theme=dark; sid=hunter2"})", R"({"Cookie":"theme=***; sid=***"})"},
      {"Set-Cookie: sid=hunter2; Path=/; Max-Age=3600; Secure", "Set-Cookie: ***; Path=/; Max-Age=3600; Secure"},
      // A password fed to sudo -S on its input, by echo or a here-string, and chpasswd's pair as a
      // here-string.
      {"echo hunter2 | sudo -S apt update", "echo *** | sudo -S apt update"},
      {"echo 'hunter2' | sudo -S -u pi true", "echo '***' | sudo -S -u pi true"},
      {"echo -n \"hunter2\" | sudo --stdin reboot", "echo -n \"***\" | sudo --stdin reboot"},
      {"echo hunter2|sudo -kS true", "echo ***|sudo -kS true"},
      {"echo hunter2 | /usr/bin/sudo --preserve-env=PATH -S -p '' make install",
       "echo *** | /usr/bin/sudo --preserve-env=PATH -S -p '' make install"},
      {R"({"command":"echo hunter2 | sudo -S reboot"})", R"({"command":"echo *** | sudo -S reboot"})"},
      {"sudo -S apt update <<< hunter2", "sudo -S apt update <<< ***"},
      {"sudo -S -u pi reboot <<< 'hunter2'", "sudo -S -u pi reboot <<< '***'"},
      {"chpasswd <<< 'pi:hunter2'", "chpasswd <<< 'pi:***'"},
      {"sudo chpasswd <<<\"pi:hunter2\"", "sudo chpasswd <<<\"pi:***\""},
      // What echo, printf, yes, cat or a here-document feeds a tool that reads a password on its input.
      {"printf '%s\\n' hunter2 | sudo -S apt update", "printf '%s\\n' *** | sudo -S apt update"},
      {"printf hunter2 | sudo -S apt update", "printf *** | sudo -S apt update"},
      {"yes hunter2 | sudo -S apt update", "yes *** | sudo -S apt update"},
      {"echo -e 'hunter2\\n' | smbpasswd -s", "echo -e '***' | smbpasswd -s"},
      {"echo hunter2 | sudo passwd --stdin pi", "echo *** | sudo passwd --stdin pi"},
      {"passwd --stdin pi <<< hunter2", "passwd --stdin pi <<< ***"},
      {"cat <<< hunter2 | docker login -u pi --password-stdin", "cat <<< *** | docker login -u pi --password-stdin"},
      {"sudo -S apt update <<EOF\nhunter2\nEOF", "sudo -S apt update <<EOF\n***\nEOF", 0, 0, true},
      {"smbpasswd -a -s pi <<'END'\nhunter2\nhunter2\nEND\necho done",
       "smbpasswd -a -s pi <<'END'\n***\n***\nEND\necho done", 0, 0, true},
      {"cat <<-EOF | sudo -S reboot\n\thunter2\n\tEOF", "cat <<-EOF | sudo -S reboot\n\t***\n\tEOF", 0, 0, true},
      {R"({"command":"sudo -S reboot <<EOF\nhunter2\nEOF","n":1})",
       R"({"command":"sudo -S reboot <<EOF\n***\nEOF","n":1})"},
      // A cookie option's list of pairs, and a Cookie header folded after a ';' or with an escaped tab.
      {"curl -b 'theme=dark; sid=hunter2' https://x.example/a", "curl -b 'theme=***; sid=***' https://x.example/a"},
      {"curl -b \"theme=dark; sid=hunter2\" https://x.example/a", "curl -b \"theme=***; sid=***\" https://x.example/a"},
      {"curl --cookie 'a=hunter2; b=v2' https://x.example/a", "curl --cookie 'a=***; b=***' https://x.example/a"},
      {"curl --cookie='a=hunter2; b=v2' https://x.example/a", "curl --cookie='a=***; b=***' https://x.example/a"},
      {"curl -s -b sid=hunter2 https://x.example/a", "curl -s -b sid=*** https://x.example/a"},
      {"Cookie: a=v1; b=hunter2; c=v3", "Cookie: a=***; b=***; c=***", 13, 14},
      {"curl -H 'Cookie: a=v1; b=hunter2; c=v3' https://x.example/a",
       "curl -H 'Cookie: a=***; b=***; c=***' https://x.example/a", 22, 23},
      {"Cookie: a=v1;\\tb=hunter2", "Cookie: a=***;\\tb=***", 7},
      {R"({"Cookie":"a=v1;\tb=hunter2"})", R"({"Cookie":"a=***;\tb=***"})", 10},
      // Texts that only talk about a secret stay as they are.
      {"passwords need 8 characters"},
      {"Failed to save password: Password must be at least 8 characters", "", 24},
      {"Failed to save password: Error: Password is required"},
      {"The password is incorrect"},
      {"password reset link sent"},
      {"Enter the Wi-Fi password"},
      {"Bearer token missing"},
      {"the bearer is unknown"},
      {"Press any key: the robot stops", "", 14},
      {"keyboard=azerty bypass=1 compass: north spin=3 passCount=2"},
      {"hf_hub_download_timeout reached"},
      {"task-management-board opened"},
      {"http://h.example:80/a@b"},
      {"ssh://host.example/path"},
      {"mot de passe oublié"},
      {"session started"},
      {"exit code=1"},
      {"error code: 42"},
      {"signature verification failed: bad key"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"BEGIN PRIVATE KEY section missing"},
      {"eyJ is how a token starts"},
      {"\u043f\u0430\u0440\u043e\u043b\u044c \u043d\u0435\u0432\u0435\u0440\u043d\u044b\u0439"},
      {"\u5bc6\u7801\u9519\u8bef"},
      {"Invalid credentials. Please try again"},
      {"credential helper not found"},
      {"Enter your password"},
      {"Bearer token expired"},
      {"token expired, sign in again"},
      {"password manager opened"},
      {"the passwords match"},
      {"pass words along"},
      {"ssh -p 22 pi@robot.local"},
      {"mkdir -p /home/pi/x"},
      {"uv venv -p 3.12"},
      {"cp -pr /a /b"},
      {"ssh -p2222 pi@robot.local"},
      {"chpasswd failed"},
      {"nmcli device wifi connect Home password"},
      {"OTP code sent"},
      {"PSK mismatch"},
      {"AKIA is how an access key starts"},
      {"xoxb- tokens are for bots"},
      {"\u043f\u0430\u0440\u043e\u043b\u044c \u043d\u0435\u0432\u0435\u0440\u043d\u044b\u0439 "
       "\u0441\u043d\u043e\u0432\u0430"},
      {"\u0440\u0430\u0441\u0441\u043a\u0430\u0437 \u043e \u0441\u0435\u043a\u0440\u0435\u0442\u0435"},
      {"sig=11 received"},
      {"Using cloud device credentials at /home/pi/pairing/cloud_device_credentials.json (exists=false)"},
      {"reading C:\\keys\\ssh-pass backup.txt"},
      {"PATH=/usr/bin; export PATH"},
      {"session=3; retrying"},
      {"wpa_passphrase Home"},
      {"wpa_passphrase Home < /tmp/pass"},
      {"printf 'pi:%s' | chpasswd"},
      {"status_code=200 user_code=WXYZ"},
      {"cookie consent banner shown"},
      {"cookies disabled; theme=dark"},
      {"echo hello | sudo tee /etc/motd"},
      {"echo done | sudo -s"},
      {"sudo -S apt update"},
      {"echo \"$SUDO_PASSWORD\" | sudo -S reboot"},
      {"echo $SUDO_PASS | sudo -S reboot"},
      {"mysql --password | less"},
      {"sudo -S reboot <<< \"$PASS\""},
      {"cat <<< 'pi:raspberry'"},
      {"chpasswd <<< pi"},
      {"grep -c x <<< hello"},
      {"yes | sudo apt install x"},
      {"yes y | sudo apt install x"},
      {"printf '%s\\n' \"$PASS\" | sudo -S apt update"},
      {"printf 'done\\n' | tee /tmp/x"},
      {"echo hello | passwd --help"},
      {"sudo -S reboot <<EOF\n\"$SUDO_PASS\"\nEOF", "", 0, 0, true},
      {"cat <<EOF > /tmp/notes\nhello there\nEOF", "", 0, 0, true},
      {"curl -b cookies.txt https://x.example/a"},
      {"curl --cookie-jar jar.txt https://x.example/a"},
      {"curl -c jar.txt -b jar.txt https://x.example/a"},
      {"git checkout -b theme=dark"},
      // A shell line read as a shell reads it: after a prompt or a trace mark, inside a command
      // string, behind a wrapper, from a group, a subshell or a process substitution, with a quoted
      // end word, and the readers known by what they do.
      {"$ sudo -S id <<EOF\nhunter2\nEOF", "$ sudo -S id <<EOF\n***\nEOF", 0, 0, true},
      {"+ sudo -S reboot <<< hunter2", "+ sudo -S reboot <<< ***"},
      {"Running: sudo -S apt update <<< 'hunter2'", "Running: sudo -S apt update <<< '***'"},
      {"pi@robot:~$ echo hunter2 | sudo -S reboot", "pi@robot:~$ echo *** | sudo -S reboot"},
      {"ssh pi@robot 'sudo -S reboot <<EOF\nhunter2\nEOF'", "ssh pi@robot 'sudo -S reboot <<EOF\n***\nEOF'", 0, 0,
       true},
      {"ssh -p 2222 pi@robot.local 'sudo -S reboot <<< hunter2'",
       "ssh -p 2222 pi@robot.local 'sudo -S reboot <<< ***'"},
      {"echo hunter2 | ssh pi@robot 'sudo -S reboot'", "echo *** | ssh pi@robot 'sudo -S reboot'"},
      {"bash -c \"sudo -S reboot <<< hunter2\"", "bash -c \"sudo -S reboot <<< ***\""},
      {"sh -c 'echo hunter2 | sudo -S reboot'", "sh -c 'echo *** | sudo -S reboot'"},
      {"timeout 5 sudo -S reboot <<< hunter2", "timeout 5 sudo -S reboot <<< ***"},
      {"env LANG=C sudo -S apt update <<< hunter2", "env LANG=C sudo -S apt update <<< ***"},
      {"echo hunter2 | nice -n 5 sudo -S reboot", "echo *** | nice -n 5 sudo -S reboot"},
      {"echo hunter2 | nohup sudo -S reboot", "echo *** | nohup sudo -S reboot"},
      {"echo hunter2 | command sudo -S reboot", "echo *** | command sudo -S reboot"},
      {"echo hunter2 | timeout 5 sudo -S reboot", "echo *** | timeout 5 sudo -S reboot"},
      {"{ echo hunter2; } | sudo -S reboot", "{ echo ***; } | sudo -S reboot"},
      {"(echo hunter2) | sudo -S reboot", "(echo ***) | sudo -S reboot"},
      {"sudo -S ls < <(echo hunter2)", "sudo -S ls < <(echo ***)"},
      {"printf '%s\\n%s\\n' hunter2 hunter2 | chpasswd", "printf '%s\\n%s\\n' *** *** | chpasswd"},
      {"printf '%s\\n%s\\n' hunter2 hunter2 | passwd pi", "printf '%s\\n%s\\n' *** *** | passwd pi"},
      {"sudo -S reboot <<\\EOF\nhunter2\nEOF", "sudo -S reboot <<\\EOF\n***\nEOF", 0, 0, true},
      {"chpasswd <<EOF\npi:hunter2\nEOF", "chpasswd <<EOF\npi:***\nEOF", 0, 0, true},
      {"sudo chpasswd <<'END'\npi:hunter2\nEND\necho done", "sudo chpasswd <<'END'\npi:***\nEND\necho done", 0, 0,
       true},
      {R"({"command": "sudo -S reboot <<EOF\nhunter2\nEOF", "n": 1})",
       R"({"command": "sudo -S reboot <<EOF\n***\nEOF", "n": 1})"},
      {R"({'command': 'sudo -S reboot <<EOF\nhunter2\nEOF', 'n': 1})",
       R"({'command': 'sudo -S reboot <<EOF\n***\nEOF', 'n': 1})"},
      {R"({"command": "echo hunter2 | sudo -S reboot"})", R"({"command": "echo *** | sudo -S reboot"})"},
      {"echo hunter2 | passwd pi", "echo *** | passwd pi"},
      {"passwd pi <<< hunter2", "passwd pi <<< ***"},
      {"echo -n hunter2 | cryptsetup luksOpen /dev/sda2 data", "echo -n *** | cryptsetup luksOpen /dev/sda2 data"},
      {"echo hunter2 | kinit pi@EXAMPLE.COM", "echo *** | kinit pi@EXAMPLE.COM"},
      {"echo hunter2 | skopeo login -u pi --password-stdin registry.example",
       "echo *** | skopeo login -u pi --password-stdin registry.example"},
      {"echo hunter2 | gpg --batch --passphrase-fd 0 -d notes.gpg",
       "echo *** | gpg --batch --passphrase-fd 0 -d notes.gpg"},
      {"echo hunter2 | openssl enc -d -aes256 -pass stdin -in notes.enc",
       "echo *** | openssl enc -d -aes256 -pass stdin -in notes.enc"},
      {"helm registry login reg.example -u pi --password-stdin <<< hunter2",
       "helm registry login reg.example -u pi --password-stdin <<< ***"},
      // Credentials a tool takes in an option of its own.
      {"curl -sb 'sid=hunter2' https://x.example/a", "curl -sb 'sid=***' https://x.example/a"},
      {"curl -Lsb 'sid=hunter2; a=1' https://x.example/a", "curl -Lsb 'sid=***; a=***' https://x.example/a"},
      {"curl -b'sid=hunter2' https://x.example/a", "curl -b'sid=***' https://x.example/a"},
      {"curl -bsid=hunter2 https://x.example/a", "curl -bsid=*** https://x.example/a"},
      {R"(["curl", "-b", "sid=hunter2; a=1", "https://x.example/a"])",
       R"(["curl", "-b", "sid=***; a=***", "https://x.example/a"])"},
      {"curl -u pi:hunter2 https://x.example/a", "curl -u pi:*** https://x.example/a"},
      {"curl --user pi:hunter2 https://x.example/a", "curl --user pi:*** https://x.example/a"},
      {"curl -s --user=pi:hunter2 https://x.example/a", "curl -s --user=pi:*** https://x.example/a"},
      {"SSHPASS=hunter2 sshpass -e ssh pi@robot.local", "SSHPASS=*** sshpass -e ssh pi@robot.local"},
      {"redis-cli -h 127.0.0.1 -a hunter2 ping", "redis-cli -h 127.0.0.1 -a *** ping"},
      {"htpasswd -b /etc/nginx/.htpasswd pi hunter2", "htpasswd -b /etc/nginx/.htpasswd pi ***"},
      {"sudo htpasswd -cb /etc/nginx/.htpasswd pi hunter2", "sudo htpasswd -cb /etc/nginx/.htpasswd pi ***"},
      {"htpasswd -nb pi hunter2", "htpasswd -nb pi ***"},
      {"smbclient -U pi%hunter2 //nas/share", "smbclient -U pi%*** //nas/share"},
      {"mosquitto_pub -h localhost -u pi -P hunter2 -t robot/arm -m go",
       "mosquitto_pub -h localhost -u pi -P *** -t robot/arm -m go"},
      // Near misses of those: no value fed or given, a port, a process, a pod or a path after -p.
      {"echo hello | bash -c 'cat'"},
      {"ssh pi@robot 'sudo -S reboot'"},
      {"echo $PASS | timeout 5 sudo -S reboot"},
      {"{ echo \"$PASS\"; } | sudo -S reboot"},
      {"sudo -S ls < <(cat /tmp/list)"},
      {"echo ok | gpg --batch --passphrase-fd 3 -d notes.gpg"},
      {"echo hello | passwd --help"},
      {"chpasswd <<EOF\n$USER_PAIR\nEOF", "", 0, 0, true},
      {"docker run -p 8080:80 img"},
      {"docker run -p 127.0.0.1:8080:80/tcp img"},
      {"kubectl port-forward -p mypod 8080:80"},
      {"rsync -p notes.txt pi@robot:/tmp"},
      {"curl -u pi https://x.example/a"},
      {"ps -p 1234 -o comm="},
      {"redis-cli -h 127.0.0.1 ping"},
      {"htpasswd -B /etc/nginx/.htpasswd pi"},
      {"smbclient -U pi //nas/share"},
      {"mosquitto_pub -p 1883 -t robot/arm -m go"},
  };
  return table;
}

// Values as a JSON text or a shell line carries them: an escaped slash, quote and ampersand, and a
// quote escaped twice (a JSON text held in a string).
inline const std::vector<std::string>& escaped_values() {
  static const std::vector<std::string> values = {R"(Qv7m004\/T3x+R9pLw)", R"(Qv7m004\"T3x+R9pLw)",
                                                  R"(Qv7m004\u0026T3x+R9pLw)", R"(Qv7m004\\\"T3x+R9pLw)"};
  return values;
}

// Each spelling of hunter2 with `value` in its place.
inline std::vector<SecretSpelling> with_value(const std::vector<SecretSpelling>& rows, const std::string& value) {
  std::vector<SecretSpelling> out;
  for (const auto& r : rows) {
    const std::size_t at = r.text.find("hunter2");
    // In an address a JSON text escapes, \/ is the path's slash, no part of a value.
    if (r.masked.empty() || at == std::string::npos || r.text.find(":\\/\\/") != std::string::npos) continue;
    out.push_back({std::string(r.text).replace(at, 7, value), r.masked, r.split, r.stored_split, r.lines});
  }
  return out;
}

// `text` as the inside of a JSON string, slashes escaped too.
inline std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// The row split over two lines at its split (`between`: the breaks there); the split itself marks it.
inline SecretSpelling split_in_two(const SecretSpelling& r, const std::string& between = "\n") {
  const auto broken = [&](const std::string& t, std::size_t at) { return t.substr(0, at) + between + t.substr(at); };
  if (r.stored_split == 0 && r.stored().compare(0, r.split, r.text, 0, r.split) != 0)
    throw std::logic_error("a split must fall before the masked part: " + r.text);
  const std::size_t stored_at = r.stored_split ? r.stored_split : r.split;
  return {broken(r.text, r.split), r.masked.empty() ? std::string() : broken(r.masked, stored_at), r.split,
          r.stored_split};
}

inline const std::vector<SecretSpelling>& secret_spellings() {
  static const std::vector<SecretSpelling> table = [] {
    const std::vector<SecretSpelling>& written = written_spellings();
    std::vector<SecretSpelling> rows;
    for (const auto& r : written) rows.push_back({r.text, r.masked, 0, 0, r.lines});
    std::vector<SecretSpelling> splits;
    const auto add_splits = [&](const SecretSpelling& r) {
      if (r.split == 0) return;
      splits.push_back(split_in_two(r));
      splits.push_back(split_in_two(r, "\n\n"));
    };
    for (const auto& r : written) add_splits(r);
    for (const auto& value : escaped_values()) {
      for (const auto& r : with_value(written, value)) {
        rows.push_back({r.text, r.masked, 0, 0, r.lines});
        add_splits(r);
      }
    }
    for (const auto& r : written)
      if (r.text.find('\\') == std::string::npos)
        rows.push_back({json_escaped(r.text), r.masked.empty() ? std::string() : json_escaped(r.masked)});
    rows.insert(rows.end(), splits.begin(), splits.end());
    return rows;
  }();
  return table;
}

// A split spelling as a run prints it over its two streams: the name's line on one, the value's
// line on the other right after it.
struct CrossedSpelling {
  std::string name_line, value_line, stored_name, stored_value;
};

// The spellings as a run's output carries them, line by line: every spelling on one line, and each
// split one as its two lines (a value that runs on over a line break is one text, not two lines);
// and each split over one break as the two streams carry it.
struct PrintedSpellings {
  std::vector<std::string> printed, stored;
  std::vector<CrossedSpelling> crossed;
};
inline PrintedSpellings printed_spellings() {
  PrintedSpellings out;
  const auto add_lines = [](std::vector<std::string>& to, const std::string& text) {
    for (std::size_t from = 0; from <= text.size();) {
      const std::size_t lf = std::min(text.find('\n', from), text.size());
      to.push_back(text.substr(from, lf - from));
      from = lf + 1;
    }
  };
  for (const auto& s : secret_spellings()) {
    if (s.split == 0 && !s.lines && s.text.find('\n') != std::string::npos) continue;
    add_lines(out.printed, s.text);
    add_lines(out.stored, s.stored());
    const std::size_t lf = s.text.find('\n');
    if (s.split == 0 || lf == std::string::npos || s.text.find('\n', lf + 1) != std::string::npos) continue;
    const std::size_t stored_lf = s.stored().find('\n');
    out.crossed.push_back({s.text.substr(0, lf), s.text.substr(lf + 1), s.stored().substr(0, stored_lf),
                           s.stored().substr(stored_lf + 1)});
  }
  return out;
}

// The error a run ends on, one for each spelling named here (the last ones added to the table, and
// an address's password, a password= and a Bearer token): its stored form is the cause kept.
inline std::vector<SecretSpelling> cause_spellings() {
  static const std::string CAUSE = "OSError: failed with ";
  std::vector<SecretSpelling> out;
  for (const char* text : {"session=hunter2; Path=/", "wpa_passphrase Home hunter2",
                           "printf 'pi:%s' hunter2 | chpasswd", "device_code=hunter2", "pairing_code=hunter2",
                           "https://bob:hunter2@host.example/x", "password=hunter2", "Authorization: Bearer abc.def"})
    for (const auto& s : written_spellings())
      if (s.text == text) out.push_back({CAUSE + s.text, CAUSE + s.stored()});
  return out;
}

}  // namespace pelmor::test
