/*
 * Creates folders, reads and writes whole files, and moves files aside, reporting system failures
 * as error codes. A durable replacement runs through DurableWriter: open or open_at creates a
 * temporary in the target's folder, write_all fills it, and commit flushes it, names it if it has
 * no name yet, and renames it over the target. While m_tmp holds a name, fail or the destructor
 * must still unlink that file. The name carries the pid, which replace_temp_writer reads back so
 * that remove_dead_writers_temps can find abandoned temporaries.
 */
#include "base/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

namespace {
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code os_error(int err) { return {err, std::system_category()}; }

}  // namespace

std::error_code create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // Saved at once, because the stat inside is_dir may overwrite errno.
  int err = errno;
  if (err == EEXIST && is_dir(dir)) return {};
  if (err == ENOENT) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto ec = create_dir_all(parent)) return ec;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
      // For "a/b/" the parent is "a/b", so the recursion has already made this folder and the
      // second mkdir gives EEXIST.
      if (err == EEXIST && is_dir(dir)) return {};
    }
  }
  return os_error(err);
}

std::expected<std::string, std::error_code> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    // `out` never grows past max_bytes, so the subtraction cannot wrap. With a limit of 20000 and
    // 16384 bytes held, 3616 more are accepted and 3617 give EFBIG.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(os_error(EFBIG));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(os_error(errno));
  return read_all(fd.get(), max_bytes);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return os_error(errno);
    // A write of nothing would leave `bytes` unchanged and the loop running forever.
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {
// Process-wide by nature: temporary names are unique within the process (the pid covers the rest).
std::string temp_name(const std::string& name) {
  // In process 412 the first name, for "state.json", is ".state.json.tmp-412-0";
  // replace_temp_writer parses this form, so the two must change together.
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}
}  // namespace

// A moved-from string need not be empty, so m_tmp is cleared explicitly; otherwise the old
// writer's destructor could unlink the file the new one is still filling.
DurableWriter::DurableWriter(DurableWriter&& other) noexcept
    : m_own_dir(std::move(other.m_own_dir)),
      m_dir_fd(other.m_dir_fd),
      m_name(std::move(other.m_name)),
      m_options(other.m_options),
      m_tmp(std::move(other.m_tmp)),
      m_fd(std::move(other.m_fd)) {
  other.m_tmp.clear();
}

// After a successful commit m_tmp is empty and nothing is unlinked. m_own_dir is still open here,
// as members are destroyed after the body; a folder passed to open_at must be kept open by the
// caller until the writer is gone.
DurableWriter::~DurableWriter() {
  m_fd.reset();
  if (!m_tmp.empty()) ::unlinkat(m_dir_fd, m_tmp.c_str(), 0);
}

// `err` arrives by value, so the close and unlink here cannot change the error returned. Clearing
// m_tmp keeps the destructor from unlinking the name again.
std::error_code DurableWriter::fail(ReplaceStep step, int err) {
  m_fd.reset();
  if (!m_tmp.empty()) ::unlinkat(m_dir_fd, m_tmp.c_str(), 0);
  m_tmp.clear();
  if (m_options.failed_step) *m_options.failed_step = step;
  return os_error(err);
}

std::expected<DurableWriter, std::error_code> DurableWriter::open_at(int dir_fd, std::string name,
                                                                     const ReplaceOptions& options) {
  DurableWriter w(dir_fd, std::move(name), options);
  if (options.sweep_dead_writers) remove_dead_writers_temps(dir_fd);
  // 0666 goes through the umask as a plain create does; reading the umask would race other threads.
  const mode_t mode = options.mode.value_or(0666);
  // An unnamed file disappears by itself when the writer dies before it is linked; a named one is
  // the fallback where the file system has none.
  w.m_fd.reset(retry_on_eintr([&] { return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }));
  if (!w.m_fd) {
    // These three codes can mean that the kernel or file system has no O_TMPFILE; any other, such
    // as EACCES, ends the attempt.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(w.fail(ReplaceStep::Create, errno));
    const std::string tmp = temp_name(w.m_name);
    w.m_fd.reset(retry_on_eintr(
        [&] { return ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); }));
    if (!w.m_fd) return std::unexpected(w.fail(ReplaceStep::Create, errno));
    // Recorded only once O_EXCL has created the file, so fail never unlinks an entry made by
    // somebody else.
    w.m_tmp = tmp;
  }
  // The creation mode went through the umask: an exact mode is set here.
  if (options.mode && ::fchmod(w.m_fd.get(), *options.mode) != 0)
    return std::unexpected(w.fail(ReplaceStep::Create, errno));
  return w;
}

std::expected<DurableWriter, std::error_code> DurableWriter::open(const std::filesystem::path& path,
                                                                  const ReplaceOptions& options) {
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  UniqueFd dir(retry_on_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir) {
    if (options.failed_step) *options.failed_step = ReplaceStep::Create;
    return std::unexpected(os_error(errno));
  }
  // The writer borrows the descriptor first and owns it only on success; on failure `dir` is still
  // open during the cleanup inside open_at.
  auto w = open_at(dir.get(), path.filename().string(), options);
  if (w) w->m_own_dir = std::move(dir);
  return w;
}

