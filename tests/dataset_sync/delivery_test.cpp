// Delivery of queued metadata through the loopback sync service and HTTPS object store: the
// exchanges on the wire, row failures against run failures, back-off, overlapping runs, the
// start-up recovery beside a live upload, and a queue of 100 delivered exactly once through
// refused connections, 500s, time-outs and rejected PUTs.
#include <atomic>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/date_time.hpp"
#include "dataset_sync/sync_fakes.hpp"

namespace pelmor::dataset_sync::test {
namespace {

using records::TransmitSummary;

// The statements the connection runs while it is alive.
class StatementLog {
 public:
  explicit StatementLog(db::Connection& conn) : m_conn(conn) {
    (void)m_conn.run([this](SQLite::Database& d) -> Result<bool> {
      sqlite3_trace_v2(d.getHandle(), SQLITE_TRACE_STMT, &StatementLog::seen, this);
      return true;
    });
  }
  ~StatementLog() {
    (void)m_conn.run([](SQLite::Database& d) -> Result<bool> {
      sqlite3_trace_v2(d.getHandle(), 0, nullptr, nullptr);
      return true;
    });
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  // How many statements so far read or wrote the queue.
  std::size_t queue_statements() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& s : m_statements) n += s.find("dataset_metadata_upload") != std::string::npos;
    return n;
  }

 private:
  static int seen(unsigned, void* self, void*, void* sql) {
    auto* log = static_cast<StatementLog*>(self);
    std::lock_guard lock(log->m_mutex);
    log->m_statements.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  db::Connection& m_conn;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_statements;
};

// A clock the tests move forward, given to the sync's services, so failed rows become due without waiting.
struct ShiftedClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  DatasetSyncServices::Clock clock() const {
    return [offset = offset_s] {
      UtcTime t = utc_now();
      t.seconds += offset->load();
      return t;
    };
  }
  // The fixture's services, with `settings`, on this clock.
  void drive(SyncFixture& f, const SyncSettings& settings) const {
    f.services = std::make_shared<DatasetSyncServices>(http::make_curl_client(), settings, clock());
  }
  void advance(std::int64_t seconds) { *offset_s += seconds; }
};

class Delivery : public ::testing::Test {
 protected:
  SyncFixture f;
  Result<TransmitSummary> transmit(std::uint64_t limit = 20) {
    return transmit_queued_metadata_uploads(*f.services, f.conn(), limit);
  }
};

TEST_F(Delivery, DocumentGoesOutOnceWithTheSpecifiedExchanges) {
  const auto id = f.queue("robot-1", "owner/set", nlohmann::json{{"b", 1}, {"a", "x"}});
  const auto before = f.row(id);
  auto sent = transmit();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (TransmitSummary{1, 1, 0}));

  auto row = f.row(id);
  EXPECT_EQ(row.state, "completed");
  EXPECT_EQ(row.attempt_count, 1);
  EXPECT_EQ(row.etag, std::optional<std::string>("\"etag-1\""));
  EXPECT_FALSE(row.last_error);
  EXPECT_FALSE(row.next_attempt_at);
  ASSERT_TRUE(row.uploaded_at);
  // The service's key replaces the one made at queueing.
  EXPECT_NE(row.object_key, before.object_key);
  EXPECT_TRUE(row.object_key.starts_with("objects/"));

  const auto identity = load_installation_identity(f.conn());
  ASSERT_TRUE(identity);
  const auto calls = f.sync.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"installation_id":")" + identity->installationId + R"("})");
  EXPECT_EQ(calls[0].authorization, "");
  EXPECT_EQ(calls[1].authorization, "Bearer tok-secret-1");
  const std::string sha = row.object_key.substr(8, 64);
  auto stored = f.store.accepted();
  ASSERT_EQ(stored.size(), 1u);
  const auto& [path, bodies] = *stored.begin();
  EXPECT_EQ(path, "/" + row.object_key);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(calls[1].body,
            R"({"installation_id":")" + identity->installationId +
                R"(","robot_id":"robot-1","dataset_id":"owner/set","kind":"metadata","relative_path":null,)"
                R"("content_type":"application/json","content_length":)" +
                std::to_string(bodies[0].size()) + R"(,"sha256":")" + sha + R"("})");
  EXPECT_EQ(bodies[0], R"({"customerId":null,"datasetId":"owner/set","installationId":")" + identity->installationId +
                           R"(","metadata":{"a":"x","b":1},"robotId":"robot-1","schemaVersion":1})");
  // The token never goes to the object store.
  const auto headers = f.store.last_headers();
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.find("Content-Type")->second, "application/json");

  // Completed is final: a second run finds nothing and sends nothing.
  sent = transmit();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (TransmitSummary{0, 0, 0}));
  EXPECT_EQ(f.sync.calls().size(), 2u);
}

