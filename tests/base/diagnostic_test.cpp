// The diagnostic line and the environment as text.
#include "base/diagnostic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/fs_util.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

// Standard error sent to a file for one scope.
class StderrToFile {
 public:
  // The order matters. Flushing first sends text already buffered to the old destination, and
  // descriptor 2 is duplicated before it is replaced so that it can be put back. After dup2,
  // descriptor 2 keeps the file open, so fd can be closed.
  explicit StderrToFile(const std::filesystem::path& file) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushing before the restore puts remaining buffered output in the file. The tests read the
  // file only after this scope has ended.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
  }
  // A copy would restore and close the same saved descriptor twice.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int m_saved = -1;
};

TEST(LogDiagnostic, OneLineOnStandardError) {
  TempHome home;
  const auto file = home.root() / "stderr";
  {
    const StderrToFile to(file);
    log_diagnostic("Failed to save {}: {}", "state", "No space left on device (os error 28)");
    log_diagnostic("Background thread failed");
    // Braces inside an argument are plain text and are not read as another placeholder.
    log_diagnostic("{}", std::string("braces {} kept"));
  }
  EXPECT_EQ(pelmor::read_file(file).value(),
            "Failed to save state: No space left on device (os error 28)\n"
            "Background thread failed\n"
            "braces {} kept\n");
}

// One call, one line, whatever the text holds: line breaks and terminal controls are written escaped.
TEST(LogDiagnostic, ControlCharactersAreEscaped) {
  TempHome home;
  const auto file = home.root() / "stderr";
  // The raw strings hold real backslashes, the escaped form expected in the output. The NUL case
  // passes its length of 9, since the literal would otherwise end at the NUL. Printable non-ASCII
  // text and the invalid byte FF pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\r\nc", R"(a\nb\r\nc)"},
      {"tab\there", R"(tab\there)"},
      {"esc \x1b[31mred\x07 del\x7f", R"(esc \u{1b}[31mred\u{7} del\u{7f})"},
      {"c1 \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9", R"(c1 \u{85} ls \u{2028} ps \u{2029})"},
      {std::string("nul \0 end", 9), R"(nul \u{0} end)"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xFF kept", "caf\xC3\xA9 \xE2\x80\x94 \xFF kept"},
      {"trailing\n", R"(trailing\n)"},
  };
  {
    const StderrToFile to(file);
    for (const auto& [text, shown] : cases) log_diagnostic("{}", text);
  }
  std::string expected;
  for (const auto& [text, shown] : cases) expected += shown + "\n";
  EXPECT_EQ(pelmor::read_file(file).value(), expected);
}

// An empty value is still a value and differs from an unset one. A lone E9 byte begins a UTF-8
// sequence that never completes, so that value reads as none.
TEST(EnvText, UnsetAndNonUtf8ValuesAreNone) {
  EnvGuard env;
  env.set("PELMOR_TEST_ENV_TEXT", "caf\xC3\xA9");
  EXPECT_EQ(env_text("PELMOR_TEST_ENV_TEXT"), "caf\xC3\xA9");
  env.set("PELMOR_TEST_ENV_TEXT", "");
  EXPECT_EQ(env_text("PELMOR_TEST_ENV_TEXT"), "");
  env.set("PELMOR_TEST_ENV_TEXT", "caf\xE9");
  EXPECT_EQ(env_text("PELMOR_TEST_ENV_TEXT"), std::nullopt);
  env.unset("PELMOR_TEST_ENV_TEXT");
  EXPECT_EQ(env_text("PELMOR_TEST_ENV_TEXT"), std::nullopt);
}

}  // namespace
}  // namespace pelmor::test
