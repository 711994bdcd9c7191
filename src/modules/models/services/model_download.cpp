/*
 * Runs one model download at a time in a Python child process and reports on it through a shared
 * status and events. start_model_download must come first: it claims the slot and creates the
 * control object that run_model_download needs. The background task then launches the script,
 * turns its JSON output lines into status updates, syncs the cache table after a success, and
 * hands the outcome to finish_model_download. The status, the control and the child handle each
 * have their own lock. Only start_model_download nests the first two, status before control, so
 * code holding the control lock must not wait for the status lock.
 */
#include "modules/models/services/model_download.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "modules/models/services/download_marker.hpp"
#include "modules/models/services/model_cache.hpp"
#include "records/record.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::models {

namespace fs = std::filesystem;

namespace {

// Plain ranges accept ASCII only, whatever the locale, so the bytes of an accented UTF-8 letter
// fail.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A whole number in the signed 64-bit range; anything else counts as absent.
std::optional<std::int64_t> int_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so these are handled first. Without the
  // range check a value above the signed maximum would turn negative in the cast. A fraction such
  // as 42.5 matches neither test.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Without this check -1 would become 18446744073709551615 in the cast.
std::optional<std::uint64_t> non_negative(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The live progress event: keys in alphabetical order, the raw numbers of the line.
struct LiveProgress {
  std::optional<std::string> current_file;
  std::optional<std::int64_t> current_file_bytes, current_file_total_bytes, downloaded_bytes, progress;
  std::string repo_id;
  std::optional<std::int64_t> speed_bps, stall_seconds;
  std::string status;
  std::optional<std::int64_t> total_bytes;
  std::int64_t updated_at_epoch_ms = 0;
  static constexpr std::string_view RECORD_NAME = "LiveProgress";
  static constexpr auto fields() {
    using R = LiveProgress;
    return std::tuple{records::field("currentFile", &R::current_file),
                      records::field("currentFileBytes", &R::current_file_bytes),
                      records::field("currentFileTotalBytes", &R::current_file_total_bytes),
                      records::field("downloadedBytes", &R::downloaded_bytes),
                      records::field("progress", &R::progress),
                      records::field("repoId", &R::repo_id),
                      records::field("speedBps", &R::speed_bps),
                      records::field("stallSeconds", &R::stall_seconds),
                      records::field("status", &R::status),
                      records::field("totalBytes", &R::total_bytes),
                      records::field("updatedAtEpochMs", &R::updated_at_epoch_ms)};
  }
};

struct MetadataNotice {
  std::string message, repo_id, status;
  static constexpr std::string_view RECORD_NAME = "MetadataNotice";
  static constexpr auto fields() {
    return std::tuple{records::field("message", &MetadataNotice::message),
                      records::field("repoId", &MetadataNotice::repo_id),
                      records::field("status", &MetadataNotice::status)};
  }
};

}  // namespace
}  // namespace pelmor::models

// The numbers of one progress line and a metadata error are download progress too.
template <>
struct pelmor::events::CarriesPayload<pelmor::events::ModelDownloadProgress, pelmor::models::LiveProgress>
    : std::true_type {};
// These specialisations stand outside pelmor::models because a template of pelmor::events cannot
// be specialised inside a sibling namespace. They come before emit_quietly, which sends both
// payloads.
template <>
struct pelmor::events::CarriesPayload<pelmor::events::ModelDownloadProgress, pelmor::models::MetadataNotice>
    : std::true_type {};

