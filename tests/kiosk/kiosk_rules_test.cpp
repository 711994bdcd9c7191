/*
 * Checks the kiosk's text rules: nickname cleaning, drive keys, the manual drive packet and
 * command, process id lines, and the untorque utility's status texts and arguments. Each call gets
 * its whole input as arguments, so no fixture is needed and the tests can run in any order.
 */
#include "modules/kiosk/services/kiosk_rules.hpp"

#include <gtest/gtest.h>

namespace pelmor::kiosk {
namespace {

using Strings = std::vector<std::string>;

TEST(KioskRules, Nicknames) {
  struct Case {
    std::string raw;
    Result<std::string> expected;
  };
  const auto bad = std::unexpected(std::string("Nickname contains invalid characters"));
  const auto empty = std::unexpected(std::string("Nickname cannot be empty"));
  // The name is judged after trimming and after leading @ signs are dropped: "@." becomes "." and
  // is refused, while the trailing @ of "bob@" stays.
  for (const Case& c : {Case{"  @@ bob ", "bob"}, Case{"bob@", "bob@"}, Case{"@@@", empty}, Case{"   ", empty},
                        Case{"a/b", bad}, Case{"a\\b", bad}, Case{"bob\n", "bob"}, Case{"b\nob", bad},
                        Case{"a\tb", "a\tb"}, Case{std::string("a\0b", 3), bad}, Case{"..", bad}, Case{"@.", bad},
                        Case{"\xe3\x80\x80robot1\xc2\xa0", "robot1"}}) {
    EXPECT_EQ(validate_nickname(c.raw), c.expected) << c.raw;
  }
}

TEST(KioskRules, DriveKeys) {
  EXPECT_EQ(normalize_manual_drive_keys({" W", "w", "A", "shift", "", "1", "ww"}), (Strings{"a", "w"}));
  EXPECT_EQ(normalize_manual_drive_keys({"z", "x", "d"}), (Strings{"d", "x", "z"}));
  // Filtering lower-cases but keeps order and repeats, so W and w give two entries; normalizing
  // sorts and drops repeats.
  EXPECT_EQ(filter_manual_drive_keys({"x", "a", "W", "w", "k", "a b", "\xe2\x84\xaa", "\xc3\xa9", "Q"}),
            (Strings{"x", "a", "w", "w", "q"}));
  EXPECT_TRUE(normalize_manual_drive_keys({}).empty());
  EXPECT_EQ(manual_drive_packet("b\"o\x01", {"a"}, 7),
            R"({"nickname":"b\"o\u0001","pressed_keys":["a"],"sent_at_ms":7})");
  EXPECT_EQ(build_manual_drive_command("bob", 5561), (Strings{"run", "--no-sync", "tandrell-manual-drive", "--id=bob",
                                                              "--remote-ip=127.0.0.1", "--udp-port=5561", "--fps=30"}));
}

TEST(KioskRules, ProcessIdLines) {
  using V = std::vector<std::uint32_t>;
  // 4294967296 is one above the 32-bit maximum, so its line is skipped like the negative and the
  // text.
  EXPECT_EQ(collect_u32_lines("123\n  456 \r\n\nabc\n+7\n-8\n4294967296\n4294967295\n"), (V{123, 456, 7, 4294967295u}));
  EXPECT_EQ(collect_u32_lines(""), V{});
  EXPECT_EQ(collect_u32_lines("12\r"), V{12});
  EXPECT_EQ(collect_u32_lines("1 2\n+\n 812 \n"), V{812});
}

TEST(KioskRules, UntorqueStatusTexts) {
  EXPECT_EQ(untorque_status_text(ExitStatus{1, std::nullopt}), "exit code: 1");
  // As an int this code is negative, yet it must print as unsigned hex.
  EXPECT_EQ(untorque_status_text(ExitStatus{static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(untorque_status_text(ExitStatus{std::nullopt, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(build_untorque_args("bob").back(), "--id=bob");
}

}  // namespace
}  // namespace pelmor::kiosk
