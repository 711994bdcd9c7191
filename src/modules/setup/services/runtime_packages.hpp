#pragma once
// The runs that build a runtime's packages: uv, the virtual environment, the runtime's packages and
// its post-install program; and the import check of the desktop extras. Child processes; blocking.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_env.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/setup_steps.hpp"

namespace pelmor::setup {

Result<void> remove_virtual_environment(const std::filesystem::path& runtime_dir);
Result<std::filesystem::path> ensure_virtual_environment(SetupState& state, const std::filesystem::path& uv,
                                                         const std::filesystem::path& runtime_dir,
                                                         const ProgressSink& sink);
Result<void> uv_pip_install_runtime(SetupState& state, const std::filesystem::path& uv,
                                    const std::filesystem::path& runtime_dir, const std::filesystem::path& interpreter,
                                    const std::string& extras);
Result<void> run_runtime_post_install(SetupState& state, const std::filesystem::path& interpreter,
                                      const std::filesystem::path& runtime_dir);
Result<void> check_python_import(const std::filesystem::path& interpreter);

// What differs between the runs that build a runtime's packages: the runtime's install and repair,
// and the desktop extras.
struct PackageRun {
  std::string_view uv_message;
  bool fresh_venv;         // a new environment, else the one in place (rebuilt only when broken)
  bool tool_error_events;  // a failed uv or venv step emits its "error" event
  std::string_view deps_message;
  std::string extras;
};

struct BuiltPackages {
  fs::path uv;
  fs::path interpreter;
};

// The steps of uv, the virtual environment, the packages and the post-install program, in `work`
// (read when the steps run), filling `built`. The steps refer to every argument: each must outlive
// the run of the steps.
std::vector<SetupStep> package_steps(SetupEnv& env, const SetupPaths& p, const std::filesystem::path& work,
                                     const ProgressSink& sink, const PackageRun& run, BuiltPackages& built);

}  // namespace pelmor::setup
