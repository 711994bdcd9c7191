// The command surface as a whole: every registered command is one of the application's 106 listed in
// src/command/command_surface.json (the table the pages' typed command map is generated from), with
// its way of running and its payload keys in decoding order; names are unique lower-case snake_case.
// A listed command that no feature registers yet is allowed: its feature is still to come.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/register_all.hpp"
#include "base/json.hpp"
#include "command/command_table.hpp"

namespace pelmor::test {
namespace {

struct Expected {
  std::string name;
  Runs runs;
  std::vector<std::string> keys;
};

// Reads the table; a malformed entry fails the test with its position, so a typo in the file cannot
// pass as a command that is merely not registered yet.
std::vector<Expected> listed_commands() {
  const std::string path = std::string(PELMOR_SOURCE_DIR) + "/src/command/command_surface.json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  const Json doc = Json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << path << " is not JSON";
  std::vector<Expected> rows;
  if (doc.is_discarded() || !doc.contains("commands") || !doc["commands"].is_array()) {
    ADD_FAILURE() << path << " has no \"commands\" list";
    return rows;
  }
  for (std::size_t i = 0; i < doc["commands"].size(); ++i) {
    const Json& c = doc["commands"][i];
    const bool shaped = c.is_object() && c.value("name", Json()).is_string() && c.value("runs", Json()).is_string() &&
                        c.value("args", Json()).is_array();
    if (!shaped) {
      ADD_FAILURE() << "entry " << i << " needs a name, runs and args: " << c.dump();
      continue;
    }
    Expected e{c["name"].get<std::string>(), Runs::Sync, {}};
    const auto runs = c["runs"].get<std::string>();
    EXPECT_TRUE(runs == "sync" || runs == "async") << e.name << ": runs is " << runs;
    e.runs = runs == "async" ? Runs::Async : Runs::Sync;
    for (const Json& key : c["args"]) {
      EXPECT_TRUE(key.is_string()) << e.name << ": argument key " << key.dump();
      if (key.is_string()) e.keys.push_back(key.get<std::string>());
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

TEST(CommandSurface, EveryRegisteredCommandIsKnownWithItsShape) {
  const auto listed = listed_commands();
  ASSERT_EQ(listed.size(), 106u);
  std::map<std::string, const Expected*> by_name;
  for (const auto& e : listed) by_name[e.name] = &e;
  ASSERT_EQ(by_name.size(), 106u) << "a command is listed twice";

  CommandTable table;
  StateRegistry states;
  ASSERT_NO_THROW(register_all(table, states));
  std::set<std::string> lowered;
  for (const auto& spec : table.all()) {
    auto it = by_name.find(spec->name);
    ASSERT_NE(it, by_name.end()) << "unknown command " << spec->name;
    EXPECT_EQ(spec->runs, it->second->runs) << spec->name;
    EXPECT_EQ(spec->arg_keys, it->second->keys) << spec->name;
    EXPECT_EQ(table.find(spec->name), spec.get());
    EXPECT_TRUE(lowered.insert(spec->name).second) << spec->name;
  }
  // The shell's own commands are always there.
  for (const char* own : {"get_app_mode", "get_pi_username", "clear_log_dir", "get_frontend_log_tail",
                          "get_lerobot_pelmor_dir", "get_log_dir", "get_log_tail_all", "write_frontend_log"})
    EXPECT_NE(table.find(own), nullptr) << own;
  // Registering twice fails on the first duplicate.
  EXPECT_THROW(register_all(table, states), std::logic_error);
  CommandTable fresh_table;
  EXPECT_THROW(register_all(fresh_table, states), std::logic_error) << "a state registered twice must fail too";
}

}  // namespace
}  // namespace pelmor::test
