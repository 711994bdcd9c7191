// Record reading and writing against nlohmann::json on the same inputs: a 1 MiB upload-jobs report
// (text in, text out) and a typical command argument (a recording request).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "records/all.hpp"

using namespace pelmor::records;

namespace {

// Grows the report until its compact text reaches min_bytes. The size is tested only once per 64
// jobs, because each test serialises the whole report; the result can therefore overshoot by up to
// one batch.
std::string make_jobs_report(std::size_t min_bytes) {
  JobsReport r;
  for (std::size_t i = 0; to_compact_text(r).size() < min_bytes; ++i) {
    // Both loops advance i, so each batch skips one number: the first covers 0 to 63, the second
    // 65 to 128. Ids stay distinct, but i is not the job's index in the list.
    for (int k = 0; k < 64; ++k, ++i) {
      UploadJob j;
      // Starting from 100000000000 keeps the last group at twelve digits, the length a UUID has
      // there, without padding.
      j.id = "0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i);
      j.sourcePath = "/home/user/.cache/huggingface/lerobot/user/dataset_" + std::to_string(i);
      j.repoId = "user/dataset_" + std::to_string(i);
      j.revision = "main";
      j.state = i % 3 ? "completed" : "queued";
      j.createdAt = "2025-07-14T09:30:15.123456Z";
      j.updatedAt = "2025-07-14T09:31:15.654321Z";
      // Set for odd i only, so the text mixes jobs with and without this field.
      if (i % 2) j.startedAt = "2025-07-14T09:30:16Z";
      j.attemptCount = i % 4;
      // The same test that makes a job queued above: i = 0 and 3 get a next attempt, i = 1 and 2
      // are completed and get none.
      if (i % 3 == 0) j.nextAttemptAt = 1752485415.25 + static_cast<double>(i);
      j.filesTotal = 12 + i % 7;
      j.bytesTotal = 1048576 + i * 31;
      // The quotes and the newline make writers escape and parsers unescape, which the other
      // strings here do not.
      if (i % 5 == 0) j.lastError = "HTTP 503: \"Service Unavailable\"\n";
      r.jobs.push_back(std::move(j));
    }
  }
  return to_compact_text(r);
}

// Built on the first call and kept, so all document benchmarks share one text. Calling it inside a
// timed loop first would charge the building to that benchmark.
const std::string& doc() {
  static const std::string d = make_jobs_report(1 << 20);
  return d;
}

// Adjacent raw literals join into one JSON object. reset_time_s is written as an integer although
// it is read as a double, so number conversion is part of the work.
constexpr const char* ARG =
    R"({"robot_id":"0190a1b2-c3d4-7e5f-8a9b-0123456789ab","nickname":"tandrell-01","remote_ip":"192.168.1.42",)"
    R"("left_arm_port":"/dev/ttyACM0","right_arm_port":"/dev/ttyACM1","keyboard":"keyboard","repo_id":"user/pick_place",)"
    R"("num_episodes":10,"episode_time_s":60.0,"reset_time_s":10,"single_task":"Pick up the cube","display_data":true})";

void BM_Doc_Parse_Records(benchmark::State& s) {
  const std::string& d = doc();  // made before the clock starts
  for (auto _ : s) {
    auto r = parse_text<JobsReport>(d);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.size()));
}
// Builds a generic tree, not a JobsReport: no field is checked or moved into a record here.
// nlohmann::json keeps object keys sorted.
void BM_Doc_Parse_Nlohmann(benchmark::State& s) {
  const std::string& d = doc();  // made before the clock starts
  for (auto _ : s) {
    auto j = nlohmann::json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.size()));
}
// The same text again, with the program's own Json type in place of nlohmann::json.
void BM_Doc_Parse_NlohmannOrdered(benchmark::State& s) {
  const std::string& d = doc();  // made before the clock starts
  for (auto _ : s) {
    auto j = pelmor::Json::parse(d);
    benchmark::DoNotOptimize(j);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.size()));
}
void BM_Doc_WriteCompact_Records(benchmark::State& s) {
  // Parsed once, off the clock; value() throws if the text does not parse, so a broken record
  // never gets timed.
  auto r = parse_text<JobsReport>(doc()).value();
  for (auto _ : s) {
    auto t = to_compact_text(r);
    benchmark::DoNotOptimize(t);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * doc().size()));
}
void BM_Doc_WriteCompact_Nlohmann(benchmark::State& s) {
  auto j = pelmor::Json::parse(doc());
  for (auto _ : s) {
    auto t = j.dump();
    benchmark::DoNotOptimize(t);
  }
  // The rate is based on the size of the source text, as in the records version, so both are
  // divided by the same number of bytes.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * doc().size()));
}
// No byte rate here: indented output is longer than doc(), whose size would understate it.
void BM_Doc_WritePretty_Records(benchmark::State& s) {
  auto r = parse_text<JobsReport>(doc()).value();
  for (auto _ : s) {
    auto t = to_pretty_text(r);
    benchmark::DoNotOptimize(t);
  }
}
void BM_Doc_WritePretty_Nlohmann(benchmark::State& s) {
  auto j = pelmor::Json::parse(doc());
  for (auto _ : s) {
    auto t = j.dump(2);
    benchmark::DoNotOptimize(t);
  }
}

