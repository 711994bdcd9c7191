// The pages' hand-written wire forms (frontend/lib/records.ts and the modules it re-exports from)
// against the back end's records: per record, the same keys, and a key the back end may send as null
// or leave out is one the page marks optional or nullable. A form that drifts from its record (a
// renamed key, a missing one, a null the page does not expect) fails here by name.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "database/ai_model.hpp"
#include "database/command_log.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "modules/models/models/download_status.hpp"
#include "modules/settings/services/access_point.hpp"
#include "modules/settings/services/wifi_service.hpp"
#include "modules/setup/models/kiosk_update_records.hpp"
#include "modules/setup/models/setup_records.hpp"
#include "modules/updater/models/update_check_records.hpp"
#include "records/all.hpp"
#include "support/files.hpp"

// A namespace of its own: the test programs are built in unity batches.
namespace pelmor::test::page_forms {

namespace fs = std::filesystem;

// key -> whether the back end may send it as null or leave it out (a std::optional member; a
// defaulted one is always written).
using Shape = std::map<std::string, bool>;

// Walks the record's own field list, so a field added to a back-end record shows up here without a
// change to this test. Keys go into the caller's map, which lets a nested record add its keys
// beside those of the record that holds it.
template <class R>
void add_fields(Shape& shape) {
  records::detail::for_each_field(R::fields(), [&](auto, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    // One branch names F::member_type and the other f.member, so the choice is made at compile
    // time and the branch not taken is not instantiated.
    if constexpr (F::READABLE) {
      using M = typename F::member_type;
      // The flag comes from the C++ type alone: a std::optional<std::string> member gives true, a
      // plain std::string gives false.
      shape[std::string(f.key)] = records::is_optional<M>::value;
    } else {
      using Nested = std::remove_cvref_t<decltype(std::declval<R>().*(f.member))>;
      // The nested record's keys land in the same map without the name of the member that holds
      // them, so the page's form must have them at its top level.
      add_fields<Nested>(shape);
    }
  });
}

template <class R>
Shape shape_of() {
  Shape s;
  add_fields<R>(s);
  return s;
}

// ---- the page side: interfaces and aliases of object types, read from the TypeScript text.

std::string without_comments(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The newline that ends a line comment is kept because members() uses it as a separator;
    // without it, two members on neighbouring lines could run together.
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      // A comment on a last line without a newline runs to the end of the text, so there is
      // nothing more to copy. An unclosed block comment ends the same way.
      if (i == std::string::npos) break;
      out += '\n';
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) break;
      // find() stopped on the star. This step reaches the slash and the loop's own ++i passes it,
      // so nothing of the end mark is copied.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text between the brace at `open` and its partner.
std::string braced(const std::string& text, std::size_t open, std::size_t& close) {
  // Nested braces stay in the result. For "{a{b}c}" with open at 0 the depth runs 1, 2, 1, 0,
  // close becomes 6 and the text returned is "a{b}c".
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) {
      close = i;
      return text.substr(open + 1, i - open - 1);
    }
  }
  // No partner was found, or open was npos: the caller gets an empty body and a close just past
  // the last character.
  close = text.size();
  return {};
}

// Splits at `sep` outside brackets, braces, parentheses and angle brackets.
std::vector<std::string> split_top(const std::string& text, const std::string& seps) {
  // One empty part is there from the start, so parts.back() is valid for the first character.
  std::vector<std::string> parts(1);
  int depth = 0;
  for (char c : text) {
    if (c == '{' || c == '(' || c == '[' || c == '<') ++depth;
    if (c == '}' || c == ')' || c == ']' || c == '>') --depth;
    // A separator at depth 0 is dropped, a deeper one is copied: "a: { x: string; y: number }; b:
    // string" split at ";" gives two parts, not three.
    if (depth == 0 && seps.find(c) != std::string::npos) {
      parts.emplace_back();
      continue;
    }
    parts.back() += c;
  }
  // In a part of blanks alone both searches give npos: the first erase clears it and the second
  // starts at npos + 1, which is 0. Such parts come from a semicolon followed by a newline, or
  // from a union that begins with a bar, and are removed below.
  for (auto& p : parts) {
    p.erase(0, p.find_first_not_of(" \n\t"));
    p.erase(p.find_last_not_of(" \n\t") + 1);
  }
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return parts;
}

// The word after `at` (letters, digits, _ and the path characters of an import).
std::string word_at(const std::string& text, std::size_t& at, std::string_view extra = "") {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  const std::size_t from = at;
  while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' ||
                              extra.find(text[at]) != std::string_view::npos))
    ++at;
  // at is left on the first character after the word, and callers read on from there. An empty
  // result tells them that something other than a word comes next.
  return text.substr(from, at - from);
}

