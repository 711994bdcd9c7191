#pragma once
// Loopback stand-ins for what runtime setup talks to: a release server (archive, checksum, tags
// listing, update manifest, with broken variants) and a fake uv that builds a fake virtual
// environment whose interpreter and post-install program behave as the real ones answer.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "setup/fake_uv_script.hpp"
#include "setup/zip_builder.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

// The runtime archive: the folder lerobot-pelmor with members of every method.
inline std::string runtime_archive(const std::string& marker = "0.1.20") {
  return build_zip({{"lerobot-pelmor/", "", 0},
                    {"lerobot-pelmor/pyproject.toml", "[project]\nname = \"lerobot-pelmor\"\n", 8},
                    {"lerobot-pelmor/RELEASE", marker, 0},
                    {"lerobot-pelmor/src/a.py", std::string(5000, 'a'), 12},
                    {"lerobot-pelmor/src/b.py", std::string(5000, 'b'), 93}});
}

// The signature a ZIP archive's first record begins with.
inline constexpr const char* ZIP_START = "PK\x03\x04";

class ReleaseServer {
 public:
  ReleaseServer() {
    m_server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      wait_while_held(req.path);
      std::lock_guard lock(m_mutex);
      m_hits[req.path]++;
      if (req.path.starts_with("/trunc/")) {
        const std::string body =
            m_files.count("/rel/" + req.path.substr(7)) ? m_files["/rel/" + req.path.substr(7)] : "";
        res.set_content_provider(body.size(), "application/zip",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= body.size() / 2) return false;  // the connection drops
                                   sink.write(body.data() + offset, body.size() / 2 - offset);
                                   return true;
                                 });
        return;
      }
      if (req.path.starts_with("/stall/")) {
        // Half of the archive, then nothing more on a connection that stays open until the server stops.
        const std::string body =
            m_files.count("/rel/" + req.path.substr(7)) ? m_files["/rel/" + req.path.substr(7)] : "";
        res.set_content_provider(body.size(), "application/zip",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset < body.size() / 2)
                                     return sink.write(body.data() + offset, body.size() / 2 - offset);
                                   std::unique_lock lock(m_stop_mutex);
                                   m_stop_cv.wait(lock, [this] { return m_stopping; });
                                   return false;
                                 });
        return;
      }
      if (req.path.starts_with("/endless/")) {
        // A body that never ends, in 64 KiB pieces, until the client goes away; a ".zip" one begins
        // as an archive does.
        const bool zip = req.path.ends_with(".zip");
        res.set_chunked_content_provider("application/octet-stream", [zip](size_t offset, httplib::DataSink& sink) {
          static const std::string piece(64 << 10, '7');
          if (zip && offset == 0 && !sink.write(ZIP_START, 4)) return false;
          return sink.write(piece.data(), piece.size());
        });
        return;
      }
      if (req.path.starts_with("/trickle/")) {
        // The start of an archive, then one byte at a time, never stalling long enough for a stall limit.
        res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(ZIP_START, 4);
          std::unique_lock lock(m_stop_mutex);
          if (m_stop_cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_stopping; })) return false;
          return sink.write("P", 1);
        });
        return;
      }
      auto it = m_files.find(req.path);
      if (it == m_files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    if (!eventually([this] { return m_server.is_running(); }))
      throw std::runtime_error("the release server did not start");
  }
  ~ReleaseServer() {
    {
      std::lock_guard lock(m_stop_mutex);
      m_stopping = true;
    }
    m_stop_cv.notify_all();
    m_server.stop();
    m_thread.join();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::move(body);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_hits[path];
  }
  // Requests for `path` after the first `pass` of them wait (unanswered) until it is let go or the
  // server stops.
  void hold(const std::string& path, int pass = 0) {
    std::lock_guard lock(m_stop_mutex);
    m_held[path] = Held{pass, 0};
  }
  void let_go(const std::string& path) {
    {
      std::lock_guard lock(m_stop_mutex);
      m_held.erase(path);
    }
    m_stop_cv.notify_all();
  }
  // The requests for a held path waiting now.
  int waiting(const std::string& path) {
    std::lock_guard lock(m_stop_mutex);
    auto it = m_held.find(path);
    return it == m_held.end() ? 0 : it->second.waiting;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

  // A published release: archive, its checksum file, a tags listing and a manifest naming it.
  void publish(const std::string& version, const std::string& archive) {
    const std::string name = "lerobot-pelmor_pelmor-" + version + ".zip";
    put("/rel/" + name, archive);
    put("/rel/" + name + ".sha256", sha256_hex(archive) + "  " + name + "\n");
    put("/bad/" + name, archive.substr(0, archive.size() - 30) + std::string(30, 'X'));
    put("/tags", R"([{"name":"kiosk/9.9.9"},{"name":"pelmor/)" + version +
                     R"(","commit":{"sha":"ABCDEF1234"}},{"name":"pelmor/0.1.2"}])");
    put("/latest.json",
        R"({"version":"0.2.0","notes":" New things ","force":true,"modules":{"lerobot-pelmor":{"tag":"pelmor/)" +
            version + R"(","zip_url":")" + url("/rel/" + name) + R"("}}})");
  }

 private:
  void wait_while_held(const std::string& path) {
    std::unique_lock lock(m_stop_mutex);
    auto it = m_held.find(path);
    if (it == m_held.end()) return;
    if (it->second.pass > 0) {
      --it->second.pass;
      return;
    }
    ++it->second.waiting;
    m_stop_cv.wait(lock, [&] { return m_stopping || !m_held.count(path); });
    if (auto left = m_held.find(path); left != m_held.end()) --left->second.waiting;
  }

  httplib::Server m_server;
  std::mutex m_stop_mutex;
  std::condition_variable m_stop_cv;
  bool m_stopping = false;
  struct Held {
    int pass;     // requests still let through
    int waiting;  // requests waiting now
  };
  std::map<std::string, Held> m_held;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::map<std::string, int> m_hits;
};

// A fake uv: "venv" makes .venv/bin/python (answers --version, runs a script file given to it, imports
// "transformers" once the reinstall ran) and a pyvenv.cfg; "pip install" makes .venv/bin/tandrell-setup
// and an editable-install .pth file. Like the real tools, every script's first line and the .pth name
// the folder's absolute (resolved) path, so a runtime built at one path and moved to another breaks.
// Each call is appended to $FAKE_UV_LOG. With $FAKE_HOLD_AT set to "venv", "pip" or "setup", that step
// writes its pid to $FAKE_HOLD_DIR/<step>.pid and stops there (sleeps) half done, to be killed.
// With $FAKE_TREE_AT set to one of them, that step first starts a child in its own process group and
// one in a session of its own (setsid), writes its pid and theirs to $FAKE_HOLD_DIR/<step>.tree, and
// then holds the same way.
inline void write_fake_uv(const std::filesystem::path& path) {
  write_file_or_throw(path, FAKE_UV_SCRIPT);
  ::chmod(path.c_str(), 0755);
}

}  // namespace pelmor::test
