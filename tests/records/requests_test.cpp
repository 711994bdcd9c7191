// Owned-robot, dataset-metadata, paging, filter, sign-in and environment-settings requests, and the
// paged reply with its arithmetic.
#include <limits>

#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

// Checks how the registry, paging, filter, sign-in and settings requests decode from JSON, and how
// paged replies are built and written. Request tables pair an input with the exact compact text or
// the ERR message it must give. For paging, optional parameters become a window of page, size,
// offset and limit, and that window together with a row total gives the page counts placed in the
// reply. Local row types then show how a listing item gains a nested robot.
TEST(RegistryRequests, AddAndRename) {
  // A nullable field may be left out of an object but not out of an array: {"robot_id":"r"} gives
  // a null nickname, while ["r"] fails with length 1 and needs an explicit null as its second
  // element. An empty nickname stays empty text and is not turned into null.
  test::run_arg_cases<AddOwnedRobotRequest>({
      {R"({"robot_id":"r"})", R"({"robot_id":"r","nickname":null})"},
      {R"({"robot_id":"r","nickname":null})", R"({"robot_id":"r","nickname":null})"},
      {R"({"robot_id":"r","nickname":""})", R"({"robot_id":"r","nickname":""})"},
      {R"({"robot_id":"r","nickname":" My Bot "})", R"({"robot_id":"r","nickname":" My Bot "})"},
      {R"({"nickname":"n"})", "ERR missing field `robot_id`"},
      {R"({"robot_id":null})", "ERR invalid type: null, expected a string"},
      {R"({"robot_id":5})", "ERR invalid type: integer `5`, expected a string"},
      {R"(["r"])", "ERR invalid length 1, expected struct AddOwnedRobotRequest with 2 elements"},
      {R"(["r",null])", R"({"robot_id":"r","nickname":null})"},
      {R"(["r",null,1])", "ERR invalid length 3, expected fewer elements in array"},
      {R"("r")", "ERR invalid type: string \"r\", expected struct AddOwnedRobotRequest"},
  });
  // Here nickname is required text, so both leaving it out and sending null fail, whereas the add
  // request accepts both. A nickname of three spaces passes, so decoding does no blank check.
  test::run_arg_cases<UpdateOwnedRobotNicknameRequest>({
      {R"({"id":"1","nickname":"   "})", R"({"id":"1","nickname":"   "})"},
      {R"({})", "ERR missing field `id`"},
      {R"({"id":"1"})", "ERR missing field `nickname`"},
      {R"({"id":"1","nickname":null})", "ERR invalid type: null, expected a string"},
      {R"(["1","n"])", R"({"id":"1","nickname":"n"})"},
      {R"(["1"])", "ERR invalid length 1, expected struct UpdateOwnedRobotNicknameRequest with 2 elements"},
      {R"([])", "ERR invalid length 0, expected struct UpdateOwnedRobotNicknameRequest with 2 elements"},
  });
}