// The argument path: the dispatcher has the tree; the record reader turns it into the record.
void BM_Arg_Decode_Records(benchmark::State& s) {
  // The tree is made once, so the loop times only the step from tree to record.
  auto tree = pelmor::Json::parse(ARG);
  for (auto _ : s) {
    auto r = decode_value<RemoteRecordConfig>(tree);
    benchmark::DoNotOptimize(r);
  }
}
void BM_Arg_Decode_NlohmannGet(benchmark::State& s) {
  auto tree = pelmor::Json::parse(ARG);
  for (auto _ : s) {
    // A new record each pass, so the strings are allocated anew as they would be for each command.
    RemoteRecordConfig r;
    r.robot_id = tree.at("robot_id").get<std::string>();
    r.nickname = tree.at("nickname").get<std::string>();
    r.remote_ip = tree.at("remote_ip").get<std::string>();
    r.left_arm_port = tree.at("left_arm_port").get<std::string>();
    r.right_arm_port = tree.at("right_arm_port").get<std::string>();
    r.keyboard = tree.at("keyboard").get<std::string>();
    r.repo_id = tree.at("repo_id").get<std::string>();
    r.num_episodes = tree.at("num_episodes").get<std::int32_t>();
    r.episode_time_s = tree.at("episode_time_s").get<double>();
    r.reset_time_s = tree.at("reset_time_s").get<double>();
    r.single_task = tree.at("single_task").get<std::string>();
    // Unlike the at() calls above, which throw when a key is missing, this falls back to false.
    r.display_data = tree.value("display_data", false);
    benchmark::DoNotOptimize(r);
  }
}
void BM_Arg_ParseText_Records(benchmark::State& s) {
  for (auto _ : s) {
    auto r = parse_text<RemoteRecordConfig>(ARG);
    benchmark::DoNotOptimize(r);
  }
}
// Stops at the tree. To compare with the text-to-record path above, add the time of
// BM_Arg_Decode_NlohmannGet.
void BM_Arg_ParseText_Nlohmann(benchmark::State& s) {
  for (auto _ : s) {
    auto j = pelmor::Json::parse(ARG);
    benchmark::DoNotOptimize(j);
  }
}
void BM_Arg_Write_Records(benchmark::State& s) {
  auto r = parse_text<RemoteRecordConfig>(ARG).value();
  for (auto _ : s) {
    auto t = to_compact_text(r);
    benchmark::DoNotOptimize(t);
  }
}
void BM_Arg_Write_Nlohmann(benchmark::State& s) {
  auto j = pelmor::Json::parse(ARG);
  for (auto _ : s) {
    auto t = j.dump();
    benchmark::DoNotOptimize(t);
  }
}

}  // namespace

// The document benchmarks report milliseconds; the argument ones below keep the library's default,
// nanoseconds.
BENCHMARK(BM_Doc_Parse_Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_Parse_NlohmannOrdered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_WriteCompact_Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_WritePretty_Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Doc_WritePretty_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Arg_Decode_Records);
BENCHMARK(BM_Arg_Decode_NlohmannGet);
BENCHMARK(BM_Arg_ParseText_Records);
BENCHMARK(BM_Arg_ParseText_Nlohmann);
BENCHMARK(BM_Arg_Write_Records);
BENCHMARK(BM_Arg_Write_Nlohmann);
BENCHMARK_MAIN();
