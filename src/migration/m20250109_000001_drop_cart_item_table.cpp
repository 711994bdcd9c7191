/*
 * Retires the cart_item table but keeps a way back. Applying it drops the table together with its
 * rows; rolling back builds an empty table and then its three indexes, so the old data does not
 * return.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250109_000001_drop_cart_item_table() {
  return Migration{
      "m20250109_000001_drop_cart_item_table",
      [](SchemaManager& sm) { return run_all(sm, {drop_table("cart_item", true)}); },
      // The original layout's function default and named plain table indexes are not SQLite; this
      // recreates the same columns with separate index statements.
      [](SchemaManager& sm) {
        // The table comes first because each index names it. The three-column index can serve
        // lookups that start with account_id, but not one by store_item_id alone, so that column
        // has its own index.
        return run_all(
            sm,
            {create_table("cart_item", {column("id", UUID, {NOT_NULL}, true), column("account_id", STRING, {NOT_NULL}),
                                        column("store_item_id", UUID, {NOT_NULL}),
                                        column("quantity", INTEGER, {NOT_NULL}), column("price", DECIMAL, {NOT_NULL}),
                                        column("currency", STRING, {NOT_NULL}), column("status", STRING, {NOT_NULL}),
                                        column("time_purchased", TIMESTAMP), column("created_at", TIMESTAMP),
                                        column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP)}),
             create_index("idx_cart_item_account_id", "cart_item", {"account_id"}),
             create_index("idx_cart_item_store_item_id", "cart_item", {"store_item_id"}),
             create_index("idx_cart_item_account_store_status", "cart_item",
                          {"account_id", "store_item_id", "status"})});
      },
  };
}

}  // namespace pelmor::migration
