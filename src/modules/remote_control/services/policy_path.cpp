/*
 * Checks the policy text of a request and, when it names a folder, finds the checkpoint folder
 * inside it to run. resolve_policy_path first calls validate_local_model_path, then lists
 * candidates in order of preference and returns the first whose config.json passes the checks.
 * Text that names no folder skips the search, so a model's repository name passes through
 * unchanged but for trimming.
 */
#include "modules/remote_control/services/policy_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "records/record.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MAX_CONFIG_BYTES = 1'048'576;

// Reads a checkpoint folder's name as its step. from_chars takes no leading '+', so one is removed
// first: "+000500" and "500" both give 500, while "last", "" and "+" give nullopt. A number too
// large for 64 bits is refused too, not wrapped.
std::optional<std::uint64_t> parse_step(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), v);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
  return v;
}

Result<std::string> read_whole(const fs::path& p) {
  auto out = read_file(p);
  if (!out) return std::unexpected(os_error_text(out.error()));
  return std::move(*out);
}

}  // namespace

Result<void> validate_local_model_path(std::string_view text) {
  const std::string t = trim(text);
  if (!t.empty() && t.front() == '/') {
    struct stat st {};
    if (::stat(t.c_str(), &st) != 0) {
      return std::unexpected(fmt::format(
          "The selected local model path does not exist: {}. Refresh AI Models and select the model again.", t));
    }
    return {};
  }
  if (t.find('\\') != std::string::npos) {
    return std::unexpected(fmt::format(
        "The selected model uses a relative Windows path: {}. Rollout requires the absolute local model path.", t));
  }
  return {};
}

Result<std::string> resolve_policy_path(std::string_view text, const fs::path& base) {
  PELMOR_TRY_VOID(validate_local_model_path(text));
  std::string t = trim(text);
  const fs::path d = (!t.empty() && t.front() == '/') ? fs::path(t) : base / t;
  std::error_code ec;
  if (!fs::is_directory(d, ec) || ec) return t;

  std::vector<fs::path> candidates{d, d / "pretrained_model"};
  std::vector<std::pair<std::uint64_t, fs::path>> steps;
  // A missing checkpoints folder sets ec and the loop does not run; an error midway ends it and
  // keeps the steps already found.
  for (fs::directory_iterator it(d / "checkpoints", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().string());
    auto step = parse_step(name);
    if (!step) continue;
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec) || dec) continue;
    steps.emplace_back(*step, it->path());
  }
  // Compared as numbers, since as text "9000" would come before "10000". Equal steps, such as
  // "500" and "0500", keep their listing order.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& s : steps) candidates.push_back(s.second / "pretrained_model");

  for (const auto& c : candidates) {
    const fs::path f = c / "config.json";
    struct stat st {};
    // A config that is missing, oversized or not a regular file moves the search on to the next
    // candidate. One that cannot be read or parsed ends it with an error, so a damaged newest
    // checkpoint is reported rather than replaced by an older one.
    if (::stat(f.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > MAX_CONFIG_BYTES) continue;
    auto bytes = read_whole(f);
    if (!bytes) return std::unexpected(fmt::format("Failed to read policy config {}: {}", f.string(), bytes.error()));
    auto v = records::parse_text<nlohmann::json>(*bytes);
    if (!v) return std::unexpected(fmt::format("Policy config {} is invalid JSON: {}", f.string(), v.error()));
    if (v->is_object()) {
      auto it = v->find("type");
      if (it != v->end() && it->is_string() && !is_blank(it->get_ref<const std::string&>())) {
        return lossy_utf8(c.string());
      }
    }
  }
  return std::unexpected(fmt::format(
      "No valid pretrained policy was found under {}. Expected config.json with a non-empty 'type', usually in "
      "checkpoints/<step>/pretrained_model.",
      d.string()));
}

}  // namespace pelmor::remote
