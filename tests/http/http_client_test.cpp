// The libcurl client against cpp-httplib servers on 127.0.0.1 and 127.0.0.2: answers of every status,
// time-outs, truncated bodies, downloads that leave nothing behind, redirects and their checks,
// cancellation, progress and refused headers. Addresses that are not loopback are only ever refused;
// the proxy variables point at a connection trap on 127.0.0.1 to show no request was sent for them.
#include "services/http/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "http/loopback.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace pelmor::http {
namespace {

namespace fs = std::filesystem;
using test::closed_port;
using test::ConnectionTrap;
using test::eventually;
using test::files_in;
using test::LoopbackServer;

Request plain_get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A folder of the test's own, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pelmor-http-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempFolder() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// The proxy variables aimed at a trap, so a request that should have been refused is caught on loopback.
struct ProxyTrap {
  ConnectionTrap trap;
  pelmor::test::EnvGuard env;
  ProxyTrap() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.set(name, trap.url());
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
  }
};

const std::string FILE_BODY = [] {
  std::string s;
  for (int i = 0; i < 100'000; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();

// Sends the first `sent` bytes of a body announced as `length`, then closes the connection.
void serve_truncated(httplib::Response& res, std::size_t length, std::size_t sent) {
  res.set_content_provider(length, "application/octet-stream",
                           [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                             const std::string part(sent, 'x');
                             sink.write(part.data(), part.size());
                             return false;
                           });
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = m_server.routes();
    r.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Reply", "Hello There");
      res.set_content("hello body", "text/plain");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    r.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    });
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_content(req.body, "text/plain");
    };
    r.Post("/echo", echo);
    r.Put("/echo", echo);
    r.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(FILE_BODY, "application/octet-stream");
    });
    r.Get("/truncated", [](const httplib::Request&, httplib::Response& res) { serve_truncated(res, 1000, 500); });
    r.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      m_server.gate().wait();
      res.set_content("late", "text/plain");
    });
    // Headers and a first piece, then nothing until the test ends.
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 const std::string part(4096, 's');
                                 sink.write(part.data(), part.size());
                                 m_server.gate().wait();
                                 return false;
                               });
    });
    // A byte every 20 ms, never stopping: data moves, too slowly to be a download.
    r.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("t", 1);
                                 return !m_server.gate().wait(std::chrono::milliseconds(20));
                               });
    });
    r.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= FILE_BODY.size()) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(8192, FILE_BODY.size() - offset);
        sink.write(FILE_BODY.data() + offset, n);
        return true;
      });
    });
    m_server.start();
  }

  std::shared_ptr<HttpClient> m_client = make_curl_client();
  LoopbackServer m_server;
};

