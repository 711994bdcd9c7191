// The secret masking every log line, front-end line and command-log text goes through, per line of
// a run's output, beside the other pass each log line takes (escaping its controls) and a plain copy:
// lines of figures (a progress count), of words (a training step, a recording, a traceback), one with
// non-Latin letters, one that holds a secret, a long one of shell words, a logged command and a long
// shell line of groups and command strings. Then a reader's block of such lines through the two
// streams' line-by-line masking.
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/secret_mask.hpp"
#include "base/secret_streams.hpp"
#include "base/text.hpp"

namespace {

const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = {
      "12345",
      "epoch 3 step 1234/5000 loss=0.0123 lr=1e-4 grad_norm=1.25",
      "INFO 2026-12-24 10:00:00 lerobot.record: Recording episode 3 of 50 (fps 30.0, camera front ok)",
      "Traceback (most recent call last): File \"/home/pi/x.py\", line 12, in <module>",
      "\u0417\u0430\u043f\u0438\u0441\u044c \u044d\u043f\u0438\u0437\u043e\u0434\u0430 3 \u0438\u0437 50",
      "sshpass -p hunter2 ssh pi@robot.local 'echo ok'",
      // A long line of words a producer would write and of cookie options, each looked at once.
      [] {
        std::string line;
        while (line.size() < 65536) line += "echo yes passwd -b ";
        return line + "| cat <<< x";
      }(),
      // A logged command, and a long shell line of groups, quotes, wrappers and command strings.
      R"({"command": "timeout 5 sudo -S apt update <<< x", "n": 1})",
      [] {
        std::string line;
        while (line.size() < 65536) line += "(echo 'a b' | timeout 5 cat) | bash -c \"sort\"; ";
        return line;
      }(),
  };
  return all;
}

void BM_MaskSecrets(benchmark::State& state) {
  const std::string& line = lines()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(pelmor::masked_secrets(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_MaskSecrets)->DenseRange(0, 8);

// The references: the escaping every log line takes already, and a copy of the line.
void BM_EscapeControls(benchmark::State& state) {
  const std::string& line = lines()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(pelmor::escape_controls(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EscapeControls)->DenseRange(0, 8);

void BM_CopyLine(benchmark::State& state) {
  const std::string& line = lines()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(std::string(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_CopyLine)->DenseRange(0, 8);

// A reader's block of 64 KiB of one kind of line (figures, or words of the first three kinds), nothing
// carried in: through the two streams' line-by-line masking (mask_block_lines), and beside it each
// line through the masking alone. The gap is the carry's own work per line.
std::string block_of(std::size_t kind) {
  std::string block;
  while (block.size() < 65536) block.append(lines()[kind]).append("\n");
  return block;
}

void BM_MaskBlockLines(benchmark::State& state) {
  const std::string block = block_of(static_cast<std::size_t>(state.range(0)));
  std::string room;
  for (auto _ : state) {
    std::string copy = block;
    pelmor::StreamSecrets::LineNames names;
    pelmor::mask_block_lines(copy, room, names, {});
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_MaskBlockLines)->DenseRange(0, 3);

void BM_MaskBlockEachLineAlone(benchmark::State& state) {
  const std::string block = block_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = block;
    const std::string_view text(copy);
    for (std::size_t from = 0, lf; (lf = text.find('\n', from)) != std::string_view::npos; from = lf + 1)
      benchmark::DoNotOptimize(pelmor::masked_secrets(text.substr(from, lf - from)));
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_MaskBlockEachLineAlone)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