// Turns the inside of an object type into a Shape. Value types are searched for null and undefined
// and otherwise dropped, since the test compares keys and nullability, not value types.
Shape members(const std::string& body) {
  Shape s;
  // A newline ends a member just as a semicolon or comma does, so members written without one are
  // split too. Nested object types stay whole, which keeps their keys out of the outer shape.
  for (const auto& m : split_top(body, ";,\n")) {
    std::size_t k = 0;
    // 9 is the length of "readonly " with its blank. The comma expression moves k past the
    // modifier before word_at reads the key.
    std::string key = m.starts_with("readonly ") ? (k = 9, word_at(m, k)) : word_at(m, k);
    // The quote stops word_at at once, so a quoted key arrives here as an empty word and is taken
    // from between its quotes.
    if (key.empty() && k < m.size() && m[k] == '"') {
      const std::size_t close = m.find('"', k + 1);
      if (close == std::string::npos) continue;
      key = m.substr(k + 1, close - k - 1);
      k = close + 1;
    }
    if (key.empty()) continue;  // an index signature
    // Two spellings count as nullable: the mark after the key, as in x?: string, and null or
    // undefined in the value's union, as in x: string | null.
    bool nullable = k < m.size() && m[k] == '?';
    if (nullable) ++k;
    // Without a colon here the piece is not a property, for example a method such as f(): void.
    if (k >= m.size() || m[k] != ':') continue;
    // Bars inside brackets do not split, so (string | null)[] is one alternative and the key stays
    // non-nullable: its elements may be null, the list may not.
    for (const auto& alt : split_top(m.substr(k + 1), "|"))
      if (alt == "null" || alt == "undefined") nullable = true;
    s[key] = nullable;
  }
  return s;
}

// The type texts gathered from the files, under one set of names for all of them. Resolving has to
// wait because a form may refer to one declared further down or in another file.
struct PageForms {
  std::map<std::string, Shape> shapes;
  std::map<std::string, std::string> pending;  // alias -> its right side, resolved once all are read
};

// The forms of one file and of the files it imports types from. Read by hand: std::regex over
// whole files is slow.
void read_forms(const fs::path& file, PageForms& forms, std::set<fs::path>& seen) {
  if (!seen.insert(file).second) return;
  // Comments go first, so a commented-out declaration or import is not picked up and braces inside
  // comments do not upset the depth counts.
  const std::string text = without_comments(test::read_file(file));
  // Imports are read before this file's own declarations. pending is keyed by the bare name, so if
  // an imported file declares the same name, this file's text is written later and wins.
  for (std::size_t at = text.find("import type"); at != std::string::npos; at = text.find("import type", at + 1)) {
    const std::size_t from = text.find("from", at);
    const std::size_t open = text.find('"', from);
    const std::size_t close = text.find('"', open + 1);
    if (from == std::string::npos || close == std::string::npos) break;
    const std::string module = text.substr(open + 1, close - open - 1);
    // Modules are looked up beside the importing file: "./x" in lib/records.ts gives lib/./x.ts.
    // Package names do not begin with a dot and are passed over.
    if (module.starts_with(".")) read_forms(file.parent_path() / (module + ".ts"), forms, seen);
  }
  // An interface is rewritten as an intersection so that resolve() has one notation to handle:
  // interface A extends B, C { x: string } is stored as "{ x: string } & B & C".
  for (std::size_t at = text.find("export interface "); at != std::string::npos;
       at = text.find("export interface ", at + 1)) {
    std::size_t k = at + 17;
    const std::string name = word_at(text, k);
    const std::size_t open = text.find('{', k);
    std::string rhs;
    const std::string head = text.substr(k, open - k);
    if (const auto ext = head.find("extends"); ext != std::string::npos)
      for (const auto& base : split_top(head.substr(ext + 7), ",")) rhs += " & " + base;
    std::size_t close = 0;
    forms.pending[name] = "{" + braced(text, open, close) + "}" + rhs;
  }
  for (std::size_t at = text.find("export type "); at != std::string::npos; at = text.find("export type ", at + 1)) {
    std::size_t k = at + 12;
    const std::string name = word_at(text, k);
    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    if (name.empty() || k >= text.size() || text[k] != '=') continue;  // `export type { … }`
    std::size_t end = ++k;
    int depth = 0;
    for (; end < text.size(); ++end) {
      if (text[end] == '{') ++depth;
      if (text[end] == '}') --depth;
      // Semicolons inside braces separate members; the one at depth 0 ends the alias. In "= { x:
      // string; y: number } & B;" the first is passed at depth 1 and the text is cut at the last.
      if (depth == 0 && text[end] == ';') break;
    }
    forms.pending[name] = text.substr(k, end - k);
  }
}

