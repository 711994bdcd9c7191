#pragma once
// A text's shell lines read as a shell reads them, for the secret masking: what reaches the input
// of a tool that reads a password there. Internal to base/secret_mask.
//
// The rule: a command that reads a password on its input (sudo -S, passwd [user], chpasswd,
// cryptsetup, kinit, smbpasswd -s, any --password-stdin, --passphrase-fd 0 or -pass stdin; the
// table's inputReaders and inputOptions) reads as secret everything that reaches its input: the
// word of a here-string, the lines of a here-document, and what a producer (echo, printf's
// arguments, yes, cat's here-string or here-document) writes into the pipe before it, also from a
// group or a subshell ({ echo v; } |, (echo v) |) or through a process substitution (< <(echo v)).
// A word the shell expands ($PASS, "$(cat f)") names a secret and holds none. chpasswd reads
// user:password pairs: the part after each pair's ':' is the secret, the user stays.
//
// A line is read as a shell reads it: quotes, separators (| || && ; & and line breaks, also as a
// JSON text writes them, \n), groups and subshells, redirections, wrappers before the program
// (timeout 5, env LANG=C, nice, nohup, command, sudo's own options), and the command strings of
// bash -c '…' and ssh host '…', read as lines of their own that read the same input. Reading begins
// at the first word that names a program the rule knows, whatever stands before it (a prompt, a
// trace mark of set -x, "Running:"), and when that word opens a quoted string of a JSON text or a
// Python repr ("command": "sudo -S …"), it ends where that string does. Each part of a text is read
// once (a command string once more, as the line it is).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::detail {

struct ShellSpan {
  std::size_t begin, end;
};

// What the shell lines of a text feed a password reader.
struct ShellFeeds {
  std::vector<ShellSpan> secrets;  // the values, as [begin, end) of the text
  // A here-document a password reader reads that the text ends inside: its end word, and whether its
  // lines are chpasswd's pairs (only the part after the ':' is secret).
  bool open = false, pairs = false;
  std::string end_word;
};

// Reads every shell line of `s` (a folded text) and adds what it feeds a password reader to `out`.
void read_shell_lines(std::string_view s, ShellFeeds& out);

// A line of white space and one word the shell expands ($PASS, "${PASS}"): it holds no secret.
bool is_lone_expansion(std::string_view line);

}  // namespace pelmor::detail