std::error_code DurableWriter::commit() {
  // The content must be on disk before the rename, or a power cut could leave the target's name on
  // incomplete data.
  if (::fsync(m_fd.get()) != 0) return fail(ReplaceStep::Write, errno);
  if (m_tmp.empty()) {
    const std::string named = temp_name(m_name);
    // The /proc entry gives the unnamed file a path to link from. It is itself a link, hence
    // AT_SYMLINK_FOLLOW.
    const std::string proc = fmt::format("/proc/self/fd/{}", m_fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), m_dir_fd, named.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return fail(ReplaceStep::Write, errno);
    // From here the file has a name, so a later failure must unlink it.
    m_tmp = named;
  }
  // Released first, so neither fail nor the destructor closes the descriptor again; a late write
  // error can still surface from close.
  if (::close(m_fd.release()) != 0) return fail(ReplaceStep::Write, errno);
  // rename() over a folder fails only when the folder is not empty or the source is no folder;
  // checked first so a folder is never taken for the file.
  struct stat st {};
  // A target that does not exist yet fails this call and goes straight to the rename.
  if (::fstatat(m_dir_fd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(ReplaceStep::Rename, EISDIR);
    if (S_ISLNK(st.st_mode) && m_options.refuse_link) return fail(ReplaceStep::Rename, ELOOP);
  }
  if (::renameat(m_dir_fd, m_tmp.c_str(), m_dir_fd, m_name.c_str()) != 0) return fail(ReplaceStep::Rename, errno);
  m_tmp.clear();
  // The rename itself reaches the disk with the folder.
  ::fsync(m_dir_fd);
  return {};
}

namespace {
// The whole content in one go through a writer just opened.
std::error_code write_whole(std::expected<DurableWriter, std::error_code> w, std::string_view bytes) {
  if (!w) return w.error();
  if (auto ec = write_all(w->fd(), bytes)) return w->fail(ReplaceStep::Write, ec.value());
  return w->commit();
}
}  // namespace

std::error_code replace_file_durably_at(int dir_fd, const std::string& name, std::string_view bytes,
                                        const ReplaceOptions& options) {
  return write_whole(DurableWriter::open_at(dir_fd, name, options), bytes);
}

std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                     const ReplaceOptions& options) {
  return write_whole(DurableWriter::open(path, options), bytes);
}

pid_t replace_temp_writer(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return 0;
  const auto tag = name.rfind(".tmp-");
  // rfind takes the last tag, so a target whose own name holds ".tmp-" still parses; a tag at 0
  // leaves no target name.
  if (tag == std::string_view::npos || tag == 0) return 0;
  // For ".state.json.tmp-412-0" the tag is at 11, `rest` is "412-0" and the pid is 412.
  const std::string_view rest = name.substr(tag + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  const std::string_view pid_text = rest.substr(0, dash), n_text = rest.substr(dash + 1);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Nine digits fit a 32-bit pid_t, so from_chars cannot overflow below.
  if (!digits(pid_text) || !digits(n_text) || pid_text.size() > 9) return 0;
  pid_t pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  return pid;
}

void remove_dead_writers_temps(int dir_fd) {
  // A fresh open, because closedir will close this descriptor and the caller's dir_fd must stay
  // open.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    // Signal 0 only probes. ESRCH alone proves the writer gone; EPERM means a live process of
    // another user. A reused pid keeps the file for a later sweep.
    const pid_t pid = replace_temp_writer(e->d_name);
    // A live writer (this process included) is still between its link and its rename.
    if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& n : stale) ::unlinkat(dir_fd, n.c_str(), 0);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::system_category()};
}

namespace {

// Uses lstat, so a dangling link also counts as an entry.
bool stands(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace

std::vector<AsideMove> set_aside_plan(const std::filesystem::path& path, const std::filesystem::path& target,
                                      std::span<const char* const> companions) {
  std::vector<AsideMove> moves;
  const auto add = [&](const std::string& suffix) {
    if (stands(path.string() + suffix)) moves.push_back({path.string() + suffix, target.string() + suffix});
  };
  for (const char* suffix : companions) add(suffix);
  add("");
  return moves;
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::string_view mark, int tries,
                                                                std::span<const char* const> companions,
                                                                const AsideRename& rename) {
  std::vector<std::string> suffixes(companions.begin(), companions.end());
  // The empty suffix stands for the file itself, so the free-name test covers it along with the
  // companions.
  suffixes.emplace_back();
  // Nothing of the file stands under its name.
  if (set_aside_plan(path, path, companions).empty())
    return std::unexpected(std::error_code(ENOENT, std::system_category()));
  const std::string base = path.string() + std::string(mark);
  std::error_code err(EEXIST, std::system_category());
  for (int attempt = 0; attempt < tries; ++attempt) {
    // For "a.db" and the mark ".old" the names run "a.db.old", "a.db.old-1", "a.db.old-2".
    const std::string target = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& s) { return stands(target + s); })) continue;
    const auto moves = set_aside_plan(path, target, companions);
    // Counts completed renames; after a failure it is the index of the failed piece, so stepping
    // down from it undoes just the earlier ones.
    std::size_t moved = 0;
    for (; moved < moves.size(); ++moved) {
      err = rename(moves[moved].from, moves[moved].to);
      if (err) break;
    }
    if (!err) return std::filesystem::path(target);
    // Nothing set aside after all: the pieces moved go back, so the file stands as it was.
    while (moved-- > 0) (void)rename(moves[moved].to, moves[moved].from);
    // EEXIST means the name was taken between the test above and the rename, so the next one is
    // tried; other errors end the search.
    if (err.value() != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(err);
}

}  // namespace pelmor
