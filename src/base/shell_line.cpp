#include "base/shell_line.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/secret_fold.hpp"

namespace pelmor::detail {

namespace {

// A command string inside a command string inside …: deeper ones are read as words only.
constexpr int MAX_DEPTH = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_operator(char c) { return std::string_view("|;&<>()").find(c) != std::string_view::npos; }

// A shell word: [begin, end) as written, quotes and all; `inner` the value it stands for, inside the
// quotes that wrap it whole ('v', "v", or \"v\" as a JSON text escapes them).
struct Word {
  std::size_t begin = 0, end = 0, inner_begin = 0, inner_end = 0;
  bool expands = false;  // holds $… or `…` outside single quotes
};

struct List;

// A here-document: its end word and the lines of its body.
struct Document {
  std::string end_word;
  bool tabs = false;  // <<-: the lines' leading tabs go
  std::vector<ShellSpan> lines;
  bool closed = false, at_text_end = false;
};

struct Command {
  std::vector<Word> words;
  std::vector<Word> here_strings;
  std::vector<std::size_t> documents;         // into Reader::documents
  std::vector<std::unique_ptr<List>> inputs;  // < <(…): what these write is the command's input
  std::vector<std::unique_ptr<List>> others;  // any other command list inside it, read for its own
  std::unique_ptr<List> nested;               // the command string of bash -c or ssh host
};

// A stage of a pipeline: a command, or a group or subshell ({ …; }, ( … )).
struct Stage {
  Command command;
  std::unique_ptr<List> group;
};

struct List {
  std::vector<std::vector<Stage>> pipelines;
};

struct Reader {
  std::string_view s;
  std::vector<Document> documents;
  std::vector<std::size_t> pending;  // documents whose bodies begin after the current line
};

std::size_t closing_quote(std::string_view s, std::size_t at, std::size_t end, char quote) {
  for (std::size_t k = at; k < end; ++k) {
    if (s[k] == '\\' && quote == '"') {
      ++k;
    } else if (s[k] == quote) {
      return k;
    }
  }
  return std::string_view::npos;
}

// The ")" that closes the "(" before `at`, quotes aside; npos for none before `end`.
std::size_t closing_paren(std::string_view s, std::size_t at, std::size_t end) {
  int depth = 1;
  for (std::size_t k = at; k < end; ++k) {
    const char c = s[k];
    if (c == '\\') {
      ++k;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = closing_quote(s, k + 1, end, c);
      if (close != std::string_view::npos) k = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// An escaped line break, as a JSON text writes one ("\n"), outside quotes ends a line as one does.
bool escaped_break_at(std::string_view s, std::size_t at, std::size_t end) {
  return at + 1 < end && s[at] == '\\' && (s[at + 1] == 'n' || s[at + 1] == 'r');
}

Word read_word(std::string_view s, std::size_t at, std::size_t end) {
  Word w{at, at, at, at, false};
  std::size_t k = at;
  while (k < end) {
    const char c = s[k];
    if (is_blank(c) || is_line_break(c) || is_operator(c) || escaped_break_at(s, k, end)) break;
    if (c == '\\' && k + 1 < end && s[k + 1] == '"') {
      // A quote as a JSON text escapes it quotes as one does: \"v w\" is one word.
      const std::size_t close = s.find("\\\"", k + 2);
      if (close < end && std::find(s.begin() + k, s.begin() + close, '$') != s.begin() + close) w.expands = true;
      k = close < end ? close + 2 : k + 2;
    } else if (c == '\\') {
      k += 2;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = closing_quote(s, k + 1, end, c);
      if (close == std::string_view::npos) {
        ++k;  // a quote left open is a character of the text, not of the shell
        continue;
      }
      if (c == '"' && std::find(s.begin() + k, s.begin() + close, '$') != s.begin() + close) w.expands = true;
      k = close + 1;
    } else if (c == '$' || c == '`') {
      w.expands = true;
      if (c == '$' && k + 1 < end && s[k + 1] == '(') {
        const std::size_t close = closing_paren(s, k + 2, end);
        k = close == std::string_view::npos ? end : close + 1;
      } else {
        ++k;
      }
    } else {
      ++k;
    }
  }
  w.end = w.inner_end = std::min(k, end);
  const std::string_view text = s.substr(w.begin, w.end - w.begin);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front() &&
      closing_quote(s, w.begin + 1, end, text.front()) == w.end - 1) {
    w.inner_begin = w.begin + 1;
    w.inner_end = w.end - 1;
  } else if (text.size() >= 4 && text.starts_with("\\\"") && text.ends_with("\\\"")) {
    w.inner_begin = w.begin + 2;
    w.inner_end = w.end - 2;
  }
  return w;
}

std::string_view word_text(std::string_view s, const Word& w) { return s.substr(w.begin, w.end - w.begin); }

// The program a word names, by its path's last part (/usr/bin/sudo is sudo).
std::string_view program_name(std::string_view s, const Word& w) {
  std::string_view word = s.substr(w.inner_begin, w.inner_end - w.inner_begin);
  // A quote its line leaves open ('sudo … of a command string printed over lines) is no part of it.
  if (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// True when the word is the option or, a short one, holds it in a cluster (-kS holds -S).
bool is_option(std::string_view word, std::string_view option) {
  if (word == option) return true;
  return option.size() == 2 && option[0] == '-' && word.size() > 2 && word[0] == '-' && word[1] != '-' &&
         word.find(option[1]) != std::string_view::npos;
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The end word of a here-document, its quotes and backslashes taken out (<<'EOF', <<\EOF, <<"EOF").
std::string end_word_of(std::string_view s, const Word& w) {
  std::string out;
  for (char c : word_text(s, w))
    if (c != '\'' && c != '"' && c != '\\') out += c;
  return out;
}

// The bodies of the documents opened on the line that ended at `at` (past its break; `escaped`: the
// break was written "\n"), up to `end`. Returns where the line after them begins.
std::size_t read_bodies(Reader& r, std::size_t at, std::size_t end, bool escaped) {
  const std::string_view s = r.s;
  for (const std::size_t index : r.pending) {
    Document& d = r.documents[index];
    while (at < end && !d.closed) {
      std::size_t brk = at;
      while (brk < end && !(escaped ? escaped_break_at(s, brk, end) && s[brk + 1] == 'n' : s[brk] == '\n'))
        brk += (escaped && s[brk] == '\\') ? 2 : 1;
      brk = std::min(brk, end);
      std::size_t line_end = brk;
      if (!escaped && line_end > at && s[line_end - 1] == '\r') --line_end;
      if (escaped && line_end >= at + 2 && s.substr(line_end - 2, 2) == "\\r") line_end -= 2;
      std::size_t begin = at;
      while (d.tabs && begin < line_end && (s[begin] == '\t' || s.substr(begin, 2) == "\\t"))
        begin += s[begin] == '\t' ? 1 : 2;
      if (s.substr(begin, line_end - begin) == d.end_word) {
        d.closed = true;
      } else {
        d.lines.push_back({begin, line_end});
      }
      at = brk >= end ? end : brk + (escaped ? 2 : 1);
    }
    d.at_text_end = !d.closed && end == s.size();
  }
  r.pending.clear();
  return at;
}

std::unique_ptr<List> read_list(Reader& r, std::size_t& i, std::size_t end, char closer, int depth, bool one_line);

// The operator at `i` as a command line's part: a redirection, a here-string or document, a process
// substitution. Returns false for none (a word stands there).
bool read_redirection(Reader& r, Command& cmd, std::size_t& i, std::size_t end, int depth) {
  const std::string_view s = r.s;
  const auto word_after = [&](std::size_t at) {
    while (at < end && is_blank(s[at])) ++at;
    return read_word(s, at, end);
  };
  if (s.substr(i, 3) == "<<<") {
    const Word w = word_after(i + 3);
    if (w.end > w.begin) cmd.here_strings.push_back(w);
    i = std::max(w.end, i + 3);
    return true;
  }
  if (s.substr(i, 2) == "<<") {
    const bool tabs = i + 2 < end && s[i + 2] == '-';
    const Word w = word_after(i + 2 + (tabs ? 1 : 0));
    i = std::max(w.end, i + 2 + (tabs ? 1 : 0));
    if (w.end > w.begin) {
      r.documents.push_back({end_word_of(s, w), tabs, {}, false, false});
      cmd.documents.push_back(r.documents.size() - 1);
      r.pending.push_back(r.documents.size() - 1);
    }
    return true;
  }
  if ((s[i] == '<' || s[i] == '>') && i + 1 < end && s[i + 1] == '(') {
    // A process substitution standing as a file name: what it writes is read only as a file is.
    i += 2;
    cmd.others.push_back(read_list(r, i, end, ')', depth, false));
    return true;
  }
  if (s[i] != '<' && s[i] != '>') return false;
  const bool input = s[i] == '<';
  std::size_t at = i + 1;
  while (at < end && (s[at] == '>' || s[at] == '&' || s[at] == '|')) ++at;
  while (at < end && is_blank(s[at])) ++at;
  if (input && s.substr(at, 2) == "<(") {
    at += 2;
    cmd.inputs.push_back(read_list(r, at, end, ')', depth, false));
    i = at;
    return true;
  }
  i = std::max(read_word(s, at, end).end, at);
  return true;
}

// One command line's end: a line break written or escaped (then the bodies of its documents follow).
bool line_break_at(Reader& r, std::size_t& i, std::size_t end) {
  const std::string_view s = r.s;
  const bool escaped = escaped_break_at(s, i, end);
  if (!escaped && !is_line_break(s[i])) return false;
  i += escaped ? 2 : (s.substr(i, 2) == "\r\n" ? 2 : 1);
  if (!r.pending.empty()) i = read_bodies(r, i, end, escaped);
  return true;
}

// Reads command lines from `i` to `end`, or to `closer` (')' of a subshell or a substitution, '}' of a
// group); `one_line`: to the end of the first line (and the documents it opens). `i` is left past
// what was read.
std::unique_ptr<List> read_list(Reader& r, std::size_t& i, std::size_t end, char closer, int depth, bool one_line) {
  const std::string_view s = r.s;
  auto list = std::make_unique<List>();
  list->pipelines.emplace_back().emplace_back();
  const auto stage = [&]() -> Stage& { return list->pipelines.back().back(); };
  const auto at_stage_start = [&] { return stage().command.words.empty() && !stage().group; };
  const auto next_pipeline = [&] {
    if (!list->pipelines.back().back().command.words.empty() || list->pipelines.back().back().group)
      list->pipelines.emplace_back().emplace_back();
  };
  while (i < end) {
    const char c = s[i];
    if (is_blank(c) || (c == '(' && !at_stage_start()) || (c == ')' && closer != ')')) {
      ++i;  // blanks, and a parenthesis that opens or closes nothing here
    } else if (line_break_at(r, i, end)) {
      next_pipeline();
      if (one_line) break;
    } else if (c == ';' || c == '&' || (c == '|' && i + 1 < end && s[i + 1] == '|')) {
      i += (i + 1 < end && s[i + 1] == c) ? 2 : 1;
      next_pipeline();
    } else if (c == '|') {
      i += (i + 1 < end && s[i + 1] == '&') ? 2 : 1;
      list->pipelines.back().emplace_back();
    } else if ((c == ')' && closer == ')') || (c == '}' && closer == '}' && at_stage_start())) {
      ++i;
      return list;
    } else if (at_stage_start() && (c == '(' || (c == '{' && i + 1 < end && is_blank(s[i + 1])))) {
      ++i;
      stage().group = read_list(r, i, end, c == '(' ? ')' : '}', depth, false);
    } else if (!read_redirection(r, stage().command, i, end, depth)) {
      const Word w = read_word(s, i, end);
      // A file descriptor's number before its redirection (2>&1) is no word of the command.
      const bool fd = w.end < end && (s[w.end] == '<' || s[w.end] == '>') &&
                      word_text(s, w).find_first_not_of("0123456789") == std::string_view::npos;
      if (!fd) stage().command.words.push_back(w);
      i = std::max(w.end, i + 1);
    }
  }
  return list;
}

// The host word of ssh's words from `k` on (past its options and their arguments).
std::size_t ssh_host(std::string_view s, const std::vector<Word>& words, std::size_t k) {
  for (; k < words.size(); ++k) {
    const std::string_view option = word_text(s, words[k]);
    if (option.size() < 2 || option[0] != '-') break;
    if (option.size() == 2 && std::string_view("BbcDEeFIiJLlmOoPpQRSWw").find(option[1]) != std::string_view::npos) ++k;
  }
  return k;
}

// The words of a command past its wrappers (timeout 5, env LANG=C, nice -n 5, sudo -u pi …), the
// first being the program; `stdin_sudo`: a sudo among them reads its password on the input.
std::size_t program_index(std::string_view s, const Command& cmd, bool& stdin_sudo) {
  const auto& t = secret_table();
  const auto& words = cmd.words;
  std::size_t k = 0;
  while (k < words.size()) {
    while (k < words.size() && is_assignment(word_text(s, words[k]))) ++k;
    if (k >= words.size()) break;
    const std::string_view program = program_name(s, words[k]);
    if (program == "ssh") {
      // ssh host cmd …: the words after the host are the command, unless one string holds it whole.
      const std::size_t host = ssh_host(s, words, k + 1);
      if (host + 1 >= words.size() || words[host + 1].inner_begin != words[host + 1].begin) break;
      k = host + 1;
      continue;
    }
    if (!contains(t.wrappers, program)) break;
    ++k;
    const bool sudo = program == "sudo" || program == "doas";
    for (; k < words.size(); ++k) {
      const std::string_view option = word_text(s, words[k]);
      if (option.size() < 2 || option[0] != '-') break;
      for (const auto& [name, reads_with] : t.input_readers)
        stdin_sudo = stdin_sudo || (sudo && name == "sudo" && is_option(option, reads_with));
      // The options that take the next word as their argument (sudo -u pi, nice -n 5, timeout -s KILL).
      const std::string_view with_argument = sudo ? "ugpUCDhrtT" : "nskuCcoie";
      if (option.size() == 2 && with_argument.find(option[1]) != std::string_view::npos) ++k;
    }
    while (k < words.size() && is_assignment(word_text(s, words[k]))) ++k;
    // timeout's duration, nice's and ionice's figures.
    if (k < words.size() && program == "timeout" && word_text(s, words[k]).find_first_of("0123456789") == 0) ++k;
  }
  return k;
}

// The command string a shell or ssh runs (bash -c '…', ssh [options] host '…'): the word holding it.
const Word* command_string(std::string_view s, const Command& cmd, std::size_t program) {
  const auto& words = cmd.words;
  if (program >= words.size()) return nullptr;
  const std::string_view name = program_name(s, words[program]);
  if (!contains(secret_table().command_shells, name)) return nullptr;
  std::size_t k = program + 1;
  if (name == "ssh") {
    k = ssh_host(s, words, k);
    return k + 1 < words.size() ? &words[k + 1] : nullptr;  // past the host
  }
  for (; k < words.size(); ++k) {
    const std::string_view option = word_text(s, words[k]);
    if (option.size() < 2 || option[0] != '-') return nullptr;
    if (is_option(option, "-c")) return k + 1 < words.size() ? &words[k + 1] : nullptr;
  }
  return nullptr;
}

// How a command reads its input: not a password, a password, or chpasswd's pairs.
enum class Reads : std::uint8_t { Nothing, Password, Pairs };

Reads reads_of(std::string_view s, const Command& cmd);

Reads first_stage_reads(std::string_view s, const List* list) {
  if (list == nullptr || list->pipelines.empty() || list->pipelines.front().empty()) return Reads::Nothing;
  const Stage& first = list->pipelines.front().front();
  return first.group ? first_stage_reads(s, first.group.get()) : reads_of(s, first.command);
}

Reads reads_of(std::string_view s, const Command& cmd) {
  const auto& t = secret_table();
  bool stdin_sudo = false;
  const std::size_t k = program_index(s, cmd, stdin_sudo);
  if (stdin_sudo) return Reads::Password;
  if (k >= cmd.words.size()) return Reads::Nothing;
  if (cmd.nested) return first_stage_reads(s, cmd.nested.get());
  const std::string_view program = program_name(s, cmd.words[k]);
  const auto has_word = [&](std::string_view option, std::string_view next) {
    for (std::size_t w = k + 1; w < cmd.words.size(); ++w) {
      const std::string_view word = word_text(s, cmd.words[w]);
      if (!is_option(word, option)) continue;
      if (next.empty() || (w + 1 < cmd.words.size() && word_text(s, cmd.words[w + 1]) == next)) return true;
    }
    return false;
  };
  // A tool asked for its help or its version reads nothing.
  if (has_word("--help", "") || has_word("--version", "")) return Reads::Nothing;
  for (const auto& [name, option] : t.input_readers)
    if (name == program && (option.empty() || has_word(option, "")))
      return contains(t.pair_readers, program) ? Reads::Pairs : Reads::Password;
  for (const auto& [option, next] : t.input_options)
    if (has_word(option, next)) return Reads::Password;
  return Reads::Nothing;
}

struct Feeder {
  std::string_view s;
  Reader& r;
  ShellFeeds& out;

  // A value read as `how`: whole, or the part after a pair's ':' (none when it has none, or when
  // printf's format stands there: 'pi:%s').
  // `loose`: a producer's argument with no ':' is the password whole (printf 'pi:%s' v).
  void value(std::size_t begin, std::size_t end, Reads how, bool loose = false) {
    if (how == Reads::Pairs) {
      const std::size_t colon = s.substr(begin, end - begin).find(':');
      if (colon == std::string_view::npos && !loose) return;
      if (colon != std::string_view::npos && s.substr(begin + colon + 1, 2) == "%s") return;
      if (colon != std::string_view::npos) begin += colon + 1;
    }
    if (end > begin) out.secrets.push_back({begin, end});
  }
  void word(const Word& w, Reads how, bool loose = false) {
    if (!w.expands) value(w.inner_begin, w.inner_end, how, loose);
  }
  void document(std::size_t index, Reads how) {
    const Document& d = r.documents[index];
    for (const ShellSpan& line : d.lines) {
      std::size_t begin = line.begin;
      while (begin < line.end && is_blank(s[begin])) ++begin;
      if (!is_lone_expansion(s.substr(begin, line.end - begin))) value(begin, line.end, how);
    }
    if (d.at_text_end) {
      out.open = true;
      out.pairs = how == Reads::Pairs;
      out.end_word = d.end_word;
    }
  }
  // What a command writes on its output, fed to a reader that reads it as `how`.
  void output(const Stage& stage, Reads how) {
    if (stage.group) {
      for (const auto& pipeline : stage.group->pipelines)
        if (!pipeline.empty()) output(pipeline.back(), how);
      return;
    }
    const Command& cmd = stage.command;
    bool stdin_sudo = false;
    std::size_t k = program_index(s, cmd, stdin_sudo);
    if (k >= cmd.words.size()) return;
    const std::string_view program = program_name(s, cmd.words[k]);
    if (!contains(secret_table().input_producers, program)) return;
    if (program == "cat") {
      for (const Word& w : cmd.here_strings) word(w, how);
      for (const std::size_t d : cmd.documents) document(d, how);
      return;
    }
    ++k;
    // echo's own options (-n, -e, -ne …) stay.
    const auto is_echo_option = [&](std::string_view w) {
      return w.size() > 1 && w[0] == '-' && w.find_first_not_of("neE", 1) == std::string_view::npos;
    };
    if (program == "echo")
      while (k < cmd.words.size() && is_echo_option(word_text(s, cmd.words[k]))) ++k;
    // printf's format is no value when arguments follow it: they are, whole or after their pair's ':'.
    const bool arguments = program == "printf" && k + 1 < cmd.words.size();
    if (arguments) ++k;
    for (; k < cmd.words.size(); ++k) word(cmd.words[k], how, arguments);
  }
  void list(const List& l) {
    for (const auto& pipeline : l.pipelines) {
      for (std::size_t k = 0; k < pipeline.size(); ++k) {
        const Stage& stage = pipeline[k];
        if (stage.group) {
          list(*stage.group);
          if (k + 1 < pipeline.size()) feed_stage(pipeline, k);
          continue;
        }
        command(stage.command);
        if (k + 1 < pipeline.size()) feed_stage(pipeline, k);
      }
    }
  }
  void feed_stage(const std::vector<Stage>& pipeline, std::size_t k) {
    const Stage& next = pipeline[k + 1];
    const Reads how = next.group ? first_stage_reads(s, next.group.get()) : reads_of(s, next.command);
    if (how != Reads::Nothing) output(pipeline[k], how);
  }
  void command(const Command& cmd) {
    for (const auto& l : cmd.others) list(*l);
    for (const auto& l : cmd.inputs) list(*l);
    if (cmd.nested) list(*cmd.nested);
    const Reads how = reads_of(s, cmd);
    if (how == Reads::Nothing) return;
    for (const Word& w : cmd.here_strings) word(w, how);
    for (const std::size_t d : cmd.documents) document(d, how);
    for (const auto& l : cmd.inputs)
      for (const auto& pipeline : l->pipelines)
        if (!pipeline.empty()) output(pipeline.back(), how);
  }
};

// Reads the command strings of bash -c and ssh as lines of their own.
void read_command_strings(Reader& r, List& l, int depth) {
  if (depth >= MAX_DEPTH) return;
  for (auto& pipeline : l.pipelines)
    for (auto& stage : pipeline) {
      if (stage.group) read_command_strings(r, *stage.group, depth);
      Command& cmd = stage.command;
      for (auto& sub : cmd.inputs) read_command_strings(r, *sub, depth);
      for (auto& sub : cmd.others) read_command_strings(r, *sub, depth);
      bool stdin_sudo = false;
      const Word* string = command_string(r.s, cmd, program_index(r.s, cmd, stdin_sudo));
      if (string == nullptr || string->inner_end <= string->inner_begin) continue;
      std::size_t at = string->inner_begin;
      const std::vector<std::size_t> pending = std::move(r.pending);
      r.pending.clear();
      cmd.nested = read_list(r, at, string->inner_end, '\0', depth + 1, false);
      r.pending = pending;
      read_command_strings(r, *cmd.nested, depth + 1);
    }
}

// A set of bytes, looked up in one step.
constexpr std::array<bool, 256> byte_set(std::string_view bytes) {
  std::array<bool, 256> set{};
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}
// What may stand before a program's name, and what ends it.
constexpr auto BEFORE_PROGRAM = byte_set(" \t\n\r\"'(){}|;&`[,=/");
constexpr auto AFTER_PROGRAM = byte_set(" \t\n\r\"'|;&<>(){}`,]\\");

// The start of the line that the next word from `from` on naming a program the rule knows begins
// (npos: none), never before `from`; `word_at` is left at that word.
std::size_t next_program_word(std::string_view s, const std::size_t from, std::size_t& word_at) {
  const auto& t = secret_table();
  std::size_t i = from;
  const auto in = [](const std::array<bool, 256>& set, char c) { return set[static_cast<unsigned char>(c)]; };
  for (; i < s.size(); ++i) {
    if (!t.shell_program_start[static_cast<unsigned char>(s[i])]) continue;
    if (i > 0 && !in(BEFORE_PROGRAM, s[i - 1]) && !(i >= 2 && s[i - 1] == 'n' && s[i - 2] == '\\')) continue;
    std::size_t end = i;
    while (end < s.size() && !in(AFTER_PROGRAM, s[end])) ++end;
    const std::string_view word = s.substr(i, end - i);
    if (word.size() >= 32 || (t.shell_program_lengths >> word.size() & 1U) == 0) continue;
    if (contains(t.shell_programs_at[static_cast<unsigned char>(word.front())], word)) {
      // A path's last part: the line begins at the path's start, and at the group or subshell the
      // program opens ({ echo v; } | …).
      word_at = i;
      std::size_t start = i;
      if (i > from && s[i - 1] == '/')
        while (start > from && (!in(BEFORE_PROGRAM, s[start - 1]) || s[start - 1] == '/')) --start;
      for (std::size_t k = start; k > from;) {
        while (k > from && is_blank(s[k - 1])) --k;
        if (k == from || (s[k - 1] != '{' && s[k - 1] != '(') || (k >= 2 && s[k - 2] == '$')) break;
        start = --k;
        // A process substitution's: the command it stands in, from where that begins.
        if (k > from && (s[k - 1] == '<' || s[k - 1] == '>')) {
          while (start > from && std::string_view("|;&\n\r").find(s[start - 1]) == std::string_view::npos) --start;
          break;
        }
      }
      return start;
    }
  }
  return std::string_view::npos;
}

// Where the string a line stands in ends, when it begins one ("command": "sudo …", 'sudo …' of a
// repr, \"sudo …\" in a JSON text held in a string); npos when the line stands in none.
std::size_t string_end(std::string_view s, std::size_t at) {
  if (at == 0 || (s[at - 1] != '"' && s[at - 1] != '\'')) return std::string_view::npos;
  const char quote = s[at - 1];
  const bool escaped = quote == '"' && at >= 2 && s[at - 2] == '\\';
  for (std::size_t k = at; k < s.size(); ++k) {
    if (s[k] == '\\' && escaped) {
      if (s.substr(k, 4) == "\\\\\\\"") {
        k += 3;
      } else if (k + 1 < s.size() && s[k + 1] == '"') {
        return k;
      }
    } else if (s[k] == '\\') {
      ++k;
    } else if (s[k] == quote && !escaped) {
      return k;
    }
  }
  return s.size();
}

// The first pipe or redirection from `at` on (npos: none), on one look at each byte.
std::size_t feed_mark(std::string_view s, std::size_t at) {
  const auto found =
      std::find_if(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(), [](char c) { return c == '|' || c == '<'; });
  return found == s.end() ? std::string_view::npos : static_cast<std::size_t>(found - s.begin());
}

}  // namespace

bool is_lone_expansion(std::string_view line) {
  // Its quotes aside, plain or as a JSON text escapes them.
  while (!line.empty() && (line.front() == '"' || line.front() == '\\')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '"' || line.back() == '\\')) line.remove_suffix(1);
  return line.starts_with('$') && line.find_first_of(" \t") == std::string_view::npos;
}

void read_shell_lines(std::string_view s, ShellFeeds& out) {
  // Nothing reaches a reader's input without a pipe or a redirection (|, <<<, <<, < <(…)): a line
  // without one is passed over unread, and a text without one at once.
  std::size_t mark = feed_mark(s, 0);
  if (mark == std::string_view::npos) return;
  Reader r{s, {}, {}};
  std::size_t word = 0;
  for (std::size_t i = next_program_word(s, 0, word); i != std::string_view::npos;
       i = next_program_word(s, std::max(i, word + 1), word)) {
    if (mark < i) {
      mark = feed_mark(s, i);
      if (mark == std::string_view::npos) return;
    }
    const std::size_t closed = string_end(s, i);
    const std::size_t end = closed == std::string_view::npos ? s.size() : closed;
    const std::size_t from = i;
    if (const std::size_t line_end = closed == std::string_view::npos ? std::min(end, s.find('\n', i)) : end;
        mark >= line_end) {
      i = std::min(s.size(), line_end + 1);
      continue;
    }
    const auto list = read_list(r, i, end, '\0', 0, closed == std::string_view::npos);
    if (!r.pending.empty()) read_bodies(r, end, end, false);
    read_command_strings(r, *list, 0);
    Feeder{s, r, out}.list(*list);
    i = std::max(i, closed == std::string_view::npos ? from : std::min(s.size(), end + 1));
    r.documents.clear();
  }
}

}  // namespace pelmor::detail
