// Dataset-metadata delivery over queues of 100 to 100,000 documents, the 100 one the reference: one
// pass of 20 through an in-process transport that answers every request (so only the pass's own
// work is measured, and nothing leaves the process), the pass and the due-row selection over 100
// queued documents behind 100,000 failed ones not yet due (beside the same with none), the same over
// 100 and 100,000 failed ones all due, the selection over 100,000 failed ones by which are due and how
// their due times fall, the selection as failed ones come due, a background pass while the service
// cannot be reached, and the draining of whole queues. The selections run on the connection's thread:
// their CPU time is the process's. Files live in a memory-backed folder when there is one, so the figures
// show the statements rather than fsync.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "base/date_time.hpp"
#include "database/database_manager.hpp"
#include "database/sql.hpp"
#include "modules/dataset_sync/services/metadata_delivery.hpp"
#include "modules/dataset_sync/services/metadata_queue.hpp"

namespace pelmor::dataset_sync {
namespace {

namespace fs = std::filesystem;

fs::path bench_folder() {
  static const fs::path dir = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/pelmor-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    // Never contacted: the transport below answers in-process.
    ::setenv("PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9", 1);
    return fs::path(tmpl);
  }();
  return dir;
}

// Answers registration, presign and upload at once; or refuses every request, as an unreachable
// service does.
class InProcessTransport : public http::HttpClient {
 public:
  explicit InProcessTransport(bool reachable) : m_reachable(reachable) {}
  Result<http::Response> send(const http::Request& r) override {
    if (!m_reachable) return std::unexpected(std::string("Couldn't connect to server"));
    http::Response out;
    out.status = 200;
    if (r.url.ends_with("/installations/register")) {
      out.body = R"({"installation_token":"tok"})";
    } else if (r.url.ends_with("/uploads/presign")) {
      out.body = R"({"upload_url":"https://bucket.storage.test/objects/k","object_key":"objects/k",)"
                 R"("required_headers":{"content-type":"application/json"}})";
    } else {
      out.headers = {{"etag", "\"e\""}};
    }
    return out;
  }
  Result<http::Response> download(const http::Request&, const fs::path&) override {
    return std::unexpected(std::string("not used"));
  }

 private:
  bool m_reachable;
};

std::shared_ptr<DatasetSyncServices> services(bool reachable) {
  SyncSettings settings;
  settings.trusted_domain = "storage.test";
  return std::make_shared<DatasetSyncServices>(std::make_shared<InProcessTransport>(reachable), settings);
}

// Which of the failed documents are due again and which are backing off (oldest first).
enum class Shape { NoneDue, AllDue, OlderHalfBackingOff, NinetyPercentBackingOff, Interleaved, NineInTenSpread };

bool is_due(Shape shape, int i, int failed) {
  switch (shape) {
    case Shape::NoneDue:
      return false;
    case Shape::AllDue:
      return true;
    case Shape::OlderHalfBackingOff:
      return i >= failed / 2;
    case Shape::NinetyPercentBackingOff:
      return i >= failed / 10 * 9;
    case Shape::Interleaved:
      return i % 2 == 1;
    case Shape::NineInTenSpread:
      return i % 10 == 3;
  }
  return false;
}

// How the failed documents' next attempt times fall: one time shared by all (the ones due and the
// ones backing off each), a time of its own for each, or one per 20 (the documents one pass failed
// together), as back-off leaves them.
enum class Layout { Shared, PerRow, PerTwenty };

// The seconds past its base (far past when due, far off when backing off) the `i`th failed
// document's next attempt is at.
int due_offset(Layout layout, int i) {
  switch (layout) {
    case Layout::Shared:
      return 0;
    case Layout::PerRow:
      return i;
    case Layout::PerTwenty:
      return i / 20;
  }
  return 0;
}

// A database with `queued` documents waiting, oldest first by creation time, behind `failed` ones
// created before them whose next attempt is far off (a long outage's leftovers), or past for those
// `shape` makes due, their times laid out as `layout` says.
struct Queue {
  std::shared_ptr<db::DatabaseManager> manager;
  int queued;
  int failed;

