#pragma once
// Registries of the five remote run kinds: nickname (exact text) -> running child, behind one mutex
// each, shared by the state table, the exit watchers and the replay monitor.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "services/process/stop_flag.hpp"

namespace pelmor {

// One running child. Dropping it releases the handle (closes its stdin pipe) and never ends the child.
struct RemoteProcessEntry {
  std::shared_ptr<ChildProcess> child;
  StopFlag stop_flag;
  std::string command_log_id;
};

// Nickname -> running child, behind one mutex; the run supervisor works on this part of every
// kind's registry.
struct RunRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RemoteProcessEntry>> entries;

  // Starts of one nickname run one at a time, so two overlapping starts cannot leave a child
  // without an entry. Taken before `mutex`, never while holding it.
  std::shared_ptr<std::mutex> start_lock(const std::string& nickname) {
    std::lock_guard lock(mutex);
    auto& l = m_start_locks[nickname];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
  }

  std::vector<std::string> nicknames() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [k, v] : entries) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, std::shared_ptr<std::mutex>> m_start_locks;
};

// One shared-state type per kind.
template <class Tag>
struct RemoteProcessRegistry : RunRegistry {
  static constexpr const char* STATE_NAME = Tag::NAME;
};

struct TeleopTag {
  static constexpr const char* NAME = "RemoteTeleopProcess";
};
struct RecordTag {
  static constexpr const char* NAME = "RemoteRecordProcess";
};
struct ReplayTag {
  static constexpr const char* NAME = "RemoteReplayProcess";
};
struct RolloutTag {
  static constexpr const char* NAME = "RemoteRolloutProcess";
};
struct InferenceTag {
  static constexpr const char* NAME = "RemoteInferenceProcess";
};

using RemoteTeleopProcess = RemoteProcessRegistry<TeleopTag>;
using RemoteRecordProcess = RemoteProcessRegistry<RecordTag>;
using RemoteReplayProcess = RemoteProcessRegistry<ReplayTag>;
using RemoteRolloutProcess = RemoteProcessRegistry<RolloutTag>;
using RemoteInferenceProcess = RemoteProcessRegistry<InferenceTag>;

}  // namespace pelmor
