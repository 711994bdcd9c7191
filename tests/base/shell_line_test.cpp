// A text's shell lines read as a shell reads them: what reaches the input of a tool that reads a
// password there, whatever stands around the command (a prompt, a wrapper, a group, a command
// string, the JSON text or repr it is logged in), and nothing where no value reaches one.
#include "base/shell_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret_fold.hpp"

namespace pelmor::detail {
namespace {

struct ShellCase {
  std::string text;
  std::vector<std::string> fed;  // the values a password reader reads, in the text's order
  std::string open = {};         // the end word of a here-document the text ends inside
  bool pairs = false;            // …whose lines are chpasswd's pairs
};

std::vector<std::string> fed_values(const std::string& text, ShellFeeds& feeds) {
  read_shell_lines(text, feeds);
  std::vector<std::string> out;
  for (const auto& span : feeds.secrets) out.push_back(text.substr(span.begin, span.end - span.begin));
  return out;
}

TEST(ShellLine, WhatReachesAPasswordReadersInputIsFoundWhereverTheCommandStands) {
  const std::vector<ShellCase> cases = {
      // The plain forms: a pipe, a here-string, a here-document.
      {"echo v1 | sudo -S true", {"v1"}},
      {"sudo -S true <<< 'v1'", {"v1"}},
      {"sudo -S true <<EOF\nv1\nv2\nEOF\necho v3", {"v1", "v2"}},
      // A prompt, a trace mark, a label before the command.
      {"$ sudo -S id <<EOF\nv1\nEOF", {"v1"}},
      {"+ sudo -S reboot <<< v1", {"v1"}},
      {"Running: echo v1 | sudo -S reboot", {"v1"}},
      // Wrappers and sudo's own options before the program.
      {"echo v1 | timeout -s KILL 5 sudo -u pi -S reboot", {"v1"}},
      {"echo v1 | env -u X LANG=C nice -n 5 nohup command sudo -S reboot", {"v1"}},
      {"LANG=C /usr/bin/sudo -S reboot <<< v1", {"v1"}},
      // Groups, subshells, process substitutions: each producer whose output goes out of the group.
      {"{ echo v1; echo v2; } | sudo -S reboot", {"v1", "v2"}},
      {"(echo v1 | tr -d x) | sudo -S reboot", {}},
      {"(printf '%s\\n' v1) | passwd pi", {"v1"}},
      {"sudo -S ls < <(echo v1)", {"v1"}},
      {"diff <(echo v1) x | sudo -S ls", {}},
      // Command strings read as lines of their own, reading the same input.
      {"ssh -p 22 -i key pi@robot 'sudo -S reboot <<EOF\nv1\nEOF'", {"v1"}},
      {"echo v1 | ssh pi@robot 'sudo -S reboot'", {"v1"}},
      {"bash -lc \"echo v1 | sudo -S reboot\"", {"v1"}},
      {"echo v1 | bash -c 'cat'", {}},
      {"echo v1 | ssh -i key pi@robot sudo -S reboot", {"v1"}},
      {"ssh pi@robot 'sudo -S reboot <<EOF", {}, "EOF"},
      // The end word quoted, a document's tabs, lines that only name a secret.
      {"sudo -S x <<\\EOF\nv1\nEOF", {"v1"}},
      {"sudo -S x <<-'END'\n\tv1\n\tEND", {"v1"}},
      {"sudo -S x <<EOF\n$PASS\nEOF", {}},
      // chpasswd's pairs: after the ':' only.
      {"chpasswd <<EOF\npi:v1\nroot:v2\nEOF", {"v1", "v2"}},
      {"echo 'pi:v1' | sudo chpasswd", {"v1"}},
      {"chpasswd <<< pi", {}},
      {"printf 'pi:%s' | chpasswd", {}},
      {"printf 'pi:%s\\n' v1 | chpasswd", {"v1"}},
      // Readers known by what they do, and the options that make any tool one.
      {"echo v1 | passwd", {"v1"}},
      {"echo v1 | passwd --help", {}},
      {"echo v1 | cryptsetup luksOpen /dev/sda2 d", {"v1"}},
      {"kinit pi@X <<< v1", {"v1"}},
      {"echo v1 | skopeo login --password-stdin reg", {"v1"}},
      {"echo v1 | gpg --passphrase-fd 0 -d f", {"v1"}},
      {"echo v1 | gpg --passphrase-fd 3 -d f", {}},
      {"echo v1 | openssl enc -pass stdin", {"v1"}},
      // No value reaches a reader: expansions, another tool, a redirection's file.
      {"echo \"$PASS\" | sudo -S reboot", {}},
      {"echo $(cat f) | sudo -S reboot", {}},
      {"echo v1 | sudo tee /etc/motd", {}},
      {"echo v1 > /tmp/x; sudo -S ls", {}},
      {"echo v1 || sudo -S ls", {}},
      {"yes | sudo apt install x", {}},
      // Logged inside a JSON text ("": " as Python writes it) or a repr: the string ends the line.
      {R"({"command": "sudo -S reboot <<EOF\nv1\nEOF", "n": "echo v2"})", {"v1"}},
      {R"({'command': 'sudo -S reboot <<EOF\nv1\nEOF', 'n': 1})", {"v1"}},
      {R"({"command":"echo v1 | sudo -S reboot","x":"| sudo -S ls"})", {"v1"}},
      {R"(body "{\"cmd\":\"echo v1 | sudo -S reboot\"}")", {"v1"}},
      // A document the text ends inside is left open, as its reader reads it.
      {"sudo -S reboot <<EOF", {}, "EOF"},
      {"sudo -S reboot <<EOF\nv1", {"v1"}, "EOF"},
      {"sudo chpasswd <<'END'", {}, "END", true},
      {"cat <<EOF > /tmp/notes", {}},
      // A program's name after a break written "\n", past the line that began before it.
      {"<<EOF-bx \\n\\\"curl -u \tssh h EOFbash -c ; \\nhtpasswd -b =-b| ", {}},
      {"a \\necho v1 | sudo -S ls", {"v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ShellFeeds feeds;
    EXPECT_EQ(fed_values(c.text, feeds), c.fed);
    EXPECT_EQ(feeds.open, !c.open.empty());
    EXPECT_EQ(feeds.end_word, c.open);
    EXPECT_EQ(feeds.pairs, c.pairs);
  }
}

// A long line is read once along: a value fed at its end after thousands of words and quotes left
// open is still found, and one with none fed finds none.
TEST(ShellLine, ALongLineIsReadWhole) {
  std::string words;
  while (words.size() < 65536) words += "echo yes passwd -b 'x ";
  ShellFeeds fed, none;
  EXPECT_EQ(fed_values(words + "; echo v1 | sudo -S ls", fed), std::vector<std::string>{"v1"});
  EXPECT_TRUE(fed_values(words + "| cat <<< x", none).empty());
}

}  // namespace
}  // namespace pelmor::detail