TEST_F(HttpClientTest, EveryStatusIsAResponse) {
  struct Case {
    std::string method, path, body;
    long status;
    std::string reply, header_name, header_value;
  } cases[] = {
      {"GET", "/hello", "", 200, "hello body", "x-reply", "Hello There"},
      {"GET", "/missing", "", 404, "no such thing", "content-type", "text/plain"},
      {"GET", "/broken", "", 500, "boom", "content-type", "text/plain"},
      {"POST", "/echo", "posted bytes", 201, "posted bytes", "x-seen-token", "t-123"},
      {"POST", "/echo", "", 201, "", "x-seen-token", "t-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request request = plain_get(m_server.url(c.path));
    request.method = c.method;
    request.body = c.body;
    request.headers = {{"X-Token", "t-123"}};
    auto r = m_client->send(request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    EXPECT_EQ(r->header(c.header_name), c.header_value);
    EXPECT_EQ(r->effective_url, m_server.url(c.path));
    for (const auto& [name, value] : r->headers)
      EXPECT_FALSE(std::any_of(name.begin(), name.end(), [](unsigned char ch) { return std::isupper(ch); })) << name;
  }
  const auto seen = m_server.seen();
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen.front().header("X-Token"), "t-123");
}

// What reaches the server is the caller's headers and those HTTP needs (Host, the body's length),
// nothing the client adds of its own; a header the caller names itself is sent as the caller set it.
TEST_F(HttpClientTest, SendsTheCallersHeadersAndThoseOfTheProtocolAlone) {
  using Names = std::map<std::string, std::string>;
  const std::string host = "127.0.0.1:" + std::to_string(m_server.port());
  struct Case {
    std::string method, body;
    Headers headers;
    Names sent;
  };
  const std::vector<Case> cases = {
      {"GET", "", {}, {{"host", host}}},
      {"POST", "", {}, {{"host", host}, {"content-length", "0"}}},
      {"POST", "{}", {}, {{"host", host}, {"content-length", "2"}}},
      {"PUT", "doc", {}, {{"host", host}, {"content-length", "3"}}},
      {"POST",
       std::string(2 << 20, 'b'),
       {{"Content-Type", "application/json"}},
       {{"host", host}, {"content-length", std::to_string(2 << 20)}, {"content-type", "application/json"}}},
      {"GET",
       "",
       {{"Accept", "application/json"}, {"User-Agent", "PelmorStudio/kiosk-tag-check"}},
       {{"host", host}, {"accept", "application/json"}, {"user-agent", "PelmorStudio/kiosk-tag-check"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.headers.size()) + " headers and a body of " +
                 std::to_string(c.body.size()));
    Request request = plain_get(m_server.url(c.method == "GET" ? "/hello" : "/echo"));
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    request.max_body = 4 << 20;
    const std::size_t before = m_server.seen().size();
    auto r = m_client->send(request);
    ASSERT_TRUE(r) << r.error();
    const auto seen = m_server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    Names sent;
    for (const auto& [name, value] : seen.back().headers)
      if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) sent[ascii_lower(name)] = value;
    EXPECT_EQ(sent, c.sent);
  }
}

// A body is refused once it passes its cap; send() has a cap of its own when the request sets none, so
// an endless answer never fills memory, while download() streams to disk without one.
TEST_F(HttpClientTest, BodyCap) {
  m_server.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(64 << 10, '[');
      return sink.write(piece.data(), piece.size());
    });
  });
  m_server.routes().Get("/at-cap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(MAX_ANSWER_BYTES, 'c'), "application/json");
  });
  m_server.routes().Get("/past-cap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(MAX_ANSWER_BYTES + 1, 'c'), "application/json");
  });
  struct Case {
    std::string name, path;
    std::uint64_t cap;
    bool download;
    std::string error;  // empty: the whole body arrives
  } cases[] = {
      {"the request's cap", "/hello", 4, false, "the response body is larger than 4 bytes"},
      {"an endless answer under send's own cap", "/endless", 0, false,
       "the response body is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes"},
      {"an answer one byte past send's own cap", "/past-cap", 0, false,
       "the response body is larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes"},
      {"an answer of exactly send's own cap", "/at-cap", 0, false, ""},
      {"a larger cap set by the request", "/past-cap", MAX_ANSWER_BYTES * 2, false, ""},
      {"a download past send's cap", "/past-cap", 0, true, ""},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = plain_get(m_server.url(c.path));
    request.max_body = c.cap;
    auto r = c.download ? m_client->download(request, folder.path() / "answer.json") : m_client->send(request);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(c.download ? fs::file_size(folder.path() / "answer.json") : r->body.size(),
                c.path == "/at-cap" ? MAX_ANSWER_BYTES : MAX_ANSWER_BYTES + 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "error sending request for url (" + m_server.url(c.path) + "): " + c.error);
    }
  }
}

TEST_F(HttpClientTest, DownloadReplacesTheFileOnlyWhenComplete) {
  TempFolder folder;
  const fs::path dest = folder.path() / "model.bin";
  struct Case {
    std::string path;
    bool ok;
    long status;
    std::string content_after;
  } cases[] = {
      {"/missing", true, 404, "old"},  {"/broken", true, 500, "old"},      {"/truncated", false, 0, "old"},
      {"/file", true, 200, FILE_BODY}, {"/chunked", true, 200, FILE_BODY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pelmor::test::write_file(dest, "old");
    auto r = m_client->download(plain_get(m_server.url(c.path)), dest);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "");
    } else {
      EXPECT_TRUE(r.error().starts_with("error sending request for url (" + m_server.url(c.path) + "): ")) << r.error();
    }
    EXPECT_EQ(pelmor::test::read_file(dest), c.content_after);
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"model.bin"});
  }
}

