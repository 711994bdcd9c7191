#pragma once
// A self-signed TLS certificate made for a test, for a server on 127.0.0.1 that a request trusts as
// its only CA (Request::ca_file): the address, and more names when given. Header only: the test
// programs that use it link OpenSSL through the HTTP client.
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelmor::test {

// A self-signed certificate for one IP address (and more names when given, "DNS:a.test,IP:…"),
// written as PEM files in a folder of its own.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& ip, const std::string& more_names = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmor-tls-XXXXXX").string();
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
    const std::string san = "IP:" + ip + (more_names.empty() ? "" : "," + more_names);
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
  ~TestCertificate() { std::filesystem::remove_all(m_folder); }

  std::filesystem::path cert_path() const { return m_folder / "cert.pem"; }
  std::filesystem::path key_path() const { return m_folder / "key.pem"; }

  std::unique_ptr<httplib::Server> server() const {
    return std::make_unique<httplib::SSLServer>(cert_path().c_str(), key_path().c_str());
  }

 private:
  template <class F>
  static void write_pem(const std::filesystem::path& path, F write) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok = f != nullptr && write(f) == 1;
    if (f) std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::path m_folder;
};

}  // namespace pelmor::test
