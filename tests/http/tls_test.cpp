// TLS is always verified: an HTTPS server on 127.0.0.1 with a certificate made for the test is
// refused unless that certificate is the request's trust anchor and names the address; an HTTPS
// answer may not redirect to plain HTTP on a remote host.
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include "http/loopback.hpp"
#include "services/http/http_client.hpp"
#include "support/env_guard.hpp"
#include "support/test_certificate.hpp"

namespace pelmor::http {
namespace {

namespace fs = std::filesystem;
using pelmor::test::TestCertificate;
using test::ConnectionTrap;
using test::LoopbackServer;

// A certificate authority made for the test, and server certificates it signs with a common name and
// subjectAltName entries of the test's choice ("" for none).
class TestCa {
 public:
  // The paths point into the authority's folder, so a leaf is usable only while its TestCa lives;
  // server() reads both files when it is called.
  struct Leaf {
    fs::path cert, key;
    std::unique_ptr<httplib::Server> server() const {
      return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
  };

  // The authority is its own issuer: make() puts the public half of m_key into the certificate,
  // and the same key then signs it.
  TestCa()
      : m_folder("pelmor-ca"), m_key(EVP_EC_gen("P-256"), EVP_PKEY_free), m_cert(make("pelmor test ca", "", true)) {
    // A signature covers the certificate's contents, so it must come after make() has set the
    // fields and extensions.
    X509_sign(m_cert.get(), m_key.get(), EVP_sha256());
    write(cert_path(), m_cert.get(), nullptr);
  }
  fs::path cert_path() const { return m_folder.path / "ca.pem"; }

