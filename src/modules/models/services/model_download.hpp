#pragma once
// One model download at a time: the status record the pages read, the control through which a
// running download is cancelled, and the runner that drives the runtime's Python on the embedded
// download script and turns its progress lines into status updates and events.
//
// Locks: the status holder, the control holder and the control's child slot. Only
// start_model_download nests two (status, then control). A lock left by an escaping exception is
// broken for good; the operations then answer that the state is unavailable.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/event_sink.hpp"
#include "modules/models/models/download_status.hpp"
#include "platform/process.hpp"
#include "services/runs/run_journal.hpp"

namespace pelmor {
class AppContext;
}

template <>
struct pelmor::events::CarriesPayload<pelmor::events::ModelDownloadProgress, pelmor::models::ModelDownloadStatus>
    : std::true_type {};

namespace pelmor::models {

inline constexpr const auto& DOWNLOAD_PROGRESS_EVENT = events::AI_MODEL_DOWNLOAD_PROGRESS;
extern const std::string_view MODEL_DOWNLOAD_SCRIPT;

// A mutex that remembers being abandoned by an exception.
class BreakableMutex {
 public:
  class Hold {
   public:
    explicit Hold(BreakableMutex& m) : m_owner(m), m_lock(m.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
    ~Hold() {
      if (std::uncaught_exceptions() > m_exceptions) m_owner.m_broken = true;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool broken() const { return m_owner.m_broken; }

   private:
    BreakableMutex& m_owner;
    std::lock_guard<std::mutex> m_lock;
    int m_exceptions;
  };

 private:
  std::mutex m_mutex;
  bool m_broken = false;
};

struct ModelDownloadControl {
  BreakableMutex child_lock;
  std::shared_ptr<ChildProcess> child;
  std::atomic<bool> cancel_flag{false};
};

// The process's download state (a shared state of the model feature).
class ModelDownloads {
 public:
  static constexpr const char* STATE_NAME = "ModelDownloads";

  BreakableMutex status_lock;
  // Created idle on first use (under status_lock).
  ModelDownloadStatus& status_locked();

  BreakableMutex control_lock;
  std::shared_ptr<ModelDownloadControl> control;

 private:
  std::optional<ModelDownloadStatus> m_status;
};

bool validate_repo_id(std::string_view repo_id);
bool validate_model_name(std::string_view name);

Result<void> start_model_download(ModelDownloads& d, const std::string& repo_id,
                                  const std::optional<std::string>& model_name);
Result<void> cancel_model_download(ModelDownloads& d);
ModelDownloadStatus model_download_status_snapshot(ModelDownloads& d);
void finish_model_download(ModelDownloads& d, EventSink& events, const Result<void>& outcome);

// The folder a download of `repo_id` (with an optional model name) writes into; checks only.
Result<std::filesystem::path> model_download_target(const std::string& repo_id,
                                                    const std::optional<std::string>& model_name);

// One progress or metadata line of the script: record update and event. Other lines do nothing.
void handle_download_line(ModelDownloads& d, EventSink& events, const std::string& repo_id, std::string_view line);

// The blocking runner: launches <runtime>/.venv/bin/python on the script and reads it to its end.
// With `app` the program is a supervised, journalled spawn (a crash of this program leaves nothing
// the next start does not end). A stop request or a cancel ends the download's whole process tree,
// so the run ends with the program.
Result<void> run_model_download(ModelDownloads& d, EventSink& events, const std::string& repo_id,
                                const std::optional<std::string>& model_name, const std::stop_token& stop = {},
                                AppContext* app = nullptr);

// The runs journal's name for a download's program.
inline constexpr std::string_view DOWNLOAD_RUN_KIND = "model-download";

// At start, from the runs an earlier instance left when it ended without warning (a kill, a power
// cut): the first download among them whose folder still holds its unfinished partial files is told
// in the status as "interrupted", with its repository and the model name its folder has, so that
// starting it again resumes it. The status is left alone while a download runs.
void tell_cut_short_download(ModelDownloads& d, const std::vector<runs::JournalRun>& left);

struct ModelCacheSync;

// The whole background task: runner, completion marker, cache sync (under `sync`), finish. Runs on a
// thread of the application's own thread group; when none can be started the download finishes as failed.
void start_ai_model_download_task(AppContext& app, const std::shared_ptr<ModelDownloads>& d,
                                  const std::shared_ptr<ModelCacheSync>& sync, std::string repo_id,
                                  std::optional<std::string> model_name);

}  // namespace pelmor::models
