/*
 * Speaks to the dataset-sync service and the object storage over HTTP for one run. A client is
 * built first and fixes the time-out, CA file, trusted storage domain and a fresh cancel flag that
 * its requests share. Registration then yields a bearer token, which each document's upload spends
 * on a presign call; the answer names the storage address the document is PUT to. Failures come
 * back as texts that name the failed step, and nothing here retries or touches the database.
 */
#include "modules/dataset_sync/services/sync_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "records/dataset_sync.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/http/send_failure.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::dataset_sync {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t REGISTRATION_BODY_CHARS = 1024;

bool is_success(long status) { return status >= 200 && status <= 299; }

// The built-in service hosts of an unconfigured build lie under reserved names that never resolve;
// such an address is refused before any name look-up leaves the machine.
std::optional<std::string> placeholder_refusal(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host holds colons of its own, so it is left whole.
  if (!rest.empty() && rest.front() != '[') rest = rest.substr(0, rest.find(':'));
  std::string host = ascii_lower(rest);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view reserved : {"example", "invalid", "test"}) {
    // Matches the whole host or a dot-separated ending, so `a.test` is refused while `latest`
    // passes.
    if (host == reserved || host.ends_with(fmt::format(".{}", reserved)))
      return fmt::format("{} is a placeholder address of this build; set PELMOR_DATASET_SYNC_API_BASE_URL",
                         http::redact_url(url));
  }
  return std::nullopt;
}

// The GraphQL address of the desktop environment the settings page shows and saves.
Result<std::string> desktop_graphql_api_url() {
  const fs::path path = PELMOR_TRY(environment::desktop_environment_settings_path());
  auto view = PELMOR_TRY(environment::load_desktop_environment_settings(path));
  return std::move(view.graphqlApiUrl);
}

}  // namespace

std::string base_url_from_graphql(std::string graphql) {
  while (!graphql.empty() && graphql.back() == '/') graphql.pop_back();
  // Slashes are stripped on both sides of this step because removing the tail can expose another:
  // `h//v1/graphql/` becomes `h//v1/graphql`, then `h/`, then `h`.
  constexpr std::string_view TAIL = "/v1/graphql";
  if (graphql.ends_with(TAIL)) graphql.erase(graphql.size() - TAIL.size());
  while (!graphql.empty() && graphql.back() == '/') graphql.pop_back();
  return graphql;
}

Result<std::string> dataset_sync_api_base_url() {
  if (auto value = env_text("PELMOR_DATASET_SYNC_API_BASE_URL")) {
    std::string v = trim_unicode(*value);
    while (!v.empty() && v.back() == '/') v.pop_back();
    // A value of blanks or slashes alone counts as unset and falls through to the desktop
    // settings.
    if (!v.empty()) return v;
  }
  auto graphql = PELMOR_TRY(desktop_graphql_api_url());
  return base_url_from_graphql(std::move(graphql));
}

http::Request SyncClient::request(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = timeout;
  // A 3xx answer is not followed and fails `is_success`, so neither the token nor a document is
  // carried on to an address that was not checked.
  r.follow_redirects = false;
  r.max_redirects = 0;
  r.ca_file = ca_file;
  r.cancel = cancel;
  r.max_body = std::uint64_t{4} * 1024 * 1024;  // service answers are small; a runaway body is not read into memory
  return r;
}

Result<SyncClient> build_dataset_sync_client(const DatasetSyncServices& services, std::chrono::milliseconds timeout) {
  if (!services.http())
    return std::unexpected(std::string("Failed to initialize dataset sync client: no HTTP transport is available"));
  // Checked before any request, so a bad domain setting ends the run here and not after a document
  // was presigned.
  if (auto domain = check_trusted_domain(services.settings().trusted_domain); !domain)
    return std::unexpected(fmt::format("Failed to initialize dataset sync client: {}", domain.error()));
  SyncClient c;
  c.http = services.http();
  c.timeout = timeout;
  c.ca_file = services.settings().ca_file;
  c.trusted_domain = services.settings().trusted_domain;
  // Each client gets its own flag, so stopping one run leaves the transfers of another alone.
  c.cancel = std::make_shared<std::atomic<bool>>(false);
  return c;
}

