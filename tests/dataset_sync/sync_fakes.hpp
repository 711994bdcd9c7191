/*
 * Runs the remote side of the sync inside the test process. A delivery registers, asks the plain
 * HTTP service for an upload address, and then PUTs the document to the HTTPS store at that
 * address, whose key comes from the document's sha. Handlers run on the servers' threads and share
 * counters, records and scripts with the test under one mutex per fake. A script sees the running
 * number of the call and may replace the answer or hold it back. The fixture ties this to a
 * temporary home, a database and the services, and needs its members built in the declared order.
 */
#pragma once
// Loopback fakes for the dataset-sync tests: the sync service (register, presign) over plain HTTP on
// 127.0.0.1, and an object store over HTTPS on bucket.localhost (which libcurl resolves to
// 127.0.0.1 by itself) with a certificate made for the test and handed to the sync as its only CA.
// Both record what reached them and fail on request; a migrated database in a fresh HOME.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "database/database_manager.hpp"
#include "database/sql.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "support/env_guard.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace pelmor::dataset_sync::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using pelmor::test::eventually;
using pelmor::test::Gate;
using pelmor::test::LoopbackServer;

// A self-signed CA certificate for DNS:bucket.localhost, as PEM files in a folder of its own.
class StoreCertificate {
 public:
  StoreCertificate() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // same string then holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "pelmor-sync-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_folder = pattern;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Valid from an hour ago until a day from now; the hour leaves room for a small clock
    // difference.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bucket.localhost"), -1,
                               -1, 0);
    // Issuer and subject are the same name, which makes the certificate its own root.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The client matches the host against the alternative name, and CA:TRUE allows the same
    // certificate to serve as the CA handed to the sync. The context above names the certificate
    // as both issuer and subject.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:bucket.localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates and extensions; a change
    // after this line would make it invalid.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    write(cert_path(), [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    // No cipher and no password: the key is written unencrypted, so the server can load it without
    // asking for a passphrase.
    write(key_path(),
          [&](std::FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }
  // The destructor deletes the folder, so a copy would remove the files its original still uses.
  StoreCertificate(const StoreCertificate&) = delete;
  StoreCertificate& operator=(const StoreCertificate&) = delete;
  ~StoreCertificate() { fs::remove_all(m_folder); }
  fs::path cert_path() const { return m_folder / "cert.pem"; }
  fs::path key_path() const { return m_folder / "key.pem"; }

 private:
  // The OpenSSL writers return 1 on success. The file is closed on either outcome before the error
  // is thrown.
  template <class F>
  static void write(const fs::path& path, F fn) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok = f && fn(f) == 1;
    if (f) std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
  }
  fs::path m_folder;
};

// A scripted answer: status and body (and an optional gate to wait on first).
struct Reply {
  // Not explicit, so a script can return a plain status such as 503 where a Reply is expected.
  // Without arguments it is a 200 with no body and no wait.
  Reply(int s = 200, std::string b = {}, std::function<void()> f = {})
      : status(s), body(std::move(b)), before(std::move(f)) {}
  int status;
  std::string body;
  std::function<void()> before;
};

