#pragma once
// The last end of every run kind on every nickname, kept until the next start of that kind there, so
// a page opened after a run has ended can still tell how it ended. One end per start: the first one
// reported wins (a death is not turned into a stop by a stop that comes after it), and only the run
// of the current start may report it. Any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/run_kinds.hpp"
#include "platform/process.hpp"
#include "records/run_events.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::runs {

enum class EndHow { Stopped, Died, FailedStart, Forced, Completed };
std::string_view end_how_name(EndHow how);  // "stopped", "died", "failedStart", "forced", "completed"

class RunEnds {
 public:
  // A start of the kind on the nickname: the end before it is forgotten.
  void begin(RunKind kind, std::string_view nickname);
  // The started run's child and where its cause line comes from.
  void attach(RunKind kind, std::string_view nickname, std::shared_ptr<ChildProcess> child,
              std::shared_ptr<CauseLine> cause);
  // The end of the run `child` (the current start's), unless one was kept for it already.
  void end(RunKind kind, std::string_view nickname, const ChildProcess* child, EndHow how,
           std::optional<ExitStatus> status, std::string_view message);
  // The current start failed before its run went on: `error`'s first line is its cause.
  void failed_start(RunKind kind, std::string_view nickname, std::string_view error, EndHow how);
  // The kept end, or none (never ended since its start, or dismissed).
  std::optional<records::KeptRunEnd> get(RunKind kind, std::string_view nickname) const;
  // The user has seen it: it is no longer told.
  void dismiss(RunKind kind, std::string_view nickname);

 private:
  struct Kept {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<CauseLine> cause;
    std::optional<records::KeptRunEnd> end;
  };
  using Key = std::pair<RunKind, std::string>;
  mutable std::mutex m_mutex;
  std::map<Key, Kept, std::less<>> m_kept;
};

}  // namespace pelmor::runs