// An object type: `{ ... }`, a named form, `Partial<…>`, or their intersection; nullopt otherwise
// (unions and literal types are not records).
std::optional<Shape> resolve(PageForms& forms, const std::string& type, int depth = 0) {
  // An alias that leads back to itself would recurse without end. Past 16 steps the type counts as
  // no object form.
  if (depth > 16) return std::nullopt;
  if (auto it = forms.shapes.find(type); it != forms.shapes.end()) return it->second;
  std::string t = type;
  t.erase(0, t.find_first_not_of(" \n\t"));
  t.erase(t.find_last_not_of(" \n\t") + 1);
  // Bars inside braces do not count here, so { x: string | null } passes while A | B is refused.
  if (split_top(t, "|").size() > 1) return std::nullopt;
  const auto parts = split_top(t, "&");
  Shape out;
  for (const auto& part : parts) {
    std::optional<Shape> s;
    if (part.starts_with("{")) {
      std::size_t close = 0;
      s = members(braced(part, 0, close));
    } else if (part.starts_with("Partial<") && part.ends_with(">")) {
      // 8 is the length of "Partial<" and 9 adds the closing bracket: "Partial<Arm>" has 12
      // characters, so 3 are taken from position 8, which is "Arm".
      s = resolve(forms, part.substr(8, part.size() - 9), depth + 1);
      if (s)
        for (auto& [k, optional] : *s) optional = true;
    } else if (auto it = forms.pending.find(part); it != forms.pending.end()) {
      s = resolve(forms, it->second, depth + 1);
    }
    // One part that cannot be read fails the whole form. A shape made of the other parts would
    // lack keys and be reported as drift that is not there.
    if (!s) return std::nullopt;
    for (const auto& [k, v] : *s) out[k] = v;
  }
  return out;
}

// The files are read on the first call and kept in the static for later ones. nullopt means either
// that the name was not found or that its type is no object type; the test reports both the same
// way.
std::optional<Shape> page_form(const std::string& name) {
  static PageForms forms = [] {
    PageForms f;
    std::set<fs::path> seen;
    read_forms(fs::path(PELMOR_SOURCE_DIR) / "frontend" / "lib" / "records.ts", f, seen);
    return f;
  }();
  auto it = forms.pending.find(name);
  if (it == forms.pending.end()) return std::nullopt;
  return resolve(forms, it->second);
}

// Text for a failure message: id with false and nickname with true give "{id, nickname?}".
std::string describe(const Shape& s) {
  std::string out;
  for (const auto& [k, optional] : s) out += (out.empty() ? "" : ", ") + k + (optional ? "?" : "");
  return "{" + out + "}";
}

// Both sides are given because their names may differ: RunEndEvent on the page is held against
// records::RunEnded.
struct Pair {
  const char* page;  // the form's name in the pages
  Shape record;      // the back end's record
};

