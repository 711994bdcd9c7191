// The boundary where texts leave the program: every error text the dispatcher answers and every text
// of an event goes out masked, whatever produced it, the payload's structure as it was.
#include "command/outbound.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

// What a failing tool printed, with what it leaves once masked.
const std::string TOOL_SAYS =
    "fatal: unable to access 'https://oauth2:tk9f8e7d6c5b4a@git.example/org/r.git/'\n"
    "Authorization: Bearer abc.def.ghi\n"
    "echo hunter2 | sudo -S ls";
const std::string TOOL_SAYS_MASKED =
    "fatal: unable to access 'https://oauth2:***@git.example/org/r.git/'\n"
    "Authorization: Bearer ***\n"
    "echo *** | sudo -S ls";

class RecordingSink final : public EventSink {
 public:
  std::vector<std::pair<std::string, Json>> got;

 protected:
  void emit(std::string_view event, const Json& payload) override { got.emplace_back(std::string(event), payload); }
};

TEST(Outbound, EveryErrorTextTheDispatcherAnswersLeavesMasked) {
  AppContext app(false, nullptr, 2);
  CommandTable t;
  ASSERT_TRUE(t.add({"tool_fails", Runs::Async, {}, [](Invocation&) -> Answer {
                       return std::unexpected("tandrell-setup desktop failed: " + TOOL_SAYS);
                     }}));
  ASSERT_TRUE(t.add({"tool_throws", Runs::Sync, {}, [](Invocation&) -> Answer {
                       throw std::runtime_error("password=hunter2 was refused");
                     }}));
  // A value is the command's own: only error texts are looked at.
  ASSERT_TRUE(t.add({"tool_answers", Runs::Sync, {}, [](Invocation&) -> Answer { return Json("password=hunter2"); }}));
  Dispatcher d(app, t);
  struct Case {
    std::string command;
    bool here;  // as pelmor-dispatch calls (dispatch_here), else as the window does
    Answer want;
  } cases[] = {
      {"tool_fails", false, std::unexpected("tandrell-setup desktop failed: " + TOOL_SAYS_MASKED)},
      {"tool_fails", true, std::unexpected("tandrell-setup desktop failed: " + TOOL_SAYS_MASKED)},
      {"tool_throws", false, std::unexpected(std::string("tool_throws failed: password=*** was refused"))},
      {"tool_throws", true, std::unexpected(std::string("tool_throws failed: password=*** was refused"))},
      {"tool_answers", true, Json("password=hunter2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.here ? " here" : " queued"));
    std::mutex m;
    std::optional<Answer> got;
    auto respond = [&](Answer a) {
      std::lock_guard l(m);
      got = std::move(a);
    };
    Call call{c.command, Json::object()};
    ASSERT_TRUE(c.here ? d.dispatch_here(std::move(call), respond) : d.dispatch(std::move(call), respond));
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard l(m);
          return got.has_value();
        },
        20s));
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(Dispatcher::not_found_text("token=abc123"), "Command token=*** not found");
}

TEST(Outbound, EventPayloadsLeaveMaskedWithTheirStructureKept) {
  RecordingSink sink;
  sink.send(events::INFERENCE_LOG, "[arm] " + TOOL_SAYS);
  const records::RunEndedError end{
      .error = "Inference process failed: " + TOOL_SAYS,
      .end = {.exit_code = 1, .message = "token=abc123", .nickname = "arm", .reason = "exit", .signal = std::nullopt}};
  sink.send(events::INFERENCE_PROCESS_SHUTDOWN, end);
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0].second, Json("[arm] " + TOOL_SAYS_MASKED));
  // The same keys in the same order, numbers and nulls as they were: only the texts changed.
  Json want = records::encode(end);
  want["error"] = "Inference process failed: " + TOOL_SAYS_MASKED;
  want["message"] = "token=***";
  EXPECT_EQ(sink.got[1].second.dump(), want.dump());

  // Nested lists and objects, keys named like secrets kept as keys.
  Json nested = {{"password", {"a", "token=abc123", 3, nullptr, {{"k", "Bearer xyz"}}}}, {"n", 1.5}};
  outbound::mask_payload(nested);
  EXPECT_EQ(nested.dump(), R"({"password":["a","token=***",3,null,{"k":"Bearer ***"}],"n":1.5})");
}

TEST(Outbound, BatchesOfLinesLeaveMaskedInOrder) {
  const std::vector<std::string> texts = {"step 1", "Authorization: Bearer abc.def", "step 2"};
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<Json> masked = {"[arm] step 1", "[arm] Authorization: Bearer ***", "[arm] step 2"};
  const auto payloads = [](const RecordingSink& s) {
    std::vector<Json> out;
    for (const auto& [name, p] : s.got) {
      EXPECT_EQ(name, "inference-log");
      out.push_back(p);
    }
    return out;
  };
  {
    RecordingSink sink;
    sink.send_lines(events::INFERENCE_LOG, "[arm] ", std::span<const std::string>(texts));
    EXPECT_EQ(payloads(sink), masked);
  }
  {
    RecordingSink sink;
    sink.send_lines(events::INFERENCE_LOG, "[arm] ", std::span<const std::string_view>(views));
    EXPECT_EQ(payloads(sink), masked);
  }
  {
    RecordingSink sink;
    const std::vector<std::string> whole = {"[arm] step 1", "[arm] Authorization: Bearer abc.def"};
    sink.send_lines(events::INFERENCE_LOG, std::span<const std::string>(whole));
    EXPECT_EQ(payloads(sink), (std::vector<Json>{"[arm] step 1", "[arm] Authorization: Bearer ***"}));
  }
  {
    // Lines masked as they were read are not read again; what comes before them is.
    RecordingSink sink;
    const std::vector<std::string_view> read = {"step 1", "token=***"};
    sink.send_lines(events::INFERENCE_LOG, "token=abc123 ", std::span<const std::string_view>(read),
                    EventSink::MaskedWhenRead{});
    EXPECT_EQ(payloads(sink), (std::vector<Json>{"token=*** step 1", "token=*** token=***"}));
  }
  {
    // A batch with nothing to mask goes as it came.
    RecordingSink sink;
    const std::vector<std::string> clean = {"step 1", "step 2"};
    sink.send_lines(events::INFERENCE_LOG, "[arm] ", std::span<const std::string>(clean));
    EXPECT_EQ(payloads(sink), (std::vector<Json>{"[arm] step 1", "[arm] step 2"}));
  }
}

}  // namespace
}  // namespace pelmor::test
