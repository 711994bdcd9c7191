#pragma once
// Shared checks of the fuzz targets: whatever a reader accepts, the writers can write, and the
// written text reads back to the same text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/all.hpp"

namespace pelmor::records::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

template <class T>
void round_trip(const T& v) {
  const std::string compact = to_compact_text(v);
  const std::string pretty = to_pretty_text(v);
  auto back = parse_text<T>(compact);
  check(back.has_value(), "compact text reads back");
  check(to_compact_text(*back) == compact, "compact round trip is exact");
  auto back_pretty = parse_text<T>(pretty);
  check(back_pretty.has_value(), "indented text reads back");
  check(to_compact_text(*back_pretty) == compact, "indented round trip is exact");
  // The tree form dumps without throwing.
  (void)encode(v).dump();
}

}  // namespace pelmor::records::fuzz
