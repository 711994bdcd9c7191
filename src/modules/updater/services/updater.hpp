#pragma once
// The shell's updater: reads the signed update manifest, offers a newer version, downloads it and
// verifies its minisign signature against the configured key before anything is written, and installs
// it over the running AppImage. No GTK; any thread (blocking network calls).
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/command_table.hpp"
#include "modules/updater/services/minisign.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::updater {

struct UpdaterSettings {
  std::string endpoint;  // the update manifest address
  std::string pubkey;    // Base64 of the two-line minisign public-key file
};

// From the build settings PELMOR_UPDATER_ENDPOINT / PELMOR_UPDATER_PUBKEY.
UpdaterSettings configured_updater_settings();

inline constexpr const char* UPDATER_PLATFORM = "linux-x86_64";
// A manifest is a few hundred bytes; a larger answer is not one, and is not read past this.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 256u << 10;

struct UpdateInfo {
  std::string version, current_version, date, body;
  Json raw_json;
  std::string url, signature;
  std::optional<std::uint64_t> size;  // the artifact's size, when the manifest declares it

  // What a page receives from "plugin:updater|check".
  Json encode() const;
};

struct UpdaterError {
  std::string display;  // one line for people
  std::string details;  // the structured form, for diagnostics
};

// Download events: started (content length when known), then chunks.
struct DownloadProgress {
  std::function<void(std::optional<std::size_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

class Updater {
 public:
  // Fails when the key does not parse or the endpoint is not HTTPS (loopback excepted). Without a
  // client it uses the libcurl one.
  static Result<Updater> build(const UpdaterSettings& settings, std::string current_version = "0.1.4",
                               std::shared_ptr<http::HttpClient> client = nullptr);

  // Nothing when the manifest offers no newer version.
  std::expected<std::optional<UpdateInfo>, UpdaterError> check() const;

  // The artifact's bytes, only once their signature verified. The body is capped at the declared size
  // and a margin, or at 1 GiB when none is declared.
  Result<std::string> download(const UpdateInfo& update, const DownloadProgress& progress) const;

  // Replaces $APPIMAGE atomically; anything else is refused.
  static Result<void> install(const std::string& verified_bytes);

  const std::string& current_version() const { return m_current; }

 private:
  Updater() = default;
  UpdaterSettings m_settings;
  MinisignPublicKey m_key;
  std::string m_current;
  std::shared_ptr<http::HttpClient> m_http;
};

// -1, 0, 1; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// HTTPS, or plain HTTP to a loopback host.
bool transport_allowed(std::string_view url);

// The update-check diagnostics command: prints its steps to `out` and answers the fixed texts.
Answer run_debug_check_updates(const UpdaterSettings& settings, std::FILE* out);

}  // namespace pelmor::updater
