/*
 * Keeps one slot per run kind and nickname, holding the run's child, the source of its cause line
 * and its end. A start empties the slot with begin and fills in the child with attach; end then
 * needs that same child to record anything, while failed_start works without one. Readers get a
 * copy of the end through get, and dismiss clears it. One mutex guards the whole map.
 */
#include "services/runs/run_ends.hpp"

#include <chrono>

#include "services/runs/exit_watch.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::runs {

namespace {

std::pair<RunKind, std::string> key_of(RunKind kind, std::string_view nickname) {
  return {kind, std::string(nickname)};
}

// Without a status the exit code, signal and reason stay unset. The time is wall-clock
// milliseconds since the Unix epoch.
records::KeptRunEnd make_end(RunKind kind, std::string_view nickname, EndHow how,
                             const std::optional<ExitStatus>& status, std::string_view message) {
  records::KeptRunEnd e;
  e.kind = run_kind_name(kind);
  e.nickname = nickname;
  e.how = end_how_name(how);
  if (status) {
    e.exit_code = status->code;
    e.signal = status->signal;
    e.reason = exit_words(*status);
  }
  e.message = message;
  e.at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return e;
}

}  // namespace

std::string_view end_how_name(EndHow how) {
  switch (how) {
    case EndHow::Stopped:
      return "stopped";
    case EndHow::Died:
      return "died";
    case EndHow::FailedStart:
      return "failedStart";
    case EndHow::Forced:
      return "forced";
    case EndHow::Completed:
      return "completed";
  }
  return "stopped";
}

void RunEnds::begin(RunKind kind, std::string_view nickname) {
  std::lock_guard lock(m_mutex);
  // The old child goes with the old slot, so a late end of the previous run is ignored even before
  // attach.
  m_kept[key_of(kind, nickname)] = Kept{};
}

void RunEnds::attach(RunKind kind, std::string_view nickname, std::shared_ptr<ChildProcess> child,
                     std::shared_ptr<CauseLine> cause) {
  std::lock_guard lock(m_mutex);
  auto& k = m_kept[key_of(kind, nickname)];
  k.child = std::move(child);
  k.cause = std::move(cause);
  k.end.reset();
}

void RunEnds::end(RunKind kind, std::string_view nickname, const ChildProcess* child, EndHow how,
                  std::optional<ExitStatus> status, std::string_view message) {
  std::lock_guard lock(m_mutex);
  auto it = m_kept.find(key_of(kind, nickname));
  // A run of an earlier start ends after the next start began: that start's end is not its own.
  if (it == m_kept.end() || !it->second.child || it->second.child.get() != child || it->second.end) return;
  it->second.end = make_end(kind, nickname, how, status, message);
}

void RunEnds::failed_start(RunKind kind, std::string_view nickname, std::string_view error, EndHow how) {
  std::lock_guard lock(m_mutex);
  auto& k = m_kept[key_of(kind, nickname)];
  std::optional<ExitStatus> status;
  if (k.child) status = k.child->exit_status();
  k.end = make_end(kind, nickname, how, status, {});
  // With no newline, find gives npos and the whole text is taken; "no device\ndetails" gives "no
  // device". An empty first line leaves the cause unset.
  const std::string_view first = error.substr(0, error.find('\n'));
  if (!first.empty()) k.end->cause = std::string(first);
  // Otherwise get would fill a missing cause from the run's own cause line.
  k.cause.reset();
}

std::optional<records::KeptRunEnd> RunEnds::get(RunKind kind, std::string_view nickname) const {
  std::lock_guard lock(m_mutex);
  auto it = m_kept.find(key_of(kind, nickname));
  if (it == m_kept.end() || !it->second.end) return std::nullopt;
  // A late cause goes into this copy only, so each call asks the source again until it has one.
  records::KeptRunEnd e = *it->second.end;
  // The cause may come in after the end itself: the exit can outrun the last lines.
  if (!e.cause && it->second.cause) e.cause = it->second.cause->get();
  return e;
}

void RunEnds::dismiss(RunKind kind, std::string_view nickname) {
  std::lock_guard lock(m_mutex);
  auto it = m_kept.find(key_of(kind, nickname));
  if (it != m_kept.end()) it->second.end.reset();
}

}  // namespace pelmor::runs
