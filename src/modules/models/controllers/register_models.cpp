// The AI model library's commands: thin handlers over the cache, download and record services.
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/models/services/model_cache.hpp"
#include "modules/models/services/model_download.hpp"
#include "modules/models/services/model_library.hpp"

namespace pelmor {

namespace {

// Turns a service result into a command's answer: an error is passed on, a model row goes through
// its own serializer, and another type must be one Json can be built from. The choice is made at
// compile time, so the unused branch need not compile for T.
template <class T>
Answer answer(Result<T> r) {
  PELMOR_TRY_VOID(r);
  if constexpr (std::is_same_v<T, db::AiModelRow>) {
    return db::serialize_ai_model(*r);
  } else {
    return Json(*r);
  }
}

}  // namespace

// The AI model library: cache, downloads, listings.
void register_models(Registrar& r) {
  // One object of each kind serves all the commands: the registrar holds it as state and the
  // handlers capture the same shared pointer. A download, its status and its cancelling therefore
  // see the same data, and the pointer keeps that data alive for as long as a handler exists.
  auto downloads = std::make_shared<models::ModelDownloads>();
  r.state(downloads);
  auto cache_sync = std::make_shared<models::ModelCacheSync>();
  r.state(cache_sync);

  r.command({"download_ai_model_from_huggingface",
             Runs::Async,
             {"repoId", "modelName"},
             [downloads, cache_sync](Invocation& inv) -> Answer {
               auto repo = PELMOR_TRY(inv.arg<std::string>("repoId"));
               auto name = PELMOR_TRY(inv.opt_arg<std::string>("modelName"));
               // The trimmed text is used from here on, so "  org/name " and "org/name" name the
               // same repository, and white space alone is refused as empty. The model name is
               // passed on as it was sent.
               const std::string trimmed = trim_unicode(repo);
               if (trimmed.empty()) return std::unexpected(std::string("repo_id is required"));
               // Has to come before the task is started: when it returns an error, the command
               // ends here and no task is begun.
               PELMOR_TRY_VOID(models::start_model_download(*downloads, trimmed, name));
               // The task gets the shared pointers themselves, not references, so it can hold both
               // states beyond the end of this handler.
               models::start_ai_model_download_task(inv.app(), downloads, cache_sync, trimmed, name);
               // Says only that the download was started. How it goes on is read through
               // get_ai_model_download_status.
               return Json("Model download started");
             }});

  // Encodes a snapshot of the shared status and needs no database connection, so the page can ask
  // for it while a download runs.
  r.command({"get_ai_model_download_status", Runs::Sync, {}, [downloads](Invocation&) -> Answer {
               return models::encode(models::model_download_status_snapshot(*downloads));
             }});

  r.command({"cancel_ai_model_download", Runs::Sync, {}, [downloads](Invocation&) -> Answer {
               // A refused cancel returns its error to the page; otherwise the answer is null, and
               // the state after it is read from the status command.
               PELMOR_TRY_VOID(models::cancel_model_download(*downloads));
               return Json(nullptr);
             }});

  r.command({"sync_ai_models_from_cache", Runs::Async, {}, [cache_sync](Invocation& inv) -> Answer {
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               // Uses the same cache_sync object that is handed to the download task, so a sync
               // asked for by the page and the download's work share one state.
               auto result = PELMOR_TRY(models::sync_ai_model_rows_from_cache(*cache_sync, *conn));
               return models::encode(result);
             }});

  r.command({"get_ai_model_cache_path", Runs::Sync, {}, [](Invocation&) -> Answer {
               auto dir = PELMOR_TRY(models::ai_model_cache_dir());
               return Json(lossy_path_text(dir));
             }});

  r.command({"add_ai_model", Runs::Async, {"model"}, [](Invocation& inv) -> Answer {
               auto model = PELMOR_TRY(inv.arg<db::AiModelRow>("model"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               // Add and update give a model row, which answer() serializes; the handler parses
               // the model before it asks for the connection, so bad input never gets that far.
               return answer(models::add_ai_model(*conn, model));
             }});

  r.command({"update_ai_model", Runs::Async, {"model"}, [](Invocation& inv) -> Answer {
               auto model = PELMOR_TRY(inv.arg<db::AiModelRow>("model"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               return answer(models::update_ai_model(*conn, model));
             }});

  r.command({"delete_ai_model", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               // Goes through the plain Json branch of answer(), as the result here is not a model
               // row.
               return answer(models::delete_ai_model(*conn, id));
             }});

  r.command({"get_ai_models_paginated", Runs::Async, {"pagination"}, [](Invocation& inv) -> Answer {
               auto pagination = PELMOR_TRY(inv.arg<records::PaginationParameters>("pagination"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               // Returned without answer(): the result of this service, like that of get_ai_model
               // below, already fits the command's answer, errors included.
               return models::get_ai_models_paginated(*conn, pagination);
             }});

  r.command({"get_ai_model", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               return models::get_ai_model(*conn, id);
             }});
}

}  // namespace pelmor