  // Every leaf gets its own key. The counter goes up before make() reads it, so the first leaf has
  // serial 101 and the files 1-cert.pem and 1-key.pem.
  Leaf issue(const std::string& common_name, const std::string& alt_names) {
    const std::string stem = m_folder.path / std::to_string(++m_issued);
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Cert cert = make(common_name, alt_names, false, key.get());
    // Signed with the authority's key, not the leaf's own: this is what lets ca.pem vouch for the
    // leaf.
    X509_sign(cert.get(), m_key.get(), EVP_sha256());
    Leaf leaf{stem + "-cert.pem", stem + "-key.pem"};
    write(leaf.cert, cert.get(), nullptr);
    write(leaf.key, nullptr, key.get());
    return leaf;
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  struct Folder {
    fs::path path;
    explicit Folder(const char* prefix) {
      // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
      // the folder's real name.
      std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
      if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
      path = pattern;
    }
    // Takes the certificates and the unencrypted leaf keys away with the folder.
    ~Folder() { fs::remove_all(path); }
  };

  // Returns an unsigned certificate; the caller signs it. A null key means the authority's own
  // m_key, as the constructor uses it.
  Cert make(const std::string& common_name, const std::string& alt_names, bool ca, EVP_PKEY* key = nullptr) {
    Cert cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Serials stay distinct under one issuer: the authority gets 100 because m_issued is still 0,
    // and the leaves follow from 101.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 100 + m_issued);
    // Valid from an hour ago until a day from now, so a small clock difference does not make it
    // "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key != nullptr ? key : m_key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // While the authority itself is being made, m_cert is not yet constructed, so the ca branch
    // must use only the new certificate. The context below follows the same rule.
    X509_set_issuer_name(cert.get(), ca ? X509_get_subject_name(cert.get()) : X509_get_subject_name(m_cert.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca ? cert.get() : m_cert.get(), cert.get(), nullptr, nullptr, 0);
    // The values use OpenSSL's configuration syntax, in which a leading "critical," marks the
    // extension critical. CA:TRUE is what allows this certificate to issue others.
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"}};
    // With no names the extension is left out entirely rather than added empty, which gives the
    // case where only the common name holds the address.
    if (!alt_names.empty()) extensions.emplace_back(NID_subject_alt_name, alt_names);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (!ext) throw std::runtime_error("cannot add a certificate extension");
      // X509_add_ext stores a copy, so the original is still ours to free; -1 appends it after the
      // others.
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    return cert;
  }

  // Writes one PEM object: the certificate when there is one, otherwise the key. Callers pass null
  // for the other. The null cipher leaves the key unencrypted, so the server can load it without a
  // passphrase.
  static void write(const fs::path& path, X509* cert, EVP_PKEY* key) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok =
        f != nullptr && (cert != nullptr ? PEM_write_X509(f, cert)
                                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) == 1;
    // Closed before the throw, so a failed write does not leak the handle; f is null when the open
    // itself failed.
    if (f) std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
  }

  // Declaration order matters: the constructor's make() call reads m_key and m_issued, so both
  // must be initialised before m_cert.
  Folder m_folder;
  Key m_key;
  int m_issued = 0;
  Cert m_cert;
};

// Leaving out ca keeps ca_file empty, which is how a case asks for the system store.
Request tls_get(std::string url, fs::path ca = {}) {
  Request r;
  r.url = std::move(url);
  r.ca_file = std::move(ca);
  return r;
}

TEST(Tls, ThePeerIsAlwaysVerified) {
  // right and other_key are made for the same address, so swapping one for the other tests the
  // trust anchor and not the name.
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
  // One client serves all rows. The third row calls the same server just after the second
  // succeeded, so trust or a connection carried over from that request would show up as a wrong
  // success.
  auto client = make_curl_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.server->url("/hello", "https");
    auto r = client->send(tls_get(url, c.ca));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->body, "over tls");
    } else {
      // Only the client's own prefix is compared, since the cause after it differs from row to
      // row.
      EXPECT_TRUE(r.error().starts_with("error sending request for url (" + url + "): ")) << r.error();
    }
  }
}

// An IP address matches only an IP entry of the certificate's subjectAltName: never its common
// name, nor a DNS entry spelling the address; a name still matches its DNS entry.
TEST(Tls, AnAddressMatchesOnlyAnIpEntry) {
  TestCa ca;
  struct Case {
    // alt_names is passed to OpenSSL as it stands, with the entry type before the colon; host is
    // what the URL asks for.
    std::string name, common_name, alt_names, host;
    bool ok;
  } cases[] = {
      {"the address in an IP entry", "pelmor test", "IP:127.0.0.1", "127.0.0.1", true},
      {"the address only in the common name", "127.0.0.1", "", "127.0.0.1", false},
      {"the address in the common name, a name in the entries", "127.0.0.1", "DNS:other.test", "127.0.0.1", false},
      {"the address spelled as a DNS entry", "pelmor test", "DNS:127.0.0.1", "127.0.0.1", false},
      {"another address in an IP entry, this one in the common name", "127.0.0.1", "IP:127.0.0.9", "127.0.0.1", false},
      {"a name in a DNS entry", "pelmor test", "DNS:service.test", "service.test", true},
  };
  auto client = make_curl_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's leaf comes from the same authority, which is also the trust anchor, so only the
    // name check can decide the result.
    const auto leaf = ca.issue(c.common_name, c.alt_names);
    LoopbackServer server("127.0.0.1", leaf.server());
    server.routes().Get(
        "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("over tls", "text/plain"); });
    server.start();
    const std::string port = std::to_string(server.port());
    Request request = tls_get("https://" + c.host + ":" + port + "/hello", ca.cert_path());
    request.resolve = {"service.test:" + port + ":127.0.0.1"};
    auto r = client->send(request);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->body, "over tls");
    }
  }
}

TEST(Tls, NoRedirectFromHttpsToRemotePlainHttp) {
  ConnectionTrap trap;
  pelmor::test::EnvGuard env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, trap.url());
  // An inherited exception list could let the redirect go around the trap and leave the count at 0
  // for the wrong reason.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
  TestCertificate cert("127.0.0.1");
  LoopbackServer server("127.0.0.1", cert.server());
  server.routes().Get("/down", [](const httplib::Request&, httplib::Response& res) {
    // The query is there to be dropped: the expected error below names the target only up to /x,
    // so the token does not reach the message.
    res.set_redirect("http://192.0.2.10/x?token=abc123");
  });
  server.start();

  auto r = make_curl_client()->send(tls_get(server.url("/down", "https"), cert.cert_path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused the redirect from " + server.url("/down", "https") +
                           " to http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https");
  EXPECT_EQ(trap.connections(), 0);
}