TEST(RegistryRequests, QueueDatasetMetadata) {
  // Keys are in camel case, so robot_id counts as unknown and robotId is reported missing.
  // metadata may hold any JSON value, null included, but its key must be present.
  test::run_arg_cases<QueueDatasetMetadataRequest>({
      {R"({"robot_id":"r","dataset_id":"d","metadata":{}})", "ERR missing field `robotId`"},
      {R"({"robotId":"r","datasetId":"d"})", "ERR missing field `metadata`"},
      {R"({"robotId":"r","datasetId":"d","metadata":null})", R"({"robotId":"r","datasetId":"d","metadata":null})"},
      {R"(["r","d",[1,"x"]])", R"({"robotId":"r","datasetId":"d","metadata":[1,"x"]})"},
      {R"(["r","d"])", "ERR invalid length 2, expected struct QueueDatasetMetadataRequest with 3 elements"},
      {R"(7)", "ERR invalid type: integer `7`, expected struct QueueDatasetMetadataRequest"},
  });
  // The metadata comes out equal to what was sent, every number with its kind, keys sorted.
  const char* meta =
      R"({"z":1,"a":1.5,"n":-3,"big":18446744073709551615,"nest":[[true,null],{"y":"t","b":false}],"s":"é"})";
  // The metadata is spliced in as raw text, so the same literal serves as both the input and the
  // expected value.
  auto r = decode_value<QueueDatasetMetadataRequest>(
      Json::parse(std::string(R"({"robotId":"r","datasetId":"d","metadata":)") + meta + "}"));
  // Stops the test before r is dereferenced below, which would be undefined if it held an error.
  ASSERT_TRUE(r.has_value()) << r.error();
  // Equality in this JSON library compares numbers by value across kinds, so 1 would equal 1.0.
  // The three kind checks that follow catch a number that changed its type on the way.
  EXPECT_EQ(r->metadata, nlohmann::json::parse(meta));
  // An unsigned kind matters for big: 18446744073709551615 is the largest 64-bit unsigned value
  // and does not fit a signed one.
  EXPECT_TRUE(r->metadata["z"].is_number_unsigned());
  EXPECT_TRUE(r->metadata["n"].is_number_integer());
  EXPECT_TRUE(r->metadata["a"].is_number_float());
  // The stored metadata sorts its keys at every level, so z moves last and, inside nest, b comes
  // before y. Array order is kept.
  EXPECT_EQ(to_compact_text(r->metadata),
            R"({"a":1.5,"big":18446744073709551615,"n":-3,"nest":[[true,null],{"b":false,"y":"t"}],"s":"é","z":1})");
  // A deeply nested value is refused, never a stack overflow.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Parsing the 200 nested arrays succeeds, and the refusal comes back as an error value from
  // decode_value, so the caller has no exception to catch for it.
  auto d = decode_value<QueueDatasetMetadataRequest>(Json::parse("[\"r\",\"d\"," + deep + "]"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "recursion limit exceeded");
}

TEST(Paging, PaginationAndFilterRequests) {
  // Zero is a valid page and a valid size at this stage and comes back unchanged. Negative numbers
  // fail because both fields are unsigned.
  test::run_arg_cases<PaginationParameters>({
      {R"({"page":-1})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"page_size":"20"})", "ERR invalid type: string \"20\", expected u64"},
      {R"({"page":0,"page_size":0})", R"({"page":0,"page_size":0})"},
  });
  // All eight filters are nullable, and unset ones are written as null, so the full key list
  // appears in each reply.
  const std::string none =
      R"({"robot_id":null,"owned_robot_id":null,"status":null,"command":null,"started_after":null,"started_before":null,"completed_after":null,"completed_before":null})";
  // In the case with two bad values, command is reported before status because parsed keys are
  // visited in sorted order. Times are normalised on output: the form with a space and UTC becomes
  // 10:00:00Z and a fraction of .5 becomes .500Z. A time without an offset is refused.
  test::run_arg_cases<CommandLogFilters>({
      {"{}", none},
      {"[null,null,null,null,null,null,null,null]", none},
      {"[null,null,null,null,null,null,null]",
       "ERR invalid length 7, expected struct CommandLogFilters with 8 elements"},
      {R"({"status":1,"command":2})", "ERR invalid type: integer `2`, expected a string"},
      {R"({"status":"","command":"run_"})",
       R"({"robot_id":null,"owned_robot_id":null,"status":"","command":"run_","started_after":null,"started_before":null,"completed_after":null,"completed_before":null})"},
      {R"({"completed_before":"2025-07-15T10:00:00.5+00:00","started_before":"2025-07-15 10:00:00 UTC"})",
       R"({"robot_id":null,"owned_robot_id":null,"status":null,"command":null,"started_after":null,"started_before":"2025-07-15T10:00:00Z","completed_after":null,"completed_before":"2025-07-15T10:00:00.500Z"})"},
      {R"({"started_after":"2025-07-15T10:00:00"})", "ERR premature end of input"},
      {R"({"started_after":null,"completed_after":true})",
       "ERR invalid type: boolean `true`, expected a formatted date and time string or a unix timestamp"},
      {R"("f")", "ERR invalid type: string \"f\", expected struct CommandLogFilters"},
  });
}

// Works through the paging arithmetic row by row. For page 3 of size 20 with 45 rows, the offset
// is (3 - 1) * 20 = 40, and 45 / 20 rounded up gives 3 pages, so there is a previous page and no
// next one.
TEST(Paging, WindowAndCounts) {
  struct Row {
    // Left unset, these become page 1 and size 20 in the window.
    std::optional<std::uint64_t> page, size;
    std::uint64_t total;
    // Initialised in the order page, page size, offset, limit. The first two echo the request and
    // the last two are what a query would use.
    PageWindow window;
    // Initialised in the order total pages, has next, has previous.
    PageCounts counts;
  };
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Offset and limit are capped at the signed maximum, while the page and size echoed beside them
  // keep their full unsigned value.
  constexpr auto I64MAX = std::numeric_limits<std::int64_t>::max();
  // Page 4 of 3 is not pulled back: its offset is 60, with a previous page and no next. Size 0
  // gives zero pages instead of dividing by zero. In the last row, rounding up by first adding
  // size - 1 to the total would wrap to 0, while the expected count is MAX / 2 + 1.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, 0, {1, 20, 0, 20}, {0, false, false}},
      {1, 20, 45, {1, 20, 0, 20}, {3, true, false}},
      {3, 20, 45, {3, 20, 40, 20}, {3, false, true}},
      {4, 20, 45, {4, 20, 60, 20}, {3, false, true}},
      {2, 20, 40, {2, 20, 20, 20}, {2, false, true}},
      {1, 0, 45, {1, 0, 0, 0}, {0, false, false}},
      // Page 0 reads from the start and has no previous page.
      {0, 20, 45, {0, 20, 0, 20}, {3, true, false}},
      // Huge sizes and pages saturate instead of wrapping.
      {1, MAX, 5, {1, MAX, 0, I64MAX}, {1, false, false}},
      {MAX, MAX, 5, {MAX, MAX, I64MAX, I64MAX}, {1, false, true}},
      {MAX, 2, MAX, {MAX, 2, I64MAX, 2}, {MAX / 2 + 1, false, true}},
  };
  for (const auto& r : rows) {
    PaginationParameters p{r.page, r.size};
    auto w = page_window(p);
    EXPECT_EQ(w, r.window) << r.total << " " << w.offset << " " << w.limit;
    // The counts take the page and size from the window, not from the request, so the fallbacks
    // are already applied. They use the uncapped size rather than the limit.
    EXPECT_EQ(page_counts(r.total, w.page, w.page_size), r.counts) << r.total;
  }
}

