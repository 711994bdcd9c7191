// The command surface as a whole: every registered command is one of the application's 107 listed in
// src/command/command_surface.json (the table the pages' typed command map is generated from), with
// its way of running and its payload keys in decoding order; names are unique lower-case snake_case.
// A listed command that no feature registers yet is allowed: its feature is still to come. The
// events listed there are the back end's typed events (command/events.hpp, generated from the same
// file, so an unlisted name or a wrong payload type does not compile); the sources use every one,
// and send nothing past them but what FORWARDERS names.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string SURFACE = std::string(PELMOR_SOURCE_DIR) + "/src/command/command_surface.json";

Json surface() {
  const Json doc = Json::parse(slurp(SURFACE), nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << SURFACE << " is not JSON";
  return doc;
}

// Reads the table; a malformed entry fails the test with its position, so a typo in the file cannot
// pass as a command that is merely not registered yet.
std::vector<Expected> listed_commands() {
  const std::string& path = SURFACE;
  const Json doc = surface();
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
  ASSERT_EQ(listed.size(), 113u);
  std::map<std::string, const Expected*> by_name;
  for (const auto& e : listed) by_name[e.name] = &e;
  ASSERT_EQ(by_name.size(), listed.size()) << "a command is listed twice";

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

// ---- events

const std::regex EVENT_NAME(R"(^[a-z][a-z0-9]*([-:][a-z0-9]+)+$)");

struct ListedEvents {
  std::set<std::string> sent;    // by the back end
  std::set<std::string> page;    // by one page for another, through the shell
  std::set<std::string> prefix;  // the page names the rest after the prefix
};

ListedEvents listed_events() {
  const Json doc = surface();
  ListedEvents out;
  if (doc.is_discarded() || !doc.contains("events") || !doc["events"].is_array()) {
    ADD_FAILURE() << SURFACE << " has no \"events\" list";
    return out;
  }
  for (const Json& e : doc["events"]) {
    const bool named = e.is_object() && e.value("name", Json()).is_string();
    const bool prefixed = e.is_object() && e.value("prefix", Json()).is_string();
    if (named == prefixed || !e.value("payload", Json()).is_string()) {
      ADD_FAILURE() << "an event needs a name or a prefix, and a payload type: " << e.dump();
      continue;
    }
    if (prefixed) {
      EXPECT_TRUE(out.prefix.insert(e["prefix"].get<std::string>()).second) << "listed twice: " << e.dump();
      continue;
    }
    const auto name = e["name"].get<std::string>();
    EXPECT_TRUE(std::regex_match(name, EVENT_NAME)) << name;
    EXPECT_FALSE(out.sent.contains(name) || out.page.contains(name)) << "listed twice: " << name;
    (e.value("from", "") == "page" ? out.page : out.sent).insert(name);
  }
  return out;
}

// The text with comments and raw strings (the scripts the back end writes for children and the page's
// bridge) blanked; newlines and ordinary string literals are kept.
std::string code_only(const std::string& text) {
  std::string out = text;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const std::size_t end = text.find('\n', i);
      blank(i, end == std::string::npos ? text.size() : end);
      i = end == std::string::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      blank(i, stop);
      i = stop;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !word(text[i - 1]) || text[i - 1] == '8' || text[i - 1] == 'u' || text[i - 1] == 'U' ||
                text[i - 1] == 'L')) {
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = text.find(close, open);
      const std::size_t stop = end == std::string::npos ? text.size() : end + close.size();
      blank(i, stop);
      i = stop;
    } else if (c == '"') {
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != '"' && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      i = k + 1;
    } else if (c == '\'' && (i == 0 || !word(text[i - 1]))) {
      std::size_t k = i + 1;
      while (k < text.size() && text[k] != '\'' && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The argument text of the call whose '(' is at `open`, split at its top-level commas.
std::vector<std::string> call_arguments(const std::string& code, std::size_t open, std::size_t& end) {
  std::vector<std::string> args;
  std::string current;
  int depth = 0;
  for (std::size_t k = open; k < code.size(); ++k) {
    const char c = code[k];
    if (c == '"') {
      std::size_t q = k + 1;
      while (q < code.size() && code[q] != '"') q += code[q] == '\\' ? 2 : 1;
      current += code.substr(k, q - k + 1);
      k = q;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) {
        end = k;
        args.push_back(current);
        break;
      }
    } else if (c == ',' && depth == 1) {
      args.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  for (auto& a : args) {
    a.erase(0, a.find_first_not_of(" \n\t"));
    a.erase(a.find_last_not_of(" \n\t") + 1);
  }
  return args;
}

// The calls that hand a sink a name and a JSON value of their own: the typed senders themselves and
// the few places whose names come from elsewhere. Everything else in src/ sends a listed event
// (command/events.hpp), so its name and payload type are checked when it compiles.
enum class Forwards {
  Typed,      // the typed senders passing a listed event on
  PageEvent,  // the event plugin passes on what a page emits
  Channel,    // an update download's progress, on the channel the page named
  TestDriver  // the automation socket sends what its test asks for
};
struct Forwarder {
  std::string_view file;
  std::string_view callee;
  std::string_view argument;  // "" for any call of the callee in the file
  Forwards kind;
};
constexpr Forwarder FORWARDERS[] = {
    {"src/command/event_sink.hpp", "emit", "event.name()", Forwards::Typed},
    {"src/command/event_sink.hpp", "emit_strings", "event.name()", Forwards::Typed},
    {"src/command/event_sink.hpp", "emit_string_views", "event.name()", Forwards::Typed},
    {"src/command/event_sink.hpp", "emit_strings", "event", Forwards::Typed},
    {"src/command/event_sink.hpp", "emit", "event", Forwards::Typed},
    {"src/shell/shell.hpp", "deliver_event", "std::string(event.name())", Forwards::Typed},
    {"src/shell/plugins.cpp", "deliver_event", "a.event", Forwards::PageEvent},
    {"src/shell/plugins.cpp", "deliver_event", "channel", Forwards::Channel},
    {"src/shell/automation.cpp", "emit", "", Forwards::TestDriver},
    {"src/shell/automation.cpp", "emit_strings", "", Forwards::TestDriver},
    {"src/shell/automation.cpp", "emit_string_views", "", Forwards::TestDriver},
};

// Calls `fn(match, line offset)` for each match of `re` on the lines of `code` that `wanted` keeps:
// std::regex over whole files is slow, and few lines can hold an event.
template <class Wanted, class Fn>
void for_each_match(const std::string& code, const std::regex& re, Wanted&& wanted, Fn&& fn) {
  std::size_t start = 0;
  while (start < code.size()) {
    std::size_t end = code.find('\n', start);
    if (end == std::string::npos) end = code.size();
    const std::string_view line(code.data() + start, end - start);
    if (wanted(line))
      for (std::cregex_iterator m(line.data(), line.data() + line.size(), re), e; m != e; ++m) fn(*m, start);
    start = end + 1;
  }
}

bool has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// The constant command/events.hpp names an event or a prefix by (cmake/events.cmake makes them).
std::string constant_of(std::string name) {
  for (auto& c : name) c = c == '-' || c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

struct SentEvents {
  std::set<std::string> constants;  // events::NAME used in src/
  std::set<Forwards> forwards;
  std::set<std::size_t> forwarders_seen;
};

// What src/ sends: the listed constants it uses, and where it hands a sink a name of its own; a
// listed name spelled as text, a rule or route given a text name, or a raw emit outside FORWARDERS
// fails the test.
SentEvents sent_events(const ListedEvents& listed) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(PELMOR_SOURCE_DIR);
  const std::regex call(R"(\b(emit|emit_strings|emit_string_views|deliver_event)\s*\()");
  const std::regex definition(R"((^|\s)(void|bool|auto)\s+([A-Za-z_]\w*::)*$)");
  const std::regex literal(R"re("([^"\\\n]*)")re");
  const std::regex constant_use(R"(\bevents::([A-Z][A-Z0-9_]*)\b)");
  const std::regex text_route(
      R"re(\b(log_event|event|finalized_event|spawned_event)\s*=\s*"|Route<[^>]*>\s*[({]\s*")re");
  std::set<std::string> listed_texts;
  for (const auto* set : {&listed.sent, &listed.page, &listed.prefix}) listed_texts.insert(set->begin(), set->end());
  SentEvents out;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string path = fs::relative(entry.path(), root).generic_string();
    const std::string code = code_only(slurp(entry.path()));
    const auto where = [&](std::size_t at) {
      return path + ":" +
             std::to_string(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
    };
    for_each_match(
        code, constant_use, [](std::string_view l) { return has(l, "events::"); },
        [&](const std::cmatch& m, std::size_t) { out.constants.insert(m[1].str()); });
    for_each_match(
        code, literal, [](std::string_view l) { return has(l, "\""); },
        [&](const std::cmatch& m, std::size_t line) {
          EXPECT_FALSE(listed_texts.contains(m[1].str()))
              << where(line) << ": the event " << m[0]
              << " is spelled as text: use events::" << constant_of(m[1].str());
        });
    for_each_match(
        code, text_route, [](std::string_view l) { return has(l, "event") || has(l, "Route"); },
        [&](const std::cmatch& m, std::size_t line) {
          ADD_FAILURE() << where(line) << ": " << m[0] << "… names an event by text: use a listed events:: constant";
        });
    const auto emits = [](std::string_view l) { return has(l, "emit") || has(l, "deliver_event"); };
    for_each_match(code, call, emits, [&](const std::cmatch& m, std::size_t line_offset) {
      const auto at = line_offset + static_cast<std::size_t>(m.position());
      const std::size_t line_start = code.rfind('\n', at) + 1;  // npos + 1 is 0
      if (std::regex_search(code.substr(line_start, at - line_start), definition)) return;
      const std::string callee = m[1];
      std::size_t end = code.size();
      const auto args = call_arguments(code, at + static_cast<std::size_t>(m.length()) - 1, end);
      bool known = false;
      for (std::size_t f = 0; f < std::size(FORWARDERS); ++f) {
        const Forwarder& fw = FORWARDERS[f];
        if (path != fw.file || callee != fw.callee) continue;
        if (!fw.argument.empty() && (args.empty() || args.front() != fw.argument)) continue;
        known = true;
        out.forwards.insert(fw.kind);
        out.forwarders_seen.insert(f);
        break;
      }
      EXPECT_TRUE(known) << where(at) << ": " << code.substr(at, end - at + 1)
                         << "\n  hands a sink a name and payload of its own: send a listed event (command/events.hpp) "
                            "with app.send / EventSink::send, or list where its names come from in FORWARDERS";
    });
  }
  return out;
}

TEST(CommandSurface, ListsExactlyTheEventsTheBackEndSends) {
  const ListedEvents listed = listed_events();
  ASSERT_FALSE(listed.sent.empty());
  const SentEvents sent = sent_events(listed);
  std::set<std::string> listed_constants;
  for (const auto* set : {&listed.sent, &listed.page, &listed.prefix})
    for (const auto& name : *set) EXPECT_TRUE(listed_constants.insert(constant_of(name)).second) << name;
  for (const auto& name : listed.sent)
    EXPECT_TRUE(sent.constants.contains(constant_of(name)))
        << "the surface lists " << name << ", which the back end never sends (no events::" << constant_of(name)
        << " in src/)";
  for (const auto& c : sent.constants)
    EXPECT_TRUE(listed_constants.contains(c)) << "events::" << c << " is not a listed event";
  // Pages' own events and named channels reach other pages only through the shell's plugins.
  EXPECT_TRUE(listed.page.empty() || sent.forwards.contains(Forwards::PageEvent));
  EXPECT_TRUE(listed.prefix.empty() || sent.forwards.contains(Forwards::Channel));
  for (std::size_t f = 0; f < std::size(FORWARDERS); ++f)
    EXPECT_TRUE(sent.forwarders_seen.contains(f))
        << FORWARDERS[f].file << " no longer forwards through " << FORWARDERS[f].callee << "(" << FORWARDERS[f].argument
        << "): drop or correct its FORWARDERS entry";
}

}  // namespace
}  // namespace pelmor::test
