// The real program against update services that accept the connection and then never answer: the
// start-up router still shows its first page within a few seconds, the checks going on behind it.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/e2e_program.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

// Accepts on 127.0.0.1 and keeps every connection open without a byte of answer.
class SilentService {
 public:
  SilentService() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("silent service");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] {
      while (!m_stop) {
        const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(m_mutex);
        m_open.push_back(c);
      }
    });
  }
  ~SilentService() {
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    // Wakes accept() with a connection of our own.
    const int poke = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(m_port));
    (void)::connect(poke, reinterpret_cast<sockaddr*>(&a), sizeof a);
    m_thread.join();
    ::close(poke);
    ::close(m_fd);
    for (int c : m_open) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  std::size_t accepted() {
    std::lock_guard lock(m_mutex);
    return m_open.size();
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<int> m_open;
};

TEST(StartupEndToEnd, ServicesThatNeverAnswerDoNotHoldTheFirstPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  TempHome home;
  SilentService silent;
  const fs::path run = home.root() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  // Both network checks go to the silent service, through the settings a user would change.
  write_file(home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json",
             Json{{"environment", "local"}, {"custom_updater_manifest_url", silent.url("/latest.json")}}.dump());
  Program program({{"HOME", home.home().string()},
                   {"XDG_DATA_HOME", home.data_home().string()},
                   {"XDG_CACHE_HOME", (home.home() / ".cache").string()},
                   {"XDG_CONFIG_HOME", (home.root() / "config").string()},
                   {"XDG_RUNTIME_DIR", run.string()},
                   {"TANDRELL_UPDATER_URL", silent.url("/latest.json")},
                   {"TANDRELL_LEROBOT_TAGS_URL", silent.url("/tags")},
                   {"NO_PROXY", "127.0.0.1,localhost"},
                   {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"},
                   {"PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.10"},
                   {"NO_AT_BRIDGE", "1"},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
                  home.root() / "program.stderr");
  ASSERT_TRUE(program.wait_load([](const std::string& uri) { return !uri.empty(); })) << "the start page never loaded";
  ASSERT_FALSE(program.placeholder_page()) << E2E_NO_FRONT_END;
  // The router has asked; the service holds the requests.
  ASSERT_TRUE(program.page_until("return location.pathname === '/' || location.pathname.startsWith('/desktop');"));
  // No runtime is installed here, so the first page is the setup page.
  EXPECT_TRUE(program.page_until("return location.pathname.startsWith('/desktop/setup');", std::chrono::seconds(5)))
      << program.last_page_text.dump();
  EXPECT_GT(silent.accepted(), 0u);
  if (HasFailure()) print_program_stderr(home.root() / "program.stderr");
}

}  // namespace
}  // namespace pelmor::test
