/*
 * Unpacks a zip file into an existing folder, entry by entry, and stops at the first error. For
 * each header the main loop runs check_entry, then extract_entry, which turns the stored name into
 * a relative path, opens its folders one at a time from the destination's descriptor and copies
 * the data. One Extraction is shared by all entries, so its Budget counts bytes over the whole
 * archive. Entries must be handled in the order the reader gives them, since the data read belongs
 * to the current header. Files written before a failure are left in place.
 */
#include "modules/setup/services/zip_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes the archive, so no separate close call is needed.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive returns null when it has recorded no message, and a std::string must not be built
// from null.
std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown error");
}

// The method name libarchive reports for the current entry ("ZIP 2.0 (deflation)").
std::string method_name(struct archive* a) {
  const char* f = archive_format_name(a);
  if (!f) return {};
  std::string_view s(f);
  // In "ZIP 2.0 (deflation)" the parentheses are at 8 and 18, so the 9 characters from 9 on are
  // taken. Text without such a pair gives an empty name, which check_entry refuses.
  const auto open = s.rfind('('), close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(s.substr(open + 1, close - open - 1));
}

// Opens (creating when missing) every folder of `parts` below `root_fd`, never through a link.
std::expected<UniqueFd, int> open_dirs(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate so that the caller's root stays open while `cur` is replaced. With a
  // count of 0 the result is simply a new descriptor for the root itself.
  UniqueFd cur(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is no failure: something else may have made the folder since the open above. The
      // second open then decides whether it is a real folder.
      if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // O_NOFOLLOW may report a link as ELOOP; callers get ENOTDIR instead, as for any other
    // non-folder in the way.
    if (fd < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    // The parent is closed only now, after the child was opened relative to it.
    cur.reset(fd);
  }
  return cur;
}

// Expects the output of safe_entry_path, where "/" is the one separator. "a/b" gives two parts and
// an empty path gives none, which stands for the destination itself.
std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto slash = rel.find('/', start);
    std::string p = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!p.empty()) parts.push_back(std::move(p));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// An archive of no entries is only its end record; libarchive refuses to open it.
bool is_empty_zip(const fs::path& archive) {
  // The end record is 22 bytes when it carries no comment. Bytes 8 to 11 hold its two entry
  // counts, which must both be zero, so a damaged archive that lists entries is not taken for an
  // empty one.
  auto read = read_file(archive, 22);
  if (!read) return false;
  const std::string& bytes = *read;
  return bytes.size() == 22 && bytes.starts_with(std::string("PK\x05\x06", 4)) &&
         bytes.substr(8, 4) == std::string(4, '\0');
}

}  // namespace

std::string entry_path_text(const fs::path& destination, std::string_view rel) {
  std::size_t i = 0, chars = 0;
  // `i` counts bytes and `chars` counts characters, so the cut falls between characters: 120
  // two-byte letters are shown in full although they take 240 bytes.
  while (i < rel.size() && chars < ENTRY_NAME_SHOWN) {
    char32_t cp = 0;
    i += utf8_char_at(rel, i, cp);
    ++chars;
  }
  std::string text = lossy_path_text(destination) + "/" + debug_quote(rel.substr(0, i));
  if (i < rel.size()) text += fmt::format("… ({} bytes)", rel.size());
  return text;
}

// Resolves the name as text, without touching the disk: "a\b/../c.py" becomes "a/c.py", while
// "../x" is refused. A name such as "a/.." gives an empty path rather than nullopt, so callers
// must handle the destination itself.
std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto sep = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part == "..") {
      // Checked at each step and not at the end, so "../a" is refused even though later parts go
      // down again.
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!part.empty() && part != ".") {
      // A ':' cannot name a drive here, but keeps the name meaning the same on every system.
      if (part.find(':') != std::string_view::npos) return std::nullopt;
      out.emplace_back(part);
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  std::string rel;
  for (const auto& p : out) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  return rel;
}

namespace {

using Archive = std::unique_ptr<struct archive, ArchiveCloser>;

// Bytes written so far against the caps; a file's bytes pass through `write` and nowhere else.
struct Budget {
  // Held by reference, so the caller's limits must outlive the extraction.
  const ExtractLimits& limits;
  std::uint64_t archive_bytes = 0;
  std::uint64_t ratio_cap = UINT64_MAX;
  std::uint64_t total = 0;

  Budget(const fs::path& archive, const ExtractLimits& l) : limits(l) {
    std::error_code size_error;
    archive_bytes = fs::file_size(archive, size_error);
    // The division tests beforehand whether the product would overflow, and the max keeps a ratio
    // of 0 from dividing by zero. On overflow, or when the size cannot be read, the ratio cap
    // stays at its maximum and max_total_bytes still applies. With the default limits a 1 MiB
    // archive may grow to 100 MiB, and a 100 KiB one to the 64 MiB floor.
    if (!size_error && archive_bytes <= UINT64_MAX / std::max<std::uint64_t>(limits.max_ratio, 1))
      ratio_cap = std::max(limits.ratio_floor, archive_bytes * limits.max_ratio);
  }