// Listens on one port on every address of the machine (IPv4 and, where there is one, IPv6) and
// counts the connections that reach it.
class EveryAddressTrap {
 public:
  // IPv4 is required and throws on failure; IPv6 is optional, and when it cannot be set up the
  // trap goes on with IPv4 alone.
  EveryAddressTrap() {
    m_v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Left at zero, the address means every interface and the port means "choose one"; getsockname
    // then reads the chosen port back.
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    socklen_t len = sizeof a4;
    if (m_v4 < 0 || ::bind(m_v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(m_v4, 16) != 0 ||
        ::getsockname(m_v4, reinterpret_cast<sockaddr*>(&a4), &len) != 0)
      throw std::runtime_error("cannot open the trap");
    m_port = ntohs(a4.sin_port);
    m_v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    // The same port for both families, so one URL port reaches the trap either way.
    a6.sin6_port = htons(static_cast<std::uint16_t>(m_port));
    // Without V6ONLY the IPv6 wildcard socket would also claim IPv4 and collide with the socket
    // that already holds this port.
    if (m_v6 >= 0 && (::setsockopt(m_v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
                      ::bind(m_v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || ::listen(m_v6, 16) != 0)) {
      ::close(m_v6);
      m_v6 = -1;
    }
    // Started last, because the thread reads both descriptors without a lock and they must not
    // change from here on.
    m_thread = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p[2] = {{m_v4, POLLIN, 0}, {m_v6, POLLIN, 0}};
        // The 20 ms timeout bounds how long a stop request goes unnoticed. Without IPv6 only the
        // first entry is polled, and the loop below skips the second by its negative descriptor.
        if (::poll(p, m_v6 >= 0 ? 2 : 1, 20) <= 0) continue;
        for (const auto& one : p) {
          if (one.fd < 0 || !(one.revents & POLLIN)) continue;
          const int c = ::accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          ++m_connections;
          ::close(c);
        }
      }
    });
  }
  EveryAddressTrap(const EveryAddressTrap&) = delete;
  EveryAddressTrap& operator=(const EveryAddressTrap&) = delete;
  ~EveryAddressTrap() {
    // The thread must have ended before the sockets are closed, or it could poll a descriptor
    // number that has since been reused.
    m_thread.request_stop();
    m_thread.join();
    ::close(m_v4);
    if (m_v6 >= 0) ::close(m_v6);
  }
  int port() const { return m_port; }
  bool has_ipv6() const { return m_v6 >= 0; }
  int connections() const { return m_connections.load(); }

 private:
  int m_v4 = -1, m_v6 = -1, m_port = 0;
  // Written by the accepting thread and read by the test, hence atomic.
  std::atomic<int> m_connections{0};
  std::jthread m_thread;
};

