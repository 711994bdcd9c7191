/*
 * Connects the five kinds of remote run to the command layer. For each kind it makes one registry,
 * hands that same object to the run supervisor and to the shared states, then registers a start
 * and a stop command typed on it. The templates hold what the kinds have in common, so a kind
 * differs only in its types, command name and functions. Two further commands stand apart from the
 * registries: one writes the keyboard state, the other lists the local replay datasets.
 */
#include <memory>
#include <mutex>

#include "base/json_text.hpp"
#include "base/result.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/remote_control/services/local_datasets.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_runs.hpp"

namespace pelmor {

namespace {

using namespace remote;

// The check comes first because the text may only be taken from a successful result; an error
// returns here as the command's error.
Answer text_answer(Result<std::string> r) {
  PELMOR_TRY_VOID(r);
  return Json(std::move(*r));
}

// Registry and Config cannot be deduced from the arguments, so each call names them. The start
// function receives shared ownership of the registry and the config by value, so it can hold on to
// both after the command has answered.
template <class Registry, class Config, class Start>
void add_start(Registrar& r, const char* name, Start start) {
  runs::add_config_start<Registry, Config>(
      r, name, [](const Config& c) { return c.nickname; },
      [start](Invocation& inv, std::shared_ptr<Registry> reg, Config config) {
        return text_answer(start(inv.app(), std::move(reg), std::move(config)));
      });
}

// The stops run even without a database: the run is ended and only its command-log completion is
// skipped, so a robot run can always be stopped. A stop cancels only the starts written before it.
template <class Registry, class Stop>
void add_stop(Registrar& r, const char* name, Stop stop) {
  r.command({name,
             Runs::Sync,
             {"nickname"},
             [stop](Invocation& inv) -> Answer {
               auto reg = PELMOR_TRY(inv.state<Registry>("state"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               // Fetched without PELMOR_TRY: a missing registry or nickname ends the command
               // above, a missing database does not.
               auto db = inv.app().states().get<DatabaseManager>();
               // Named so that it lives until the stop call below has returned; a temporary would
               // be gone before the stop began.
               const runs::AcceptedStop scope(inv);
               return text_answer(stop(inv.app(), db, *reg, nickname));
             },
             runs::accept_stop<Registry>});
}

// The replay datasets' answer, kept as its text with the list it was made of.
struct EncodedDatasets {
  // Held while list and answer are compared and replaced, so the two stay a matching pair.
  std::mutex mutex;
  DatasetList list;
  Json answer;
};

// Gives a stop function that answers plain text the Result form. The generic registry parameter
// lets one wrapper serve different registry types.
template <class F>
auto always_ok(F f) {
  return [f](AppContext& app, const Db& db, auto& reg, const std::string& nickname) -> Result<std::string> {
    return f(app, db, reg, nickname);
  };
}

}  // namespace

void register_remote_control(Registrar& r) {
  // The supervisor (registered by the run layer) ends every registered run at shutdown
  // (RunSupervisor::stop_all).
  auto supervisor = r.registered<runs::RunSupervisor>();
  // Without a supervisor no state and no command is registered, so no run can be started here that
  // shutdown would not know of. The run layer therefore has to register before this function is
  // called.
  if (!supervisor) return;
  auto teleop = std::make_shared<RemoteTeleopProcess>();
  auto record = std::make_shared<RemoteRecordProcess>();
  auto replay = std::make_shared<RemoteReplayProcess>();
  auto rollout = std::make_shared<RemoteRolloutProcess>();
  auto inference = std::make_shared<RemoteInferenceProcess>();
  supervisor->supervise(TELEOP_RUN.rules, teleop);
  supervisor->supervise(RECORD_RUN.rules, record);
  supervisor->supervise(REPLAY_RUN.rules, replay);
  supervisor->supervise(ROLLOUT_RUN.rules, rollout);
  supervisor->supervise(INFERENCE_RUN.rules, inference);
  r.state(teleop);
  r.state(record);
  r.state(replay);
  r.state(rollout);
  r.state(inference);

  add_start<RemoteTeleopProcess, RemoteTeleopConfig>(r, "start_remote_teleop", start_remote_teleop);
  add_start<RemoteRecordProcess, RemoteRecordConfig>(r, "start_remote_record", start_remote_record);
  add_start<RemoteReplayProcess, RemoteReplayConfig>(r, "start_remote_replay", start_remote_replay);
  add_start<RemoteRolloutProcess, RemoteRolloutConfig>(r, "start_remote_rollout", start_remote_rollout);
  add_start<RemoteInferenceProcess, RemoteInferenceConfig>(r, "start_remote_inference", start_remote_inference);

  add_stop<RemoteTeleopProcess>(r, "stop_remote_teleop", always_ok(stop_teleop_process));
  add_stop<RemoteRecordProcess>(r, "stop_remote_record", always_ok(stop_record_process));
  add_stop<RemoteReplayProcess>(r, "stop_remote_replay", always_ok(stop_replay_process));
  add_stop<RemoteRolloutProcess>(r, "stop_remote_rollout", stop_rollout_process);
  add_stop<RemoteInferenceProcess>(r, "stop_remote_inference", always_ok(stop_inference_process));

  // Works by nickname alone and looks up no run, so a nickname without a running teleoperation is
  // not refused here.
  r.command({"set_remote_teleop_keys", Runs::Sync, {"nickname", "keys"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto keys = PELMOR_TRY(inv.arg<std::vector<std::string>>("keys"));
               PELMOR_TRY_VOID(write_keyboard_state(nickname, keys));
               return Json(nullptr);
             }});

  // The kept list is the same object while nothing changed: its answer is encoded and written once.
  r.command({"discover_replay_datasets",
             Runs::Sync,
             {},
             [encoded = std::make_shared<EncodedDatasets>()](Invocation&) -> Answer {
               auto list = PELMOR_TRY(list_local_replay_datasets());
               std::lock_guard lock(encoded->mutex);
               // Compares pointers, not contents. The kept pointer holds the old list alive, so a
               // new list cannot turn up at the same address. It starts out null, so the first
               // call encodes even an empty list, giving [] and not null.
               if (encoded->list != list) {
                 Json out = Json::array();
                 for (const auto& d : *list) out.push_back(encode(d));
                 encoded->answer = kept_json_text(out);
                 encoded->list = std::move(list);
               }
               return encoded->answer;
             }});
}

}  // namespace pelmor
