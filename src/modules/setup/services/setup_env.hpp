#pragma once
// What the runtime setup's operations need of the application, and the error of a cancelled one.
#include <filesystem>
#include <memory>
#include <string_view>

#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/zip_extract.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

// The application's folders and event sink, the setup state, and the HTTP client.
struct SetupEnv {
  AppContext& app;
  SetupState& state;
  std::shared_ptr<http::HttpClient> http;
  std::filesystem::path resources;  // where the packaged uv lies
  ExtractLimits limits;
};

// The error of an operation the setup's cancel ended (also its last step's error event).
inline constexpr std::string_view SETUP_CANCELLED_TEXT = "Setup cancelled";

}  // namespace pelmor::setup
