/*
 * Turns a numeric HTTP status into the number followed by its phrase, looked up in a fixed table,
 * with a marker text when the table lacks the code.
 */
#include "services/http/status_text.hpp"

#include <utility>

#include <fmt/format.h>

namespace pelmor::http {

// The number is printed as given in both outcomes, so zero or a negative status still yields a
// text.
std::string status_text(long status) {
  // Static, so the table is set up once and then only read; the phrases are string literals, so
  // the pointers stay valid for the whole run. Each code has one row, so the order of the rows
  // does not affect the result.
  static const std::pair<long, const char*> PHRASES[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {206, "Partial Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {410, "Gone"},
                                                         {416, "Range Not Satisfiable"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  // The scan stops at the first match: 404 gives "404 Not Found".
  for (const auto& [code, phrase] : PHRASES)
    if (code == status) return fmt::format("{} {}", status, phrase);
  // Reached only when no row matched: 418 has no row, so it comes out as "418 <unknown status
  // code>".
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace pelmor::http