Result<std::string> register_installation(const SyncClient& client, const std::string& base_url,
                                          const std::string& installation_id) {
  // Sent without an Authorization header: this is the call that obtains the token.
  auto req = client.request("POST", base_url + "/api/v1/dataset-sync/installations/register");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = records::serialize_installation_registration_request({installation_id});
  if (auto refused = placeholder_refusal(req.url))
    return std::unexpected(fmt::format("Failed to register dataset sync installation: {}", *refused));
  auto resp = client.http->send(req);
  if (!resp)
    return std::unexpected(
        fmt::format("Failed to register dataset sync installation: {}", http::failure_cause(resp.error())));
  if (is_success(resp->status)) {
    auto parsed = records::de_installation_registration_response(resp->body);
    if (!parsed)
      return std::unexpected(fmt::format("Dataset sync registration returned invalid JSON: {}", parsed.error()));
    return std::move(parsed->installation_token);
  }
  // The body is made valid UTF-8 before it is cut, so the limit counts characters and the message
  // stays printable.
  return std::unexpected(fmt::format("Dataset sync registration failed ({}): {}", http::status_text(resp->status),
                                     cut_chars(lossy_utf8(resp->body), REGISTRATION_BODY_CHARS)));
}

// Steps over whole UTF-8 sequences and never splits one: "aé€" cut to 2 advances 1 byte, then 2,
// and returns "aé". A byte that starts no valid sequence counts as one character, which keeps the
// loop moving on malformed text.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    const std::size_t n = utf8_sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(text.substr(0, i));
}

Result<UploadedObject> upload_metadata_row(const SyncClient& client, const std::string& base_url,
                                           const std::string& token, const DueRow& row) {
  records::PresignUploadRequest body;
  body.installation_id = row.installation_id;
  body.robot_id = row.robot_id;
  body.dataset_id = row.dataset_id;
  // Counted in bytes, the same number a required Content-Length is compared with further down.
  body.content_length = row.payload_json.size();
  body.sha256 = row.payload_sha256;
  auto presign = client.request("POST", base_url + "/api/v1/dataset-sync/uploads/presign");
  presign.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  presign.body = records::serialize_presign_upload_request(body);
  if (auto refused = placeholder_refusal(presign.url))
    return std::unexpected(fmt::format("Failed to request metadata upload URL: {}", *refused));
  auto answer = client.http->send(presign);
  if (!answer)
    return std::unexpected(
        fmt::format("Failed to request metadata upload URL: {}", http::failure_cause(answer.error())));
  if (!is_success(answer->status))
    return std::unexpected(
        fmt::format("Metadata upload URL request failed with status {}", http::status_text(answer->status)));
  auto presigned = records::de_presigned_upload(answer->body);
  if (!presigned)
    return std::unexpected(fmt::format("Metadata upload URL response was invalid: {}", presigned.error()));
  // The service's answer is not taken at its word: the address must pass the domain check before
  // any byte of the document is sent, and the PUT uses the checked form.
  auto target = PELMOR_TRY(check_upload_url(presigned->upload_url, client.trusted_domain));

  // A fresh request: the token never goes to the object storage.
  auto put = client.request("PUT", target.href());
  put.body = row.payload_json;
  // Only two header names are accepted, compared in lower case but sent on in the service's
  // spelling. One other name fails the upload before the PUT.
  for (const auto& [name, value] : presigned->required_headers) {
    const std::string lower = ascii_lower(name);
    if (lower != "content-type" && lower != "content-length")
      return std::unexpected(fmt::format("Backend returned an unsupported required header: {}", name));
    // The explicit length 3 keeps the NUL in the search set; without it the view would end before
    // that character.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(fmt::format(
          "Failed to upload metadata to object storage: the value of header {} holds a line break or NUL", name));
    // The transport sends the body's own length; a different one would corrupt the request.
    if (lower == "content-length" && value != std::to_string(row.payload_json.size()))
      return std::unexpected(
          fmt::format("Failed to upload metadata to object storage: required Content-Length {} does not match the "
                      "document's {} bytes",
                      value, row.payload_json.size()));
    put.headers.emplace_back(name, value);
  }
  auto stored = client.http->send(put);
  if (!stored)
    return std::unexpected(
        fmt::format("Failed to upload metadata to object storage: {}", http::failure_cause(stored.error())));
  if (!is_success(stored->status))
    return std::unexpected(
        fmt::format("Object storage rejected metadata with status {}", http::status_text(stored->status)));
  UploadedObject out{presigned->object_key, std::nullopt};
  if (auto etag = stored->header("etag")) {
    const bool printable = std::all_of(etag->begin(), etag->end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
    // An ETag with other bytes is dropped and the upload still succeeds, since the document is
    // already stored.
    if (printable) out.etag = *etag;
  }
  return out;
}

}  // namespace pelmor::dataset_sync
