#pragma once
// The dataset upload module (`python -m pelmor_hf_upload`, run from the runtime's interpreter in
// its module folder): one child per call, its whole standard output read as one report. Blocking:
// run on a pool thread, never on the window's thread.
#include <filesystem>
#include <string>
#include <vector>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "records/upload_reports.hpp"

namespace pelmor::dataset_sync {

// The child's standard output, or the step's failure text.
Result<std::string> run_upload_module(const directory::BaseDir& base, const std::vector<std::string>& subcommand);
// "Upload module returned invalid JSON: {}", then "Unsupported upload protocol version {}; expected {}".
Result<records::DiscoveryReport> parse_discovery_output(std::string_view out);
Result<records::JobsReport> parse_jobs_output(std::string_view out);

Result<records::DiscoveryReport> discover_upload_datasets_via_module(const directory::BaseDir& base);
Result<records::JobsReport> get_upload_jobs_via_module(const directory::BaseDir& base,
                                                       const std::filesystem::path& database);
// <app data>/uploads/uploads.sqlite3 (not created).
std::filesystem::path upload_jobs_database(const std::filesystem::path& app_data_dir);

}  // namespace pelmor::dataset_sync
