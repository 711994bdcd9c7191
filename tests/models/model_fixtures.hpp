#pragma once
// Fixtures of the model library tests: a fake runtime whose python is the real interpreter with a
// fake huggingface_hub (it "downloads" from a local folder), a canned python that prints given
// lines, an event recorder and a cache-tree builder.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "base/json.hpp"
#include "command/event_sink.hpp"
#include "support/files.hpp"

namespace pelmor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hub client the script imports. Repositories are folders under $FAKE_HUB_SOURCE named
// "<owner>__<name>". FAKE_HUB_MODE: ok | fail (snapshot_download raises) | list_fail (the listing
// raises) | offline (snapshot_download raises the hub's error for no connection and nothing in the
// local cache) | hang (after FAKE_HUB_HANG_AFTER bytes the download waits until it is killed) | hang_tree
// (a child that holds the output pipes is started, its pid written to $FAKE_HUB_SOURCE.child, then
// the download waits until it is killed);
// FAKE_HUB_DELAY seconds between 16 KiB chunks. A "transformers" package is there too, so the
// runtime's import check passes.
// Files grow as .incomplete partials in the mirrored folder below <local_dir>/.cache/huggingface/
// download and are renamed into place when whole; a partial left behind is continued.
inline constexpr const char* FAKE_HUB = R"PY(
import os, sys, time
SOURCE = os.environ["FAKE_HUB_SOURCE"]
MODE = os.environ.get("FAKE_HUB_MODE", "ok")
HANG_AFTER = int(os.environ.get("FAKE_HUB_HANG_AFTER", "0"))
DELAY = float(os.environ.get("FAKE_HUB_DELAY", "0"))
CHUNK = 16384

class _File:
    def __init__(self, path, size):
        self.path = path
        self.size = size

class _Folder:
    def __init__(self, path):
        self.path = path

def _root(repo_id):
    return os.path.join(SOURCE, repo_id.replace("/", "__"))

def _files(repo_id):
    root = _root(repo_id)
    if not os.path.isdir(root):
        raise RuntimeError("404 Client Error: Repository Not Found for url: https://hub.invalid/api/models/" + repo_id)
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel != ".":
            out.append(_Folder(rel))
        for name in sorted(filenames):
            p = name if rel == "." else rel + "/" + name
            out.append(_File(p, os.path.getsize(os.path.join(dirpath, name))))
    return out

class HfApi:
    def list_repo_tree(self, repo_id, repo_type=None, recursive=False, expand=False):
        if MODE == "list_fail":
            raise RuntimeError("401 Client Error: Unauthorized for url: https://hub.invalid/api/models/" + repo_id)
        for entry in _files(repo_id):
            yield entry

class LocalEntryNotFoundError(Exception):
    pass

def snapshot_download(repo_id, repo_type=None, local_dir=None, local_dir_use_symlinks=None):
    if MODE == "fail":
        raise RuntimeError("fake hub refused " + repo_id)
    if MODE == "offline":
        raise LocalEntryNotFoundError(
            "An error happened while trying to locate the files on the Hub and we cannot find the appropriate"
            " snapshot folder for the specified revision on the local disk. Please check your internet connection"
            " and try again.")
    if MODE == "hang_tree":
        import subprocess
        # A helper that keeps the output pipes open, then a wait for ever.
        helper = subprocess.Popen(["sleep", "300"])
        with open(SOURCE + ".child", "w") as f:
            f.write(str(helper.pid))
        while True:
            time.sleep(1)
    written = 0
    for entry in _files(repo_id):
        if not isinstance(entry, _File):
            continue
        dest = os.path.join(local_dir, *entry.path.split("/"))
        if os.path.exists(dest) and os.path.getsize(dest) == entry.size:
            continue
        parts = entry.path.split("/")
        cache = os.path.join(local_dir, ".cache", "huggingface", "download", *parts[:-1])
        os.makedirs(cache, exist_ok=True)
        partial = os.path.join(cache, parts[-1] + ".incomplete")
        done = os.path.getsize(partial) if os.path.exists(partial) else 0
        with open(os.path.join(_root(repo_id), *parts), "rb") as src, open(partial, "ab") as out:
            src.seek(done)
            while True:
                if MODE == "hang" and written >= HANG_AFTER:
                    out.flush()
                    while True:
                        time.sleep(1)
                chunk = src.read(CHUNK)
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                written += len(chunk)
                if DELAY:
                    time.sleep(DELAY)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.replace(partial, dest)
    return local_dir
)PY";

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The real interpreter behind any shim.
inline std::string real_python() {
  static const std::string path = [] {
    std::string out;
    if (FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r")) {
      std::array<char, 512> buf{};
      while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  return path;
}

inline void write_executable(const fs::path& p, const std::string& text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

// <root>/modules/lerobot-pelmor/.venv/bin/python and the hub repositories it serves.
class FakeRuntime {
 public:
  // `root` is the project root (or the app data folder) holding modules/lerobot-pelmor.
  explicit FakeRuntime(fs::path root) : m_root(std::move(root)) {
    write_file(lib() / "huggingface_hub" / "__init__.py", FAKE_HUB);
    write_file(lib() / "transformers" / "__init__.py", "");
    fs::create_directories(source());
    set_mode("ok");
  }
  const fs::path& project() const { return m_root; }
  fs::path python() const { return m_root / "modules/lerobot-pelmor/.venv/bin/python"; }
  fs::path lib() const { return m_root / "fake-lib"; }
  fs::path source() const { return m_root / "hub"; }

  // Adds a repository file of `size` bytes.
  void add_file(const std::string& repo, const std::string& path, std::size_t size, char fill = 'x') {
    std::string dir = repo;
    dir.replace(dir.find('/'), 1, "__");
    write_file(source() / dir / path, std::string(size, fill));
  }

  void set_mode(const std::string& mode, std::size_t hang_after = 0, double delay = 0) {
    write_executable(python(), "#!/bin/sh\nexport PYTHONPATH=" + shell_quote(lib().string()) +
                                   "\nexport FAKE_HUB_SOURCE=" + shell_quote(source().string()) +
                                   "\nexport FAKE_HUB_MODE=" + mode + "\nexport FAKE_HUB_HANG_AFTER=" +
                                   std::to_string(hang_after) + "\nexport FAKE_HUB_DELAY=" + std::to_string(delay) +
                                   "\nexec " + shell_quote(real_python()) + " \"$@\"\n");
  }

  // A python that ignores the script: prints `stdout_text`, writes `stderr_text`, exits with `code`.
  void set_canned(const std::string& stdout_text, const std::string& stderr_text, int code) {
    write_file(m_root / "canned.out", stdout_text);
    write_file(m_root / "canned.err", stderr_text);
    write_executable(python(), "#!/bin/sh\ncat " + shell_quote((m_root / "canned.out").string()) + "\ncat " +
                                   shell_quote((m_root / "canned.err").string()) + " >&2\nexit " +
                                   std::to_string(code) + "\n");
  }

 private:
  fs::path m_root;
};

// Records every event, in order, with waiting helpers.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
    m_cv.notify_all();
  }
  std::vector<Json> payloads(const std::string& name = "ai-model-download-progress") {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (const auto& [n, p] : m_events)
      if (n == name) out.push_back(p);
    return out;
  }
  bool wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : m_events)
        if (pred(p)) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::pair<std::string, Json>> m_events;
};

}  // namespace pelmor::test