namespace pelmor::models {
namespace {

// An exception let through here would climb out of the reading loop and end a healthy download as
// a failed task.
template <class Payload>
void emit_quietly(EventSink& events, const Payload& payload) {
  try {
    events.send(DOWNLOAD_PROGRESS_EVENT, payload);
  } catch (...) {  // a failed emission is ignored
  }
}

// Each line replaces all the numbers in the status: a key the line lacks clears its field and does
// not keep the earlier value. If the status lock is broken, the event is still sent.
void handle_progress(ModelDownloads& d, EventSink& events, const std::string& repo_id, const Json& line) {
  const std::string status = text_member(line, "status").value_or("downloading");
  const auto progress = int_member(line, "progress");
  const auto downloaded = int_member(line, "downloaded_bytes");
  const auto total = int_member(line, "total_bytes");
  const auto speed = int_member(line, "speed_bps");
  const auto stall = int_member(line, "stall_seconds");
  const auto active_file = text_member(line, "active_file");
  const auto active_bytes = int_member(line, "active_file_bytes");
  const auto active_total = int_member(line, "active_file_total_bytes");
  {
    BreakableMutex::Hold hold(d.status_lock);
    if (!hold.broken()) {
      ModelDownloadStatus& s = d.status_locked();
      // Once a cancel is requested, lines still in the pipe may update the numbers but must not
      // turn "cancelling" back into "downloading". The event below carries the line's own status
      // all the same.
      if (!s.cancel_requested) s.status = status;
      // Clamped before it is narrowed: 130 becomes 100 and -5 becomes 0, whereas casting 300
      // directly to eight bits would give 44.
      s.progress =
          progress ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(std::clamp<std::int64_t>(*progress, 0, 100)))
                   : std::nullopt;
      s.downloaded_bytes = non_negative(downloaded);
      s.total_bytes = non_negative(total);
      s.speed_bps = non_negative(speed);
      // Unlike its neighbours, a missing or negative stall becomes 0, not an empty value.
      s.stall_seconds = stall && *stall > 0 ? static_cast<std::uint64_t>(*stall) : 0;
      s.current_file = active_file;
      s.current_file_bytes = non_negative(active_bytes);
      s.current_file_total_bytes = non_negative(active_total);
      s.updated_at_epoch_ms = epoch_ms_now();
    }
  }
  // The values are matched to the members of LiveProgress by position. Several share one type, so
  // a swapped pair would still compile. They are the unclamped numbers, so a progress of 130 is
  // sent as 130.
  emit_quietly(events, LiveProgress{active_file, active_bytes, active_total, downloaded, progress, repo_id, speed,
                                    stall, status, total, epoch_ms_now()});
}

// This does not end the download: only the message changes, the running flag and the status word
// stay, and the event says "downloading".
void handle_metadata_error(ModelDownloads& d, EventSink& events, const std::string& repo_id, const Json& line) {
  const std::string message =
      text_member(line, "message").value_or("Failed to read repository metadata for byte progress");
  {
    BreakableMutex::Hold hold(d.status_lock);
    if (!hold.broken()) {
      ModelDownloadStatus& s = d.status_locked();
      s.message = message;
      s.updated_at_epoch_ms = epoch_ms_now();
    }
  }
  emit_quietly(events, MetadataNotice{message, repo_id, "downloading"});
}

}  // namespace

// The caller must hold status_lock for as long as it uses the returned reference. The idle status
// is created on first use.
ModelDownloadStatus& ModelDownloads::status_locked() {
  if (!m_status) m_status = model_download_status_idle();
  return *m_status;
}