// The object store: PUT /<key> stores the body; an accepted PUT is counted per key.
class FakeObjectStore {
 public:
  // The certificate files must exist before SSLServer loads them, which holds because m_cert is
  // declared ahead of m_server. The route is set before the server starts.
  FakeObjectStore()
      : m_server("127.0.0.1",
                 std::make_unique<httplib::SSLServer>(m_cert.cert_path().c_str(), m_cert.key_path().c_str())) {
    m_server.routes().Put(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<Reply> scripted;
      {
        std::lock_guard lock(m_mutex);
        ++m_puts;
        m_last_headers = req.headers;
        // The number passed in starts at 1 and includes refused PUTs. The script runs while the
        // mutex is held, so it must not call this class's own methods: the mutex is not recursive.
        // Slow work belongs in the reply's "before".
        if (m_script) scripted = m_script(m_puts);
      }
      // Called without the lock, so one PUT can be held back while others are served and the test
      // reads the counters.
      if (scripted && scripted->before) scripted->before();
      // A refused PUT returns before its body is stored: puts() counts it, accepted() does not
      // show it.
      if (scripted && (scripted->status < 200 || scripted->status > 299)) {
        res.status = scripted->status;
        return;
      }
      std::lock_guard lock(m_mutex);
      // Bodies are appended, not replaced, so a second upload to the same key shows up as a second
      // entry.
      m_accepted[req.path].push_back(req.body);
      res.status = 200;
      if (!m_etag.empty()) res.set_header("ETag", m_etag);
    });
    m_server.start();
  }
  // The name must be the one in the certificate. It also has a label in front of "localhost",
  // which the trust test of upload addresses requires.
  std::string url(const std::string& key) const {
    return "https://bucket.localhost:" + std::to_string(m_server.port()) + "/" + key;
  }
  fs::path ca_file() const { return m_cert.cert_path(); }
  void script(std::function<std::optional<Reply>(int)> s) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(s);
  }
  void set_etag(std::string e) {
    std::lock_guard lock(m_mutex);
    m_etag = std::move(e);
  }
  // Returns a copy made under the lock, so a test can walk through it while uploads go on.
  std::map<std::string, std::vector<std::string>> accepted() const {
    std::lock_guard lock(m_mutex);
    return m_accepted;
  }
  int puts() const {
    std::lock_guard lock(m_mutex);
    return m_puts;
  }
  httplib::Headers last_headers() const {
    std::lock_guard lock(m_mutex);
    return m_last_headers;
  }

 private:
  // Declared first and so destroyed last: the server is gone before the certificate folder is
  // removed.
  StoreCertificate m_cert;
  LoopbackServer m_server;
  mutable std::mutex m_mutex;
  std::function<std::optional<Reply>(int)> m_script;
  std::map<std::string, std::vector<std::string>> m_accepted;
  httplib::Headers m_last_headers;
  // The quotes are part of the header value. An empty string set through set_etag() leaves the
  // header out.
  std::string m_etag = "\"etag-1\"";
  int m_puts = 0;
};

struct SeenCall {
  std::string path, body, authorization;
};

// The dataset-sync service. By default: register answers a token, presign answers an address on the
// object store under the requested sha.
class FakeSyncService {
 public:
  explicit FakeSyncService(FakeObjectStore* store) : m_store(store) {
    m_server.routes().Post(
        "/api/v1/dataset-sync/installations/register", [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<Reply> r;
          {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({req.path, req.body, req.get_header_value("Authorization")});
            ++m_registers;
            if (m_register_script) r = m_register_script(m_registers);
          }
          if (r && r->before) r->before();
          // A scripted reply replaces both status and body, so a Reply with no body sends an empty
          // one here, not the default token.
          res.status = r ? r->status : 200;
          res.set_content(r ? r->body : R"({"installation_token":"tok-secret-1"})", "application/json");
        });
    m_server.routes().Post(
        "/api/v1/dataset-sync/uploads/presign", [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<Reply> r;
          int n = 0;
          {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({req.path, req.body, req.get_header_value("Authorization")});
            n = ++m_presigns;
            if (m_presign_script) r = m_presign_script(n);
          }
          if (r && r->before) r->before();
          // Three outcomes: a scripted body is sent as it is with its status; a failing status
          // without a body is sent bare; anything else, including a 2xx Reply that only waits,
          // goes on to the normal answer below.
          if (r && !r->body.empty()) {
            res.status = r->status;
            res.set_content(r->body, "application/json");
            return;
          }
          if (r && (r->status < 200 || r->status > 299)) {
            res.status = r->status;
            return;
          }
          const auto body = nlohmann::json::parse(req.body);
          // The key follows from the digest in the request, so different documents land under
          // different keys and the size of accepted() counts documents.
          const std::string key = "objects/" + body.at("sha256").get<std::string>() + ".json";
          nlohmann::json answer{{"upload_url", m_store ? m_store->url(key) : std::string("https://x")},
                                {"object_key", key},
                                {"required_headers", {{"Content-Type", "application/json"}}},
                                {"expires_in", 900}};
          res.set_content(answer.dump(), "application/json");
        });
    m_server.start();
  }
  std::string base_url() const { return m_server.origin(); }
  void script_register(std::function<std::optional<Reply>(int)> s) {
    std::lock_guard lock(m_mutex);
    m_register_script = std::move(s);
  }
  void script_presign(std::function<std::optional<Reply>(int)> s) {
    std::lock_guard lock(m_mutex);
    m_presign_script = std::move(s);
  }
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  int registers() const {
    std::lock_guard lock(m_mutex);
    return m_registers;
  }
  int presigns() const {
    std::lock_guard lock(m_mutex);
    return m_presigns;
  }