TEST(Paging, ReplyForm) {
  // With no rows the page number is still 1 while total_pages is 0, and data is an empty array
  // rather than null.
  auto empty = make_page<Json>({}, 0, page_window(PaginationParameters{}));
  EXPECT_EQ(to_compact_text(empty),
            R"({"data":[],"total":0,"page":1,"page_size":20,"total_pages":0,"has_next":false,"has_previous":false})");
  // One item has an explicit null and the other lacks the key. Both must come out as they went in.
  std::vector<Json> items = {Json::parse(R"({"id":"a","latest_checkpoint":null})"), Json::parse(R"({"id":"b"})")};
  // make_page takes the total as given and does not derive it from the items: two items with a
  // total of 45 still give 3 pages.
  auto page = make_page<Json>(items, 45, page_window(PaginationParameters{3, 20}));
  EXPECT_EQ(
      to_compact_text(page),
      R"({"data":[{"id":"a","latest_checkpoint":null},{"id":"b"}],"total":45,"page":3,"page_size":20,"total_pages":3,"has_next":false,"has_previous":true})");
  // Building a JSON value and writing text directly are two routes to the same reply, so they must
  // agree byte for byte, key order included.
  EXPECT_EQ(encode(page).dump(), to_compact_text(page));
}

// A listing item made of a row's own fields then "robot" (the row types here stand in for the
// entity rows).
struct LogRow {
  std::string id;
  std::optional<std::int32_t> exit_code;
  UtcTime started_at;
  static constexpr std::string_view RECORD_NAME = "Model";
  // Pairs each key with a member. The order here is the order of the keys in the output, so moving
  // an entry changes the written text.
  static constexpr auto fields() {
    return std::tuple{field("id", &LogRow::id), field("exit_code", &LogRow::exit_code),
                      field("started_at", &LogRow::started_at)};
  }
};
// Has an id as well, as the log row does. The two do not clash because the robot's fields are
// nested under their own key.
struct RobotRowStub {
  std::string id;
  std::optional<std::string> name;
  static constexpr std::string_view RECORD_NAME = "Model";
  static constexpr auto fields() {
    return std::tuple{field("id", &RobotRowStub::id), field("name", &RobotRowStub::name)};
  }
};

TEST(Paging, ItemWithRobot) {
  // The time is given as seconds and nanoseconds, so 120000000 is written as .120, while the zero
  // in the next item leaves the fraction out.
  WithRobot<LogRow, RobotRowStub> a{{"1", std::nullopt, {1752573600, 120000000}}, std::nullopt};
  WithRobot<LogRow, RobotRowStub> b{{"2", -1, {1752573600, 0}}, RobotRowStub{"r", std::nullopt}};
  // A row without a robot still carries the robot key, set to null, so a reader can rely on its
  // being there.
  EXPECT_EQ(to_compact_text(a), R"({"id":"1","exit_code":null,"started_at":"2025-07-15T10:00:00.120Z","robot":null})");
  EXPECT_EQ(to_compact_text(b),
            R"({"id":"2","exit_code":-1,"started_at":"2025-07-15T10:00:00Z","robot":{"id":"r","name":null}})");
  EXPECT_EQ(encode(b).dump(), to_compact_text(b));
}