// The id becomes part of a folder path, so a leading slash, a backslash and ".." are refused;
// "org/net" passes, "org/../net" and "a..b" do not. The first check also guarantees that front()
// has a character to read. Nothing is trimmed for the caller, so " org/net" fails on its space.
bool validate_repo_id(std::string_view repo_id) {
  if (trim_unicode(repo_id).empty()) return false;
  if (repo_id.front() == '/') return false;
  if (repo_id.find('\\') != std::string_view::npos) return false;
  if (repo_id.find("..") != std::string_view::npos) return false;
  for (char c : repo_id) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

// Judges the trimmed text, so " my net " passes. A caller must trim the name itself before using
// it, as start_model_download and model_download_target do.
bool validate_model_name(std::string_view name) {
  const std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return false;
  if (trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos ||
      trimmed.find("..") != std::string::npos) {
    return false;
  }
  for (char c : trimmed) {
    if (!ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<void> start_model_download(ModelDownloads& d, const std::string& repo_id,
                                  const std::optional<std::string>& model_name) {
  if (!validate_repo_id(repo_id)) return std::unexpected(std::string("Invalid repo_id"));
  std::optional<std::string> name;
  if (model_name) {
    std::string trimmed = trim_unicode(*model_name);
    // A blank name is treated as no name, which puts the download in the repository's own folder.
    if (!trimmed.empty()) {
      if (!validate_model_name(trimmed)) return std::unexpected(std::string("Invalid model_name"));
      name = std::move(trimmed);
    }
  }
  BreakableMutex::Hold status(d.status_lock);
  if (status.broken()) return std::unexpected(std::string("Model download status is unavailable"));
  ModelDownloadStatus& s = d.status_locked();
  if (s.running) {
    return std::unexpected(
        fmt::format("A model download is already running for {}.", s.repo_id.value_or("another model")));
  }
  // Starting from idle drops the error, byte counts and cancel request of the previous download.
  s = model_download_status_idle();
  s.running = true;
  s.repo_id = repo_id;
  s.model_name = name;
  s.status = "starting";
  s.progress = 0;
  s.message = "Preparing Hugging Face download";
  s.updated_at_epoch_ms = epoch_ms_now();
  // A fresh control for each download, so an earlier cancel flag cannot stop this one.
  auto control = std::make_shared<ModelDownloadControl>();
  // The status lock is still held here, so cancel_model_download cannot see this download as
  // running before its control is in place.
  BreakableMutex::Hold holder(d.control_lock);
  if (holder.broken()) return std::unexpected(std::string("Model download control is unavailable"));
  d.control = std::move(control);
  return {};
}

Result<void> cancel_model_download(ModelDownloads& d) {
  {
    BreakableMutex::Hold status(d.status_lock);
    if (status.broken()) return std::unexpected(std::string("Model download status is unavailable"));
    ModelDownloadStatus& s = d.status_locked();
    if (!s.running) return std::unexpected(std::string("There is no active model download to cancel."));
    s.cancel_requested = true;
    s.status = "cancelling";
    s.message = "Cancelling model download";
    s.updated_at_epoch_ms = epoch_ms_now();
  }
  std::shared_ptr<ModelDownloadControl> control;
  {
    BreakableMutex::Hold holder(d.control_lock);
    if (holder.broken() || !d.control) return std::unexpected(std::string("Model download control is unavailable"));
    // The copy keeps the control alive even if finish_model_download drops the shared one in the
    // meantime.
    control = d.control;
  }
  // Set before the child is looked up. run_model_download stores the child first and then reads
  // the flag, under the same child lock, so whichever side comes second sees what the other did
  // and the process is ended in either order.
  control->cancel_flag = true;
  BreakableMutex::Hold child(control->child_lock);
  // Without a child the flag is enough: run_model_download either does not launch the process or
  // ends it right after storing it.
  if (child.broken() || !control->child) return {};
  // The program and every process it started: a helper that keeps the output pipe open would
  // otherwise hold the download "cancelling" for good.
  auto killed = runs::end_what_is_left(*control->child);
  if (!killed) return std::unexpected(fmt::format("Failed to cancel model download: {}", killed.error()));
  return {};
}

// The copy is made before the lock is released, so the caller gets a consistent set of fields that
// later updates do not touch.
ModelDownloadStatus model_download_status_snapshot(ModelDownloads& d) {
  BreakableMutex::Hold hold(d.status_lock);
  if (hold.broken()) return model_download_status_idle();
  return d.status_locked();
}

void finish_model_download(ModelDownloads& d, EventSink& events, const Result<void>& outcome) {
  bool cancelled = false;
  {
    BreakableMutex::Hold holder(d.control_lock);
    // Read before the control is dropped below, since the flag is what tells a cancelled download
    // from a failed one.
    if (!holder.broken() && d.control) cancelled = d.control->cancel_flag.load();
  }
  {
    BreakableMutex::Hold status(d.status_lock);
    if (!status.broken()) {
      ModelDownloadStatus& s = d.status_locked();
      s.running = false;
      s.speed_bps = 0;
      s.updated_at_epoch_ms = epoch_ms_now();
      // Success is tested first: a cancel that arrives after the last flag check in
      // run_model_download still ends as "completed".
      if (outcome) {
        s.status = "completed";
        s.progress = 100;
        s.message = "Model download complete";
        s.error = std::nullopt;
      } else if (cancelled) {
        s.status = "cancelled";
        s.message = "Model download cancelled. Partial files were kept so it can resume later.";
        // A cancel is not a failure, so the error field stays empty and only the message explains
        // it.
        s.error = std::nullopt;
      } else {
        s.status = "error";
        s.message = outcome.error();
        s.error = outcome.error();
      }
      // Under the lock, so the final event comes after every earlier update.
      emit_quietly(events, s);
    }
  }
  BreakableMutex::Hold holder(d.control_lock);
  if (!holder.broken()) d.control.reset();
}

// "org/net" without a name gives the repository's own folder; with the name "My Net" it gives the
// folder "My Net" inside that one. A name derived from the id is only checked and does not appear
// as an extra path level.
Result<fs::path> model_download_target(const std::string& repo_id, const std::optional<std::string>& model_name) {
  if (!validate_repo_id(repo_id)) return std::unexpected(std::string("Invalid repo_id"));
  const std::string given = model_name ? trim_unicode(*model_name) : std::string();
  std::string name = given;
  if (name.empty()) {
    // The part after the last slash: "org/net" gives "net", and "net" stays whole. "org/" passes
    // validate_repo_id but leaves nothing here and is refused.
    const auto slash = repo_id.rfind('/');
    name = trim_unicode(slash == std::string::npos ? std::string_view(repo_id)
                                                   : std::string_view(repo_id).substr(slash + 1));
    if (name.empty()) return std::unexpected(std::string("Unable to derive model name from repo_id"));
  }
  if (!validate_model_name(name)) return std::unexpected(std::string("Invalid model_name"));
  if (given.empty()) return directory::get_ai_model_dir(repo_id);
  auto segment = directory::validate_path_segment(given, "model_name");
  PELMOR_TRY_VOID(segment);
  auto base = directory::get_ai_model_dir(repo_id);
  PELMOR_TRY_VOID(base);
  return *base / *segment;
}

// Output that is not a JSON object with a known "event" is skipped, so anything else the program
// prints cannot end the download.
void handle_download_line(ModelDownloads& d, EventSink& events, const std::string& repo_id, std::string_view line) {
  auto parsed = records::parse_text<Json>(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& value = *parsed;
  auto event = value.find("event");
  if (event == value.end() || !event->is_string()) return;
  const auto& kind = event->get_ref<const std::string&>();
  if (kind == "progress") {
    handle_progress(d, events, repo_id, value);
  } else if (kind == "metadata_error") {
    handle_metadata_error(d, events, repo_id, value);
  }
}

// Returns the outcome and leaves the final status to finish_model_download. Apart from that, the
// caller must have run start_model_download, or the control lookup below fails.
Result<void> run_model_download(ModelDownloads& d, EventSink& events, const std::string& repo_id,
                                const std::optional<std::string>& model_name, const std::stop_token& stop,
                                AppContext* app) {
  const fs::path target = PELMOR_TRY(model_download_target(repo_id, model_name));
  if (auto ec = create_dir_all(target)) {
    return std::unexpected(fmt::format("Failed to create model directory: {}", os_error_text(ec)));
  }
  // Never two repositories in one folder: a resume must continue the same repository.
  PELMOR_TRY_VOID(claim_download_folder(target, repo_id));
  // Without an application (some tests) there is no base folder.
  const directory::BaseDir no_base;
  const fs::path python = PELMOR_TRY(directory::get_runtime_python_path(app ? app->base_dir() : no_base)) / "python";

  std::shared_ptr<ModelDownloadControl> control;
  {
    BreakableMutex::Hold holder(d.control_lock);
    if (holder.broken()) return std::unexpected(std::string("Model download control is unavailable"));
    if (!d.control) return std::unexpected(std::string("Model download was not initialized"));
    control = d.control;
  }
  // Catches a cancel made while the folder was being prepared, before any process exists.
  if (control->cancel_flag) return std::unexpected(std::string("Model download cancelled"));
  // Lets listeners see the "starting" state before the script prints its first line.
  emit_quietly(events, model_download_status_snapshot(d));

  // The -u switch turns off Python's output buffering, so progress lines arrive as they are
  // printed and not in late blocks. With -c the script is passed as text, and the repository id
  // and the target folder become its first two arguments.
  const std::vector<std::string> args = {"-u", "-c", std::string(MODEL_DOWNLOAD_SCRIPT), repo_id, target.string()};
  // A supervised, journalled spawn when there is an application; its whole tree ends when the
  // program is ending (the stop token) and whatever way this call returns.
  auto started = runs::TaskChild::start(app, {"model-download", repo_id, {}}, python.string(), args,
                                        fs::current_path().string(), current_environment(), stop);
  if (!started) return std::unexpected(fmt::format("Failed to launch model download process: {}", started.error()));
  runs::TaskChild& task = **started;
  const runs::RunChild& run = task.run();
  // Its stdin is a pipe nobody writes: closed, so the program reads end of input.
  (void)run.child->take_stdin();
  {
    BreakableMutex::Hold child(control->child_lock);
    if (child.broken()) return std::unexpected(std::string("Model download process control is unavailable"));
    control->child = run.child;
    // A cancel that came before the child was stored found nothing to end and left only the flag,
    // so the process must be ended here.
    if (control->cancel_flag) (void)task.end();  // the exit check follows
  }
  // Nothing waits for the handle's registration any more.
  task.settled();

  // Read to its end: progress lines as they come, standard error kept for the failure's text.
  runs::ChildEnd end = task.read_to_end(
      [&](runs::RunEvent::Kind kind, std::string& line) {
        if (kind == runs::RunEvent::Kind::Stderr) return runs::KeepLine::InChildEnd;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Output lines are handled at once and not kept, so a long download does not pile them up
        // in memory. A line that is not valid UTF-8 is dropped.
        if (is_valid_utf8(line)) handle_download_line(d, events, repo_id, line);
        return runs::KeepLine::No;
      },
      stop);
  if (!end.exit) return std::unexpected(std::string("Model download process is unavailable"));
  const ExitStatus exit = *end.exit;
  const std::string& err_text = end.stderr_bytes;
  const std::string trimmed = trim_unicode(is_valid_utf8(err_text) ? err_text : lossy_utf8(err_text));

  // Tested before the exit status, because a process ended by a cancel would otherwise be reported
  // as an error. A program that finished just as the cancel came also counts as cancelled, and its
  // marker is not set to complete.
  if (control->cancel_flag) return std::unexpected(std::string("Model download cancelled"));
  // A good exit is not enough by itself: if the marker cannot be written, the download fails,
  // since the cache scan would go on skipping the folder.
  if (exit.success()) {
    // Only now may the cache sync take the folder for a model.
    PELMOR_TRY_VOID(write_download_marker(target, DownloadMarker{.repo_id = repo_id, .complete = true}));
    return {};
  }
  // The failure text is the program's own standard error if there is any, then the signal that
  // ended it, then a fixed sentence.
  if (!trimmed.empty()) return std::unexpected(trimmed);
  if (exit.signal) return std::unexpected(fmt::format("Model download process {}", runs::exit_words(exit)));
  return std::unexpected(std::string("Unknown model download error"));
}

namespace {

// The model name of the folder that holds an unfinished download of `repo_id` (none: the
// repository's own folder), or nothing when no such folder is left.
std::optional<std::optional<std::string>> kept_partial(const std::string& repo_id) {
  auto base = directory::get_ai_model_dir(repo_id);
  if (!base) return std::nullopt;
  const auto unfinished = [&](const fs::path& dir) {
    auto marker = read_download_marker(dir);
    return marker && !marker->complete && marker->repo_id == repo_id;
  };
  // A filled result holding an empty name, meaning the repository's own folder. Returning
  // std::nullopt here would say that no partial download is left.
  if (unfinished(*base)) return std::optional<std::string>();
  std::error_code ec;
  // Looks one level down, where model_download_target puts named downloads. The first match in
  // directory order is taken.
  for (const auto& entry : fs::directory_iterator(*base, ec)) {
    if (entry.is_directory(ec) && unfinished(entry.path())) return entry.path().filename().string();
  }
  return std::nullopt;
}

}  // namespace

// Reports at most one interrupted download: the first journal entry whose partial folder still
// exists. Entries whose folder is gone or complete are passed over.
void tell_cut_short_download(ModelDownloads& d, const std::vector<runs::JournalRun>& left) {
  for (const auto& run : left) {
    // The nickname serves as the repository id and is about to become part of a path, so it is
    // validated first.
    if (run.kind != DOWNLOAD_RUN_KIND || !validate_repo_id(run.nickname)) continue;
    auto name = kept_partial(run.nickname);
    if (!name) continue;
    BreakableMutex::Hold hold(d.status_lock);
    if (hold.broken()) return;
    ModelDownloadStatus& s = d.status_locked();
    // A download already started owns the status, and an old interruption must not overwrite it.
    if (s.running) return;
    s = model_download_status_idle();
    s.repo_id = run.nickname;
    s.model_name = *name;
    s.status = "interrupted";
    s.message =
        fmt::format("Model download of {} was cut short. Partial files were kept so it can resume.", run.nickname);
    return;
  }
}

// Call this after start_model_download has succeeded. The task shares ownership of the download
// and sync state, but holds app by reference, so app must outlive its threads.
void start_ai_model_download_task(AppContext& app, const std::shared_ptr<ModelDownloads>& d,
                                  const std::shared_ptr<ModelCacheSync>& sync, std::string repo_id,
                                  std::optional<std::string> model_name) {
  auto body = [&app, d, sync, repo_id = std::move(repo_id),
               model_name = std::move(model_name)](const std::stop_token& stop) {
    Result<void> outcome;
    // Exceptions are turned into an outcome so that finish_model_download is still reached;
    // otherwise the status would stay running and block later downloads.
    try {
      outcome = run_model_download(*d, app.events(), repo_id, model_name, stop, &app);
    } catch (const std::exception& e) {
      outcome = std::unexpected(fmt::format("Download task failed: {}", e.what()));
    } catch (...) {
      outcome = std::unexpected(std::string("Download task failed: unknown failure"));
    }
    // Only a finished download changes the table. If the connection or the sync fails, the
    // download is reported as an error although its files are complete, and a later sync can still
    // add the row.
    if (outcome) {
      auto conn = db::require_connection(app);
      if (!conn) {
        outcome = std::unexpected(conn.error());
      } else if (auto synced = sync_ai_model_rows_from_cache(*sync, **conn); !synced) {
        outcome = std::unexpected(synced.error());
      }
    }
    finish_model_download(*d, app.events(), outcome);
  };
  // When the thread is refused the body does not run, so the claimed slot must be given back here.
  if (!app.threads().start(body)) {
    finish_model_download(*d, app.events(),
                          std::unexpected(std::string("Download task failed: the application is shutting down")));
  }
}

}  // namespace pelmor::models