TEST_F(Delivery, NothingDueTouchesNoService) {
  auto sent = transmit();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (TransmitSummary{0, 0, 0}));
  EXPECT_TRUE(f.sync.calls().empty());
}

struct RowFailureCase {
  const char* name;
  std::function<void(SyncFixture&)> arrange;
  std::string error_prefix;
};

TEST_F(Delivery, RowFailuresAreRecordedWithBackOffAndTheRunGoesOn) {
  const std::vector<RowFailureCase> cases = {
      {"presign 500", [](SyncFixture& x) { x.sync.script_presign([](int) { return Reply{500}; }); },
       "Metadata upload URL request failed with status 500 Internal Server Error"},
      {"presign redirect", [](SyncFixture& x) { x.sync.script_presign([](int) { return Reply{302}; }); },
       "Metadata upload URL request failed with status 302 Found"},
      {"presign garbage",
       [](SyncFixture& x) { x.sync.script_presign([](int) {
                              return Reply{200, R"({"upload_url":"x"})"};
                            }); },
       "Metadata upload URL response was invalid: missing field `object_key`"},
      {"plain http address",
       [](SyncFixture& x) {
         x.sync.script_presign([](int) {
           return Reply{200, R"({"upload_url":"http://bucket.localhost/k","object_key":"k","required_headers":{}})"};
         });
       },
       "Backend returned an untrusted upload URL"},
      {"foreign host",
       [](SyncFixture& x) {
         x.sync.script_presign([](int) {
           return Reply{200, R"({"upload_url":"https://evillocalhost/k","object_key":"k","required_headers":{}})"};
         });
       },
       "Backend returned an untrusted upload URL"},
      {"header outside the allowed two",
       [](SyncFixture& x) {
         x.sync.script_presign([&x](int) {
           return Reply{200, nlohmann::json{{"upload_url", x.store.url("k")},
                                            {"object_key", "k"},
                                            {"required_headers", {{"cache-control", "no"}}}}
                                 .dump()};
         });
       },
       "Backend returned an unsupported required header: cache-control"},
      {"header value with a line break",
       [](SyncFixture& x) {
         x.sync.script_presign([&x](int) {
           return Reply{200, nlohmann::json{{"upload_url", x.store.url("k")},
                                            {"object_key", "k"},
                                            {"required_headers", {{"Content-Type", "a\r\nX-Evil: 1"}}}}
                                 .dump()};
         });
       },
       "Failed to upload metadata to object storage: "},
      {"store refuses", [](SyncFixture& x) { x.store.script([](int) { return Reply{403}; }); },
       "Object storage rejected metadata with status 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture x;
    c.arrange(x);
    const auto first = x.queue("r", "d1", 1);
    const auto second = x.queue("r", "d2", 2);
    const auto start = to_stored_text(utc_now());
    auto sent = transmit_queued_metadata_uploads(*x.services, x.conn(), 20);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, (TransmitSummary{2, 0, 2}));
    for (const auto& id : {first, second}) {
      auto row = x.row(id);
      EXPECT_EQ(row.state, "failed");
      EXPECT_EQ(row.attempt_count, 1);
      ASSERT_TRUE(row.last_error);
      EXPECT_TRUE(row.last_error->starts_with(c.error_prefix)) << *row.last_error;
      ASSERT_TRUE(row.next_attempt_at);
      EXPECT_GT(*row.next_attempt_at, start);  // 30 s later: not due again in this test
    }
    EXPECT_TRUE(x.store.accepted().empty());
    sent = transmit_queued_metadata_uploads(*x.services, x.conn(), 20);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->attempted, 0u);
  }
}

TEST_F(Delivery, RunFailuresLeaveTheQueueAsItWas) {
  const auto id = f.queue("r", "d", 1);
  f.sync.script_register([](int) { return Reply{500, std::string(5000, 'z')}; });
  auto sent = transmit();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Dataset sync registration failed (500 Internal Server Error): " + std::string(1024, 'z'));
  EXPECT_EQ(f.row(id).state, "queued");
  EXPECT_EQ(f.row(id).attempt_count, 0);

  // A service that answers past the cap was reached: its answer is too large.
  f.sync.script_register([](int) { return Reply{200, std::string(std::size_t{5} << 20, ' ')}; });
  sent = transmit();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(
      sent.error().starts_with("Failed to register dataset sync installation: answer too large from "
                               "http://127.0.0.1:"))
      << sent.error();
  EXPECT_NE(sent.error().find(": the response body is larger than 4194304 bytes"), std::string::npos) << sent.error();
  EXPECT_EQ(f.row(id).state, "queued");

  // A service that refuses connections.
  f.env.set("PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9");
  sent = transmit();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Failed to register dataset sync installation: ")) << sent.error();
  EXPECT_EQ(f.row(id).state, "queued");

  // A build whose service address is the placeholder never looks the name up.
  f.env.set("PELMOR_DATASET_SYNC_API_BASE_URL", "https://sync.pelmor.example/");
  sent = transmit();
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().find("placeholder"), std::string::npos) << sent.error();
}

