#pragma once
// Failures are values: a result or the text that names the failed step and ends with its cause.
#include <expected>
#include <string>
#include <utility>

namespace pelmor {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace pelmor

// Propagates a failed expected out of the enclosing function, else yields its value:
//   auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
// (a GNU statement expression: g++ 12 has no monadic and_then for this use.)
#define PELMOR_TRY(expr)                                                                  \
  ({                                                                                      \
    auto&& pelmor_try_result = (expr);                                                    \
    if (!pelmor_try_result) return std::unexpected(std::move(pelmor_try_result).error()); \
    std::move(*pelmor_try_result);                                                        \
  })

// The same where the value is not taken: a result without one, or one held by name and read after
// (`PELMOR_TRY_VOID(path);`). A named result passes a copy of its error on and keeps its own.
#define PELMOR_TRY_VOID(expr)                                                                       \
  do {                                                                                              \
    auto&& pelmor_try_result = (expr);                                                              \
    if (!pelmor_try_result)                                                                         \
      return std::unexpected(std::forward<decltype(pelmor_try_result)>(pelmor_try_result).error()); \
  } while (0)
