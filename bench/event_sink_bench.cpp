// The cost of one event on its way out of the program, the sink itself doing nothing but count: lines
// behind a nickname (texts held elsewhere, 64 to a batch), the same as a run's monitor sends them
// (masked by their reader already), and as whole payloads, each batch of one kind of line (figures,
// a training step, a recording's words, a traceback line, one holding a secret), and a run's end as
// a record.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "command/event_sink.hpp"

namespace {

class CountingSink final : public pelmor::EventSink {
 public:
  long events = 0;

 protected:
  void emit(std::string_view, const pelmor::Json& payload) override {
    benchmark::DoNotOptimize(&payload);
    ++events;
  }
  void emit_strings(std::string_view, std::span<const std::string> payloads) override {
    benchmark::DoNotOptimize(payloads.data());
    events += static_cast<long>(payloads.size());
  }
  void emit_strings(std::string_view, std::string_view, std::span<const std::string> texts) override {
    benchmark::DoNotOptimize(texts.data());
    events += static_cast<long>(texts.size());
  }
  void emit_string_views(std::string_view, std::string_view, std::span<const std::string_view> texts) override {
    benchmark::DoNotOptimize(texts.data());
    events += static_cast<long>(texts.size());
  }
};

constexpr std::size_t BATCH = 64;

const std::vector<std::string>& kinds() {
  static const std::vector<std::string> all = {
      "12345",
      "epoch 3 step 1234/5000 loss=0.0123 lr=1e-4 grad_norm=1.25",
      "INFO 2026-12-24 10:00:00 lerobot.record: Recording episode 3 of 50 (fps 30.0, camera front ok)",
      "Traceback (most recent call last): File \"/home/pi/x.py\", line 12, in <module>",
      "fatal: unable to access 'https://oauth2:glpat-abcdefghij0123456789@git.example/org/repo.git/'",
  };
  return all;
}

void BM_RunLinesBehindNickname(benchmark::State& state) {
  const std::vector<std::string> texts(BATCH, kinds()[static_cast<std::size_t>(state.range(0))]);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  CountingSink sink;
  for (auto _ : state) sink.send_lines(pelmor::events::INFERENCE_LOG, "[bench] ", std::span(views));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_RunLinesBehindNickname)->DenseRange(0, 4);

// The same lines as a run's monitor sends them: masked by their reader already, only the prefix is
// looked at again.
void BM_ReadRunLines(benchmark::State& state) {
  const std::vector<std::string> texts(BATCH, kinds()[static_cast<std::size_t>(state.range(0))]);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  CountingSink sink;
  for (auto _ : state)
    sink.send_lines(pelmor::events::INFERENCE_LOG, "[bench] ", std::span(views), pelmor::EventSink::MaskedWhenRead{});
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_ReadRunLines)->DenseRange(0, 4);

void BM_WholeLines(benchmark::State& state) {
  const std::vector<std::string> lines(BATCH, kinds()[static_cast<std::size_t>(state.range(0))]);
  CountingSink sink;
  for (auto _ : state) sink.send_lines(pelmor::events::INFERENCE_LOG, std::span(lines));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_WholeLines)->DenseRange(0, 4);

void BM_RunEndRecord(benchmark::State& state) {
  const pelmor::records::RunEndedError end{
      .error = "Inference process exited with code 1",
      .end = {.exit_code = 1, .message = "exited", .nickname = "bench", .reason = "exit", .signal = std::nullopt}};
  CountingSink sink;
  for (auto _ : state) sink.send(pelmor::events::INFERENCE_PROCESS_SHUTDOWN, end);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunEndRecord);

}  // namespace

BENCHMARK_MAIN();