TEST_F(HttpClientTest, DownloadIntoAMissingFolderFails) {
  TempFolder folder;
  auto r = m_client->download(plain_get(m_server.url("/file")), folder.path() / "absent" / "model.bin");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot create a temporary file in ")) << r.error();
  EXPECT_TRUE(files_in(folder.path()).empty());
  EXPECT_TRUE(m_server.seen().empty());
}

TEST_F(HttpClientTest, TruncatedBodyIsAnError) {
  auto r = m_client->send(plain_get(m_server.url("/truncated")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error sending request for url (" + m_server.url("/truncated") + "): "))
      << r.error();
}

TEST_F(HttpClientTest, TimeOuts) {
  struct Case {
    std::string name, path;
    std::chrono::milliseconds total;
    std::chrono::seconds stall;
    bool download;
    bool stall_with_total = false;
  } cases[] = {
      {"total limit, send", "/slow", std::chrono::milliseconds(300), std::chrono::seconds(30), false},
      {"total limit, download", "/slow", std::chrono::milliseconds(300), std::chrono::seconds(30), true},
      {"stall with no total limit, download", "/stall", std::chrono::milliseconds(0), std::chrono::seconds(1), true},
      {"stall with no total limit, send", "/stall", std::chrono::milliseconds(0), std::chrono::seconds(1), false},
      {"stall under a long total limit, download", "/stall", std::chrono::milliseconds(60'000), std::chrono::seconds(1),
       true, true},
  };
  TempFolder folder;
  const fs::path dest = folder.path() / "data.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmor::test::write_file(dest, "old");
    Request request = plain_get(m_server.url(c.path));
    request.total_timeout = c.total;
    request.stall_timeout = c.stall;
    request.stall_with_total = c.stall_with_total;
    auto r = c.download ? m_client->download(request, dest) : m_client->send(request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error sending request for url (" + m_server.url(c.path) + "): ")) << r.error();
    const bool stall = c.total.count() == 0 || c.stall_with_total;
    EXPECT_NE(r.error().find(stall ? "the transfer stalled: no data moved for 1 s" : "timed out"), std::string::npos)
        << r.error();
    EXPECT_EQ(pelmor::test::read_file(dest), "old");
    EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"data.bin"});
  }
}

// A trickle keeps the stall limit from ever tripping; the rate over a window ends it, in its own
// words, and leaves nothing behind. A cancel during a trickle is still a cancel.
TEST_F(HttpClientTest, ATrickleIsAStall) {
  struct Case {
    std::string name;
    std::chrono::milliseconds total;
    bool download, cancel;
  } cases[] = {
      {"no total limit, download", std::chrono::milliseconds(0), true, false},
      {"no total limit, send", std::chrono::milliseconds(0), false, false},
      {"under a long total limit, download", std::chrono::milliseconds(60'000), true, false},
      {"cancelled while trickling", std::chrono::milliseconds(0), true, true},
  };
  TempFolder folder;
  const fs::path dest = folder.path() / "data.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = plain_get(m_server.url("/trickle"));
    request.total_timeout = c.total;
    request.stall_with_total = c.total.count() > 0;
    request.stall_timeout = std::chrono::seconds(30);
    request.min_rate_bytes = 4096;
    request.min_rate_window = std::chrono::milliseconds(c.cancel ? 60'000 : 1'500);
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    if (c.cancel) {
      request.on_progress = [flag = request.cancel](std::uint64_t n, std::optional<std::uint64_t>) {
        if (n >= 5) *flag = true;
        return true;
      };
    }
    auto r = c.download ? m_client->download(request, dest) : m_client->send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.cancel ? std::string(CANCELLED_TEXT)
                                  : "error sending request for url (" + m_server.url("/trickle") +
                                        "): the transfer stalled: less than 4 KiB arrived in 1500 ms");
    EXPECT_TRUE(files_in(folder.path()).empty());
  }
}

// A download is bounded by its size as well: a body that keeps moving, fast enough for the rate
// window, ends as too slow once it has taken longer than its size needs at the floor rate (plus the
// window); a line well above the floor brings the same size in whole. Scaled down: a floor of 8 KiB/s.
TEST_F(HttpClientTest, ADownloadIsBoundedByItsSize) {
  // `size` bytes in pieces of `piece`, one every `every`.
  const auto paced = [this](std::size_t size, std::size_t piece, std::chrono::milliseconds every) {
    return [this, size, piece, every](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/zip",
                               [this, size, piece, every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const std::string part(std::min(piece, size - offset), 'z');
                                 if (!sink.write(part.data(), part.size())) return false;
                                 return !m_server.gate().wait(every);
                               });
    };
  };
  // About 3 KiB/s against the floor's 8 KiB/s, and about 100 KiB/s.
  m_server.routes().Get("/crawl", paced(16 << 10, 64, std::chrono::milliseconds(20)));
  m_server.routes().Get("/line", paced(32 << 10, 1 << 10, std::chrono::milliseconds(10)));
  struct Case {
    std::string path;
    bool completes;
  } cases[] = {{"/crawl", false}, {"/line", true}};
  TempFolder folder;
  const fs::path dest = folder.path() / "archive.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request request = plain_get(m_server.url(c.path));
    request.total_timeout = std::chrono::milliseconds(60'000);
    request.stall_with_total = true;
    request.min_rate_bytes = 0;
    request.min_rate_window = std::chrono::milliseconds(200);
    request.min_average_rate = 8 << 10;
    auto r = m_client->download(request, dest);
    if (c.completes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(fs::file_size(dest), 32u << 10);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("error sending request for url (" + m_server.url(c.path) +
                                        "): the transfer is too slow: "))
          << r.error();
      EXPECT_NE(r.error().find(" of 16384 bytes arrived in "), std::string::npos) << r.error();
      EXPECT_TRUE(r.error().ends_with(" s, below 8 KiB a second")) << r.error();
      EXPECT_TRUE(files_in(folder.path()).empty());
    }
  }
}

