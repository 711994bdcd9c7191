#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"

namespace pelmor::shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A running program answers at once; one still starting (its own bus, the database, the window) is
// waited for this long before the start ends without its answer.
constexpr auto HANDOVER_WAIT = 30s;
// One request to bring the window forward; a program whose loop has ended never answers it.
constexpr gint ACTIVATE_WAIT_MS = 3000;
// A bus that takes a connection and never authenticates it.
constexpr auto CONNECT_WAIT = 3s;
// How long a start waits for an ending program's name on the environment's bus.
constexpr auto NAME_WAIT = 5s;
constexpr auto RETRY = 50ms;
// More than any address.
constexpr std::size_t MAX_LOCK_TEXT = 4096;
// A start that holds the data folder's lock does a few calls only, then lets it go.
constexpr auto FOLDER_LOCK_WAIT = 2s;

// GApplication's object path for an application id.
std::string object_path_of(std::string_view id) {
  std::string path = "/";
  for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GErrorPtr error;
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, error.out()));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

enum class Activation {
  Answered,
  // It holds its name and never answered within the call's time limit (stopped, or its loop hangs):
  // waiting on would not make it answer.
  Unanswered,
  // It did not take the call (gone, ending, no name yet).
  Refused,
};

// Asks the running program to bring its window forward, and waits for its answer.
Activation activate_running(GDBusConnection* bus, const char* name) {
  GErrorPtr error;
  const std::string path = object_path_of(name);
  const GVariantPtr reply(
      g_dbus_connection_call_sync(bus, name, path.c_str(), "org.freedesktop.Application", "Activate",
                                  g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, ACTIVATE_WAIT_MS, nullptr, error.out()));
  if (reply) return Activation::Answered;
  return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Activation::Unanswered
                                                                                 : Activation::Refused;
}

// A connection to the bus at `address`, given up after CONNECT_WAIT.
GObjectPtr<GDBusConnection> connect_bus(const std::string& address) {
  const GObjectPtr<GCancellable> cancel(g_cancellable_new());
  std::jthread timer([c = cancel.get()](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, CONNECT_WAIT, [] { return false; });
    if (!stop.stop_requested()) g_cancellable_cancel(c);
  });
  // Flag sets: values that no single enumerator names.
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancel.get(), error.out()));
  timer.request_stop();
  return bus;
}

// The program holding the lock, reached on the bus it wrote: Answered once it has brought its window
// forward; Refused while it has no name there yet, or no longer (it is ending).
Activation hand_over(const std::string& address, const std::string& id) {
  const GObjectPtr<GDBusConnection> bus = connect_bus(address);
  if (!bus || !name_has_owner(bus.get(), id.c_str())) return Activation::Refused;
  return activate_running(bus.get(), id.c_str());
}

// What the holder wrote into the lock file: nullopt while it has written no whole line yet; empty
// when it answers on no bus a start may reach.
std::optional<std::string> published_address(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  auto text = read_all(fd, MAX_LOCK_TEXT);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  return reachable_bus_address(*text) ? *text : std::string();
}

// The lock file a start may take: a regular file with no other name (truncating it then loses
// nothing of another file's).
bool is_lock_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Holds the data folder's own lock while a start sets a lock's name free, so no two do at once and
// none moves a lock file another start has just made. Bounded: the holder does a few calls only.
class FolderLock {
 public:
  explicit FolderLock(int dir) : m_dir(dir) {
    const auto deadline = Clock::now() + FOLDER_LOCK_WAIT;
    while (retry_on_eintr([&] { return ::flock(m_dir, LOCK_EX | LOCK_NB); }) != 0) {
      if (errno != EWOULDBLOCK || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(10ms);
    }
    m_held = true;
  }
  ~FolderLock() {
    if (m_held) ::flock(m_dir, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return m_held; }

 private:
  int m_dir;
  bool m_held = false;
};

// Moves what stands at the lock's name and is no lock file (a folder, a link, a FIFO, another file's
// second name: only this user can put one there) aside under a name of its own, where it is kept.
// Nothing to do when a lock file is there by now, or nothing is.
Result<void> set_aside(int dir, const std::string& name) {
  const FolderLock folder(dir);
  if (!folder.held()) return std::unexpected(std::string("the data folder stays locked"));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void>{} : std::unexpected(os_error_text(errno));
  if (is_lock_file(st)) return {};
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  const std::string aside = fmt::format("{}.set-aside-{}-{}", name, ::getpid(), stamp);
  if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) != 0 &&
      (errno != EINVAL || ::renameat(dir, name.c_str(), dir, aside.c_str()) != 0))
    return std::unexpected(os_error_text(errno));
  log_diagnostic("Single-instance lock: {} was not a lock file; it is kept as {}", name, aside);
  return {};
}

// Opens the lock file at `name` in `dir` without following a link, and never blocks on what stands
// there; sets aside what is no lock file and makes the file anew.
Result<UniqueFd> open_lock_at(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(retry_on_eintr([&] {
      return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    }));
    struct stat st {};
    if (fd) {
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
      if (is_lock_file(st)) return fd;
    } else if (const int error = errno;
               ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || is_lock_file(st)) {
      return std::unexpected(os_error_text(error));
    }
    fd.reset();
    PELMOR_TRY_VOID(set_aside(dir, name));
  }
  return std::unexpected(std::string("what stands at its name keeps changing"));
}

