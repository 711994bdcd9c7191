#pragma once
// A background thread owned by the application's thread group whose body never lets an exception
// out (it would end the program): the failure is written to stderr under `what`.
#include <cstdio>
#include <exception>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "command/app_context.hpp"

namespace pelmor::runs {

// False when the thread was not started (shutdown has begun, or no thread could be made).
template <class F>
bool start_owned(AppContext& app, const char* what, F body) {
  try {
    return app.threads().start([what, body = std::move(body)](const std::stop_token& st) mutable {
      try {
        body(st);
      } catch (const std::exception& e) {
        write_diagnostic_line(fmt::format("{} failed: {}", what, e.what()));
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace pelmor::runs