// Runs `argv` to its end; its exit status (-1 when it could not start).
int run_program(const std::vector<std::string>& argv) {
  // The array must end in a null pointer. Its entries point into argv's strings, which outlive the
  // call; the cast only satisfies posix_spawnp's signature.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH and hands on the current environment, so variables the test has
  // just set reach the child.
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal also gives -1, so a crash is never mistaken for exit status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private-range address, used in three places: given to h0, used directly as a target, and
// returned for interface.test.
constexpr const char* INTERFACE_ADDRESS = "10.233.0.1";

// A remote host (a name of its own, answered by a test server) may not send a request back to this
// machine, neither by an address that means it nor by a name that resolves to one: nothing reaches
// the listener that stands on every address. The same holds for an address a remote host's document
// names (an update manifest's archive). In a network namespace the test makes, an address of one of
// its interfaces counts too. A loopback origin, or a document from loopback, sending to the same
// places does reach it, which shows the listener would have seen a connection.
TEST(Tls, ARemoteHostCannotSendARequestBackToThisMachine) {
  // The variable marks the inner run. Without it the child would start yet another copy of itself.
  const bool in_namespace = std::getenv("PELMOR_TEST_NETNS") != nullptr;
  // Trying "unshare -n true" first shows whether a network namespace can be made here. If not, the
  // test runs in place, without the two interface cases.
  if (!in_namespace && run_program({"unshare", "-n", "true"}) == 0) {
    char self[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    pelmor::test::EnvGuard inner;
    inner.set("PELMOR_TEST_NETNS", "1");
    EXPECT_EQ(run_program({"unshare", "-n", self, "--gtest_filter=Tls.ARemoteHostCannotSendARequestBackToThisMachine"}),
              0);
    // The inner process has run the whole test, and its exit status stands for the result.
    return;
  }
  bool interface_address = false;
  if (in_namespace) {
    // A new network namespace starts with loopback down, and the servers below need 127.0.0.1.
    ASSERT_EQ(run_program({"ip", "link", "set", "lo", "up"}), 0);
    // Creates a linked pair of virtual interfaces. The chain stops at the first failing step,
    // which only drops the interface cases.
    interface_address = run_program({"ip", "link", "add", "h0", "type", "veth", "peer", "name", "h1"}) == 0 &&
                        run_program({"ip", "addr", "add", std::string(INTERFACE_ADDRESS) + "/24", "dev", "h0"}) == 0 &&
                        run_program({"ip", "link", "set", "h0", "up"}) == 0 &&
                        run_program({"ip", "link", "set", "h1", "up"}) == 0;
  }
  pelmor::test::EnvGuard env;
  // A proxy would take the connections in place of the addresses under test.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(name);

  EveryAddressTrap trap;
  const std::string port = std::to_string(trap.port());
  struct Case {
    std::string target;
    bool by_name;  // refused on the target's name; otherwise when the connection is about to open
  };
  // The by_name rows are spellings that mean this machine without a lookup: unspecified addresses,
  // the short form "0", IPv4 addresses mapped into IPv6, and localhost with a trailing dot or a
  // subdomain. The last two rows look remote until they are resolved.
  std::vector<Case> cases = {
      {"https://0.0.0.0:" + port + "/x", true},
      {"https://0:" + port + "/x", true},
      {"https://[::]:" + port + "/x", true},
      {"https://[::ffff:127.0.0.1]:" + port + "/x", true},
      {"https://[::ffff:0.0.0.0]:" + port + "/x", true},
      {"https://127.0.0.1:" + port + "/x", true},
      {"https://localhost:" + port + "/x", true},
      {"https://localhost.:" + port + "/x", true},
      {"https://a.localhost:" + port + "/x", true},
      {"https://[::1]:" + port + "/x", true},
      {"https://back.test:" + port + "/x", false},
      {"https://unspecified.test:" + port + "/x", false},
  };
  if (trap.has_ipv6()) cases.push_back({"https://back6.test:" + port + "/x", false});
  if (interface_address) {
    cases.push_back({"https://" + std::string(INTERFACE_ADDRESS) + ":" + port + "/x", true});
    cases.push_back({"https://interface.test:" + port + "/x", false});
  }

  TestCertificate cert("127.0.0.1", "DNS:archive.test");
  LoopbackServer origin("127.0.0.1", cert.server());
  // The number in the path selects the target: /case/10 redirects to back.test. The handler refers
  // to cases, which must be complete before requests arrive and must outlive the server.
  origin.routes().Get(R"(/case/(\d+))", [&cases](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(cases[std::stoul(req.matches[1])].target);
  });
  origin.start();
  auto client = make_curl_client();
  const auto request = [&](const std::string& url) {
    Request r = tls_get(url, cert.cert_path());
    const std::string p = std::to_string(origin.port());
    // Only archive.test is tied to the origin's port; the other entries carry the trap's port, so
    // those names lead to the listener.
    r.resolve = {"archive.test:" + p + ":127.0.0.1",
                 "back.test:" + port + ":127.0.0.1",
                 "unspecified.test:" + port + ":0.0.0.0",
                 "back6.test:" + port + ":[::1]",
                 "interface.test:" + port + ":" + INTERFACE_ADDRESS,
                 "a.localhost:" + port + ":127.0.0.1",
                 "localhost.:" + port + ":127.0.0.1"};
    return r;
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target);
    const std::string from = "https://archive.test:" + std::to_string(origin.port()) + "/case/" + std::to_string(i);
    auto r = client->send(request(from));
    ASSERT_FALSE(r);
    if (c.by_name) {
      EXPECT_TRUE(r.error().starts_with("refused the redirect from " + from + " to https://")) << r.error();
      EXPECT_TRUE(r.error().ends_with(": a remote host may not send a request to this machine")) << r.error();
    } else {
      // rfind from position 0 is a prefix test. The address that follows the parenthesis depends
      // on the row and is not compared.
      EXPECT_EQ(r.error().rfind("refused the redirect to " + c.target +
                                    ": a remote host may not send a request to "
                                    "this machine (",
                                0),
                0u)
          << r.error();
    }
    // Comparing with 0 works only while nothing has connected, so the refused cases must run
    // before the loops that do reach the trap.
    EXPECT_EQ(trap.connections(), 0);
  }
  const std::string manifest = "https://updates.test/latest.json";
  for (const auto& c : cases) {
    SCOPED_TRACE("named by a remote document: " + c.target);
    Request named = request(c.target);
    // The token belongs to the document's URL, and the expected error names the manifest without
    // its query.
    named.named_by = manifest + "?token=abc123";
    auto r = client->send(named);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("refused https://")) << r.error();
    EXPECT_NE(r.error().find(" named by " + manifest + ": a remote host may not send a request to this machine"),
              std::string::npos)
        << r.error();
    // A refusal at connection time ends with the address in parentheses; a refusal by name has no
    // address to show.
    EXPECT_EQ(r.error().ends_with(")"), !c.by_name) << r.error();
    EXPECT_EQ(trap.connections(), 0);
  }
  // From this machine to itself is no bypass: the same redirects connect, and so do the same
  // addresses named by a document from loopback.
  for (const auto& c : cases) {
    SCOPED_TRACE("named by a document from loopback: " + c.target);
    // The count keeps growing over these loops, so each row is measured against its own starting
    // value.
    const int before = trap.connections();
    Request named = request(c.target);
    named.named_by = "http://127.0.0.1:9/latest.json";
    auto r = client->send(named);
    ASSERT_FALSE(r);  // the listener is no TLS server
    // The trap's thread counts on its own schedule, and send() may fail before the counter moves,
    // so the check waits.
    EXPECT_TRUE(pelmor::test::eventually([&] { return trap.connections() > before; })) << r.error();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    const int before = trap.connections();
    // origin.url() addresses the server by its loopback address, so the redirects refused from
    // archive.test are now followed.
    auto r = client->send(request(origin.url("/case/" + std::to_string(i), "https")));
    ASSERT_FALSE(r);  // the listener is no TLS server
    EXPECT_TRUE(pelmor::test::eventually([&] { return trap.connections() > before; })) << r.error();
  }
}