  Queue(int count, const std::string& folder, int failed_ahead = 0, Shape shape = Shape::NoneDue,
        Layout layout = Layout::Shared)
      : queued(count), failed(failed_ahead) {
    manager = db::database_manager_new(bench_folder() / folder).value();
    auto first = queue_dataset_metadata_upload(conn(), "robot-1", "owner/set-0", nlohmann::json{{"n", 0}});
    if (!first) std::abort();
    conn().run([&](SQLite::Database& d) -> Result<bool> {
      SQLite::Transaction t(d);
      SQLite::Statement copy(d,
                             "INSERT INTO dataset_metadata_upload (id, installation_id, customer_id, robot_id, "
                             "dataset_id, object_key, payload_sha256, payload_json, state, attempt_count, created_at, "
                             "updated_at) SELECT ?1, installation_id, customer_id, robot_id, 'owner/set-' || ?2, "
                             "object_key || ?2, payload_sha256 || ?2, payload_json, 'queued', 0, "
                             "strftime('%Y-%m-%dT%H:%M:%S', '2026-01-01', '+' || ?2 || ' seconds') || '+00:00', "
                             "updated_at FROM dataset_metadata_upload WHERE id = ?3");
      for (int i = 1; i < count; ++i) {
        copy.bind(1, "row-" + std::to_string(i));
        copy.bind(2, i);
        copy.bind(3, first->id);
        copy.exec();
        copy.reset();
      }
      SQLite::Statement fail(d,
                             "INSERT INTO dataset_metadata_upload (id, installation_id, customer_id, robot_id, "
                             "dataset_id, object_key, payload_sha256, payload_json, state, attempt_count, last_error, "
                             "next_attempt_at, created_at, updated_at) SELECT ?1, installation_id, customer_id, "
                             "robot_id, 'owner/failed-' || ?2, object_key || 'f' || ?2, payload_sha256 || 'f' || ?2, "
                             "payload_json, 'failed', 9, 'Couldn''t connect to server', "
                             "strftime('%Y-%m-%dT%H:%M:%S', ?4, '+' || ?5 || ' seconds') || '+00:00', "
                             "strftime('%Y-%m-%dT%H:%M:%S', '2025-01-01', '+' || ?2 || ' seconds') || '+00:00', "
                             "updated_at FROM dataset_metadata_upload WHERE id = ?3");
      for (int i = 0; i < failed_ahead; ++i) {
        fail.bind(1, "failed-" + std::to_string(i));
        fail.bind(2, i);
        fail.bind(3, first->id);
        fail.bind(4, is_due(shape, i, failed_ahead) ? "2000-01-01" : "2099-01-01");
        fail.bind(5, due_offset(layout, i));
        fail.exec();
        fail.reset();
      }
      t.commit();
      return true;
    });
  }
  db::Connection& conn() { return *manager->connection(); }
  // The documents a pass delivered wait again, so every pass meets the same queue.
  void requeue() {
    (void)db::execute(conn(),
                      "UPDATE dataset_metadata_upload SET state = 'queued', attempt_count = 0, etag = NULL, "
                      "uploaded_at = NULL WHERE state = 'completed'",
                      {});
  }
  // The failed documents a pass delivered are failed and due again.
  void refail() {
    (void)db::execute(conn(),
                      "UPDATE dataset_metadata_upload SET state = 'failed', attempt_count = 9, etag = NULL, "
                      "uploaded_at = NULL, next_attempt_at = '2000-01-01T00:00:00+00:00' WHERE state = 'completed' "
                      "AND id LIKE 'failed-%'",
                      {});
  }
};

std::map<int, std::unique_ptr<Queue>>& queues() {
  static std::map<int, std::unique_ptr<Queue>> all;
  return all;
}

Queue& queue(int count) {
  auto& q = queues()[count];
  if (!q) q = std::make_unique<Queue>(count, "q" + std::to_string(count));
  return *q;
}

// 100 queued documents behind `failed` ones not yet due (keyed apart from the plain queues).
Queue& queue_behind_failed(int failed) {
  auto& q = queues()[-1 - failed];
  if (!q) q = std::make_unique<Queue>(100, "f" + std::to_string(failed), failed);
  return *q;
}

// `due` failed documents, all of them due again (a long outage just over), ahead of one queued one.
Queue& queue_of_due_failed(int due) {
  auto& q = queues()[-1'000'000 - due];
  if (!q) q = std::make_unique<Queue>(1, "d" + std::to_string(due), due, Shape::AllDue);
  return *q;
}

// 100 queued documents behind 100,000 failed ones of `shape`, their times laid out as `layout` says.
Queue& queue_of_shape(Shape shape, Layout layout) {
  const int key = static_cast<int>(shape) * 10 + static_cast<int>(layout);
  auto& q = queues()[-2'000'000 - key];
  if (!q) q = std::make_unique<Queue>(100, "s" + std::to_string(key), 100'000, shape, layout);
  return *q;
}

// One delivery pass of 20: the selection, registration, and 20 claims, uploads and completions.
void BM_DeliveryPass(benchmark::State& state) {
  auto& q = queue(static_cast<int>(state.range(0)));
  auto s = services(true);
  for (auto _ : state) {
    auto sent = transmit_queued_metadata_uploads(*s, q.conn(), BACKGROUND_LIMIT);
    state.PauseTiming();
    if (!sent || sent->completed != BACKGROUND_LIMIT) state.SkipWithError("the pass did not deliver 20");
    q.requeue();
    state.ResumeTiming();
  }
  state.counters["queued"] = static_cast<double>(q.queued);
}
BENCHMARK(BM_DeliveryPass)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The pass over 100 queued documents behind failed ones not yet due; the reference is the same pass
// with none (0), and BM_DeliveryPass/100.
void BM_DeliveryPassBehindFailed(benchmark::State& state) {
  auto& q = queue_behind_failed(static_cast<int>(state.range(0)));
  auto s = services(true);
  for (auto _ : state) {
    auto sent = transmit_queued_metadata_uploads(*s, q.conn(), BACKGROUND_LIMIT);
    state.PauseTiming();
    if (!sent || sent->completed != BACKGROUND_LIMIT) state.SkipWithError("the pass did not deliver 20");
    q.requeue();
    state.ResumeTiming();
  }
  state.counters["failed"] = static_cast<double>(q.failed);
}
BENCHMARK(BM_DeliveryPassBehindFailed)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The pass of 20 over 100 and 100,000 failed documents that are all due: the selection must not sort
// every due row, or draining such a backlog 20 at a time is quadratic.
void BM_DeliveryPassOverDueFailed(benchmark::State& state) {
  auto& q = queue_of_due_failed(static_cast<int>(state.range(0)));
  auto s = services(true);
  for (auto _ : state) {
    auto sent = transmit_queued_metadata_uploads(*s, q.conn(), BACKGROUND_LIMIT);
    state.PauseTiming();
    if (!sent || sent->completed != BACKGROUND_LIMIT) state.SkipWithError("the pass did not deliver 20");
    q.refail();
    state.ResumeTiming();
  }
  state.counters["due"] = static_cast<double>(q.failed);
}
BENCHMARK(BM_DeliveryPassOverDueFailed)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The due rows read by the order's one statement, over `q`.
void due_rows_by_one_statement(benchmark::State& state, Queue& q) {
  static const std::string sql(DUE_ROWS_SQL);
  const std::vector<db::SqlValue> values{utc_now(), std::int64_t{BACKGROUND_LIMIT}};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto due = q.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
      return db::query_rows<std::string>(d, sql, values, [](const db::RowReader& r) { return r.text("", "id"); });
    });
    rows = due ? due->size() : 0;
  }
  if (rows != BACKGROUND_LIMIT) state.SkipWithError("the selection did not give 20");
}