TEST(DeliveryRules, BackOffDoublesUpToTheCap) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {{-3, 30}, {0, 30},   {1, 60},   {2, 120},
                                                                    {3, 240}, {8, 7680}, {9, 7680}, {40, 7680}};
  for (auto [n, delay] : cases) EXPECT_EQ(retry_delay_seconds(n), delay) << n;
}

TEST(DeliveryRules, ErrorsAreCutByCharacters) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "é";
  for (int i = 0; i < 1500; ++i) text += "a";
  const auto cut = cut_chars(text, 2048);
  EXPECT_EQ(cut, std::string(text.substr(0, 1500 * 2 + 548)));
}

TEST_F(Delivery, FailedRowIsRetriedWhenDueWithDoublingDelay) {
  ShiftedClock clock;
  clock.drive(f, f.services->settings());
  const auto id = f.queue("r", "d", 1);
  f.store.script([](int n) { return n <= 2 ? std::optional<Reply>(Reply{500}) : std::nullopt; });
  ASSERT_EQ(*transmit(), (TransmitSummary{1, 0, 1}));
  const auto first = f.row(id);
  ASSERT_EQ(*transmit(), (TransmitSummary{0, 0, 0}));  // not due yet
  clock.advance(31);
  ASSERT_EQ(*transmit(), (TransmitSummary{1, 0, 1}));
  const auto second = f.row(id);
  EXPECT_EQ(second.attempt_count, 2);
  // The second delay is 60 s from the second failure.
  auto next1 = parse_stored_date_time(*first.next_attempt_at);
  auto next2 = parse_stored_date_time(*second.next_attempt_at);
  ASSERT_TRUE(next1 && next2);
  EXPECT_GE(next2->seconds - next1->seconds, 60);
  clock.advance(30);
  ASSERT_EQ(*transmit(), (TransmitSummary{0, 0, 0}));
  clock.advance(31);
  ASSERT_EQ(*transmit(), (TransmitSummary{1, 1, 0}));
  EXPECT_EQ(f.row(id).attempt_count, 3);
  EXPECT_EQ(f.store.accepted().size(), 1u);
}

TEST_F(Delivery, LimitIsBoundedAndOldestGoFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(f.queue("r", "d" + std::to_string(i), i));
  ASSERT_EQ(*transmit(0), (TransmitSummary{1, 1, 0}));
  EXPECT_EQ(f.row(ids[0]).state, "completed");
  EXPECT_EQ(f.row(ids[1]).state, "queued");
  ASSERT_EQ(*transmit(1000), (TransmitSummary{2, 2, 0}));
}

// The due rows as the selection was first written, whose plan sorts every row it reads.
constexpr const char* SORTED_DUE_ROWS =
    "SELECT id FROM dataset_metadata_upload WHERE state = 'queued' OR (state = 'failed' AND (next_attempt_at IS NULL "
    "OR next_attempt_at <= ?)) ORDER BY created_at ASC LIMIT ?";

