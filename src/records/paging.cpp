/*
 * Turns a page request into an offset and limit for binding, and a row total into page counts. An
 * oversized product saturates in sat_mul, then clamp_i64 cuts it to INT64_MAX.
 */
#include "records/paging.hpp"

#include <limits>

namespace pelmor::records {

namespace {
constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
std::int64_t clamp_i64(std::uint64_t v) { return static_cast<std::int64_t>(v > I64_MAX ? I64_MAX : v); }
}  // namespace

PageWindow page_window(const PaginationParameters& request) {
  PageWindow w;
  w.page = request.page.value_or(DEFAULT_PAGE);
  w.page_size = request.page_size.value_or(DEFAULT_PAGE_SIZE);
  // Page 0 reads from the start, like page 1.
  const std::uint64_t skip = w.page == 0 ? 0 : sat_mul(w.page_size, w.page - 1);
  // Page 3 of size 20 skips 40 rows.
  w.offset = clamp_i64(skip);
  w.limit = clamp_i64(w.page_size);
  return w;
}

PageCounts page_counts(std::uint64_t total, std::uint64_t page, std::uint64_t page_size) {
  PageCounts c;
  // Rounds up without a sum that could overflow: 41 rows at 20 give 2 + 1 = 3 pages. Size 0 must
  // not reach the division.
  c.total_pages = page_size == 0 ? 0 : total / page_size + (total % page_size != 0 ? 1 : 0);
  c.has_next = page < c.total_pages;
  c.has_previous = page > 1;
  return c;
}

}  // namespace pelmor::records
