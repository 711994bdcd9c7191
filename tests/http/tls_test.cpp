// TLS is always verified: an HTTPS server on 127.0.0.1 with a certificate made for the test is
// refused unless that certificate is the request's trust anchor and names the address; an HTTPS
// answer may not redirect to plain HTTP on a remote host.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/loopback.hpp"
#include "services/http/http_client.hpp"
#include "support/env_guard.hpp"

namespace pelmor::http {
namespace {

namespace fs = std::filesystem;
using test::ConnectionTrap;
using test::LoopbackServer;

// A self-signed certificate for one IP address, written as PEM files in a folder of its own.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& ip) {
    std::string pattern = (fs::temp_directory_path() / "pelmor-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_folder = pattern;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pelmor test"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "IP:" + ip;
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) throw std::runtime_error("cannot add a certificate extension");
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
    write_pem(cert_path(), [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    write_pem(key_path(),
              [&](std::FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate() { fs::remove_all(m_folder); }

  fs::path cert_path() const { return m_folder / "cert.pem"; }
  fs::path key_path() const { return m_folder / "key.pem"; }

  std::unique_ptr<httplib::Server> server() const {
    return std::make_unique<httplib::SSLServer>(cert_path().c_str(), key_path().c_str());
  }

 private:
  template <class F>
  static void write_pem(const fs::path& path, F write) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok = f != nullptr && write(f) == 1;
    if (f) std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
  }
  fs::path m_folder;
};

Request tls_get(std::string url, fs::path ca = {}) {
  Request r;
  r.url = std::move(url);
  r.ca_file = std::move(ca);
  return r;
}

TEST(Tls, ThePeerIsAlwaysVerified) {
  TestCertificate right("127.0.0.1"), other_key("127.0.0.1"), other_address("127.0.0.2");
  LoopbackServer server("127.0.0.1", right.server());
  server.routes().Get(
      "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("over tls", "text/plain"); });
  server.start();
  LoopbackServer misnamed("127.0.0.1", other_address.server());
  misnamed.routes().Get(
      "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("over tls", "text/plain"); });
  misnamed.start();

  struct Case {
    std::string name;
    LoopbackServer* server;
    fs::path ca;
    bool ok;
  } cases[] = {
      {"the system store does not know the certificate", &server, {}, false},
      {"the certificate is the trust anchor", &server, right.cert_path(), true},
      {"another certificate is the trust anchor", &server, other_key.cert_path(), false},
      {"the certificate names another address", &misnamed, other_address.cert_path(), false},
  };
  auto client = make_curl_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.server->url("/hello", "https");
    auto r = client->send(tls_get(url, c.ca));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->body, "over tls");
    } else {
      EXPECT_TRUE(r.error().starts_with("error sending request for url (" + url + "): ")) << r.error();
    }
  }
}

TEST(Tls, NoRedirectFromHttpsToRemotePlainHttp) {
  ConnectionTrap trap;
  pelmor::test::EnvGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, trap.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
  TestCertificate cert("127.0.0.1");
  LoopbackServer server("127.0.0.1", cert.server());
  server.routes().Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://192.0.2.10/x?token=abc123");
  });
  server.start();

  auto r = make_curl_client()->send(tls_get(server.url("/down", "https"), cert.cert_path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused the redirect from " + server.url("/down", "https") +
                           " to http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https");
  EXPECT_EQ(trap.connections(), 0);
}

}  // namespace
}  // namespace pelmor::http
