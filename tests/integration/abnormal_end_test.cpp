// One catch-all, the dispatcher's, for every command: a handler that throws is answered in its
// command's own words (the pool's "task panicked" texts of the setup, kiosk update and dataset sync
// commands, the dispatcher's for the rest), with or without the exception's message, and masked.
#include <mutex>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/register_all.hpp"
#include "command/dispatcher.hpp"
#include "support/eventually.hpp"

namespace pelmor::test::abnormal_end {

using namespace std::chrono_literals;

// What the command answers when its handler throws `thrown` (null: something that is no exception).
Answer thrown_answer(const CommandSpec& registered, const char* thrown) {
  AppContext app(false, nullptr, 1);
  CommandTable table;
  CommandSpec spec = registered;
  spec.handler = [thrown](Invocation&) -> Answer {
    if (thrown) throw std::runtime_error(thrown);
    throw 7;
  };
  EXPECT_TRUE(table.add(std::move(spec)));
  Dispatcher d(app, table);
  std::mutex m;
  std::optional<Answer> got;
  EXPECT_TRUE(d.dispatch(Call{registered.name, Json::object()}, [&](Answer a) {
    std::lock_guard l(m);
    got = std::move(a);
  }));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard l(m);
        return got.has_value();
      },
      20s));
  return got.value_or(Answer(Json(nullptr)));
}

TEST(AbnormalEnds, EachCommandKeepsItsWordsThroughTheOneCatchAll) {
  CommandTable table;
  StateRegistry states;
  ASSERT_NO_THROW(register_all(table, states));
  struct Case {
    std::string command;
    std::string with_message, without;  // patterns of the whole answer
  } cases[] = {
      {"discover_upload_datasets", R"(Dataset discovery task failed: task panicked with message "bo\\"om")",
       "Dataset discovery task failed: task panicked"},
      {"get_upload_jobs", R"(Upload status task failed: task panicked with message "bo\\"om")",
       "Upload status task failed: task panicked"},
      {"kiosk_update_check", R"(Kiosk update check failed: task panicked with message "bo\\"om")",
       "Kiosk update check failed: task panicked"},
      {"setup_check", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"setup_run", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"setup_reset", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"setup_desktop_extras_check", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"setup_desktop_extras_run", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"check_lerobot_update", R"(Setup task failed: task [0-9]+ panicked with message "bo\\"om")",
       "Setup task failed: task [0-9]+ panicked"},
      {"get_app_mode", R"(get_app_mode failed: bo"om)", "get_app_mode failed: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandSpec* spec = table.find(c.command);
    ASSERT_NE(spec, nullptr);
    const Answer with = thrown_answer(*spec, "bo\"om"), without = thrown_answer(*spec, nullptr);
    ASSERT_FALSE(with);
    ASSERT_FALSE(without);
    EXPECT_TRUE(std::regex_match(with.error(), std::regex(c.with_message))) << with.error();
    EXPECT_TRUE(std::regex_match(without.error(), std::regex(c.without))) << without.error();
  }
  // The words pass the masking as every error text does.
  const Answer secret = thrown_answer(*table.find("kiosk_update_check"), "token=abc123");
  EXPECT_EQ(
      secret,
      Answer(std::unexpected(std::string(R"(Kiosk update check failed: task panicked with message "token=***")"))));
}

}  // namespace pelmor::test::abnormal_end
