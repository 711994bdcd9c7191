#pragma once
// Whether a uv is usable ("--version" exits 0) costs a child, and every run's start asks. A uv that
// passed is remembered by what its file is: the path, and the device, inode, size, mode,
// modification and change times the file had when it passed. The same unchanged file is not run
// again; one that was changed, replaced, moved or had its mode changed is probed again, and a failed
// probe is never remembered. Process-wide (a file is one file for every handle); any thread.
#include <filesystem>
#include <functional>

namespace pelmor::runs {

using UvProbe = std::function<bool(const std::filesystem::path& uv)>;

// True when `uv` passed `probe` before and is unchanged since, or passes it now.
bool uv_usable_remembered(const std::filesystem::path& uv, const UvProbe& probe);

}  // namespace pelmor::runs
