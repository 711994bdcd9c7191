// The command-log commands: thin handlers over the command-log service.
#include <stdexcept>

#include "base/result.hpp"
#include "command/register_commands.hpp"
#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "modules/log/services/command_log_service.hpp"
#include "records/paging.hpp"

namespace pelmor {

namespace {

// Each handler calls this after its arguments have parsed, so a malformed request ends before a
// connection is asked for. An error here becomes the command's answer through PELMOR_TRY.
Result<std::shared_ptr<db::Connection>> connection(Invocation& inv) { return db::require_connection(inv.app()); }

}  // namespace

// Each handler takes the same path: parse the arguments, get the connection, call one service
// function, turn its result into JSON. PELMOR_TRY leaves the handler at the first error, so a
// later step can rely on the values of the earlier ones.
void register_log(Registrar& r) {
  r.command({"add_command_log", Runs::Async, {"commandLog"}, [](Invocation& inv) -> Answer {
               auto record = PELMOR_TRY(inv.arg<db::CommandLogRow>("commandLog"));
               auto conn = PELMOR_TRY(connection(inv));
               // The answer is built from the row the service returns, not from the record the
               // page sent, so the page sees what was stored.
               auto row = PELMOR_TRY(insert_command_log(*conn, record));
               return db::serialize_command_log(row);
             }});

  r.command({"update_command_log", Runs::Async, {"commandLog"}, [](Invocation& inv) -> Answer {
               auto record = PELMOR_TRY(inv.arg<db::CommandLogRow>("commandLog"));
               auto conn = PELMOR_TRY(connection(inv));
               // An unknown id comes back as an error from the service; this command never adds a
               // row in its place.
               auto row = PELMOR_TRY(modify_command_log(*conn, record));
               return db::serialize_command_log(row);
             }});

  r.command({"delete_command_log", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(connection(inv));
               // The number of deleted rows is not passed on: the service gives true whenever the
               // delete returns no error.
               return Json(PELMOR_TRY(remove_command_log(*conn, id)));
             }});

  r.command({"delete_all_command_logs", Runs::Async, {}, [](Invocation& inv) -> Answer {
               auto conn = PELMOR_TRY(connection(inv));
               return Json(PELMOR_TRY(remove_all_command_logs(*conn)));
             }});

  r.command({"get_command_log", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(connection(inv));
               auto row = PELMOR_TRY(find_command_log(*conn, id));
               // An id without a live record is a normal answer, JSON null, and not an error; only
               // a failed look-up takes the error path above.
               if (!row) return Json(nullptr);
               return db::serialize_command_log(*row);
             }});

  r.command({"get_command_logs_paginated", Runs::Async, {"filters", "pagination"}, [](Invocation& inv) -> Answer {
               auto filters = PELMOR_TRY(inv.arg<records::CommandLogFilters>("filters"));
               auto pagination = PELMOR_TRY(inv.arg<records::PaginationParameters>("pagination"));
               auto conn = PELMOR_TRY(connection(inv));
               // The service has already built the whole page object, so it is returned without
               // another serializing step.
               return PELMOR_TRY(list_command_logs_paginated(*conn, filters, pagination));
             }});
}

}  // namespace pelmor
