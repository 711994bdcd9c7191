// The test support never starts the program unless its discovery goes to loopback only, so no test
// (this one or a future one that forgets the setting) can broadcast on the real network; the window
// program also starts only with every service address on loopback. And the test command runs the
// suites where nothing but loopback is reachable.
#include "support/network_guard.hpp"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "integration/process_dispatch_util.hpp"
#include "support/env_guard.hpp"

namespace pelmor::test {
namespace {

TEST(NetworkGuard, ProgramStartsOnlyWithLoopbackDiscoveryTargets) {
  TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> targets;  // nullopt: forgotten
    bool starts;
  };
  const Case cases[] = {
      {"forgotten", std::nullopt, false},
      {"empty", "", false},
      {"only commas", " , ", false},
      {"the limited broadcast", "255.255.255.255:42111", false},
      {"a LAN address after a loopback one", "127.0.0.1:9,192.168.1.255:42111", false},
      {"a host name", "localhost:9", false},
      {"no port", "127.0.0.1", false},
      {"loopback", "127.0.0.1:9", true},
      {"two loopback targets", "127.0.0.20:4000, 127.1.2.3:5", true},
  };
  for (const auto& c : cases) {
    HarnessOptions o = home_options(home);
    o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "192.168.1.7";  // alone it would still broadcast
    if (c.targets) {
      o.env[DISCOVERY_TARGETS_VAR] = *c.targets;
    } else {
      o.env.erase(DISCOVERY_TARGETS_VAR);
      o.unset_env.push_back(DISCOVERY_TARGETS_VAR);
    }
    if (c.starts) {
      auto r = run_dispatch({call(1, "get_app_mode")}, o);
      EXPECT_EQ(r.answer(1)["ok"], false) << c.name;
    } else {
      try {
        run_dispatch({call(1, "discover_lan_robots")}, o);
        ADD_FAILURE() << c.name << ": the program was started";
      } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find(DISCOVERY_TARGETS_VAR), std::string::npos) << c.name << ": " << e.what();
      }
    }
  }
  // A variable inherited from the test's own environment counts too, and an unset list removes it.
  EnvGuard env;
  env.set(DISCOVERY_TARGETS_VAR, "127.0.0.1:9");
  EXPECT_NO_THROW(require_loopback_discovery({}, {}));
  EXPECT_THROW(require_loopback_discovery({}, {DISCOVERY_TARGETS_VAR}), std::logic_error);
  env.unset(DISCOVERY_TARGETS_VAR);
  EXPECT_THROW(require_loopback_discovery({}, {}), std::logic_error);
}

TEST(NetworkGuard, WindowProgramStartsOnlyWithLoopbackServices) {
  const struct {
    const char* url;
    bool loopback;
  } urls[] = {
      {"http://127.0.0.1:9/latest.json", true},
      {"https://127.5.6.7/x", true},
      {"http://localhost:3000", true},
      {"http://[::1]:8080/v1/graphql", true},
      {"http://user:pw@127.0.0.1:9/", true},
      {"https://updates.pelmor.example/updater/latest.json", false},
      {"http://127.0.0.1.evil.test/", false},
      {"http://evil.test/?next=127.0.0.1", false},
      {"http://127.0.0.1@evil.test/", false},
      {"http://0.0.0.0:9/", false},
      {"http://192.168.1.7:5200", false},
      {"ftp://127.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : urls) EXPECT_EQ(loopback_url(c.url), c.loopback) << c.url;

  TempHome home;
  const std::string home_var = "HOME=" + home.home().string();
  const auto settings = home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json";
  const auto refused = [&](const std::vector<std::string>& env, const std::string& why) {
    try {
      require_loopback_services(env);
      ADD_FAILURE() << why << ": the start was allowed";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("refusing to start"), std::string::npos) << why << ": " << e.what();
    }
  };
  refused({home_var}, "no settings file: the built-in hosts");
  refused({}, "no HOME");
  // A test HOME without settings gets the loopback ones before the start.
  point_services_at_loopback({home_var});
  EXPECT_NO_THROW(require_loopback_services({home_var}));
  refused({home_var, "TANDRELL_UPDATER_URL=https://updates.pelmor.example/latest.json"}, "an outside variable");
  EXPECT_NO_THROW(require_loopback_services({home_var, "TANDRELL_LEROBOT_TAGS_URL=http://127.0.0.1:9/tags"}));
  for (const auto& [doc, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"environment":"production"})", "the production environment"},
           {R"({"environment":"staging"})", "the staging environment"},
           {R"({"environment":"local","custom_studio_web_url":"https://studio.pelmor.example"})", "an outside address"},
           {R"(not json)", "an unreadable file"},
       }) {
    std::ofstream(settings) << doc;
    refused({home_var}, why);
  }
  // One the test wrote itself is kept as it is.
  std::ofstream(settings) << R"({"environment":"local","custom_updater_manifest_url":"http://127.0.0.1:4000/l.json"})";
  EXPECT_NO_THROW(point_services_at_loopback({home_var}));
  std::ifstream in(settings);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("4000"), std::string::npos);
}

// Inside the test command nothing but loopback is reachable: a test that forgot a fake fails at once.
// Connecting a UDP socket only looks up a route, so this sends nothing even where a route exists.
TEST(NetworkIsolation, NothingButLoopbackIsReachableInsideTheTestCommand) {
  if (const char* v = std::getenv("PELMOR_NO_NETWORK"); !v || std::string(v) != "1")
    GTEST_SKIP() << "not run through scripts/no-network.sh (the test command runs every suite through it)";
  const auto route = [](int family, const void* addr, socklen_t len) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    const int r = ::connect(fd, static_cast<const sockaddr*>(addr), len);
    const int err = errno;
    ::close(fd);
    return r == 0 ? std::string("reachable") : std::string(std::strerror(err));
  };
  for (const char* ip : {"192.0.2.1", "10.0.0.1", "192.168.1.1", "255.255.255.255"}) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, ip, &a.sin_addr), 1);
    ASSERT_NE(route(AF_INET, &a, sizeof a), "reachable") << ip;
  }
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr), 1);
  ASSERT_NE(route(AF_INET6, &a6, sizeof a6), "reachable");
  // Loopback still works, and no name but localhost resolves (asked only now that no route leaves the
  // machine, so the query cannot either).
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_port = htons(9);
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(route(AF_INET, &lo, sizeof lo), "reachable");
  addrinfo* found = nullptr;
  EXPECT_NE(::getaddrinfo("updates.pelmor.example", "443", nullptr, &found), 0);
  if (found) ::freeaddrinfo(found);
}

}  // namespace
}  // namespace pelmor::test