// The due-row selection alone over the same queues.
void BM_DueRowsBehindFailed(benchmark::State& state) {
  auto& q = queue_behind_failed(static_cast<int>(state.range(0)));
  due_rows_by_one_statement(state, q);
  state.counters["failed"] = static_cast<double>(q.failed);
}
BENCHMARK(BM_DueRowsBehindFailed)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The due rows read as a pass reads them, over `q`, each pass a second after the one before (no row
// comes due in between), after a first pass: what rows coming due cost is paid once as they come due,
// not at every pass (BM_DueRowsComingDue).
void due_rows_by_pass(benchmark::State& state, Queue& q) {
  UtcTime now = utc_now();
  std::size_t rows = select_due_row_ids(q.conn(), now, BACKGROUND_LIMIT).value_or(std::vector<std::string>{}).size();
  for (auto _ : state) {
    ++now.seconds;
    auto due = select_due_row_ids(q.conn(), now, BACKGROUND_LIMIT);
    rows = due ? due->size() : 0;
  }
  if (rows != BACKGROUND_LIMIT) state.SkipWithError("the selection did not give 20");
}

// The due-row selection of a pass over 100 and 100,000 failed documents that are all due.
void BM_DueRowsOverDueFailed(benchmark::State& state) {
  auto& q = queue_of_due_failed(static_cast<int>(state.range(0)));
  due_rows_by_pass(state, q);
  state.counters["due"] = static_cast<double>(q.failed);
}
BENCHMARK(BM_DueRowsOverDueFailed)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The same rows read by the order's one statement, which sorts every due failed row: the reference.
void BM_DueRowsOneStatementOverDueFailed(benchmark::State& state) {
  auto& q = queue_of_due_failed(static_cast<int>(state.range(0)));
  due_rows_by_one_statement(state, q);
  state.counters["due"] = static_cast<double>(q.failed);
}
BENCHMARK(BM_DueRowsOneStatementOverDueFailed)
    ->Arg(100)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// The due-row selection of a pass over 100 queued documents behind 100,000 failed ones, by which of
// them are due: none, all (the reference), the older half or 90 % backing off, every other one, one
// in ten spread; and by how their next attempt times fall: one shared, one each, one per 20. The
// cost follows the rows a pass takes, whatever the shape and the times.
void BM_DueRowsByShape(benchmark::State& state) {
  due_rows_by_pass(state, queue_of_shape(static_cast<Shape>(state.range(0)), static_cast<Layout>(state.range(1))));
}
BENCHMARK(BM_DueRowsByShape)
    ->ArgNames({"shape", "layout"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 5, 1), {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// 100,000 failed documents due one a second, and passes 20 seconds apart: each pass finds the 20 that
// came due since the one before (the marks it writes), beside BM_DueRowsByShape's passes that find
// none. When all are due the marks are taken back outside the timing and the passes start over.
void BM_DueRowsComingDue(benchmark::State& state) {
  auto& q = queue_of_shape(Shape::AllDue, Layout::PerRow);
  const auto first = parse_stored_date_time("2000-01-01T00:00:00+00:00").value();
  auto at = [&](std::int64_t pass) { return UtcTime{first.seconds + pass * 20 + 19, 0}; };
  const std::int64_t passes = q.failed / 20;
  std::int64_t pass = 0;
  std::size_t rows = BACKGROUND_LIMIT;
  (void)select_due_row_ids(q.conn(), UtcTime{first.seconds - 1, 0}, BACKGROUND_LIMIT);
  for (auto _ : state) {
    if (pass == passes) {
      state.PauseTiming();
      (void)select_due_row_ids(q.conn(), UtcTime{first.seconds - 1, 0}, BACKGROUND_LIMIT);
      pass = 0;
      state.ResumeTiming();
    }
    auto due = select_due_row_ids(q.conn(), at(pass++), BACKGROUND_LIMIT);
    rows = std::min(rows, due ? due->size() : 0);
  }
  if (rows != BACKGROUND_LIMIT) state.SkipWithError("the selection did not give 20");
  // Back to the marks the other benchmarks' passes meet.
  (void)select_due_row_ids(q.conn(), utc_now(), BACKGROUND_LIMIT);
}
BENCHMARK(BM_DueRowsComingDue)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The pass a queued document starts while the service cannot be reached (after one that found out).
void BM_BackgroundPassServiceUnreachable(benchmark::State& state) {
  auto& q = queue(static_cast<int>(state.range(0)));
  auto s = services(false);
  (void)transmit_unless_holding_back(*s, q.conn(), BACKGROUND_LIMIT);
  for (auto _ : state) {
    auto sent = transmit_unless_holding_back(*s, q.conn(), BACKGROUND_LIMIT);
    if (sent) state.SkipWithError("the pass reached an unreachable service");
  }
  state.counters["queued"] = static_cast<double>(q.queued);
}
BENCHMARK(BM_BackgroundPassServiceUnreachable)->Arg(100)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// A whole queue delivered, pass after pass; per document the cost stays the same when draining is linear.
void BM_Drain(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto s = services(true);
  for (auto _ : state) {
    state.PauseTiming();
    Queue q(count, "drain");
    state.ResumeTiming();
    std::uint64_t delivered = 0;
    for (;;) {
      auto sent = transmit_queued_metadata_uploads(*s, q.conn(), BACKGROUND_LIMIT);
      if (!sent) {
        state.SkipWithError("a pass failed");
        break;
      }
      if (sent->attempted == 0) break;
      delivered += sent->completed;
    }
    state.PauseTiming();
    if (delivered != static_cast<std::uint64_t>(count)) state.SkipWithError("not every document was delivered");
    q.manager.reset();
    std::error_code ec;
    fs::remove_all(bench_folder() / "drain", ec);
    state.ResumeTiming();
  }
  // Seconds per document delivered.
  state.counters["per_document"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Drain)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The memory-backed files would outlive the program: the databases are closed, then removed.
void remove_queues() {
  queues().clear();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
}

}  // namespace
}  // namespace pelmor::dataset_sync

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pelmor::dataset_sync::remove_queues();
  return 0;
}