// A wire record is covered once it has a row in this table; nothing here looks for unlisted ones.
// Failures in the loop do not stop it, so one run reports all the forms that have drifted.
TEST(PageRecords, EveryFormHasItsRecordsKeysAndOptionality) {
  const Pair pairs[] = {
      // rows and their joins
      {"RobotRow", shape_of<db::RobotRow>()},
      {"OwnedRobotRow", shape_of<db::OwnedRobotRow>()},
      {"AiModelRow", shape_of<db::AiModelRow>()},
      {"CommandLogRow", shape_of<db::CommandLogRow>()},
      {"CommandLogWithRobot", shape_of<db::CommandLogWithRobot>()},
      {"OwnedRobotWithRobot", shape_of<db::OwnedRobotWithRobot>()},
      // command arguments
      {"AddOwnedRobotRequest", shape_of<records::AddOwnedRobotRequest>()},
      {"UpdateOwnedRobotNicknameRequest", shape_of<records::UpdateOwnedRobotNicknameRequest>()},
      {"QueueDatasetMetadataRequest", shape_of<records::QueueDatasetMetadataRequest>()},
      {"PaginationParameters", shape_of<records::PaginationParameters>()},
      {"CommandLogFilters", shape_of<records::CommandLogFilters>()},
      {"DesktopStudioLoginRequest", shape_of<records::DesktopStudioLoginRequest>()},
      {"SaveDesktopEnvironmentSettingsRequest", shape_of<records::SaveDesktopEnvironmentSettingsRequest>()},
      {"SaveKioskEnvironmentSettingsRequest", shape_of<records::SaveKioskEnvironmentSettingsRequest>()},
      {"RemoteCalibrationConfig", shape_of<records::RemoteCalibrationConfig>()},
      {"DesktopTeleopCalibrationConfig", shape_of<records::DesktopTeleopCalibrationConfig>()},
      {"DesktopTeleopCalibrationStatusConfig", shape_of<records::DesktopTeleopCalibrationStatusConfig>()},
      {"RemoteTeleopConfig", shape_of<records::RemoteTeleopConfig>()},
      {"RemoteRecordConfig", shape_of<records::RemoteRecordConfig>()},
      {"RemoteReplayConfig", shape_of<records::RemoteReplayConfig>()},
      {"RemoteRolloutConfig", shape_of<records::RemoteRolloutConfig>()},
      {"RemoteInferenceConfig", shape_of<records::RemoteInferenceConfig>()},
      // robot files
      {"Config", shape_of<records::Config>()},
      {"RemoteConfig", shape_of<records::RemoteConfig>()},
      {"RemoteConfigEntry", shape_of<records::RemoteConfigEntry>()},
      {"MotorCalibration", shape_of<records::MotorCalibration>()},
      {"Arm", shape_of<records::Arm>()},
      {"Camera", shape_of<records::Camera>()},
      {"DesktopSerialPortInfo", shape_of<records::DesktopSerialPortInfo>()},
      {"BatteryData", shape_of<records::BatteryData>()},
      {"TeleopCalibrationStatus", shape_of<records::TeleopCalibrationStatus>()},
      // answers
      {"KioskCloudPairingInfo", shape_of<records::KioskCloudPairingInfo>()},
      {"StudioLoginResponse", shape_of<records::StudioLoginResponse>()},
      {"RuntimeUpdateStatus", shape_of<records::RuntimeUpdateStatus>()},
      {"ModulesCheckResult", shape_of<records::ModulesCheckResult>()},
      {"SetupProgress", shape_of<records::SetupProgress>()},
      {"ModelSyncResult", shape_of<records::ModelSyncResult>()},
      {"NetworkInfo", shape_of<records::NetworkInfo>()},
      {"SystemInfoRecord", shape_of<records::SystemInfo>()},
      {"KioskEnvironmentSettingsView", shape_of<records::KioskEnvironmentSettingsView>()},
      {"DesktopEnvironmentSettingsView", shape_of<records::DesktopEnvironmentSettingsView>()},
      {"DatasetSyncIdentity", shape_of<records::DatasetSyncIdentity>()},
      {"QueuedDatasetMetadata", shape_of<records::QueuedDatasetMetadata>()},
      {"TransmitSummary", shape_of<records::TransmitSummary>()},
      {"DiscoveryReport", shape_of<records::DiscoveryReport>()},
      {"UploadDataset", shape_of<records::UploadDataset>()},
      {"SkippedDataset", shape_of<records::SkippedDataset>()},
      {"JobsReport", shape_of<records::JobsReport>()},
      {"UploadJob", shape_of<records::UploadJob>()},
      {"DesktopUpdateCheckResult", shape_of<updater::DesktopUpdateCheckResult>()},
      {"KioskUpdateCheckResult", shape_of<setup::KioskUpdateCheckResult>()},
      {"ModelDownloadStatus", shape_of<models::ModelDownloadStatus>()},
      {"AccessPointCredentials", shape_of<settings::AccessPointCredentials>()},
      {"WifiNetwork", shape_of<settings::WifiNetwork>()},
      {"KeptRunEnd", shape_of<records::KeptRunEnd>()},
      {"KioskHostStatus", shape_of<records::KioskHostStatus>()},
      // event payloads
      {"RunEndEvent", shape_of<records::RunEnded>()},
      {"RunFinalizedEvent", shape_of<records::RunFinalizedForced>()},
      {"KioskHostStarted", shape_of<records::RunStarted>()},
      {"KioskHostStopped", shape_of<records::RunStopped>()},
      {"SetupStepEvent", shape_of<setup::SetupProgressEvent>()},
  };
  for (const auto& p : pairs) {
    const auto page = page_form(p.page);
    if (!page) {
      ADD_FAILURE() << p.page << " is not an object form in frontend/lib/records.ts or what it imports";
      continue;
    }
    std::set<std::string> page_keys, record_keys;
    for (const auto& [k, optional] : *page) page_keys.insert(k);
    for (const auto& [k, optional] : p.record) record_keys.insert(k);
    // Names alone are compared, so a key fails whichever side lacks it. Nullability is left to the
    // loop below.
    EXPECT_EQ(page_keys, record_keys) << p.page << ": the page's keys (left) against the back end's record (right)";
    // The page may be careful where it need not; it must not count on a value the back end may leave out.
    for (const auto& [k, nullable] : p.record) {
      const auto it = page->find(k);
      // A key the page lacks was already reported by the comparison above.
      if (nullable && it != page->end()) {
        EXPECT_TRUE(it->second) << p.page << "." << k << ": the back end may send null or leave it out, the page's "
                                << describe(*page) << " counts on a value";
      }
    }
  }
}

}  // namespace pelmor::test::page_forms