TEST_F(HttpClientTest, Cancellation) {
  enum class How { FlagFromAnotherThread, CallbackSaysStop, FlagSetBefore };
  struct Case {
    std::string name;
    How how;
  } cases[] = {
      {"flag set from another thread while the server stalls", How::FlagFromAnotherThread},
      {"progress callback answers false", How::CallbackSaysStop},
      {"flag set before the call", How::FlagSetBefore},
  };
  TempFolder folder;
  const fs::path dest = folder.path() / "data.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto requests_before = m_server.seen().size();
    Request request = plain_get(m_server.url("/stall"));
    request.total_timeout = std::chrono::milliseconds(0);
    request.cancel = std::make_shared<std::atomic<bool>>(c.how == How::FlagSetBefore);
    std::atomic<std::uint64_t> received{0};
    request.on_progress = [&](std::uint64_t n, std::optional<std::uint64_t>) {
      received = n;
      return c.how != How::CallbackSaysStop;
    };
    std::jthread canceller;
    if (c.how == How::FlagFromAnotherThread) {
      canceller = std::jthread([&, flag = request.cancel] {
        if (eventually([&] { return received.load() > 0; })) *flag = true;
      });
    }
    auto r = m_client->download(request, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CANCELLED_TEXT);
    EXPECT_TRUE(files_in(folder.path()).empty());
    if (c.how == How::FlagSetBefore) {
      EXPECT_EQ(m_server.seen().size(), requests_before);
    }
  }
}

