#pragma once
// What the secret masking reads: the one table of spellings, and a text folded for matching with
// where each of its bytes came from, so a match on the folded text masks the text as written.
// Internal to base/secret_mask.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::detail {

struct TokenPrefix {
  std::string prefix;
  std::size_t min_length = 0;  // of what follows the prefix
};

// src/base/secret_table.json, read once; the phrases folded as a text is.
struct SecretTable {
  std::vector<std::string> words, joined_words, last_words, value_words, phrases, query_keys, scheme_words,
      descriptions, cookie_attributes, input_producers, cookie_options, cookie_file_options;
  // A tool that reads a password on its input, and the option that makes it do so (empty: always).
  struct InputReader {
    std::string program, option;
  };
  std::vector<InputReader> input_readers;
  // chpasswd and its kind: what they read is user:password pairs. An option that makes any tool read a
  // password on its input (with the word after it: "--passphrase-fd 0"), and tools known to take one.
  std::vector<std::string> pair_readers;
  std::vector<InputReader> input_options;
  // The programs a shell line's reading begins at (producers, readers, wrappers, shells), as the
  // wrappers before a program and the programs that run a command string (bash -c, ssh host '…').
  std::vector<std::string> wrappers, command_shells, shell_programs;
  // Their first letters and lengths (a bit each): most words are passed over on one look.
  std::array<bool, 256> shell_program_start{};
  std::array<std::vector<std::string>, 256> shell_programs_at;
  std::uint32_t shell_program_lengths = 0;
  std::vector<TokenPrefix> token_prefixes;
  // The first bytes (both letter cases) a phrase or a token prefix can begin with: most places of a
  // text are passed over on one look.
  std::array<bool, 256> phrase_start{}, prefix_start{};
  // The phrases by their first byte, and the words and joined words (lower case) by their first
  // letter: a place is compared only with what can begin there.
  std::array<std::vector<std::string>, 256> phrases_at, words_at;
  // The words, joined words and last words with the set of their letters (a bit for each of a..z):
  // a name that lacks one of a word's letters cannot hold it, found without a comparison.
  struct Lettered {
    std::uint32_t letters;
    std::string word;
  };
  std::vector<Lettered> lettered_words, lettered_last_words;
};
// The letters a..z a lower-case text holds, a bit each.
std::uint32_t letter_set(std::string_view lower);
const SecretTable& secret_table();

// Stands for a zero-width character in a folded text: a break that is no letter.
inline constexpr char FOLDED_BREAK = '\x1f';

// Full-width forms as ASCII, Unicode spaces as ' ', look-alike Cyrillic and Greek letters as their
// Latin twins, zero-width characters as FOLDED_BREAK, and '=' or ':' written as an HTML entity
// (&#61;, &#x3a;, &equals;) or an escape (\u003d) as themselves. Everything else is kept.
struct FoldedText {
  std::string_view written;
  bool as_written = true;  // the folded text is the written one: no copy, no map
  std::string folded;
  // The offset in the written text of the character each folded byte came from.
  std::vector<std::size_t> from;

  std::string_view text() const { return as_written ? written : std::string_view(folded); }
  std::size_t origin(std::size_t i) const {
    if (as_written) return i;
    return i >= folded.size() ? written.size() : from[i];
  }
};
// `written` must outlive `out`.
void fold_for_matching(std::string_view written, FoldedText& out);

}  // namespace pelmor::detail
