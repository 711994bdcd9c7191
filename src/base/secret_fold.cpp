#include "base/secret_fold.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/json.hpp"
#include "base/secret_table_json.hpp"
#include "base/text.hpp"

namespace pelmor::detail {

namespace {

// Letters of other scripts that read as Latin ones, as used to spell a key past a filter.
constexpr std::pair<char32_t, char> LOOK_ALIKES[] = {
    {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'},
    {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0501, 'd'}, {0x04BB, 'h'}, {0x051B, 'q'}, {0x051D, 'w'},
    {0x04CF, 'l'}, {0x043A, 'k'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'}, {0x041A, 'K'}, {0x041C, 'M'},
    {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'},
    {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x04AE, 'Y'}, {0x051A, 'Q'}, {0x051C, 'W'}, {0x04BA, 'H'},
    {0x0500, 'D'}, {0x03B1, 'a'}, {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'},
    {0x03C1, 'p'}, {0x03C4, 't'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'},
    {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'},
    {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x0131, 'i'}, {0x0261, 'g'}, {0x01C0, 'l'},
    {0x0251, 'a'}, {0x0252, 'a'}, {0x1D00, 'A'}, {0x0299, 'B'}, {0x1D04, 'C'}, {0x1D05, 'D'}, {0x1D07, 'E'},
    {0x0262, 'G'}, {0x029C, 'H'}, {0x026A, 'I'}, {0x1D0A, 'J'},
};

bool is_zero_width(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF || c == 0x00AD || c == 0x180E;
}

// What the code point folds to, or 0 to keep it as written.
char fold_code_point(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return static_cast<char>(c - 0xFEE0);
  if (c == 0x3000 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F) return ' ';
  if (is_zero_width(c)) return FOLDED_BREAK;
  for (const auto& [from, to] : LOOK_ALIKES)
    if (from == c) return to;
  return '\0';
}

// '=' or ':' spelled as an entity or an escape at `at`: the character and the spelling's length.
std::pair<char, std::size_t> spelled_separator(std::string_view s, std::size_t at) {
  static constexpr std::array<std::pair<std::string_view, char>, 12> SPELLINGS = {{
      {"&#61;", '='},
      {"&#061;", '='},
      {"&#x3d;", '='},
      {"&equals;", '='},
      {"&#58;", ':'},
      {"&#058;", ':'},
      {"&#x3a;", ':'},
      {"&colon;", ':'},
      {"\\u003d", '='},
      {"\\u003a", ':'},
      {"\\x3d", '='},
      {"\\x3a", ':'},
  }};
  for (const auto& [spelling, c] : SPELLINGS)
    if (s.size() - at >= spelling.size() && ascii_iequals(s.substr(at, spelling.size()), spelling))
      return {c, spelling.size()};
  return {'\0', 0};
}

std::vector<std::string> strings(const Json& table, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : table.at(key)) out.push_back(v.get<std::string>());
  return out;
}

SecretTable read_table() {
  const Json table = Json::parse(SECRET_TABLE_JSON);
  SecretTable t;
  t.words = strings(table, "words");
  t.joined_words = strings(table, "joinedWords");
  t.last_words = strings(table, "lastWords");
  t.value_words = strings(table, "valueWords");
  t.query_keys = strings(table, "queryKeys");
  t.scheme_words = strings(table, "schemeWords");
  t.descriptions = strings(table, "descriptions");
  t.cookie_attributes = strings(table, "cookieAttributes");
  t.input_producers = strings(table, "inputProducers");
  t.cookie_options = strings(table, "cookieOptions");
  t.cookie_file_options = strings(table, "cookieFileOptions");
  for (const auto& reader : strings(table, "inputReaders")) {
    const std::size_t space = reader.find(' ');
    t.input_readers.push_back(
        {reader.substr(0, space), space == std::string::npos ? std::string() : reader.substr(space + 1)});
  }
  for (const auto& option : strings(table, "inputOptions")) {
    const std::size_t space = option.find(' ');
    t.input_options.push_back(
        {option.substr(0, space), space == std::string::npos ? std::string() : option.substr(space + 1)});
  }
  t.pair_readers = strings(table, "pairReaders");
  t.wrappers = strings(table, "wrappers");
  t.command_shells = strings(table, "commandShells");
  for (const auto* list : {&t.input_producers, &t.pair_readers, &t.wrappers, &t.command_shells})
    t.shell_programs.insert(t.shell_programs.end(), list->begin(), list->end());
  for (const auto& reader : t.input_readers) t.shell_programs.push_back(reader.program);
  for (const auto& program : strings(table, "inputOptionPrograms")) t.shell_programs.push_back(program);
  for (const auto& program : t.shell_programs) {
    t.shell_program_start[static_cast<unsigned char>(program.front())] = true;
    t.shell_programs_at[static_cast<unsigned char>(program.front())].push_back(program);
    if (program.size() < 32) t.shell_program_lengths |= std::uint32_t{1} << program.size();
  }
  for (const auto& phrase : strings(table, "phrases")) {
    FoldedText folded;
    fold_for_matching(phrase, folded);
    t.phrases.emplace_back(folded.text());
  }
  for (const auto& entry : table.at("tokenPrefixes"))
    t.token_prefixes.push_back({entry.at(0).get<std::string>(), entry.at(1).get<std::size_t>()});
  const auto mark = [](std::array<bool, 256>& starts, char c) {
    starts[static_cast<unsigned char>(c)] = true;
    starts[static_cast<unsigned char>(ascii_lower(c))] = true;
    if (c >= 'a' && c <= 'z') starts[static_cast<unsigned char>(c - 'a' + 'A')] = true;
  };
  for (const auto& phrase : t.phrases) {
    mark(t.phrase_start, phrase.front());
    for (char c : {phrase.front(), ascii_lower(phrase.front()),
                   static_cast<char>(std::toupper(static_cast<unsigned char>(phrase.front())))}) {
      auto& bucket = t.phrases_at[static_cast<unsigned char>(c)];
      if (std::find(bucket.begin(), bucket.end(), phrase) == bucket.end()) bucket.push_back(phrase);
    }
  }
  for (const auto* list : {&t.words, &t.joined_words})
    for (const auto& w : *list) {
      t.words_at[static_cast<unsigned char>(w.front())].push_back(w);
      t.lettered_words.push_back({letter_set(w), w});
    }
  for (const auto& w : t.last_words) t.lettered_last_words.push_back({letter_set(w), w});
  for (const auto& prefix : t.token_prefixes) mark(t.prefix_start, prefix.prefix.front());
  return t;
}

}  // namespace

std::uint32_t letter_set(std::string_view lower) {
  std::uint32_t set = 0;
  for (char c : lower)
    if (c >= 'a' && c <= 'z') set |= std::uint32_t{1} << (c - 'a');
  return set;
}

const SecretTable& secret_table() {
  static const SecretTable table = read_table();
  return table;
}

void fold_for_matching(std::string_view s, FoldedText& out) {
  out.written = s;
  // Plain ASCII without '&' or '\\' folds to itself.
  out.as_written = std::all_of(s.begin(), s.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '&' && c != '\\'; });
  out.folded.clear();
  out.from.clear();
  if (out.as_written) return;
  out.folded.reserve(s.size());
  out.from.reserve(s.size());
  const auto put = [&](char c, std::size_t at) {
    out.folded.push_back(c);
    out.from.push_back(at);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&' || s[i] == '\\') {
      if (const auto [c, n] = spelled_separator(s, i); n > 0) {
        put(c, i);
        i += n;
        continue;
      }
    }
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(s, i, cp);
    const char folded = n > 1 ? fold_code_point(cp) : '\0';
    if (folded != '\0') {
      put(folded, i);
    } else {
      for (std::size_t k = 0; k < n; ++k) put(s[i + k], i + k);
    }
    i += n;
  }
}

}  // namespace pelmor::detail
