// Owned-robot listing, look-up, deletion, the template listing and LAN discovery through pelmor-dispatch.
#include <fmt/format.h>

#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "integration/process_dispatch_util.hpp"
#include "robot/discovery_responder.hpp"
#include "support/database_answers.hpp"

namespace pelmor::test {
namespace {

// Rows as the insert functions returned them. The tests build calls and expected answers from
// these ids, so no id is written out by hand.
struct Seed {
  db::RobotRow tmpl, deleted_tmpl;
  db::OwnedRobotRow a, b, gone, nameless;
  std::string log_id;
};

// Writes rows straight into the program's database file before the program starts.
Seed seed(const TempHome& home) {
  auto m = db::database_manager_new(std::optional<std::filesystem::path>(home.app_data()));
  // EXPECT is used because ASSERT macros need a function that returns void, and this one returns a
  // Seed.
  EXPECT_TRUE(m) << (m ? "" : m.error());
  auto& c = *(*m)->connection();
  Seed s;
  auto t = db::new_robot();
  t.set(&db::RobotRow::name, std::string("Tandrell"));
  t.set(&db::RobotRow::robot_type, std::string("tandrell"));
  s.tmpl = *db::robot_insert(c, std::move(t));
  auto d = db::new_robot();
  d.set(&db::RobotRow::name, std::string("Old"));
  d.set(&db::RobotRow::deleted_at, utc_now());
  s.deleted_tmpl = *db::robot_insert(c, std::move(d));
  // Inserts one owned robot and returns the stored row. A nullopt `nick` leaves the nickname null,
  // and `deleted` only stamps deleted_at, so the row itself stays in the table.
  auto add = [&](const std::string& robot_id, std::optional<std::string> nick, bool deleted) {
    auto cs = db::new_owned_robot(robot_id);
    cs.set(&db::OwnedRobotRow::nickname, std::move(nick));
    if (deleted) cs.set(&db::OwnedRobotRow::deleted_at, utc_now());
    auto r = db::owned_robot_insert(c, std::move(cs));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return *r;
  };
  // Insert order matters: the listing test expects the oldest first, so a, b and nameless must go
  // in this way round. The deleted row sits between them to show that it is skipped. Robot b hangs
  // on the deleted template, which lets the test tell a deleted template from a deleted robot.
  s.a = add(s.tmpl.id, std::string("bot"), false);
  s.b = add(s.deleted_tmpl.id, std::string("Bot2"), false);
  s.gone = add(s.tmpl.id, std::string("gone"), true);
  s.nameless = add(s.tmpl.id, std::nullopt, false);
  // The log points at both robot a and its template, so that deleting a can be seen to clear one
  // reference and leave the other.
  auto log = db::new_command_log();
  log.set(&db::CommandLogRow::owned_robot_id, s.a.id);
  log.set(&db::CommandLogRow::robot_id, s.tmpl.id);
  s.log_id = db::command_log_insert(c, std::move(log))->id;
  return s;
}

// All calls go to one program run and their order is part of the test: 1 to 8 read the seeded
// state, 9 to 11 delete, and 12 and 13 read what is left. Moving a read past the deletes changes
// its expected answer.
TEST(RobotListingCommands, ListFindDeleteAndTemplates) {
  TempHome home;
  const Seed s = seed(home);
  auto r = run_dispatch(
      {
          call(1, "get_owned_robots"),
          call(2, "get_owned_robot_by_nickname", R"({"nickname":"bot"})"),
          call(3, "get_owned_robot_by_nickname", R"({"nickname":"Bot"})"),
          call(4, "get_owned_robot_by_nickname", R"({"nickname":"@bot"})"),
          call(5, "get_owned_robot_by_nickname", R"({"nickname":" bot"})"),
          call(6, "get_owned_robot_by_nickname", R"({"nickname":""})"),
          call(7, "get_owned_robot_by_nickname", R"({"nickname":"gone"})"),
          call(8, "get_all_robots"),
          call(9, "delete_owned_robot", fmt::format(R"({{"id":"{}"}})", s.gone.id)),
          call(10, "delete_owned_robot", fmt::format(R"({{"id":"{}"}})", s.a.id)),
          call(11, "delete_owned_robot", fmt::format(R"({{"id":"{}"}})", s.a.id)),
          call(12, "get_command_log", fmt::format(R"({{"id":"{}"}})", s.log_id)),
          call(13, "get_owned_robots"),
          call(14, "get_owned_robot_by_nickname", "{}"),
          call(15, "delete_owned_robot", R"({"id":5})"),
      },
      home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  const auto list = r.answer(1)["ok"];
  // Four owned robots were seeded; the one with deleted_at set is left out, which gives 3.
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["id"], s.a.id) << "oldest first";
  EXPECT_EQ(list[1]["id"], s.b.id);
  EXPECT_EQ(list[2]["id"], s.nameless.id);
  EXPECT_EQ(list[0]["robot"]["robot_type"], "tandrell");
  EXPECT_FALSE(list[1]["robot"]["deleted_at"].is_null()) << "a deleted template still joins";
  EXPECT_TRUE(list[2]["nickname"].is_null());
  // The raw line is checked because key order is part of what is expected. The timestamps differ
  // on each run, so the text is matched in pieces that stop at the opening quote of a date.
  const std::string raw = raw_answer(r, 2);
  EXPECT_TRUE(raw.starts_with(fmt::format(
      R"({{"id":2,"ok":{{"id":"{}","robot_id":"{}","nickname":"bot","registration_date":")", s.a.id, s.tmpl.id)))
      << raw;
  EXPECT_NE(raw.find(R"(","created_at":")"), std::string::npos);
  EXPECT_NE(raw.find(fmt::format(R"("deleted_at":null,"robot":{{"id":"{}","name":"Tandrell","long_name":null,)"
                                 R"("description":null,"short_description":null,"image":null,"robot_type":"tandrell",)"
                                 R"("github_url":null,"created_at":")",
                                 s.tmpl.id)),
            std::string::npos)
      << raw;
  // Near misses all answer null: other case, a leading @, a leading space, an empty name, and the
  // nickname of a deleted robot. The match is exact.
  for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(r.answer(i)["ok"], nullptr) << i;
  const auto templates = r.answer(8)["ok"];
  // The deleted template is missing here although robot b still shows it in its join. The key
  // count below fails when a field is added or dropped.
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(templates[0]["id"], s.tmpl.id);
  EXPECT_EQ(templates[0].size(), 11u);
  // Deletion answers null alike for a robot deleted before the run, a live one, and the same one a
  // second time.
  for (int i : {9, 10, 11}) EXPECT_EQ(raw_answer(r, i), fmt::format(R"({{"id":{},"ok":null}})", i));
  EXPECT_EQ(r.answer(12)["ok"]["owned_robot_id"], nullptr) << "the log stays, its reference cleared";
  EXPECT_EQ(r.answer(12)["ok"]["robot_id"], s.tmpl.id);
  // Three robots were listed at first; call 10 removed a, leaving b and nameless.
  EXPECT_EQ(r.answer(13)["ok"].size(), 2u);
  EXPECT_EQ(r.answer(14)["err"],
            "invalid args `nickname` for command `get_owned_robot_by_nickname`: command get_owned_robot_by_nickname "
            "missing required key nickname");
  EXPECT_EQ(r.answer(15)["err"],
            "invalid args `id` for command `delete_owned_robot`: invalid type: integer `5`, expected a string");
}

TEST(RobotListingCommands, EmptyAndWithoutADatabase) {
  TempHome empty;
  auto r = run_dispatch({call(1, "get_owned_robots"), call(2, "get_all_robots"),
                         call(3, "get_owned_robot_by_nickname", R"({"nickname":"x"})")},
                        home_options(empty));
  // An empty table gives an empty array, while a look-up without a match gives null.
  EXPECT_EQ(raw_answer(r, 1), R"({"id":1,"ok":[]})");
  EXPECT_EQ(raw_answer(r, 2), R"({"id":2,"ok":[]})");
  EXPECT_EQ(raw_answer(r, 3), R"({"id":3,"ok":null})");

  TempHome broken;
  break_database(broken);
  auto b = run_dispatch({call(1, "get_owned_robots"), call(2, "get_all_robots"),
                         call(3, "get_owned_robot_by_nickname", R"({"nickname":"x"})"),
                         call(4, "delete_owned_robot", R"({"id":"x"})"), call(5, "delete_owned_robot")},
                        home_options(broken));
  // Only the start of the error is compared; the rest of the text is left open.
  for (int i = 1; i <= 4; ++i)
    EXPECT_THAT(b.answer(i)["err"].get<std::string>(), StartsWith(BROKEN_DATABASE_ANSWER)) << i;
  // The missing key is reported even with a broken database, so arguments are checked before the
  // database is needed.
  EXPECT_EQ(b.answer(5)["err"],
            "invalid args `id` for command `delete_owned_robot`: command delete_owned_robot missing required key id");
}

TEST(DiscoverLanRobots, AnswersNetworkInfoFromLoopbackResponders) {
  TempHome home;
  // The closing brace is left off so that each responder can add its own fields before ending the
  // object.
  const std::string good = R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"tandrell")";
  // Only two battery fields are sent; the expected answer below shows the absent ones filled with
  // zeros and a null error.
  DiscoveryResponder twenty("127.0.0.20", {good + R"(,"battery_data":{"voltage":12.5,"state_of_charge":80}})"});
  DiscoveryResponder seven("127.0.0.7", {good + "}"});
  DiscoveryResponder mute("127.0.0.9", {});

  auto o = home_options(home);
  o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "10.20.30.40";
  o.env["PELMOR_DISCOVERY_TARGETS"] = fmt::format("127.0.0.20:{},127.0.0.7:{}", twenty.port(), seven.port());
  auto r = run_dispatch({call(1, "discover_lan_robots")}, o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // The part both hosts share, from after ipAddress up to batteryData, where they differ.
  const std::string robot =
      R"("hostRunning":true,"commandPort":5555,"observationPort":5556,"source":"udp-discovery","protocolVersion":null,)"
      R"("robotName":null,"nickname":null,"robotType":"tandrell","hostname":null,"capabilities":null,)";
  EXPECT_EQ(raw_answer(r, 1),
            R"({"id":1,"ok":{"localIp":"10.20.30.40","subnet":"10.20.30.*","hosts":[{"ipAddress":"127.0.0.7",)" +
                robot + R"("batteryData":null},{"ipAddress":"127.0.0.20",)" + robot +
                R"("batteryData":{"voltage":12.5,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,)"
                R"("state_of_charge":80,"max_error":0,"error":null}}],"message":null}})");

  o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "192.168.1.7";
  o.env["PELMOR_DISCOVERY_TARGETS"] = fmt::format("127.0.0.9:{}", mute.port());
  auto quiet = run_dispatch({call(1, "discover_lan_robots")}, o);
  EXPECT_EQ(raw_answer(quiet, 1),
            R"({"id":1,"ok":{"localIp":"192.168.1.7","subnet":"192.168.1.*","hosts":[],"message":"No robots replied )"
            R"(to the Tandrell LAN discovery broadcast. Make sure the robot is powered on, on the same network, and )"
            R"(running the discovery service."}})");
  // Shows that a request did reach the responder, so the empty host list comes from its silence.
  // More than one request is allowed.
  EXPECT_GE(mute.requests().size(), 1u);

  // No private address: fails at once, nothing is sent.
  o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "8.8.8.8";
  // The responder still holds the requests of the run before, so the check compares with this
  // count instead of zero.
  const auto before = mute.requests().size();
  auto none = run_dispatch({call(1, "discover_lan_robots")}, o);
  EXPECT_EQ(none.answer(1)["err"],
            "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try "
            "again.");
  EXPECT_EQ(mute.requests().size(), before);
}

}  // namespace
}  // namespace pelmor::test
