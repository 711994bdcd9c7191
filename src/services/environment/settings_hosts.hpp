#pragma once
// The maker's cloud hosts. They are build settings (CMake cache variables, see CMakeLists.txt); the
// defaults are under the reserved ".example" domain and resolve nowhere, so a build without the real
// hosts can never reach a real service.
#include <string_view>

namespace pelmor::environment {

inline constexpr std::string_view PROD_STUDIO_HOST = PELMOR_PROD_STUDIO_HOST;
inline constexpr std::string_view PROD_API_HOST = PELMOR_PROD_API_HOST;
inline constexpr std::string_view STAGING_STUDIO_HOST = PELMOR_STAGING_STUDIO_HOST;
inline constexpr std::string_view STAGING_API_HOST = PELMOR_STAGING_API_HOST;
inline constexpr std::string_view STAGING_UPDATER_HOST = PELMOR_STAGING_UPDATER_HOST;
// The production manifest is the one the update check has built in.
inline constexpr std::string_view PROD_UPDATER_MANIFEST_URL = PELMOR_UPDATER_ENDPOINT;

}  // namespace pelmor::environment
