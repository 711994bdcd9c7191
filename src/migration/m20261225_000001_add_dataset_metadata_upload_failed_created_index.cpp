#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// After a long outage every failed row comes due at once, and the retry index gives them by attempt
// time: a pass sorted all of them to take the oldest 20. The failed rows in creation order, with
// their attempt time in the index, give the oldest due ones by walking its front. The state is in it
// too, though it is the same for every entry: only so is the walk read off the index alone.
Migration m20261225_000001_add_dataset_metadata_upload_failed_created_index() {
  return Migration{
      "m20261225_000001_add_dataset_metadata_upload_failed_created_index",
      [](SchemaManager& sm) {
        return run_all(sm, {"CREATE INDEX \"ix_dataset_metadata_upload_failed_created\" ON \"dataset_metadata_upload\" "
                            "(\"created_at\", \"next_attempt_at\", \"state\") WHERE \"state\" = 'failed'"});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_index("ix_dataset_metadata_upload_failed_created")}); },
  };
}

}  // namespace pelmor::migration
