#pragma once
// Small file-system helpers whose failures carry the system's errno. Every read, write and
// replacement of a whole file in the program goes through these.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

// Creates `dir` and every missing folder above it. Succeeds when `dir` is already a folder (links
// followed); an existing non-folder gives EEXIST, like mkdir.
std::error_code create_dir_all(const std::filesystem::path& dir);

inline constexpr std::size_t NO_SIZE_LIMIT = std::numeric_limits<std::size_t>::max();

// Reads `fd` from where it stands to its end. More than `max_bytes` gives EFBIG.
std::expected<std::string, std::error_code> read_all(int fd, std::size_t max_bytes = NO_SIZE_LIMIT);
// The whole content of the file at `path` (links followed). More than `max_bytes` gives EFBIG.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = NO_SIZE_LIMIT);

// Writes every byte of `bytes` to `fd`, through short writes and interrupted calls.
std::error_code write_all(int fd, std::string_view bytes);

// The step of a replacement that failed, for callers whose texts name it.
enum class ReplaceStep { Create, Write, Rename };

struct ReplaceOptions {
  // Permission bits of the new file; nullopt: 0666 less the umask, as a plain create gives.
  std::optional<mode_t> mode = 0600;
  // A link at the target gives ELOOP, as opening it with O_NOFOLLOW would, instead of being replaced.
  bool refuse_link = false;
  // Temporaries of writers that died between their link and their rename are removed first.
  bool sweep_dead_writers = false;
  // Set to the failed step when the replacement fails.
  ReplaceStep* failed_step = nullptr;
};

// Writes a small state file so that a kill or power cut at any moment leaves either its old or its
// new content, and a reader at any moment sees one of the two whole: an unnamed file in the same
// folder (a named temporary where the file system has none), flushed to disk, linked as a temporary,
// renamed over it, and the folder flushed. The temporary file is removed on failure.
// A link at `path` is replaced, never followed (see refuse_link); a folder there is refused (EISDIR).
std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                     const ReplaceOptions& options = {});
// The same for the file `name` in the open folder `dir_fd` (a folder checked once and held open).
std::error_code replace_file_durably_at(int dir_fd, const std::string& name, std::string_view bytes,
                                        const ReplaceOptions& options = {});

// The streaming form of the same writer, for a file whose content comes piece by piece (a
// download): the bytes go to fd() as they come and commit() puts the whole file in place, flushed,
// as replace_file_durably does. Dropped uncommitted (or after a failed commit) it takes its
// temporary file with it and leaves the target as it was. `options.failed_step`, when set, must
// outlive the writer.
class DurableWriter {
 public:
  static std::expected<DurableWriter, std::error_code> open(const std::filesystem::path& path,
                                                            const ReplaceOptions& options = {});
  static std::expected<DurableWriter, std::error_code> open_at(int dir_fd, std::string name,
                                                               const ReplaceOptions& options = {});
  DurableWriter(DurableWriter&& other) noexcept;
  DurableWriter& operator=(DurableWriter&&) = delete;
  DurableWriter(const DurableWriter&) = delete;
  DurableWriter& operator=(const DurableWriter&) = delete;
  ~DurableWriter();

  int fd() const { return m_fd.get(); }
  // Once: the file is in place, or the failure with its step and nothing left behind.
  std::error_code commit();
  // Gives the write up with `err` at `step`: the temporary goes, the failed step is set.
  std::error_code fail(ReplaceStep step, int err);

 private:
  DurableWriter(int dir_fd, std::string name, const ReplaceOptions& options)
      : m_dir_fd(dir_fd), m_name(std::move(name)), m_options(options) {}
  UniqueFd m_own_dir;  // the folder, when opened by path
  int m_dir_fd;
  std::string m_name;
  ReplaceOptions m_options;
  std::string m_tmp;  // the temporary's name once it has one
  UniqueFd m_fd;
};

// Renames `from` to `to` unless an entry stands at `to` (then EEXIST): never over another file.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// One rename of a set-aside: a piece's present name and the name it moves to.
struct AsideMove {
  std::filesystem::path from, to;
  bool operator==(const AsideMove&) const = default;
};

// The renames that set `path` aside at `target`, in the order set_aside makes them: each of
// `companions` (suffixes, such as a database's "-wal") that stands beside `path` first, to `target`
// plus its suffix, and `path` itself last (when it stands). A run cut between two of them leaves the
// file, if not yet moved, at its name, and never a companion of it there once the file has gone.
std::vector<AsideMove> set_aside_plan(const std::filesystem::path& path, const std::filesystem::path& target,
                                      std::span<const char* const> companions = {});

// How set_aside renames one piece: rename_no_replace, unless a test cuts a step.
using AsideRename = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;

// Sets `path` aside under a free name, never over another file: `path` + `mark`, else `path` + `mark`
// + "-1", "-2", … up to `tries` names in all, through set_aside_plan's renames. A name is free only
// when no piece's name under it is taken, present piece or not. When a piece cannot move, those moved
// go back (last first). The new name; ENOENT when no piece exists, EEXIST when every name was taken.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path,
                                                                std::string_view mark, int tries,
                                                                std::span<const char* const> companions = {},
                                                                const AsideRename& rename = rename_no_replace);

// The writer's pid in the name of a replacement's temporary file (".<name>.tmp-<pid>-<n>");
// 0 when `file_name` is not one. Folder sweeps remove those whose writer is gone.
pid_t replace_temp_writer(std::string_view file_name);
// Removes the replacement temporaries (regular files) in the folder whose writer no longer exists.
void remove_dead_writers_temps(int dir_fd);

}  // namespace pelmor
