// Commands of robot templates, owned-robot creation and look-up, and the nickname change.
#include <stdexcept>

#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/robot/services/nickname_service.hpp"
#include "modules/robot/services/robot_registry_service.hpp"
#include "records/registry_requests.hpp"

namespace pelmor {

namespace {}  // namespace

// Each handler follows the same order: decode the arguments, get a connection, call the service,
// serialize the row. A malformed argument therefore ends the command before the database is
// involved.
void register_robot_registry(Registrar& r) {
  r.command({"upsert_robot_template", Runs::Async, {"robotType", "robotName"}, [](Invocation& inv) -> Answer {
               // Both values are read as optional and handed on that way, so the service and not
               // this handler settles what an absent type or name means.
               auto robot_type = PELMOR_TRY(inv.opt_arg<std::string>("robotType"));
               auto robot_name = PELMOR_TRY(inv.opt_arg<std::string>("robotName"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto row = PELMOR_TRY(robot::upsert_robot_template(*conn, robot_type, robot_name));
               return db::serialize_robot(row);
             }});
  r.command({"get_robot_by_id", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto row = PELMOR_TRY(robot::get_robot_by_id(*conn, id));
               // The row may be empty; the serializer takes the optional itself, so no check is
               // needed here.
               return db::serialize_optional_robot(row);
             }});
  r.command({"get_owned_robot_by_id", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto row = PELMOR_TRY(robot::get_owned_robot_by_id(*conn, id));
               // An id without a row answers null. This serializer wants a real row, so the
               // optional is tested before it is dereferenced.
               return row ? db::serialize_owned_robot_with_robot(*row) : Json(nullptr);
             }});
  r.command({"add_owned_robot", Runs::Async, {"request"}, [](Invocation& inv) -> Answer {
               // The fields arrive inside one "request" object and are decoded together as a
               // record, not as separate arguments.
               auto request = PELMOR_TRY(inv.arg<records::AddOwnedRobotRequest>("request"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto row = PELMOR_TRY(robot::add_owned_robot(*conn, request.robot_id, request.nickname));
               // The answer is the owned-robot row alone, without the template data that
               // get_owned_robot_by_id joins to it.
               return db::owned_robot_to_json(row);
             }});
  r.command({"update_owned_robot_nickname", Runs::Async, {"request"}, [](Invocation& inv) -> Answer {
               auto request = PELMOR_TRY(inv.arg<records::UpdateOwnedRobotNicknameRequest>("request"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               // The request is moved into the conversion and must not be read afterwards. The
               // lookup built from the application gives the service access to the registry
               // without passing it the Invocation.
               auto row = PELMOR_TRY(robot::update_owned_robot_nickname(
                   *conn, robot::nickname_request(std::move(request)), robot::registry_lookup(inv.app())));
               return db::owned_robot_to_json(row);
             }});
}

}  // namespace pelmor
