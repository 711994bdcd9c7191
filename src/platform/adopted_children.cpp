// The reaper of what comes to the program as a child subreaper (adopted_children.hpp).
#include "platform/adopted_children.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "base/diagnostic.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "platform/child_table.hpp"

namespace pelmor {

namespace {

// Process-wide by nature, as the children are.
std::atomic<bool> g_adopting{false};
std::atomic<int> g_starts{0};

// The reaper waits here while there is no child at all. Never destroyed: the reaper still waits on
// it while the program exits.
struct FirstChild {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t recorded = 0;
};
FirstChild& first_child() {
  static auto* f = new FirstChild();
  return *f;
}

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
  if (g_starts.load() > 0) return zombies.empty() ? std::nullopt : std::optional(PENDING_LOOK);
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

[[noreturn]] void reaper_loop() {
  Waiting waiting;
  for (;;) {
    siginfo_t info{};
    FirstChild& f = first_child();
    const std::uint64_t recorded = [&] {
      std::lock_guard lock(f.mutex);
      return f.recorded;
    }();
    // Only looks: whoever owns the child takes it.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == ECHILD) {
        std::unique_lock lock(f.mutex);
        f.cv.wait_for(lock, CHILDLESS_LOOK, [&] { return f.recorded != recorded; });
      }
      continue;
    }
    // An ended child left for now is the first that waitid() shows again at once: look later.
    if (const auto next = reap_due(waiting)) std::this_thread::sleep_for(*next);
  }
}

}  // namespace

StartInFlight::StartInFlight() { g_starts.fetch_add(1); }
StartInFlight::~StartInFlight() { g_starts.fetch_sub(1); }

void note_child_recorded() {
  FirstChild& f = first_child();
  {
    std::lock_guard lock(f.mutex);
    ++f.recorded;
  }
  f.cv.notify_all();
}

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
      // Lives as long as the process: it never holds anything an exit would need.
      std::thread(reaper_loop).detach();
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
  if (g_starts.load() > 0) return;
  for (const ProcStat& z : zombies)
    if (is_adopted_orphan(z)) take(z.pid);
}

}  // namespace pelmor
