#pragma once
// The runtime's release folders and markers. An installed runtime folder is a link to a release
// folder beside it; a new runtime is built in a release folder of its own and takes over with one
// rename of the link. Also what killed runs leave behind, and the markers of the runtime in place.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "modules/setup/services/setup_paths.hpp"

namespace pelmor::setup {

// A name unique within the process (the pid covers other processes).
std::string unique_suffix();
void remove_quietly(const std::filesystem::path& p);

// A new release folder's path beside the runtime folder (not created).
std::filesystem::path new_release_dir(const SetupPaths& p);

// A folder removed again unless the run keeps it.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() {
    if (!m_path.empty()) remove_quietly(m_path);
  }
  void hold(std::filesystem::path p) { m_path = std::move(p); }
  void keep() { m_path.clear(); }

 private:
  std::filesystem::path m_path;
};

// What killed runs leave: unfinished release and staging folders beside the runtime, partial
// downloads and marker temporaries; a runtime a cut swap left aside goes back in place first.
// Only under the setup lock.
void remove_setup_leftovers(const SetupPaths& p);
// The release folder takes the runtime folder's place in one step; the release it replaces goes.
Result<void> swap_in_release(const SetupPaths& p, const std::filesystem::path& release);
// The runtime's own files (not its virtual environment) in a new release folder, for a repair.
Result<void> copy_runtime_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// A runtime folder the archive gave: a folder, with nothing where the virtual environment goes
// but a folder.
Result<void> check_unpacked_tree(const std::filesystem::path& unpacked);

// The markers that belong to the runtime a new release replaces.
struct OldRuntimeMarkers {
  bool extras;
  bool commit;
};
Result<void> remove_marker(const std::filesystem::path& marker, std::string_view what);
Result<void> remove_all_markers(const SetupPaths& p);

}  // namespace pelmor::setup