  Result<void> write(int fd, std::string_view bytes) {
    // Counted before the write, so a chunk that would pass a cap never reaches the disk.
    total += bytes.size();
    if (total > limits.max_total_bytes) {
      return std::unexpected(fmt::format("archive expands beyond {} bytes", limits.max_total_bytes));
    }
    if (limits.max_ratio > 0 && total > ratio_cap) {
      return std::unexpected(
          fmt::format("archive expands to more than {} times its size of {} bytes, more than a runtime needs; "
                      "stopped at {} bytes",
                      limits.max_ratio, archive_bytes, total));
    }
    if (auto ec = pelmor::write_all(fd, bytes)) return std::unexpected(os_error_text(ec));
    return {};
  }
};

// The reader, destination and root descriptor are borrowed from extract_zip_archive, which keeps
// them alive for the whole loop. The buffer is reused for every entry.
struct Extraction {
  struct archive* reader;
  const fs::path& destination;
  int root;
  Budget budget;
  std::vector<char> buf = std::vector<char>(std::size_t{64} * 1024);
};

// Entries this extraction refuses before any of their bytes are read.
Result<void> check_entry(struct archive* a, struct archive_entry* e, std::uint64_t entries,
                         const ExtractLimits& limits) {
  // `entries` includes the current one, so exactly max_entries are allowed. Entries whose names
  // are skipped later count too, and an unsupported one among them still fails the archive.
  if (entries > limits.max_entries) {
    return std::unexpected(fmt::format("Zip entry error: more than {} entries", limits.max_entries));
  }
  if (archive_entry_is_encrypted(e)) {
    return std::unexpected(std::string("Zip entry error: unsupported Zip archive: Password required to decrypt file"));
  }
  const std::string method = method_name(a);
  if (method != "uncompressed" && method != "deflation" && method != "bzip2" && method != "bzip" && method != "zstd") {
    return std::unexpected(std::string("Zip entry error: unsupported Zip archive: Compression method not supported"));
  }
  return {};
}

// Opens the file an entry goes to, its folders made first; a link where the file goes is replaced
// by the file, never written through.
Result<UniqueFd> create_entry_file(const Extraction& x, const std::string& rel, const std::vector<std::string>& parts,
                                   const std::string& out_path, struct archive_entry* e) {
  // The last part is the file's own name, so `parts` must not be empty or the subtraction would
  // wrap; extract_entry makes sure of that.
  auto dir = open_dirs(x.root, parts, parts.size() - 1);
  if (!dir) {
    const auto slash = rel.rfind('/');
    return std::unexpected(
        fmt::format("Failed to create directory {}: {}",
                    entry_path_text(x.destination, slash == std::string::npos ? std::string_view()
                                                                              : std::string_view(rel).substr(0, slash)),
                    os_error_text(dir.error())));
  }
  const std::string& leaf = parts.back();
  struct stat st {};
  // The result of the removal is not needed: if the link is still there, O_NOFOLLOW makes the open
  // below fail.
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ::unlinkat(dir->get(), leaf.c_str(), 0);
  }
  // Only the owner's execute bit is taken from the archive; other mode bits, such as setuid, are
  // dropped. The mode applies only when the open creates the file, so an existing one keeps its
  // own.
  const mode_t mode = (archive_entry_mode(e) & S_IXUSR) ? 0755 : 0644;
  UniqueFd out(::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(fmt::format("Failed to create {}: {}", out_path, os_error_text(errno)));
  return out;
}

// Copies an entry's data, never past the size its header declares nor past the caps.
Result<void> copy_entry_data(Extraction& x, int out, struct archive_entry* e, const std::string& out_path) {
  const ExtractLimits& limits = x.budget.limits;
  // A header may leave the size out; then only the byte caps bound the entry.
  const std::optional<std::uint64_t> declared =
      archive_entry_size_is_set(e) ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(archive_entry_size(e)))
                                   : std::nullopt;
  std::uint64_t written = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(x.reader, x.buf.data(), x.buf.size());
    if (n == 0) return {};
    if (n < 0) {
      std::string why = archive_text(x.reader);
      // libarchive's checksum texts contain "CRC"; they are reduced to one fixed message.
      if (why.find("CRC") != std::string::npos) why = "Invalid checksum";
      return std::unexpected(fmt::format("Failed to write {}: {}", out_path, why));
    }
    std::size_t take = static_cast<std::size_t>(n);
    // With 100 bytes declared, 90 written and 20 read, `take` shrinks to 10. The file is filled to
    // its declared size and the error follows after that write.
    const bool past_declared = declared && written + take > *declared;
    if (past_declared) take = static_cast<std::size_t>(*declared - written);
    if (take > 0) {
      if (auto w = x.budget.write(out, std::string_view(x.buf.data(), take)); !w) {
        return std::unexpected(fmt::format("Failed to write {}: {}", out_path, w.error()));
      }
    }
    written += take;
    if (past_declared) {
      return std::unexpected(
          fmt::format("Failed to write {}: entry inflates past its declared size of {} bytes", out_path, *declared));
    }
    // Matters for entries without a declared size; a declared one above the limit was refused
    // before its file was made.
    if (written > limits.max_entry_bytes) {
      return std::unexpected(
          fmt::format("Failed to write {}: entry larger than {} bytes", out_path, limits.max_entry_bytes));
    }
  }
}