TEST_F(HttpClientTest, ProgressValues) {
  struct Case {
    std::string path;
    bool download;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"/file", false, FILE_BODY.size()},
      {"/file", true, FILE_BODY.size()},
      {"/chunked", true, std::nullopt},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.download ? " download" : " send"));
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    Request request = plain_get(m_server.url(c.path));
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      calls.emplace_back(received, total);
      return true;
    };
    auto r = c.download ? m_client->download(request, folder.path() / "f") : m_client->send(request);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].second, c.total);
      if (i > 0) {
        EXPECT_GT(calls[i].first, calls[i - 1].first);
      }
    }
    EXPECT_EQ(calls.back().first, FILE_BODY.size());
  }
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreRefused) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"X-Token", "secret\r\nX-Injected: 1", "refused request header X-Token: its value holds CR, LF or NUL"},
      {"X-Token", "secret\nX-Injected: 1", "refused request header X-Token: its value holds CR, LF or NUL"},
      {"X-Token", std::string("secret\0x", 8), "refused request header X-Token: its value holds CR, LF or NUL"},
      {"X-Bad\r\nX-Injected", "1",
       "refused request header number 2: a header name is a token without spaces, colons, CR or LF"},
      {"Bad Name", "1", "refused request header number 2: a header name is a token without spaces, colons, CR or LF"},
      {"X-Colon:", "1", "refused request header number 2: a header name is a token without spaces, colons, CR or LF"},
      {"", "1", "refused request header number 2: a header name is a token without spaces, colons, CR or LF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Request request = plain_get(m_server.url("/hello"));
    request.headers = {{"Accept", "*/*"}, {c.name, c.value}};
    auto r = m_client->send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  Request request = plain_get(m_server.url("/hello"));
  request.method = "GET /other HTTP/1.1\r\nX-Injected: 1\r\n";
  auto r = m_client->send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused an HTTP method that is not a token");
  EXPECT_TRUE(m_server.seen().empty());
}

TEST(HttpClient, ConnectFailuresNameTheAddressWithoutCredentials) {
  const std::string port = std::to_string(closed_port());
  struct Case {
    std::string url, redacted;
  } cases[] = {
      {"https://127.0.0.1:" + port + "/x", "https://127.0.0.1:" + port + "/x"},
      {"http://127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/x"},
      {"https://someone:hunter2@127.0.0.1:" + port + "/x?token=abc123#k", "https://127.0.0.1:" + port + "/x"},
  };
  auto client = make_curl_client();
  for (const auto& c : cases) {
    auto r = client->send(plain_get(c.url));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error sending request for url (" + c.redacted + "): ")) << r.error();
    for (const char* secret : {"someone", "hunter2", "token", "abc123"})
      EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
  }
}

// Redirects between 127.0.0.1 and 127.0.0.2 (another host to the client).
TEST(HttpClient, RedirectsDropCredentialsWhenTheHostChanges) {
  LoopbackServer here("127.0.0.1"), there("127.0.0.2");
  for (LoopbackServer* s : {&here, &there}) {
    s->routes().Get(
        "/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("final body", "text/plain"); });
  }
  there.start();
  auto& r = here.routes();
  r.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
  r.Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'r'), "text/plain");  // a redirect body that must not reach the file
    res.status = 302;
    res.set_header("Location", there.url("/final"));
  });
  r.Post("/see-other",
         [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(there.url("/final"), 303); });
  r.Post("/keep-post", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final-post", 307); });
  r.Post("/final-post",
         [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
  r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  here.start();

  struct Case {
    std::string method, path;
    LoopbackServer* final_server;
    std::string final_method, final_path;
    bool credentials_kept;
  } cases[] = {
      {"GET", "/to-same", &here, "GET", "/final", true},
      {"GET", "/to-other", &there, "GET", "/final", false},
      {"POST", "/see-other", &there, "GET", "/final", false},
      {"POST", "/keep-post", &here, "POST", "/final-post", true},
  };
  auto client = make_curl_client();
  TempFolder folder;
  for (const auto& c : cases) {
    for (bool download : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.path + (download ? " download" : " send"));
      Request request = plain_get(here.url(c.path));
      request.method = c.method;
      request.body = c.method == "POST" ? "the body" : "";
      request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=abc"}, {"X-Other", "kept"}};
      const fs::path dest = folder.path() / "out";
      auto r = download ? client->download(request, dest) : client->send(request);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->effective_url, c.final_server->url(c.final_path));
      const std::string expected_body = c.final_method == "POST" ? "the body" : "final body";
      EXPECT_EQ(download ? pelmor::test::read_file(dest) : r->body, expected_body);
      const auto seen = c.final_server->seen();
      ASSERT_FALSE(seen.empty());
      const auto& last = seen.back();
      EXPECT_EQ(last.method, c.final_method);
      EXPECT_EQ(last.path, c.final_path);
      EXPECT_EQ(last.header("Authorization"), c.credentials_kept ? "Bearer secret" : "");
      EXPECT_EQ(last.header("Cookie"), c.credentials_kept ? "session=abc" : "");
      EXPECT_EQ(last.header("X-Other"), "kept");
    }
  }
  auto loop = client->send(plain_get(here.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), "stopped after 10 redirects from " + here.url("/loop"));
  Request no_follow = plain_get(here.url("/to-same"));
  no_follow.follow_redirects = false;
  auto kept = client->send(no_follow);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/final");
}