// With a proxy set, the this-machine check is off only for a hop that really goes through the proxy:
// a name no_proxy lets connect directly is checked on the address it connects to, and names that
// mean this machine are refused whatever the proxy. A hop to a name no_proxy does not cover goes to
// the proxy, as before.
TEST(Tls, AProxyDoesNotSwitchTheThisMachineCheckOff) {
  // Two listeners tell the routes apart: proxy counts hops sent through the proxy, trap counts
  // direct connections to the target port.
  ConnectionTrap proxy;
  EveryAddressTrap trap;
  pelmor::test::EnvGuard env;
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_PROXY"}) env.unset(name);
  env.set("https_proxy", proxy.url());
  // archive.test is listed so that the first hop goes straight to the origin. The space before
  // back.test and the leading dot of .near.test test the list's parsing; the latter must cover
  // sub.near.test.
  env.set("no_proxy", "localhost,127.0.0.1,archive.test, back.test,.near.test");
  const std::string port = std::to_string(trap.port());
  struct Case {
    std::string target;
    // Both false means the hop goes direct and is refused on the address it resolves to.
    bool by_name, through_proxy;
  } cases[] = {
      {"https://localhost.:" + port + "/x", true, false}, {"https://a.localhost:" + port + "/x", true, false},
      {"https://back.test:" + port + "/x", false, false}, {"https://sub.near.test:" + port + "/x", false, false},
      {"https://far.test:" + port + "/x", false, true},
  };
  TestCertificate cert("127.0.0.1", "DNS:archive.test");
  LoopbackServer origin("127.0.0.1", cert.server());
  origin.routes().Get(R"(/case/(\d+))", [&cases](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(cases[std::stoul(req.matches[1])].target);
  });
  origin.start();
  auto client = make_curl_client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.target);
    const std::string from = "https://archive.test:" + std::to_string(origin.port()) + "/case/" + std::to_string(i);
    Request r = tls_get(from, cert.cert_path());
    // far.test also resolves to this machine, so if its hop went direct instead of through the
    // proxy, it could reach the trap.
    r.resolve = {"archive.test:" + std::to_string(origin.port()) + ":127.0.0.1", "back.test:" + port + ":127.0.0.1",
                 "sub.near.test:" + port + ":127.0.0.1", "a.localhost:" + port + ":127.0.0.1",
                 "far.test:" + port + ":127.0.0.1"};
    const int proxied = proxy.connections();
    auto answer = client->send(r);
    ASSERT_FALSE(answer);
    if (c.through_proxy) {
      // The proxy closes each connection it accepts, so the send still fails; exactly one more
      // connection proves that the hop was handed over.
      EXPECT_TRUE(pelmor::test::eventually([&] { return proxy.connections() == proxied + 1; })) << answer.error();
    } else if (c.by_name) {
      EXPECT_TRUE(answer.error().ends_with(": a remote host may not send a request to this machine")) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), "refused the redirect to " + c.target +
                                    ": a remote host may not send a request to this machine (127.0.0.1)");
    }
    EXPECT_EQ(trap.connections(), 0);
  }
  // Of the five rows only far.test may use the proxy, so this total also shows that the refused
  // rows never contacted it.
  EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
}  // namespace pelmor::http