// Writes one entry under the destination: a folder, a file, or a link entry as a plain file
// holding its stored text. Entries whose names cannot be placed safely are skipped.
Result<void> extract_entry(Extraction& x, struct archive_entry* e) {
  const char* raw = archive_entry_pathname_utf8(e);
  // Falls back to the name's raw form when it cannot be given as UTF-8.
  if (!raw) raw = archive_entry_pathname(e);
  if (!raw) return {};
  const std::string name = raw;
  auto rel = safe_entry_path(name);
  if (!rel) return {};
  // Taken from the raw name, because safe_entry_path drops the trailing separator that marks a
  // folder. A backslash counts too, as it does there.
  const bool is_dir = name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(e) == AE_IFDIR;
  // Names in texts are quoted and cut: an entry name is the archive's, not ours.
  const std::string out_path = entry_path_text(x.destination, *rel);
  auto parts = split(*rel);
  if (is_dir) {
    auto d = open_dirs(x.root, parts, parts.size());
    if (!d)
      return std::unexpected(fmt::format("Failed to create directory {}: {}", out_path, os_error_text(d.error())));
    return {};
  }
  // A file entry whose name resolves to the destination itself has no file name to create, so it
  // is skipped.
  if (parts.empty()) return {};
  const ExtractLimits& limits = x.budget.limits;
  // Refuses on the header alone, before an existing file is truncated or a folder made.
  if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > limits.max_entry_bytes) {
    return std::unexpected(
        fmt::format("Failed to write {}: entry larger than {} bytes", out_path, limits.max_entry_bytes));
  }
  auto out = create_entry_file(x, *rel, parts, out_path, e);
  PELMOR_TRY_VOID(out);
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    // The link's target goes through the budget as well, so many link entries cannot get round the
    // caps.
    if (auto w = x.budget.write(out->get(), target ? target : ""); !w) {
      return std::unexpected(fmt::format("Failed to write {}: {}", out_path, w.error()));
    }
    return {};
  }
  return copy_entry_data(x, out->get(), e, out_path);
}

}  // namespace

Result<void> extract_zip_archive(const fs::path& archive, const fs::path& destination, const ExtractLimits& limits) {
  {
    // Opened only to learn why the file cannot be read, so that a missing file is reported apart
    // from a malformed archive. It is closed again before libarchive opens the path itself.
    const UniqueFd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe)
      return std::unexpected(fmt::format("Failed to open {}: {}", lossy_path_text(archive), os_error_text(errno)));
  }
  Archive a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  // Names not flagged as UTF-8 in the archive are decoded as CP437, the zip format's traditional
  // character set.
  archive_read_set_options(a.get(), "zip:hdrcharset=CP437");
  if (archive_read_open_filename(a.get(), archive.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK) {
    // Success here comes before the destination is opened, so an empty archive does not need the
    // folder to exist.
    if (is_empty_zip(archive)) return {};
    return std::unexpected(fmt::format("Failed to read zip: invalid Zip archive: {}", archive_text(a.get())));
  }
  // The folder is opened, not made, so it must exist already. A link at this path is followed,
  // unlike those below it.
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    return std::unexpected(
        fmt::format("Failed to create directory {}: {}", lossy_path_text(destination), os_error_text(errno)));
  }
  Extraction x{.reader = a.get(), .destination = destination, .root = root.get(), .budget = Budget(archive, limits)};
  for (std::uint64_t entries = 0;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // Warnings are let through, since the entry is still usable; any other result ends the
    // extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      // A failure before the first entry blames the archive as a whole, a later one the entry.
      return std::unexpected((entries == 0 ? std::string("Failed to read zip: invalid Zip archive: ")
                                           : std::string("Zip entry error: invalid Zip archive: ")) +
                             archive_text(a.get()));
    }
    if (auto ok = check_entry(a.get(), e, ++entries, limits); !ok) return ok;
    if (auto ok = extract_entry(x, e); !ok) return ok;
  }
}

}  // namespace pelmor::setup
