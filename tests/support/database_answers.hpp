#pragma once
// What a database command answers when the start could not open the database file because a folder
// holds its name: the gate's text followed by the cause.
#include <gmock/gmock.h>

namespace pelmor::test {

inline constexpr const char* BROKEN_DATABASE_ANSWER = "Database not initialized: Connection Error: ";
using ::testing::StartsWith;

}  // namespace pelmor::test
