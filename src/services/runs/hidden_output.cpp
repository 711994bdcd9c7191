#include "services/runs/hidden_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/line_batch.hpp"
#include "base/os_error.hpp"
#include "base/secret_mask.hpp"
#include "base/text.hpp"

namespace pelmor::runs {

namespace fs = std::filesystem;

fs::path hidden_output_path(const fs::path& run_log, std::string_view nickname) {
  std::string name = run_log.stem().string() + "-hidden-";
  for (const char ch : nickname) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain) {
      name += ch;
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  return run_log.parent_path() / (name + ".log");
}

void HiddenOutput::start() {
  m_started = true;
  const std::uint64_t files = log_max_files();
  if (files == 0) {
    m_in_run_log = true;
    return;
  }
  const std::uint64_t bytes = log_max_bytes();
  m_bound = bytes > std::numeric_limits<std::uint64_t>::max() / files ? std::numeric_limits<std::uint64_t>::max()
                                                                      : bytes * files;
  // An earlier run's hidden lines give way to this run's: the file is this run's alone.
  if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
    write_diagnostic_line(fmt::format("Failed to remove log file {}: {}", m_path.string(), os_error_text(errno)));
  auto file = open_log_for_append(m_path);
  if (!file) {
    write_diagnostic_line(fmt::format("Failed to open log file {}: {}", m_path.string(), file.error()));
    m_full = true;
    m_failure = file.error();
    return;
  }
  m_file.emplace(std::move(*file));
}

void HiddenOutput::write(std::string_view bytes, std::uint64_t lines) {
  if (lines == 0) return;
  if (auto w = m_file->write(bytes); !w) {
    // What the write left in the file is not counted: the rest of the run's hidden lines are dropped.
    write_diagnostic_line(fmt::format("Failed to write to log file {}: {}", m_path.string(), w.error()));
    m_full = true;
    m_failure = w.error();
    return;
  }
  m_size += bytes.size();
  m_lines += lines;
  m_kept += lines;
}

void HiddenOutput::keep(std::span<const std::string_view> lines) {
  if (!m_started) start();
  if (m_in_run_log || m_full || lines.empty()) return;
  // Lines written together share the moment they were written at, as in the run log.
  std::string head = log_timestamp();
  head += " [";
  append_escaped_controls(head, m_tag);
  head += "] ";
  m_batch.clear();
  std::uint64_t taken = 0;
  for (const std::string_view line : lines) {
    // As the run log writes it: secrets masked, then controls escaped.
    const auto masked = masked_secrets(line);
    std::string_view text = masked ? std::string_view(*masked) : line;
    if (!is_plain_log_text(text)) {
      m_escaped.clear();
      append_escaped_controls(m_escaped, text);
      text = m_escaped;
    }
    if (m_size + m_batch.size() + head.size() + text.size() + 1 > m_bound) {
      m_full = true;
      break;
    }
    m_batch += head;
    m_batch += text;
    m_batch += '\n';
    ++taken;
  }
  write(m_batch, taken);
  give_back_large_room(m_batch);
  give_back_large_room(m_escaped);
  if (m_full) m_file.reset();
}

HiddenOutput::Stretch HiddenOutput::take() {
  Stretch s{.kept = m_kept, .first_line = m_lines_before + 1, .failure = m_failure};
  m_kept = 0;
  m_lines_before = m_lines;
  return s;
}

}  // namespace pelmor::runs