// Rows in every state, created out of insertion order: the index-served selection picks the same rows
// in the same order as the sorting one, and its plan walks the index with no sort of its own.
TEST_F(Delivery, DueRowsComeOffTheIndexAsTheSortedSelectionGaveThem) {
  f.queue("r", "seed", 0);
  const UtcTime now = utc_now();
  const char* states[] = {"queued", "failed", "completed", "uploading", "failed", "failed"};
  for (int k = 0; k < 300; ++k) {
    const int i = (k * 113) % 300;
    const std::string state = states[i % 6];
    db::SqlValue next = std::monostate{};
    if (state == "failed" && (i / 6) % 3 == 1) next = UtcTime{now.seconds - 5, 0};    // due
    if (state == "failed" && (i / 6) % 3 == 2) next = UtcTime{now.seconds + 600, 0};  // backing off
    f.exec(
        "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, payload_sha256, "
        "payload_json, state, next_attempt_at, created_at, updated_at) SELECT ?, installation_id, 'r', ?, 'k', ?, "
        "'{}', ?, ?, ?, ? FROM installation_identity",
        {"row-" + std::to_string(i), "d" + std::to_string(i), "sha" + std::to_string(i), state, next,
         UtcTime{now.seconds - 10'000 + i, 0}, now});
  }
  auto ids = [&](const std::string& sql, std::int64_t limit) {
    auto r = f.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
      return db::query_rows<std::string>(d, sql, {now, limit},
                                         [](const db::RowReader& rr) { return rr.text("", "id"); });
    });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<std::string>{});
  };
  for (std::int64_t limit : {1, 20, 100, 1000}) {
    const auto want = ids(SORTED_DUE_ROWS, limit);
    EXPECT_EQ(ids(std::string(DUE_ROWS_SQL), limit), want) << limit;
    EXPECT_EQ(select_due_row_ids(f.conn(), now, static_cast<std::uint64_t>(limit)).value_or(std::vector<std::string>{}),
              want)
        << limit;
    // Due: the seed row, 50 queued, 102 failed (half of them with no next attempt time).
    EXPECT_EQ(want.size(), static_cast<std::size_t>(std::min<std::int64_t>(limit, 153))) << limit;
  }

  auto plan = f.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
    return db::query_rows<std::string>(d, "EXPLAIN QUERY PLAN " + std::string(DUE_ROWS_SQL), {now, 20},
                                       [](const db::RowReader& rr) { return rr.text("", "detail"); });
  });
  ASSERT_TRUE(plan) << plan.error();
  std::string steps;
  for (const auto& p : *plan) steps += p + "\n";
  // The queued rows and the failed ones with no attempt time come off their indexes in order; only
  // the failed rows already due are sorted, and those not yet due are never reached.
  EXPECT_NE(steps.find("SCAN dataset_metadata_upload USING INDEX ix_dataset_metadata_upload_queued"), std::string::npos)
      << steps;
  EXPECT_NE(steps.find("USING INDEX ix_dataset_metadata_upload_retry (next_attempt_at=?)"), std::string::npos) << steps;
  EXPECT_NE(steps.find("USING INDEX ix_dataset_metadata_upload_retry (next_attempt_at<?)"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("TEMP B-TREE"), steps.rfind("TEMP B-TREE")) << steps;
}

// The selection as it stood before queued and failed rows had indexes of their own: the one index of
// waiting rows in creation order, the due test made on every row it holds.
constexpr const char* ONE_INDEX_DUE_ROWS =
    "SELECT id FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_due WHERE state IN ('queued', "
    "'failed') AND (state = 'queued' OR next_attempt_at IS NULL OR next_attempt_at <= ?) ORDER BY created_at ASC "
    "LIMIT ?";

