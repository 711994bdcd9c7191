// The reaper of what comes to the program as a child subreaper (adopted_children.hpp).
#include "platform/adopted_children.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "base/diagnostic.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/thread_group.hpp"
#include "platform/child_start.hpp"
#include "platform/child_table.hpp"

namespace pelmor {

namespace {

// Process-wide by nature, as the children are.
std::atomic<bool> g_adopting{false};

// Without a child at all nothing can come to us until one is started: ours say so, a library's (the
// web views' processes, which the window program always has once its window is up) is seen at the
// next look.
constexpr std::chrono::seconds CHILDLESS_LOOK{5};
// How often an ended child left to another reaper is looked at again.
constexpr std::chrono::milliseconds PENDING_LOOK{20};

bool started_by_us(const ProcStat& st) {
  const auto rec = find_child_record(st.pid);
  return rec && (rec->start_time() == 0 || rec->start_time() == st.start_time);
}

std::vector<ProcStat> ended_children() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<ProcStat> out;
  for (const auto& [pid, st] : snapshot_processes())
    if (st.ppid == self && st.is_zombie()) out.push_back(st);
  return out;
}

void take(std::uint32_t pid) {
  int status = 0;
  (void)retry_on_eintr([&] { return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG); });
}

// An ended child in our session that nobody else took: by its pid and start time, when first seen.
using Waiting = std::map<std::uint32_t, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>>;

// Takes what is due; how long until the next look when an ended child is left for now (to its
// reaper, to a library, to a start under way, or to its grace), nothing when none is.
std::optional<std::chrono::milliseconds> reap_due(Waiting& waiting) {
  const auto zombies = ended_children();
  // Read after the listing: a start that began before it has its record by now when none is under way.
  if (start_in_flight()) return zombies.empty() ? std::nullopt : std::optional(PENDING_LOOK);
  const auto own_session = static_cast<std::uint32_t>(::getsid(0));
  const auto now = std::chrono::steady_clock::now();
  Waiting still;
  std::optional<std::chrono::milliseconds> next;
  const auto look_in = [&](std::chrono::milliseconds after) { next = std::min(next.value_or(after), after); };
  for (const ProcStat& z : zombies) {
    if (started_by_us(z)) {
      look_in(PENDING_LOOK);
    } else if (z.session != own_session) {
      take(z.pid);
    } else {
      auto it = waiting.find(z.pid);
      const auto since = it != waiting.end() && it->second.first == z.start_time ? it->second.second : now;
      if (now - since >= ADOPTED_GRACE) {
        take(z.pid);
      } else {
        still[z.pid] = {z.start_time, since};
        look_in(std::chrono::ceil<std::chrono::milliseconds>(since + ADOPTED_GRACE - now));
      }
    }
  }
  waiting = std::move(still);
  return next;
}

void reaper_loop(const std::stop_token& stop) {
  Waiting waiting;
  while (!stop.stop_requested()) {
    siginfo_t info{};
    const std::uint64_t recorded = children_recorded();
    // Only looks: whoever owns the child takes it. A stop wakes it with a child of its own that ends.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == ECHILD) wait_for_child_recorded(recorded, CHILDLESS_LOOK, stop);
      continue;
    }
    if (stop.stop_requested()) return;
    // An ended child left for now is the first that waitid() shows again at once: look later.
    if (const auto next = reap_due(waiting)) (void)sleep_for(stop, *next);
  }
}

PELMOR_CHILD_CODE int end_at_once(void*) { ::_exit(0); }

// The reaper's owner: it lives until the program exits, and its end there ends the reaper first,
// so the reaper never looks at the process table or the child table while they are taken down.
class Reaper {
 public:
  Reaper()
      : m_owner(::getpid()),
        m_thread(std::make_unique<std::jthread>([](const std::stop_token& stop) { reaper_loop(stop); })) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    // A forked copy of the program has no reaper thread to end.
    if (::getpid() != m_owner) {
      (void)m_thread.release();
      return;
    }
    m_thread->request_stop();
    // A reaper blocked in its look wakes at any child's end: one that ends at once, in our session
    // and not in the table, which nothing else takes (nobody waits for "any child").
    const auto waker = start_child_sharing_memory(end_at_once, nullptr);
    m_thread->join();
    int status = 0;
    if (waker) (void)retry_on_eintr([&] { return ::waitpid(*waker, &status, 0); });
  }

 private:
  const pid_t m_owner;
  std::unique_ptr<std::jthread> m_thread;
};

}  // namespace

Result<void> adopt_orphans() {
  static std::once_flag once;
  static Result<void> result;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      result = std::unexpected(os_error_text(errno));
      return;
    }
    g_adopting = true;
    try {
      static const Reaper reaper;
    } catch (const std::system_error& e) {
      result = std::unexpected(std::string(e.what()));
    }
  });
  return result;
}

bool is_adopted_orphan(const ProcStat& st) {
  // Without the setting, a child we did not start is the caller's own (a test's).
  return g_adopting.load() && st.ppid == static_cast<std::uint32_t>(::getpid()) &&
         st.session != static_cast<std::uint32_t>(::getsid(0)) && !started_by_us(st);
}

void reap_adopted_orphans() {
  if (!g_adopting.load()) return;
  const auto zombies = ended_children();
  if (start_in_flight()) return;
  for (const ProcStat& z : zombies)
    if (is_adopted_orphan(z)) take(z.pid);
}

}  // namespace pelmor