 private:
  FakeObjectStore* m_store;
  LoopbackServer m_server;
  mutable std::mutex m_mutex;
  std::function<std::optional<Reply>(int)> m_register_script, m_presign_script;
  std::vector<SeenCall> m_calls;
  int m_registers = 0, m_presigns = 0;
};

// A migrated database in a fresh HOME, the two fakes, and the sync's services pointed at them.
class SyncFixture {
 public:
  // The variables are set before the database and the services are created. libcurl takes proxies
  // from the environment, and a proxy configured on the developer's machine would otherwise catch
  // the loopback requests.
  SyncFixture() : sync(&store) {
    env.set("PELMOR_DATASET_SYNC_API_BASE_URL", sync.base_url());
    env.set("NO_PROXY", "127.0.0.1,localhost,.localhost");
    env.unset("HTTPS_PROXY");
    env.unset("https_proxy");
    env.unset("HTTP_PROXY");
    env.unset("http_proxy");
    env.unset("ALL_PROXY");
    auto manager = db::database_manager_new(home.app_data());
    if (!manager) throw std::runtime_error(manager.error());
    database = *manager;
    SyncSettings settings;
    // The store answers at bucket.localhost, which is a subdomain of this name, as the trust test
    // demands.
    settings.trusted_domain = "localhost";
    settings.ca_file = store.ca_file();
    settings.delivery_timeout = 5s;
    settings.startup_timeout = 5s;
    services = std::make_shared<DatasetSyncServices>(http::make_curl_client(), settings);
  }
  db::Connection& conn() { return *database->connection(); }

  // Queues a document and returns its row id; a refusal becomes an exception, so a failed set-up
  // stops the test at once.
  std::string queue(const std::string& robot, const std::string& dataset, const nlohmann::json& metadata) {
    auto q = queue_dataset_metadata_upload(conn(), robot, dataset, metadata);
    if (!q) throw std::runtime_error(q.error());
    return q->id;
  }

  struct Row {
    std::string id, state, object_key;
    std::optional<std::string> last_error, etag, next_attempt_at, uploaded_at;
    std::int64_t attempt_count = 0;
    std::string updated_at, created_at;
  };
  // Ordered by creation time and then id, so rows with the same time still come in a repeatable
  // order.
  std::vector<Row> rows() {
    auto r = conn().run([](SQLite::Database& d) -> Result<std::vector<Row>> {
      return db::query_rows<Row>(
          d,
          "SELECT id, state, object_key, last_error, etag, next_attempt_at, uploaded_at, attempt_count, updated_at, "
          "created_at FROM dataset_metadata_upload ORDER BY created_at, id",
          {}, [](const db::RowReader& rr) -> Result<Row> {
            Row row;
            row.id = *rr.text("", "id");
            row.state = *rr.text("", "state");
            row.object_key = *rr.text("", "object_key");
            row.last_error = *rr.opt_text("", "last_error");
            row.etag = *rr.opt_text("", "etag");
            row.next_attempt_at = *rr.opt_text("", "next_attempt_at");
            row.uploaded_at = *rr.opt_text("", "uploaded_at");
            // A NULL count is reported as -1, which a test can tell from a row that was never
            // attempted.
            row.attempt_count = rr.opt_i64("", "attempt_count")->value_or(-1);
            row.updated_at = *rr.text("", "updated_at");
            row.created_at = *rr.text("", "created_at");
            return row;
          });
    });
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  // Queries the table again on each call and returns a copy, so a test that polls a row sees its
  // current state.
  Row row(const std::string& id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    throw std::runtime_error("no row " + id);
  }
  void exec(const std::string& sql, const std::vector<db::SqlValue>& values = {}) {
    auto r = db::execute(conn(), sql, values);
    if (!r) throw std::runtime_error(r.error());
  }

  // Destruction runs from the bottom up: the services go first, then the database, the sync fake,
  // the store it points to, and last the environment and the home folder with the database file.
  pelmor::test::TempHome home;
  pelmor::test::EnvGuard env;
  FakeObjectStore store;
  FakeSyncService sync;
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<DatasetSyncServices> services;
};

}  // namespace pelmor::dataset_sync::test
