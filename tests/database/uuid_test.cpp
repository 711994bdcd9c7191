// The UUIDv7 row ids. (The time texts and readers: tests/base/date_time_test.cpp.)
#include "database/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace pelmor::db {
namespace {

TEST(UuidV7, FormVersionVariantAndCreationOrder) {
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {  // far more than one millisecond's worth, so the counter carries
    const std::string id = new_uuid_v7();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_LT(prev, id);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace pelmor::db
