/*
 * Adds training_run, a table that holds a training run per row: its settings, progress, resource
 * use, outcome and identifiers in outside trackers. The forward step creates the table and then
 * its seven indexes; the backward step removes them in the opposite order. Its foreign keys point
 * at profile, robot and owned_robot, so a row that names one of these needs the parent row to
 * exist when foreign keys are enforced. Neither lambda captures anything, so the database work
 * goes through the SchemaManager it receives.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// A row can be stored with just an id and a status, because the other columns accept null. Null
// therefore means that nothing was recorded, which is different from zero: an exit_code of 0 or a
// current_step of 0 is a real value. Code that reads these rows has to handle null in the
// progress, metric and timing columns.
Migration m20250723_000001_add_training_run_table() {
  return Migration{
      "m20250723_000001_add_training_run_table",
      [](SchemaManager& sm) {
        // The profile_id, robot_id and owned_robot_id columns are nullable because ON DELETE SET
        // NULL must be able to clear them; with NOT_NULL, deleting a referenced robot would fail.
        // SQLite does not index foreign-key columns by itself, so their indexes also spare a scan
        // of training_run when a parent row is deleted. The index on status and created_at lets a
        // query for one status read its rows already in date order.
        return run_all(
            sm, {
                    create_table("training_run", {column("id", STRING, {NOT_NULL}, true),
                                                  column("name", STRING),
                                                  column("description", TEXT),
                                                  column("model_name", STRING),
                                                  column("dataset_name", STRING),
                                                  column("training_config", TEXT),
                                                  column("status", STRING, {NOT_NULL}),
                                                  column("current_step", BIG_INTEGER),
                                                  column("total_steps", BIG_INTEGER),
                                                  column("current_epoch", INTEGER),
                                                  column("total_epochs", INTEGER),
                                                  column("progress_percentage", DOUBLE),
                                                  column("loss", DOUBLE),
                                                  column("accuracy", DOUBLE),
                                                  column("learning_rate", DOUBLE),
                                                  column("validation_loss", DOUBLE),
                                                  column("validation_accuracy", DOUBLE),
                                                  column("batch_size", INTEGER),
                                                  column("num_workers", INTEGER),
                                                  column("seed", INTEGER),
                                                  column("output_dir", STRING),
                                                  column("checkpoint_path", STRING),
                                                  column("log_dir", STRING),
                                                  column("gpu_count", INTEGER),
                                                  column("gpu_models", TEXT),
                                                  column("gpu_memory_used", BIG_INTEGER),
                                                  column("gpu_utilization", DOUBLE),
                                                  column("multi_gpu", BOOLEAN),
                                                  column("cpu_count", INTEGER),
                                                  column("memory_used", BIG_INTEGER),
                                                  column("system_info", TEXT),
                                                  column("started_at", TIMESTAMP),
                                                  column("completed_at", TIMESTAMP),
                                                  column("duration_seconds", BIG_INTEGER),
                                                  column("exit_code", INTEGER),
                                                  column("error_message", TEXT),
                                                  column("output_log", TEXT),
                                                  column("samples_per_second", DOUBLE),
                                                  column("steps_per_second", DOUBLE),
                                                  column("throughput", DOUBLE),
                                                  column("profile_id", STRING),
                                                  column("robot_id", STRING),
                                                  column("owned_robot_id", STRING),
                                                  column("wandb_run_id", STRING),
                                                  column("wandb_project", STRING),
                                                  column("mlflow_run_id", STRING),
                                                  column("tensorboard_url", STRING),
                                                  column("created_at", TIMESTAMP),
                                                  column("updated_at", TIMESTAMP),
                                                  column("deleted_at", TIMESTAMP),
                                                  foreign_key("profile_id", "profile", "id", "SET NULL"),
                                                  foreign_key("robot_id", "robot", "id", "SET NULL"),
                                                  foreign_key("owned_robot_id", "owned_robot", "id", "SET NULL")}),
                    create_index("idx_training_run_status", "training_run", {"status"}),
                    create_index("idx_training_run_profile_id", "training_run", {"profile_id"}),
                    create_index("idx_training_run_robot_id", "training_run", {"robot_id"}),
                    create_index("idx_training_run_owned_robot_id", "training_run", {"owned_robot_id"}),
                    create_index("idx_training_run_created_at", "training_run", {"created_at"}),
                    create_index("idx_training_run_started_at", "training_run", {"started_at"}),
                    create_index("idx_training_run_status_created_at", "training_run", {"status", "created_at"}),
                });
      },
      [](SchemaManager& sm) {
        // The indexes are dropped before the table because SQLite removes a table's indexes along
        // with it, and a later drop_index would name something already gone. An index added to the
        // forward list needs its own drop here, ahead of drop_table.
        return run_all(sm, {drop_index("idx_training_run_status_created_at"), drop_index("idx_training_run_started_at"),
                            drop_index("idx_training_run_created_at"), drop_index("idx_training_run_owned_robot_id"),
                            drop_index("idx_training_run_robot_id"), drop_index("idx_training_run_profile_id"),
                            drop_index("idx_training_run_status"), drop_table("training_run")});
      },
  };
}

}  // namespace pelmor::migration
