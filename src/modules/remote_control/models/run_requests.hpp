#pragma once
// The five run requests as the front end sends them (interface records) and the registries their
// runs are kept in (shared states; the robot feature reads them to refuse renames of running robots).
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

using pelmor::RemoteInferenceProcess;
using pelmor::RemoteRecordProcess;
using pelmor::RemoteReplayProcess;
using pelmor::RemoteRolloutProcess;
using pelmor::RemoteTeleopProcess;

using Db = std::shared_ptr<DatabaseManager>;

}  // namespace pelmor::remote
