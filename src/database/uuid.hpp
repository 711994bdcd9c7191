#pragma once
// UUID version 7 ids from one process-wide monotonic generator: 36 lower-case characters; ids made
// in turn sort as text in creation order, also within one millisecond or after a clock step back.
#include <string>

namespace pelmor::db {
std::string new_uuid_v7();
}
