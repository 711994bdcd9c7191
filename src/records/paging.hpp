#pragma once
// Paging and command-log filter requests, the paged reply, and the page arithmetic (saturating:
// no page or size overflows, page 0 reads from the start).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/date_time.hpp"
#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

struct PaginationParameters {
  std::optional<std::uint64_t> page;       // none: 1
  std::optional<std::uint64_t> page_size;  // none: 20
  static constexpr std::string_view RECORD_NAME = "PaginationParameters";
  static constexpr auto fields() {
    return std::tuple{field("page", &PaginationParameters::page), field("page_size", &PaginationParameters::page_size)};
  }
  bool operator==(const PaginationParameters&) const = default;
};
PELMOR_RECORD_EXTERN(PaginationParameters);

struct CommandLogFilters {
  std::optional<std::string> robot_id;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> status;
  std::optional<std::string> command;  // LIKE "%text%": bind "%" + text + "%", never splice
  std::optional<UtcTime> started_after;
  std::optional<UtcTime> started_before;
  std::optional<UtcTime> completed_after;
  std::optional<UtcTime> completed_before;
  static constexpr std::string_view RECORD_NAME = "CommandLogFilters";
  static constexpr auto fields() {
    using R = CommandLogFilters;
    return std::tuple{field("robot_id", &R::robot_id),
                      field("owned_robot_id", &R::owned_robot_id),
                      field("status", &R::status),
                      field("command", &R::command),
                      field("started_after", &R::started_after),
                      field("started_before", &R::started_before),
                      field("completed_after", &R::completed_after),
                      field("completed_before", &R::completed_before)};
  }
  bool operator==(const CommandLogFilters&) const = default;
};
PELMOR_RECORD_EXTERN(CommandLogFilters);

inline constexpr std::uint64_t DEFAULT_PAGE = 1;
inline constexpr std::uint64_t DEFAULT_PAGE_SIZE = 20;

// What a listing needs to fetch one page and fill the reply.
struct PageWindow {
  std::uint64_t page = DEFAULT_PAGE;
  std::uint64_t page_size = DEFAULT_PAGE_SIZE;
  // For binding: clamped to INT64_MAX (a negative LIMIT or OFFSET would mean something else).
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool operator==(const PageWindow&) const = default;
};
PageWindow page_window(const PaginationParameters& request);

struct PageCounts {
  std::uint64_t total_pages = 0;
  bool has_next = false;
  bool has_previous = false;
  bool operator==(const PageCounts&) const = default;
};
PageCounts page_counts(std::uint64_t total, std::uint64_t page, std::uint64_t page_size);

template <class Item>
struct PaginatedResponse {
  std::vector<Item> data;
  std::uint64_t total = 0;
  std::uint64_t page = DEFAULT_PAGE;
  std::uint64_t page_size = DEFAULT_PAGE_SIZE;
  std::uint64_t total_pages = 0;
  bool has_next = false;
  bool has_previous = false;
  static constexpr std::string_view RECORD_NAME = "PaginatedResponse";
  static constexpr auto fields() {
    using R = PaginatedResponse;
    return std::tuple{field("data", &R::data),
                      field("total", &R::total),
                      field("page", &R::page),
                      field("page_size", &R::page_size),
                      field("total_pages", &R::total_pages),
                      field("has_next", &R::has_next),
                      field("has_previous", &R::has_previous)};
  }
};

template <class Item>
PaginatedResponse<Item> make_page(std::vector<Item> data, std::uint64_t total, const PageWindow& w) {
  PaginatedResponse<Item> r;
  r.data = std::move(data);
  r.total = total;
  r.page = w.page;
  r.page_size = w.page_size;
  auto c = page_counts(total, w.page, w.page_size);
  r.total_pages = c.total_pages;
  r.has_next = c.has_next;
  r.has_previous = c.has_previous;
  return r;
}

// One item of the command-log listing: the row's own fields, then "robot" (the template row or null).
// Log and RobotRow are described records (the entity rows).
template <class Log, class RobotRow>
struct WithRobot {
  Log log;
  std::optional<RobotRow> robot;
  static constexpr std::string_view RECORD_NAME = "CommandLogWithRobot";
  static constexpr auto fields() { return std::tuple{flatten(&WithRobot::log), field("robot", &WithRobot::robot)}; }
};

}  // namespace pelmor::records
