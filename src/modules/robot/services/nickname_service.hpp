#pragma once
// The nickname change of an owned robot: its cache folder and calibration files move with it, and
// the row gets the new nickname. Runs on the caller's task (blocking file steps, then the database).
#include <functional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/owned_robot.hpp"
#include "records/registry_requests.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::robot {

// True when a run of any kind is live (registered, starting or finishing) under a name that reaches
// the same files as `nickname` (trimmed, leading '@' removed).
using RunsRegisteredFn = std::function<bool(std::string_view nickname)>;

// Asks the run supervisor of `app`, which knows every kind's registry.
RunsRegisteredFn registry_lookup(AppContext& app);

struct NicknameRequest {
  std::string id;
  std::string nickname;  // trimmed (Unicode white space), as nickname_request gives it
};

// The received request as the change takes it: the one place the new nickname is trimmed.
NicknameRequest nickname_request(records::UpdateOwnedRobotNicknameRequest received);

// Order: row look-up, the empty-nickname refusal, the nickname rule (check_nickname), and, when the stored
// nickname is non-empty and differs: a row of another robot holding the new nickname, runs under the old
// one, folder move, calibration renames (no files move for a stored nickname that breaks the rule).
// The row write comes last; when any step after the first move fails, every move is undone and the
// step's own text is the answer.
Result<db::OwnedRobotRow> update_owned_robot_nickname(db::Connection& conn, const NicknameRequest& request,
                                                      const RunsRegisteredFn& runs_registered);

}  // namespace pelmor::robot