// Rows of every state in runs sharing a creation time, failed ones due, due at the very second, and
// backing off: at each moment and limit the selection gives the rows the one-index selection gave,
// in its order (within one creation time, the order they were written).
TEST_F(Delivery, DueRowsAreTheOnesTheOneIndexSelectionGave) {
  f.queue("r", "seed", 0);
  const UtcTime now = utc_now();
  f.exec(
      "CREATE INDEX ix_dataset_metadata_upload_due ON dataset_metadata_upload (created_at) WHERE state IN ('queued', "
      "'failed')");
  struct Kind {
    const char* state;
    std::optional<std::int64_t> next_in_s;  // the next attempt, seconds from now
  };
  const Kind kinds[] = {{"queued", std::nullopt},
                        {"failed", std::nullopt},
                        {"failed", -30},
                        {"failed", 0},
                        {"failed", 90},
                        {"completed", std::nullopt},
                        {"uploading", std::nullopt},
                        {"failed", 3600},
                        {"queued", std::nullopt}};
  for (int i = 0; i < 240; ++i) {
    const Kind& k = kinds[(i * 7) % std::size(kinds)];
    db::SqlValue next = std::monostate{};
    if (k.next_in_s) next = UtcTime{now.seconds + *k.next_in_s, 0};
    f.exec(
        "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, payload_sha256, "
        "payload_json, state, next_attempt_at, created_at, updated_at) SELECT ?, installation_id, 'r', ?, 'k', ?, "
        "'{}', ?, ?, ?, ? FROM installation_identity",
        {"row-" + std::to_string(239 - i), "d" + std::to_string(i), "sha" + std::to_string(i), std::string(k.state),
         next, UtcTime{now.seconds - 1'000 + (i * 37) % 60, 0}, now});
  }
  auto ids = [&](const std::string& sql, const UtcTime& at, std::int64_t limit) {
    auto r = f.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
      return db::query_rows<std::string>(d, sql, {at, limit},
                                         [](const db::RowReader& rr) { return rr.text("", "id"); });
    });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<std::string>{});
  };
  // Forward, then back as a clock set back goes.
  for (std::int64_t shift : {-3600, -31, 0, 89, 90, 7200, 90, 89, -31, -3600}) {
    const UtcTime at{now.seconds + shift, 0};
    for (std::int64_t limit : {1, 7, 20, 100, 1000}) {
      const auto want = ids(ONE_INDEX_DUE_ROWS, at, limit);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(ids(std::string(DUE_ROWS_SQL), at, limit), want) << shift << " " << limit;
      // The pass's stepwise reading, whichever way it takes the due failed rows at this moment.
      EXPECT_EQ(
          select_due_row_ids(f.conn(), at, static_cast<std::uint64_t>(limit)).value_or(std::vector<std::string>{}),
          want)
          << shift << " " << limit;
    }
  }
}