// Plain HTTP to a host that is not loopback, directly or through a redirect, is refused before any
// packet: with the proxy variables aimed at a trap, a sent request would show up there. The last
// case is allowed (https to a remote host) and does reach the trap, which shows the trap works.
TEST(HttpClient, RefusedTransportsSendNothing) {
  ProxyTrap proxy;
  LoopbackServer server;
  auto& r = server.routes();
  const auto redirect_to = [&r](const std::string& path, const std::string& target) {
    r.Get(path, [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
  };
  redirect_to("/remote-http", "http://192.0.2.10/x");
  redirect_to("/remote-http-credentials", "http://user:hunter2@192.0.2.10/x?token=abc123");
  redirect_to("/ftp", "ftp://127.0.0.1/x");
  redirect_to("/remote-https", "https://192.0.2.10/x");
  server.start();

  const std::string from = server.url("");
  struct Case {
    std::string url, error;
    bool reaches_trap;
  } cases[] = {
      {"http://192.0.2.10/x", "refused http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https",
       false},
      {"http://user:hunter2@192.0.2.10/x?token=abc123",
       "refused http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https", false},
      {"ftp://127.0.0.1/x", "refused ftp://127.0.0.1/x: only http and https are allowed", false},
      {"file:///etc/passwd", "refused file:///etc/passwd: only http and https are allowed", false},
      {"127.0.0.1/x", "refused an address that is not a valid URL: 127.0.0.1/x", false},
      {from + "/remote-http",
       "refused the redirect from " + from +
           "/remote-http to http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https",
       false},
      {from + "/remote-http-credentials",
       "refused the redirect from " + from +
           "/remote-http-credentials to http://192.0.2.10/x: plain HTTP is allowed only to loopback hosts; use https",
       false},
      {from + "/ftp",
       "refused the redirect from " + from + "/ftp to ftp://127.0.0.1/x: only http and https are allowed", false},
      {from + "/remote-https", "", true},
  };
  auto client = make_curl_client();
  TempFolder folder;
  for (const auto& c : cases) {
    for (bool download : {false, true}) {
      SCOPED_TRACE(c.url + (download ? " download" : " send"));
      const int trapped_before = proxy.trap.connections();
      auto result = download ? client->download(plain_get(c.url), folder.path() / "f") : client->send(plain_get(c.url));
      ASSERT_FALSE(result);
      if (c.reaches_trap) {
        EXPECT_TRUE(eventually([&] { return proxy.trap.connections() > trapped_before; }));
      } else {
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(proxy.trap.connections(), trapped_before);
      }
      EXPECT_TRUE(files_in(folder.path()).empty());
    }
  }
  // The loopback server was reached directly, never through the proxy.
  EXPECT_EQ(server.seen().size(), 2 * 4u);
}

}  // namespace
}  // namespace pelmor::http
