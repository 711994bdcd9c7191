#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// Due rows are read oldest first, 20 at a time: an index over the rows still waiting, in creation
// order, gives them by walking its front instead of sorting the whole queue. Delivered rows are not
// in it, so it does not grow with the documents sent over the years.
Migration m20261218_000001_add_dataset_metadata_upload_due_index() {
  return Migration{
      "m20261218_000001_add_dataset_metadata_upload_due_index",
      [](SchemaManager& sm) {
        return run_all(sm, {"CREATE INDEX \"ix_dataset_metadata_upload_due\" ON \"dataset_metadata_upload\" "
                            "(\"created_at\") WHERE \"state\" IN ('queued', 'failed')"});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_index("ix_dataset_metadata_upload_due")}); },
  };
}

}  // namespace pelmor::migration