TEST(SettingsRequests, StudioLogin) {
  // provider is a signed 32-bit number without a fallback: -2147483648 passes, 2147483648 is one
  // too large, and 0.0 and "0" fail on their type. intent may be absent from an object but must be
  // given in an array, even as null. An empty email decodes, so this step checks shape and not
  // content.
  test::run_arg_cases<DesktopStudioLoginRequest>({
      {R"({"email":"a@b","password":"p","provider":0})",
       R"({"email":"a@b","password":"p","provider":0,"intent":null})"},
      {R"({"email":"","password":"p","provider":0,"intent":null})",
       R"({"email":"","password":"p","provider":0,"intent":null})"},
      {R"({"email":"a","password":"p","provider":0,"intent":""})",
       R"({"email":"a","password":"p","provider":0,"intent":""})"},
      {R"({"email":"a","password":"p","provider":-2147483648})",
       R"({"email":"a","password":"p","provider":-2147483648,"intent":null})"},
      {R"({"email":"a","password":"p","provider":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {R"({"email":"a","password":"p","provider":0.0})", "ERR invalid type: floating point `0.0`, expected i32"},
      {R"({"email":"a","password":"p","provider":"0"})", "ERR invalid type: string \"0\", expected i32"},
      {R"({})", "ERR missing field `email`"},
      {R"({"email":"a"})", "ERR missing field `password`"},
      {R"({"email":"a","password":"p"})", "ERR missing field `provider`"},
      {R"(["a","p",0])", "ERR invalid length 3, expected struct DesktopStudioLoginRequest with 4 elements"},
      {R"(["a","p",0,null,1])", "ERR invalid length 5, expected fewer elements in array"},
      {R"(["a","p",0,null])", R"({"email":"a","password":"p","provider":0,"intent":null})"},
  });
}

TEST(SettingsRequests, EnvironmentRequestsAndWords) {
  // The environment word is kept exactly as sent, with its spaces and capitals, so any matching
  // has to happen after decoding. A key in snake case is ignored without an error and its setting
  // stays null, which makes a misspelt optional key easy to miss. An empty URL stays distinct from
  // null.
  test::run_arg_cases<SaveDesktopEnvironmentSettingsRequest>({
      {R"({"environment":"  DEVELOPER "})",
       R"({"environment":"  DEVELOPER ","customGraphqlApiUrl":null,"customStudioWebUrl":null,"customUpdaterManifestUrl":null,"teleopLogLevel":null})"},
      {R"({"environment":"production","custom_graphql_api_url":"x"})",
       R"({"environment":"production","customGraphqlApiUrl":null,"customStudioWebUrl":null,"customUpdaterManifestUrl":null,"teleopLogLevel":null})"},
      {R"(["local",null,"",null,"WARN"])",
       R"({"environment":"local","customGraphqlApiUrl":null,"customStudioWebUrl":"","customUpdaterManifestUrl":null,"teleopLogLevel":"WARN"})"},
      {R"(["local"])", "ERR invalid length 1, expected struct SaveDesktopEnvironmentSettingsRequest with 5 elements"},
      {R"({})", "ERR missing field `environment`"},
      {R"({"environment":null})", "ERR invalid type: null, expected a string"},
  });
  // The same rules hold with three fields: the two URLs may be left out of an object, yet
  // ["local"] fails because an array must reach its full length.
  test::run_arg_cases<SaveKioskEnvironmentSettingsRequest>({
      {R"({"environment":"custom","custom_app_base_url":"x"})",
       R"({"environment":"custom","customAppBaseUrl":null,"customApiBaseUrl":null})"},
      {R"(["local","http://a",null])",
       R"({"environment":"local","customAppBaseUrl":"http://a","customApiBaseUrl":null})"},
      {R"(["local"])", "ERR invalid length 1, expected struct SaveKioskEnvironmentSettingsRequest with 3 elements"},
      {R"({"customAppBaseUrl":"x"})", "ERR missing field `environment`"},
  });
}

}  // namespace
}  // namespace pelmor::records
