#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// The waiting rows' one index put failed rows that are not yet due among the queued ones: a pass
// looked up and passed over every one of them, and failed rows are retried for ever, so after a long
// outage every pass paid for the whole backlog. Queued rows get an index of their own in creation
// order, failed rows one by their next attempt time, so a pass reads only the rows that are due.
Migration m20261224_000001_split_dataset_metadata_upload_due_index() {
  return Migration{
      "m20261224_000001_split_dataset_metadata_upload_due_index",
      [](SchemaManager& sm) {
        return run_all(sm, {"CREATE INDEX \"ix_dataset_metadata_upload_queued\" ON \"dataset_metadata_upload\" "
                            "(\"created_at\") WHERE \"state\" = 'queued'",
                            "CREATE INDEX \"ix_dataset_metadata_upload_retry\" ON \"dataset_metadata_upload\" "
                            "(\"next_attempt_at\", \"created_at\") WHERE \"state\" = 'failed'",
                            drop_index("ix_dataset_metadata_upload_due")});
      },
      [](SchemaManager& sm) {
        return run_all(
            sm, {"CREATE INDEX \"ix_dataset_metadata_upload_due\" ON \"dataset_metadata_upload\" "
                 "(\"created_at\") WHERE \"state\" IN ('queued', 'failed')",
                 drop_index("ix_dataset_metadata_upload_retry"), drop_index("ix_dataset_metadata_upload_queued")});
      },
  };
}

}  // namespace pelmor::migration
