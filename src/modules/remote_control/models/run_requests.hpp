#pragma once
// The five run requests as the front end sends them (interface records) and the registries their
// runs are kept in (shared states, supervised by the run layer).
#include <memory>

#include "database/database_manager.hpp"
#include "records/remote_run.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::remote {

using records::RemoteInferenceConfig;
using records::RemoteRecordConfig;
using records::RemoteReplayConfig;
using records::RemoteRolloutConfig;
using records::RemoteTeleopConfig;

// One shared-state type per kind.
struct RemoteTeleopProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "RemoteTeleopProcess";
};
struct RemoteRecordProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "RemoteRecordProcess";
};
struct RemoteReplayProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "RemoteReplayProcess";
};
struct RemoteRolloutProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "RemoteRolloutProcess";
};
struct RemoteInferenceProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "RemoteInferenceProcess";
};

using Db = std::shared_ptr<DatabaseManager>;

}  // namespace pelmor::remote
