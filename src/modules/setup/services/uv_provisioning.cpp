/*
 * Finds a uv executable to run and, when only a packaged copy is there, installs it under the app
 * data folder. ensure_uv_binary goes through its sources in order and settles on the first that
 * exists: the installed copy, the packaged copy, then the first regular file named by
 * search_candidates. An installed uv or one found on the machine must pass probe_uv_binary, while
 * a fresh copy is returned without a probe. setup_uv_resolver only looks up the resource folder
 * and hands over.
 */
#include "modules/setup/services/uv_provisioning.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "platform/process.hpp"
#include "services/runs/runtime_child.hpp"
#include "services/runs/uv_probe.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

// Holds for anything stat can reach, folders included, and follows links; a dangling link counts
// as absent.
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies through a temporary file made executable and renamed into place, so an interrupted copy
// never leaves a broken uv behind (it would be refused for good).
Result<void> copy_executable(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  if (auto ec = replace_file_durably(to, *bytes, ReplaceOptions{.mode = 0755}))
    return std::unexpected(os_error_text(ec));
  return {};
}

// The order is the preference: PATH entries in their own order, then the home folders, then the
// system ones. Paths are listed whether or not they exist, so the caller checks each.
std::vector<fs::path> search_candidates() {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      // A PATH of "/a::b:/c" gives /a/uv and /c/uv: the empty and the relative entry are dropped.
      const auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // Empty or relative entries would run a "uv" from wherever the program was started.
      if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(std::string(dir)) / "uv");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    out.push_back(fs::path(home) / ".local" / "bin" / "uv");
    out.push_back(fs::path(home) / ".cargo" / "bin" / "uv");
  }
  out.emplace_back("/usr/local/bin/uv");
  out.emplace_back("/usr/bin/uv");
  return out;
}

}  // namespace

// A missing path answers false before the remembered results are asked. The lambda does the real
// run under UV_PROBE_TIME_LIMIT, and a failed start counts the same as a non-zero exit.
bool probe_uv_binary(const fs::path& uv) {
  if (!metadata_readable(uv)) return false;
  return runs::uv_usable_remembered(uv, [](const fs::path& p) {
    SpawnOptions o;
    o.program = p.string();
    o.args = {"--version"};
    o.guard_tree = true;
    auto r = run_command(o, std::chrono::duration_cast<std::chrono::milliseconds>(UV_PROBE_TIME_LIMIT));
    return r && r->status.success();
  });
}

Result<fs::path> ensure_uv_binary(const fs::path& app_data, const fs::path& resources) {
  const fs::path bin = app_data / "bin";
  fs::path installed = bin / "uv";  // returned by value, so not const
  if (metadata_readable(installed)) {
    // An installed uv that fails its probe ends the search with an error; neither the packaged
    // copy nor one from the machine takes its place.
    if (probe_uv_binary(installed)) return installed;
    return std::unexpected(fmt::format("Existing uv binary is not usable: {}", lossy_path_text(installed)));
  }
  for (const fs::path& candidate : {resources / "resources" / "uv" / "uv", resources / "uv" / "uv"}) {
    if (!metadata_readable(candidate)) continue;
    if (auto ec = create_dir_all(bin)) {
      return std::unexpected(fmt::format("Failed to create bin directory: {}", os_error_text(ec)));
    }
    // Looked at again because another caller may have installed it since the first check; that
    // file is then kept, not overwritten.
    if (metadata_readable(installed)) return installed;
    if (auto r = copy_executable(candidate, installed); !r) {
      return std::unexpected(fmt::format("Failed to copy uv binary: {}", r.error()));
    }
    return installed;
  }
  for (const auto& candidate : search_candidates()) {
    if (!is_plain_file(candidate)) continue;
    if (probe_uv_binary(candidate)) return candidate;
    break;
  }
  // Names the folder a packaged uv is read from on this machine, where a user can put one.
  return std::unexpected(fmt::format("Bundled uv binary not found for this platform. Install uv or add it to {}.",
                                     lossy_path_text(resources / "resources" / "uv")));
}

Result<fs::path> setup_uv_resolver(AppContext&, const fs::path& app_data) {
  auto res = resource_dir();
  if (!res) return std::unexpected(fmt::format("Failed to get resource directory: {}", res.error()));
  return ensure_uv_binary(app_data, *res);
}

}  // namespace pelmor::setup