// Failed rows behind which queued ones wait, in the shapes back-off gives: all due, none, the older
// half or 90 % backing off, every other one, nine in ten or two in three spread; their due times one shared time,
// each its own, or one per 20 (the rows one pass failed together), their creation times shared in runs that
// stretches of the walk cut through, written out of creation order. At each limit the pass's stepwise reading gives
// DUE_ROWS_SQL's rows in its order, whichever way it takes them.
TEST_F(Delivery, DueRowsOfEveryBackOffShapeAreTheOnesTheOneStatementGives) {
  f.queue("r", "seed", 0);
  const UtcTime now = utc_now();
  constexpr int FAILED = 3000;
  const struct {
    const char* name;
    bool (*backing_off)(int i);  // i: the row's place in creation order
  } shapes[] = {{"all due", [](int) { return false; }},
                {"none due", [](int) { return true; }},
                {"the older half backing off", [](int i) { return i < FAILED / 2; }},
                {"90 % backing off", [](int i) { return i < FAILED / 10 * 9; }},
                {"every other one backing off", [](int i) { return i % 2 == 0; }},
                {"nine in ten backing off, spread", [](int i) { return i % 10 != 3; }},
                {"two in three backing off, spread", [](int i) { return i % 3 != 1; }}};
  auto ids = [&](std::int64_t limit) {
    auto r = f.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
      return db::query_rows<std::string>(d, std::string(DUE_ROWS_SQL), {now, limit},
                                         [](const db::RowReader& rr) { return rr.text("", "id"); });
    });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<std::string>{});
  };
  const struct {
    const char* name;
    int (*offset)(int i);  // seconds past the shape's base the row is due at
  } layouts[] = {{"one due time", [](int) { return 0; }},
                 {"a due time each", [](int i) { return i; }},
                 {"a due time per 20", [](int i) { return i / 20; }}};
  for (const auto& shape : shapes) {
    for (const auto& layout : layouts) {
      SCOPED_TRACE(std::string(shape.name) + ", " + layout.name);
      f.exec("DELETE FROM dataset_metadata_upload WHERE id LIKE 'shape-%'", {});
      auto written = f.conn().run([&](SQLite::Database& d) -> Result<bool> {
        SQLite::Transaction t(d);
        SQLite::Statement insert(
            d,
            "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, "
            "payload_sha256, payload_json, state, next_attempt_at, created_at, updated_at) SELECT ?1, installation_id, "
            "'r', ?2, 'k', ?2, '{}', ?3, ?4, ?5, ?5 FROM installation_identity");
        for (int k = 0; k < FAILED + 40; ++k) {
          const int i = (k * 113) % (FAILED + 40);
          const bool queued = i >= FAILED;
          db::SqlValue next = std::monostate{};
          if (!queued) {
            const std::int64_t own = layout.offset(i);
            next = shape.backing_off(i) ? UtcTime{now.seconds + 600 + own, 0} : UtcTime{now.seconds - 5'000 + own, 0};
          }
          const std::vector<db::SqlValue> values{"shape-" + std::to_string(k), "d" + std::to_string(i),
                                                 std::string(queued ? "queued" : "failed"), next,
                                                 UtcTime{now.seconds - 100'000 + i / 50, 0}};
          for (std::size_t v = 0; v < values.size(); ++v) db::bind_value(insert, static_cast<int>(v + 1), values[v]);
          insert.exec();
          insert.reset();
        }
        t.commit();
        return true;
      });
      ASSERT_TRUE(written) << written.error();
      for (std::int64_t limit : {1, 7, 20, 33, 100}) {
        const auto want = ids(limit);
        EXPECT_FALSE(want.empty()) << limit;
        EXPECT_EQ(
            select_due_row_ids(f.conn(), now, static_cast<std::uint64_t>(limit)).value_or(std::vector<std::string>{}),
            want)
            << limit;
      }
    }
  }
}

// The due marks follow the failed rows whose time came since the pass before: each is marked once as
// its time passes, a pass with none newly due writes nothing, a clock set back unmarks only the rows
// past it, and a row failed later is marked when its own time comes. At every step the pass picks
// DUE_ROWS_SQL's rows.
TEST_F(Delivery, DueMarksAreWrittenOnceForEachRowThatComesDue) {
  f.queue("r", "seed", 0);
  const std::int64_t base = utc_now().seconds;
  // 600 failed rows due one a second from `base` on, the later due the older.
  for (int i = 0; i < 600; ++i) {
    f.exec(
        "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, payload_sha256, "
        "payload_json, state, next_attempt_at, created_at, updated_at) SELECT ?, installation_id, 'r', ?, 'k', ?, "
        "'{}', 'failed', ?, ?, ? FROM installation_identity",
        {"row-" + std::to_string(i), "d" + std::to_string(i), "sha" + std::to_string(i), UtcTime{base + i, 0},
         UtcTime{base - 10'000 - i, 0}, UtcTime{base, 0}});
  }
  auto changes = [&] {
    return f.conn()
        .run([](SQLite::Database& d) -> Result<std::int64_t> { return sqlite3_total_changes64(d.getHandle()); })
        .value_or(-1);
  };
  const struct {
    std::int64_t at;       // seconds past `base`
    std::int64_t written;  // rows the selection writes: the marks changed and their time
    bool fail_one_more;    // a row failed with a time of base + 700 just before
  } steps[] = {{-1, 0, false},   {99, 101, false},  {99, 0, false},   {150, 52, false}, {150, 0, false},
               {120, 31, false}, {599, 480, false}, {7200, 0, false}, {7200, 2, true},  {7200, 0, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    if (step.fail_one_more)
      f.exec(
          "INSERT INTO dataset_metadata_upload (id, installation_id, robot_id, dataset_id, object_key, "
          "payload_sha256, payload_json, state, next_attempt_at, created_at, updated_at) SELECT 'late', "
          "installation_id, 'r', 'late', 'k', 'late', '{}', 'failed', ?, ?, ? FROM installation_identity",
          {UtcTime{base + 700, 0}, UtcTime{base - 20'000, 0}, UtcTime{base, 0}});
    const UtcTime at{base + step.at, 0};
    auto want = f.conn().run([&](SQLite::Database& d) -> Result<std::vector<std::string>> {
      return db::query_rows<std::string>(d, std::string(DUE_ROWS_SQL), {at, std::int64_t{1000}},
                                         [](const db::RowReader& rr) { return rr.text("", "id"); });
    });
    ASSERT_TRUE(want) << want.error();
    const auto before = changes();
    auto got = select_due_row_ids(f.conn(), at, 1000);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(changes() - before, step.written);
    EXPECT_EQ(*got, *want);
  }
}

// While the service cannot be reached, the passes that queuing starts give the registration's error
// without touching the queue or the service, until the back-off has passed; the on-demand run still
// tries, and a registration that succeeds lets the passes run at once again.
TEST_F(Delivery, QueuingPassesHoldBackWhileTheServiceIsUnreachable) {
  ShiftedClock clock;
  clock.drive(f, f.services->settings());
  bool refusing = true;
  f.sync.script_register([&](int) { return refusing ? std::optional<Reply>(Reply{503}) : std::nullopt; });
  const auto first = f.queue("r", "d1", 1);
  auto queuing_pass = [&] { return transmit_unless_holding_back(*f.services, f.conn(), 20); };
  const std::string refused = "Dataset sync registration failed (503 Service Unavailable): ";

  auto sent = queuing_pass();  // nothing known yet: the pass tries
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), refused);
  EXPECT_EQ(f.sync.registers(), 1);
  {
    StatementLog log(f.conn());
    for (int i = 0; i < 3; ++i) {
      sent = queuing_pass();
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), refused);
    }
    EXPECT_EQ(log.queue_statements(), 0u);
  }
  EXPECT_EQ(f.sync.registers(), 1);

  clock.advance(31);  // the first back-off (30 s) has passed
  EXPECT_FALSE(queuing_pass());
  EXPECT_EQ(f.sync.registers(), 2);
  clock.advance(31);  // the second one is 60 s
  EXPECT_FALSE(queuing_pass());
  EXPECT_EQ(f.sync.registers(), 2);

  refusing = false;
  ASSERT_EQ(*transmit(), (TransmitSummary{1, 1, 0}));  // the on-demand run always tries
  EXPECT_EQ(f.row(first).state, "completed");
  const auto second = f.queue("r", "d2", 2);
  ASSERT_EQ(*queuing_pass(), (TransmitSummary{1, 1, 0}));
  EXPECT_EQ(f.row(second).state, "completed");
}

TEST_F(Delivery, OverlappingRunsUploadEachRowOnce) {
  for (int i = 0; i < 12; ++i) f.queue("r", "d" + std::to_string(i), i);
  // The first presign holds until the other run asks for one too: both runs are then inside the same
  // rows.
  f.sync.script_presign([&](int n) {
    if (n != 1) return std::optional<Reply>();
    return std::optional<Reply>(Reply{200, "", [&] { (void)eventually([&] { return f.sync.presigns() >= 2; }); }});
  });
  Result<TransmitSummary> a, b;
  std::thread ta([&] { a = transmit(); });
  std::thread tb([&] { b = transmit(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->attempted + b->attempted, 12u);
  EXPECT_EQ(a->completed + b->completed, 12u);
  const auto stored = f.store.accepted();
  EXPECT_EQ(stored.size(), 12u);
  for (const auto& [key, bodies] : stored) EXPECT_EQ(bodies.size(), 1u) << key;
}

// A row that one run fails while the other run still holds it in its selection is not due any more:
// the other run must not attempt it again at once.
TEST_F(Delivery, OverlappingRunsAttemptAFailedRowOnce) {
  const auto slow = f.queue("r", "slow", 1);
  const auto failing = f.queue("r", "failing", 2);
  // The first row's presign holds until the other run has failed the second row, so the run holding
  // the first reaches the second only after that.
  const auto presigned_dataset = [&](int n) {
    int seen = 0;
    for (const auto& c : f.sync.calls())
      if (c.path.ends_with("/presign") && ++seen == n)
        return nlohmann::json::parse(c.body).value("dataset_id", std::string());
    return std::string();
  };
  f.sync.script_presign([&](int n) {
    return std::optional<Reply>(Reply{200, "", [&, n] {
                                        if (presigned_dataset(n) == "slow")
                                          (void)eventually([&] { return f.row(failing).state == "failed"; });
                                      }});
  });
  f.store.script([](int n) { return n == 1 ? std::optional<Reply>(Reply{500}) : std::nullopt; });
  Result<TransmitSummary> a, b;
  std::thread ta([&] { a = transmit(); });
  std::thread tb([&] { b = transmit(); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->attempted + b->attempted, 2u);
  EXPECT_EQ(f.row(slow).attempt_count, 1);
  EXPECT_EQ(f.row(failing).attempt_count, 1);
}

TEST_F(Delivery, StartupRecoveryLeavesLiveUploadsAlone) {
  const auto interrupted = f.queue("r", "old", 1);
  const auto live = f.queue("r", "live", 2);
  const auto later = f.queue("r", "later", 3);
  f.exec("UPDATE dataset_metadata_upload SET state = 'uploading', attempt_count = 4 WHERE id = ?", {interrupted});
  f.exec(
      "UPDATE dataset_metadata_upload SET state = 'failed', next_attempt_at = '2999-01-01T00:00:00+00:00' "
      "WHERE id = ?",
      {later});
  // A delivery of this run holds the live row's PUT.
  Gate gate;
  std::atomic<bool> holding{false};
  f.store.script([&](int n) -> std::optional<Reply> {
    if (n != 1) return std::nullopt;
    return Reply{200, "", [&] {
                   holding = true;
                   gate.wait();
                 }};
  });
  Result<TransmitSummary> running;
  std::thread delivery([&] { running = transmit(1); });
  // The first run takes the oldest due row: "live" (the interrupted one is not due while uploading).
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  ASSERT_EQ(f.row(live).state, "uploading");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_dataset_sync_startup(*f.services, f.conn());
  const auto out = testing::internal::GetCapturedStdout();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Dataset metadata startup retry: attempted=1, completed=1, failed=0\n");
  EXPECT_EQ(err, "");
  gate.release();
  delivery.join();
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, (TransmitSummary{1, 1, 0}));

  const auto old_row = f.row(interrupted);
  EXPECT_EQ(old_row.state, "completed");
  EXPECT_EQ(old_row.attempt_count, 5);
  EXPECT_EQ(f.row(live).state, "completed");
  EXPECT_EQ(f.row(live).attempt_count, 1);
  EXPECT_EQ(f.row(later).state, "failed");
  for (const auto& [key, bodies] : f.store.accepted()) EXPECT_EQ(bodies.size(), 1u) << key;
  EXPECT_EQ(f.store.accepted().size(), 2u);
}

TEST_F(Delivery, StartupRecoveryMarksInterruptedRows) {
  const auto a = f.queue("r", "a", 1);
  f.exec("UPDATE dataset_metadata_upload SET state = 'uploading', attempt_count = 2 WHERE id = ?", {a});
  // The service is down: registration is deferred, the recovery still runs.
  f.env.set("PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9");
  testing::internal::CaptureStderr();
  run_dataset_sync_startup(*f.services, f.conn());
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Dataset sync startup registration deferred: Failed to register dataset sync installation: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Dataset metadata startup retry deferred: Failed to register dataset sync installation: "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("tok-secret"), std::string::npos);
  const auto row = f.row(a);
  EXPECT_EQ(row.state, "queued");
  EXPECT_EQ(row.attempt_count, 2);
  EXPECT_EQ(row.last_error, std::optional<std::string>("Upload interrupted by application shutdown"));
  EXPECT_FALSE(row.next_attempt_at);
}

TEST_F(Delivery, HundredDocumentsExactlyOnceThroughInjectedFailures) {
  ShiftedClock clock;
  SyncSettings quick = f.services->settings();
  quick.delivery_timeout = 700ms;
  clock.drive(f, quick);
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.insert(f.queue("robot", "set-" + std::to_string(i), nlohmann::json{{"i", i}}));

  // First a service that refuses connections: the run fails as a whole and touches no row.
  const auto base = f.sync.base_url();
  f.env.set("PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9");
  ASSERT_FALSE(transmit(100));
  f.env.set("PELMOR_DATASET_SYNC_API_BASE_URL", base);

  Gate never;  // released at the end, so slow handlers end with the test
  f.sync.script_register([](int n) { return n == 2 ? std::optional<Reply>(Reply{503}) : std::nullopt; });
  f.sync.script_presign([&](int n) -> std::optional<Reply> {
    if (n % 7 == 0) return Reply{500};
    if (n % 11 == 0) return Reply{200, "", [&] { never.wait(1500ms); }};  // beyond the time-out
    return std::nullopt;
  });
  f.store.script([&](int n) -> std::optional<Reply> {
    if (n % 5 == 0) return Reply{503};
    return std::nullopt;
  });
  int runs = 0;
  std::uint64_t completed = 0;
  while (completed < 100 && runs < 40) {
    ++runs;
    auto sent = transmit(100);
    if (sent) completed += sent->completed;
    clock.advance(8000);  // every failed row is due at the next run
  }
  never.release();
  EXPECT_EQ(completed, 100u);
  for (const auto& r : f.rows()) EXPECT_EQ(r.state, "completed") << r.id;
  const auto stored = f.store.accepted();
  EXPECT_EQ(stored.size(), 100u);
  for (const auto& [key, bodies] : stored) EXPECT_EQ(bodies.size(), 1u) << key;
  EXPECT_GT(f.sync.presigns(), 100);  // the failures really happened
}

}  // namespace
}  // namespace pelmor::dataset_sync::test
