/*
 * Runs the Python upload module as a child process and turns its standard output into a typed
 * report. Both public queries take the same path: check the module folder and interpreter, run the
 * child, parse the JSON, then check the protocol version. An error at one step ends the call with
 * that step's text.
 */
#include "modules/dataset_sync/services/upload_module.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "platform/process.hpp"

namespace pelmor::dataset_sync {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t STDERR_CHARS = 4096;

template <class Report>
Result<Report> checked(Result<Report> parsed) {
  // The version is read from the parsed report, so malformed JSON is reported before a version
  // mismatch can be.
  if (!parsed) return std::unexpected(fmt::format("Upload module returned invalid JSON: {}", parsed.error()));
  PELMOR_TRY_VOID(records::check_upload_protocol(parsed->protocolVersion));
  return parsed;
}

}  // namespace

Result<std::string> run_upload_module(const directory::BaseDir& base, const std::vector<std::string>& subcommand) {
  const auto module_dir = PELMOR_TRY(directory::get_dataset_sync_module_dir(base));
  const fs::path source = module_dir / "src";
  std::error_code ec;
  // With `ec` the check does not throw; a missing or unreadable folder simply reads as absent.
  if (!fs::is_directory(source / "pelmor_hf_upload", ec))
    return std::unexpected(
        fmt::format("LeRobot Dataset Sync module is unavailable at {}", lossy_path_text(module_dir)));
  const auto scripts = PELMOR_TRY(directory::get_runtime_python_path(base));
  const fs::path python = scripts / "python";
  if (!fs::is_regular_file(python, ec))
    return std::unexpected(fmt::format("Tandrell Python environment is unavailable at {}", lossy_path_text(python)));

  SpawnOptions options;
  options.program = python.string();
  options.args = {"-m", "pelmor_hf_upload"};
  options.args.insert(options.args.end(), subcommand.begin(), subcommand.end());
  options.cwd = module_dir;
  // The child inherits the whole environment except PYTHONPATH, which must point at this module's
  // own source.
  auto env = current_environment();
  env["PYTHONPATH"] = source.string();  // replaces an inherited value
  options.env = std::move(env);
  auto out = run_command(options);
  if (!out) return std::unexpected(fmt::format("Failed to start upload module: {}", out.error()));
  // The exit status alone decides success: what a successful child wrote to stderr is dropped, as
  // is the stdout of a failed one.
  if (out->status.success()) return std::move(out->stdout_bytes);
  // Trimmed before the test below, so a stderr of blanks alone falls through to the exit status
  // text.
  const std::string err = cut_chars(trim_unicode(lossy_utf8(out->stderr_bytes)), STDERR_CHARS);
  if (!err.empty()) return std::unexpected(fmt::format("Upload module failed: {}", err));
  return std::unexpected(fmt::format("Upload module exited with status {}", exit_status_text(out->status)));
}

Result<records::DiscoveryReport> parse_discovery_output(std::string_view out) {
  return checked(records::de_discovery_report(out));
}

Result<records::JobsReport> parse_jobs_output(std::string_view out) { return checked(records::de_jobs_report(out)); }

Result<records::DiscoveryReport> discover_upload_datasets_via_module(const directory::BaseDir& base) {
  const auto out = PELMOR_TRY(run_upload_module(base, {"discover"}));
  return parse_discovery_output(out);
}

Result<records::JobsReport> get_upload_jobs_via_module(const directory::BaseDir& base, const fs::path& database) {
  const auto out = PELMOR_TRY(run_upload_module(base, {"jobs", "--database", database.string()}));
  return parse_jobs_output(out);
}

fs::path upload_jobs_database(const fs::path& app_data_dir) { return app_data_dir / "uploads" / "uploads.sqlite3"; }

}  // namespace pelmor::dataset_sync
