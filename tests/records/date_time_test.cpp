// A date-time member of a record: read with the one reader's bare messages, written in the JSON form.
// (The reader and the forms themselves: tests/base/date_time_test.cpp.)
#include <gtest/gtest.h>

#include "records/paging.hpp"
#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

TEST(DateTime, AsARecordField) {
  using test::Case;
  test::run_arg_cases<CommandLogFilters>({
      {R"({"started_after":"2025-07-15T12:00:00+02:00"})",
       R"({"robot_id":null,"owned_robot_id":null,"status":null,"command":null,"started_after":"2025-07-15T10:00:00Z","started_before":null,"completed_after":null,"completed_before":null})"},
      {R"({"started_after":"2016-12-31T23:59:60Z"})",
       R"({"robot_id":null,"owned_robot_id":null,"status":null,"command":null,"started_after":"2016-12-31T23:59:60Z","started_before":null,"completed_after":null,"completed_before":null})"},
      {R"({"started_after":"2025-07-15T10:00:00"})", "ERR premature end of input"},
      {R"({"started_after":1752573600})",
       "ERR invalid type: integer `1752573600`, expected a formatted date and time string or a unix timestamp"},
  });
}

}  // namespace
}  // namespace pelmor::records
