// A 64 MiB download from a cpp-httplib server on 127.0.0.1: our HttpClient (temporary file, fsync,
// rename, checks and callbacks) side by side with a bare libcurl easy handle writing the same body to
// a file, with and without an fsync, to show what the client's safety costs.
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "services/http/http_client.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t BODY_SIZE = std::size_t{64} << 20;
constexpr std::size_t PIECE = std::size_t{1} << 20;

class BigBodyServer {
 public:
  BigBodyServer() : m_piece(PIECE, 'z') {
    m_server.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(BODY_SIZE, "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 return sink.write(m_piece.data(), std::min(length, m_piece.size()));
                               });
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("cannot bind the benchmark server");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::yield();
  }
  ~BigBodyServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/big"; }

 private:
  std::string m_piece;
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// On the build machine's disk (not tmpfs), so the fsync is a real one.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::current_path() / "http-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~BenchFolder() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

BigBodyServer& server() {
  static BigBodyServer s;
  return s;
}

void BM_HttpClientDownload(benchmark::State& state) {
  BenchFolder folder;
  auto client = pelmor::http::make_curl_client();
  pelmor::http::Request request;
  request.url = server().url();
  for (auto _ : state) {
    auto r = client->download(request, folder.path() / "body.bin");
    if (!r || r->status != 200) {
      state.SkipWithError(r ? "status not 200" : r.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

std::size_t write_to_fd(char* data, std::size_t size, std::size_t n, void* user) {
  const int fd = *static_cast<int*>(user);
  std::size_t done = 0;
  while (done < size * n) {
    const ssize_t w = ::write(fd, data + done, size * n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

void bare_curl(benchmark::State& state, bool fsync) {
  BenchFolder folder;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const fs::path dest = folder.path() / "body.bin";
  const std::string url = server().url();
  for (auto _ : state) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_to_fd);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &fd);
    const CURLcode rc = curl_easy_perform(h.get());
    if (fsync) ::fsync(fd);
    ::close(fd);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_SIZE));
}

void BM_BareCurlToFile(benchmark::State& state) { bare_curl(state, false); }
void BM_BareCurlToFileWithFsync(benchmark::State& state) { bare_curl(state, true); }

BENCHMARK(BM_HttpClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCurlToFileWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
