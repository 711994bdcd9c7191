#pragma once
// Registries of the five remote run kinds: nickname -> running child, behind one mutex each.
// Owned by the remote-control feature; the start-up code only creates them empty.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelmor {

// Filled in by the remote-control feature (child handle, stop flag, command-log id).
struct RemoteProcessEntry;

template <class Tag>
struct RemoteProcessRegistry {
  static constexpr const char* STATE_NAME = Tag::NAME;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RemoteProcessEntry>> entries;
};

struct TeleopTag { static constexpr const char* NAME = "RemoteTeleopProcess"; };
struct RecordTag { static constexpr const char* NAME = "RemoteRecordProcess"; };
struct ReplayTag { static constexpr const char* NAME = "RemoteReplayProcess"; };
struct RolloutTag { static constexpr const char* NAME = "RemoteRolloutProcess"; };
struct InferenceTag { static constexpr const char* NAME = "RemoteInferenceProcess"; };

using RemoteTeleopProcess = RemoteProcessRegistry<TeleopTag>;
using RemoteRecordProcess = RemoteProcessRegistry<RecordTag>;
using RemoteReplayProcess = RemoteProcessRegistry<ReplayTag>;
using RemoteRolloutProcess = RemoteProcessRegistry<RolloutTag>;
using RemoteInferenceProcess = RemoteProcessRegistry<InferenceTag>;

}  // namespace pelmor
