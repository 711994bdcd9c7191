#pragma once
// The payloads of a run's start, stop and end events. Keys in ascending order, as every run event
// carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/record.hpp"

namespace pelmor::records {

struct RunStarted {
  std::string message;
  std::string nickname;
  std::uint32_t pid = 0;
  static constexpr std::string_view RECORD_NAME = "RunStarted";
  static constexpr auto fields() {
    using R = RunStarted;
    return std::tuple{field("message", &R::message), field("nickname", &R::nickname), field("pid", &R::pid)};
  }
};

// A stop that ended the process: the exit code is not waited for (null).
struct RunStopped {
  std::optional<int> exit_code;
  std::string message;
  std::string nickname;
  std::uint32_t pid = 0;
  static constexpr std::string_view RECORD_NAME = "RunStopped";
  static constexpr auto fields() {
    using R = RunStopped;
    return std::tuple{field("exit_code", &R::exit_code), field("message", &R::message), field("nickname", &R::nickname),
                      field("pid", &R::pid)};
  }
};

struct RunError {
  std::string error;
  std::string nickname;
  static constexpr std::string_view RECORD_NAME = "RunError";
  static constexpr auto fields() {
    return std::tuple{field("error", &RunError::error), field("nickname", &RunError::nickname)};
  }
};

// A run that ended without being stopped: its code or its signal, and the two in words.
struct RunEnded {
  std::optional<int> exit_code;
  std::string message;
  std::string nickname;
  std::string reason;
  std::optional<int> signal;
  static constexpr std::string_view RECORD_NAME = "RunEnded";
  static constexpr auto fields() {
    using R = RunEnded;
    return std::tuple{field("exit_code", &R::exit_code), field("message", &R::message), field("nickname", &R::nickname),
                      field("reason", &R::reason), field("signal", &R::signal)};
  }
};

// The same end named as an error ("error" sorts first).
struct RunEndedError {
  std::string error;
  RunEnded end;
  static constexpr std::string_view RECORD_NAME = "RunEndedError";
  static constexpr auto fields() {
    return std::tuple{field("error", &RunEndedError::error), flatten(&RunEndedError::end)};
  }
};

// A stop's finalised data: "forced" only where the event reports how the run ended.
struct RunFinalized {
  std::string nickname;
  static constexpr std::string_view RECORD_NAME = "RunFinalized";
  static constexpr auto fields() { return std::tuple{field("nickname", &RunFinalized::nickname)}; }
};

struct RunFinalizedForced {
  bool forced = false;
  std::string nickname;
  static constexpr std::string_view RECORD_NAME = "RunFinalizedForced";
  static constexpr auto fields() {
    return std::tuple{field("forced", &RunFinalizedForced::forced), field("nickname", &RunFinalizedForced::nickname)};
  }
};

// The last end of a run of one kind on one nickname, kept until the next start of that kind: how it
// ended ("stopped", "died", "failedStart", "forced", "completed"), its code or signal (and the two in
// words), the first
// line of its own output that gave a cause, the kind's own words for the end, and when (ms since
// the epoch).
struct KeptRunEnd {
  std::string kind;
  std::string nickname;
  std::string how;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<std::string> reason;  // how it ended in plain words ("ended by signal 9 (SIGKILL)")
  std::optional<std::string> cause;
  std::string message;
  std::uint64_t at = 0;
  static constexpr std::string_view RECORD_NAME = "KeptRunEnd";
  static constexpr auto fields() {
    using R = KeptRunEnd;
    return std::tuple{field("kind", &R::kind),          field("nickname", &R::nickname), field("how", &R::how),
                      field("exitCode", &R::exit_code), field("signal", &R::signal),     field("reason", &R::reason),
                      field("cause", &R::cause),        field("message", &R::message),   field("at", &R::at)};
  }
};

}  // namespace pelmor::records
