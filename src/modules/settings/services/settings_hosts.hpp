#pragma once
// The maker's cloud hosts. They are build settings; the defaults are under the reserved ".example"
// domain and resolve nowhere, so a build without the real hosts can never reach a real service.
#include <string_view>

#ifndef PELMOR_PROD_STUDIO_HOST
#define PELMOR_PROD_STUDIO_HOST "studio.pelmor.example"
#endif
#ifndef PELMOR_PROD_API_HOST
#define PELMOR_PROD_API_HOST "api.pelmor.example"
#endif
#ifndef PELMOR_STAGING_STUDIO_HOST
#define PELMOR_STAGING_STUDIO_HOST "studio.staging.pelmor.example"
#endif
#ifndef PELMOR_STAGING_API_HOST
#define PELMOR_STAGING_API_HOST "api.staging.pelmor.example"
#endif
#ifndef PELMOR_STAGING_UPDATER_HOST
#define PELMOR_STAGING_UPDATER_HOST "updates.staging.pelmor.example"
#endif
#ifndef PELMOR_UPDATER_ENDPOINT
#define PELMOR_UPDATER_ENDPOINT "https://updates.pelmor.example/updater/latest.json"
#endif
#ifndef PELMOR_LAN_DEV_HOST
#define PELMOR_LAN_DEV_HOST "127.0.0.1"
#endif

namespace pelmor::settings {

inline constexpr std::string_view PROD_STUDIO_HOST = PELMOR_PROD_STUDIO_HOST;
inline constexpr std::string_view PROD_API_HOST = PELMOR_PROD_API_HOST;
inline constexpr std::string_view STAGING_STUDIO_HOST = PELMOR_STAGING_STUDIO_HOST;
inline constexpr std::string_view STAGING_API_HOST = PELMOR_STAGING_API_HOST;
inline constexpr std::string_view STAGING_UPDATER_HOST = PELMOR_STAGING_UPDATER_HOST;
// The production manifest is the one the update check has built in.
inline constexpr std::string_view PROD_UPDATER_MANIFEST_URL = PELMOR_UPDATER_ENDPOINT;

}  // namespace pelmor::settings