// The lock file of this home's data folder and mode, open; none when there is no such folder or it
// cannot be made.
UniqueFd open_lock(bool kiosk) {
  const auto data = directory::app_data_dir();
  if (!data) return {};
  if (auto ec = create_dir_all(*data)) {
    log_diagnostic("Single-instance lock failed: {}: {}", data->string(), os_error_text(ec));
    return {};
  }
  const std::string name = kiosk ? "instance-kiosk.lock" : "instance-desktop.lock";
  const UniqueFd dir(retry_on_eintr([&] { return ::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  auto fd = dir ? open_lock_at(dir.get(), name) : Result<UniqueFd>(std::unexpected(os_error_text(errno)));
  if (!fd) {
    log_diagnostic("Single-instance lock failed: {}: {}", (*data / name).string(), fd.error());
    return {};
  }
  return std::move(*fd);
}

}  // namespace

bool reachable_bus_address(const std::string& address) {
  if (address.empty() || g_dbus_is_address(address.c_str()) == FALSE) return false;
  for (std::size_t at = 0; at <= address.size();) {
    const std::size_t end = std::min(address.find(';', at), address.size());
    const std::string_view entry(address.data() + at, end - at);
    if (!entry.empty() && !entry.starts_with("unix:")) return false;
    at = end + 1;
  }
  return true;
}

SingleInstance::SingleInstance(bool kiosk)
    : m_id(kiosk ? "com.pelmorstudio.desktop.kiosk" : "com.pelmorstudio.desktop") {
  UniqueFd lock = open_lock(kiosk);
  if (!lock) return;
  const auto deadline = Clock::now() + HANDOVER_WAIT;
  for (;;) {
    if (retry_on_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) {
      // What an earlier holder wrote went with it.
      if (::ftruncate(lock.get(), 0) != 0) log_diagnostic("Single-instance lock failed: {}", os_error_text(errno));
      m_lock = std::move(lock);
      return;
    }
    if (errno != EWOULDBLOCK) {
      log_diagnostic("Single-instance lock failed: {}", os_error_text(errno));
      return;
    }
    const auto address = published_address(lock.get());
    if (address && address->empty()) {
      m_standing = Standing::Unanswered;
      return;
    }
    const Activation answer = address ? hand_over(*address, m_id) : Activation::Refused;
    if (answer != Activation::Refused) {
      m_standing = answer == Activation::Answered ? Standing::BroughtForward : Standing::Unanswered;
      return;
    }
    if (Clock::now() >= deadline) {
      m_standing = Standing::Unanswered;
      return;
    }
    std::this_thread::sleep_for(RETRY);
  }
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::register_application() {
  if (remote()) return;
  // The user's program of another home on the environment's bus: a running one answers at once (its
  // loop runs until its end, runs finishing included); one that is ending gives up its name first, so
  // a start waits moments for it, never its close.
  if (const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)); bus) {
    const auto deadline = Clock::now() + NAME_WAIT;
    while (name_has_owner(bus.get(), m_id.c_str())) {
      if (const Activation answer = activate_running(bus.get(), m_id.c_str()); answer != Activation::Refused) {
        m_standing = answer == Activation::Answered ? Standing::BroughtForward : Standing::Unanswered;
        return;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(RETRY);
    }
  }
  m_app.reset(g_application_new(m_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(m_app.get(), "activate", G_CALLBACK(&SingleInstance::on_activated), this);
  GErrorPtr error;
  if (!g_application_register(m_app.get(), nullptr, error.out())) {
    log_diagnostic("Single-instance registration failed: {}", error ? error->message : "unknown error");
    m_app.reset();
    publish("");
    return;
  }
  if (g_application_get_is_remote(m_app.get())) {
    // Another start took the name just now: it is the program, and this start ends.
    GDBusConnection* bus = g_application_get_dbus_connection(m_app.get());
    m_standing = bus && activate_running(bus, m_id.c_str()) == Activation::Answered ? Standing::BroughtForward
                                                                                    : Standing::Unanswered;
    if (!brought_forward()) log_diagnostic("Single-instance activation failed: the running instance did not answer");
    m_app.reset();
    return;
  }
  // Without a bus the application is registered on none, and a later start cannot reach it.
  if (!g_application_get_dbus_connection(m_app.get())) {
    publish("");
    return;
  }
  // A later start that finds the address takes a call left unanswered for the call's time limit for a
  // stopped program: until the loop runs, the start is told to wait instead.
  m_answering_address = take_text(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  m_publish_source = g_idle_add_full(G_PRIORITY_DEFAULT, &SingleInstance::on_loop_running, this, nullptr);
}

gboolean SingleInstance::on_loop_running(gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  instance->m_publish_source = 0;
  instance->publish(instance->m_answering_address);
  return G_SOURCE_REMOVE;
}

void SingleInstance::publish(const std::string& address) {
  if (!m_lock) return;
  const int fd = m_lock.get();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    log_diagnostic("Single-instance lock failed: {}", os_error_text(errno));
    return;
  }
  if (auto ec = write_all(fd, address + "\n")) log_diagnostic("Single-instance lock failed: {}", os_error_text(ec));
}

void SingleInstance::on_activated(GApplication*, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  if (instance->m_present) instance->m_present();
}

void SingleInstance::release() {
  if (m_publish_source != 0) {
    g_source_remove(m_publish_source);
    m_publish_source = 0;
  }
  if (m_app) {
    GDBusConnection* connection = g_application_get_dbus_connection(m_app.get());
    const GObjectPtr<GDBusConnection> bus = connection ? retain(connection) : GObjectPtr<GDBusConnection>();
    if (bus) {
      const GVariantPtr reply(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", m_id.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
    }
    m_app.reset();
    if (bus) (void)g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }
  if (m_lock) {
    // A start made from now on finds nothing to reach here; one that still finds the address is
    // refused by the bus, and the lock is free either way.
    if (::ftruncate(m_lock.get(), 0) != 0) log_diagnostic("Single-instance lock failed: {}", os_error_text(errno));
    m_lock.reset();
  }
}

}  // namespace pelmor::shell
