/*
 * Checks the SQLite file behind the queue: how events are appended, read, removed and buried, how
 * Read groups payloads into requests, and which existing files Open accepts. Each test works in a
 * directory made for it, and many go through Add, which wraps Append in Begin and Commit, or
 * Batches, which reads and removes until the stream is empty. Tests about older or foreign files
 * write them with plain SQL over a separate connection before Open sees them. Where a file must be
 * reopened or read from outside, a scope closes the store first.
 */
#include "queue/event_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "queue/json_value.h"

namespace hollenby {
namespace {

namespace fs = std::filesystem;

// An upper id bound that no event can exceed, for reads that should be limited only by count and
// bytes.
constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("event_store_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name; an old queue.db would
    // otherwise be opened with its events still in it.
    fs::remove_all(dir_);
    // The name of a parameterised test contains a slash, which makes this a nested path, so the
    // parent directories have to be created too.
    fs::create_directories(dir_);
  }
  // Stores opened in a test body are locals, so they are closed before the directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  std::string File() const { return (dir_ / "queue.db").string(); }

  EventStore Open() {
    auto store = EventStore::Open(File());
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.failure().message);
    return std::move(store).value();
  }

  // Appends payloads to one stream in one transaction; their ids.
  std::vector<std::int64_t> Add(EventStore& store, std::int64_t stream,
                                std::vector<std::string> payloads) {
    std::vector<NewEvent> rows;
    // The verdict on whether the payload is one whole JSON value is passed in with the row; what
    // Read may put into one request depends on it.
    for (const auto& p : payloads) rows.push_back({stream, 1000, p, IsOneJsonValue(p)});
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(store.Begin().ok());
    EXPECT_TRUE(store.Append(rows, ids).ok());
    EXPECT_TRUE(store.Commit().ok());
    return ids;
  }

  static std::vector<std::string> Payloads(const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.payload);
    return out;
  }

  // The stream's requests one after the other, as delivery takes them:
  // each read, then removed.
  static std::vector<std::vector<std::string>> Batches(EventStore& store, std::int64_t stream,
                                                       std::size_t maxEvents = 10) {
    std::vector<std::vector<std::string>> out;
    std::vector<StoredEvent> read;
    for (;;) {
      // The id bound is open and the byte bound is 1 MiB, so with the small payloads here a batch
      // ends because of maxEvents or a payload that must go alone.
      EXPECT_TRUE(store.Read(stream, kAll, maxEvents, 1 << 20, read).ok());
      // An empty read is the normal end. The size check stops the loop after 21 batches in case
      // Remove fails to shrink the stream.
      if (read.empty() || out.size() > 20) return out;
      out.push_back(Payloads(read));
      // Both ends of the range are included, so it covers the first and the last event just read.
      EXPECT_TRUE(store.Remove(stream, read.front().id, read.back().id).ok());
    }
  }

  // Runs SQL on the file over a connection of its own, as the sqlite3 tool
  // or an older version would.
  void SqlByHand(const std::string& sql) {
    // The tests call this while no store has the file open, so the next Open finds the finished
    // file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    // On success the message is still null, which sqlite3_free accepts.
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // PRAGMA application_id, read over a connection of its own.
  std::int64_t ApplicationId() {
    sqlite3* db = nullptr;
    // Opened read-only, so a missing file is an error here instead of being created.
    EXPECT_EQ(sqlite3_open_v2(File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &s, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    const std::int64_t id = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return id;
  }

  std::string Bytes() const {
    // Binary mode, so a comparison before and after Open sees each byte as it is on disk.
    std::ifstream in(File(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// "HLBQ"
constexpr std::int64_t kQueueId = 0x484C4251;

// An older version's file: the queue's tables, application id 0.
constexpr const char* kOlderQueueFile = R"sql(
CREATE TABLE streams(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE);
CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, stream INTEGER NOT NULL,
  arrived INTEGER NOT NULL, payload BLOB NOT NULL, joinable INTEGER);
CREATE INDEX events_by_stream ON events(stream, id);
CREATE TABLE unanswered(stream INTEGER PRIMARY KEY, up_to INTEGER NOT NULL);
CREATE TABLE dead_letters(id INTEGER PRIMARY KEY, stream TEXT NOT NULL, arrived INTEGER NOT NULL,
  failed INTEGER NOT NULL, status TEXT NOT NULL, payload BLOB NOT NULL);
)sql";

TEST_F(EventStoreTest, StreamsReadTheirOwnEventsOldestFirst) {
  EventStore store = Open();
  const std::int64_t a = *store.StreamId("a");
  const std::int64_t b = *store.StreamId("b");
  EXPECT_NE(a, b);
  // Asking for a known key returns its id instead of making a second stream.
  EXPECT_EQ(*store.StreamId("a"), a);
  // The streams take turns, so the events of a do not lie next to each other and Read has to pick
  // them by stream.
  Add(store, a, {"11"});
  Add(store, b, {"21"});
  Add(store, a, {"12", "13"});

  std::vector<StoredEvent> read;
  ASSERT_TRUE(store.Read(a, kAll, 10, 1 << 20, read).ok());
  EXPECT_EQ(Payloads(read), (std::vector<std::string>{"11", "12", "13"}));
  // The vector is reused: a second Read replaces its contents, or 11 to 13 would still be there.
  ASSERT_TRUE(store.Read(b, kAll, 10, 1 << 20, read).ok());
  EXPECT_EQ(Payloads(read), (std::vector<std::string>{"21"}));
}

struct BoundCase {
  const char* name;
  std::size_t maxEvents;
  std::size_t maxBytes;
  std::vector<std::string> expected;
};

class EventStoreBounds : public EventStoreTest, public ::testing::WithParamInterface<BoundCase> {};

// Each event counts its payload and one byte for the comma that joins it.
TEST_P(EventStoreBounds, ReadStopsAtTheFirstBound) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  // With one byte for the comma these cost 5, 5, 5 and 2 bytes, 17 in all.
  Add(store, s, {"1111", "2222", "3333", "4"});
  std::vector<StoredEvent> read;
  ASSERT_TRUE(store.Read(s, kAll, GetParam().maxEvents, GetParam().maxBytes, read).ok());
  EXPECT_EQ(Payloads(read), GetParam().expected);
}

// A bound of 10 holds exactly two payloads of 5, 9 holds only one, and 16 is a byte short for the
// last. The first event goes even with a bound of 1; otherwise an event larger than the bound
// would block its stream for good.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventStoreBounds,
    ::testing::Values(BoundCase{"events", 2, 1 << 20, {"1111", "2222"}},
                      BoundCase{"bytesExact", 10, 10, {"1111", "2222"}},
                      BoundCase{"bytesOneShort", 10, 9, {"1111"}},
                      BoundCase{"firstAlwaysGoes", 10, 1, {"1111"}},
                      BoundCase{
                          "shortPayloadCountsItsComma", 10, 17, {"1111", "2222", "3333", "4"}},
                      BoundCase{"oneShortOfTheLast", 10, 16, {"1111", "2222", "3333"}},
                      BoundCase{"all", 10, 1 << 20, {"1111", "2222", "3333", "4"}}),
    [](const auto& info) { return std::string(info.param.name); });

class EventStoreGroups : public EventStoreTest, public ::testing::WithParamInterface<int> {};

// A group goes in several rows per statement and the rest one by one: each
// id names its own row, whatever the group's size, across two streams.
TEST_P(EventStoreGroups, EachIdNamesItsOwnRow) {
  EventStore store = Open();
  const std::int64_t streams[] = {*store.StreamId("a"), *store.StreamId("b")};
  std::vector<std::string> payloads;
  for (int i = 0; i < GetParam(); ++i) payloads.push_back(std::to_string(i));
  std::vector<NewEvent> rows;
  for (int i = 0; i < GetParam(); ++i) {
    // Every third row belongs to stream b and every fifth is marked as resent, while payload and
    // arrival time carry the row number. An id paired with the wrong row therefore shows up in the
    // checks below.
    rows.push_back({streams[i % 3 == 0 ? 1 : 0], 1000 + i, payloads[i], true, i % 5 == 0});
  }
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(store.Begin().ok());
  ASSERT_TRUE(store.Append(rows, ids).ok());
  ASSERT_TRUE(store.Commit().ok());
  ASSERT_EQ(ids.size(), rows.size());
  for (int i = 0; i < GetParam(); ++i) {
    std::vector<StoredEvent> read;
    // Reading up to ids[i] makes that row the last one returned, so back() is the row under test,
    // whatever comes before it in the stream.
    ASSERT_TRUE(store.Read(rows[i].stream, ids[i], 1 << 20, 1 << 20, read).ok());
    ASSERT_FALSE(read.empty()) << i;
    EXPECT_EQ(read.back().id, ids[i]) << i;
    EXPECT_EQ(read.back().payload, payloads[i]) << i;
    EXPECT_EQ(read.back().arrivedMs, 1000 + i) << i;
    EXPECT_EQ(read.back().resent, i % 5 == 0) << i;
  }
  // Both streams must be listed even when one is empty: with a single event, row 0 goes to b and a
  // holds nothing, yet two entries are read here.
  EXPECT_EQ(store.Backlog()->at(0).events + store.Backlog()->at(1).events, GetParam());
}

// The sizes 15, 16, 17 and 33 lie on or next to a multiple of 16, and 40 lies halfway between two.
INSTANTIATE_TEST_SUITE_P(Sizes, EventStoreGroups, ::testing::Values(1, 15, 16, 17, 33, 40));

using Batched = std::vector<std::vector<std::string>>;

struct AloneCase {
  const char* name;
  std::vector<std::string> payloads;
  std::size_t maxEvents;
  Batched batches;
};

class EventStoreAlone : public EventStoreTest, public ::testing::WithParamInterface<AloneCase> {};

// A payload that is not one whole JSON value never shares a request,
// wherever it stands.
TEST_P(EventStoreAlone, GoesInARequestOfItsOwn) {
  const AloneCase& c = GetParam();
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  Add(store, s, c.payloads);
  // Batches removes each request before it reads the next, so the expected list also fixes the
  // delivery order and shows that no event is skipped or repeated.
  EXPECT_EQ(Batches(store, s, c.maxEvents), c.batches);
}

// Ends inside an open array, so a payload joined behind it with a comma would become part of that
// array.
const std::string kFragment = R"({"a":1,"x":[0)";

// In withTheEventBound the limit of 2 ends the first request after 1 and 2. The next stops after 3
// because the fragment follows, the fragment goes alone, and 4 starts afresh. The inARow case
// shows that two unfit payloads next to each other do not share a request either.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventStoreAlone,
    ::testing::Values(
        AloneCase{"none", {"1", "2", "3"}, 10, {{"1", "2", "3"}}},
        AloneCase{"first", {kFragment, "1", "2"}, 10, {{kFragment}, {"1", "2"}}},
        AloneCase{"among", {"1", "2", kFragment, "3"}, 10, {{"1", "2"}, {kFragment}, {"3"}}},
        AloneCase{"last", {"1", "1,2"}, 10, {{"1"}, {"1,2"}}},
        AloneCase{"inARow", {"", " ", "1"}, 10, {{""}, {" "}, {"1"}}},
        AloneCase{"withTheEventBound",
                  {"1", "2", "3", kFragment, "4"},
                  2,
                  {{"1", "2"}, {"3"}, {kFragment}, {"4"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file written before payloads were judged, and events put back by hand
// (the dead letters sent again, as the README says): each is judged as it is
// read, so that they go out as any new event would.
TEST_F(EventStoreTest, EventsWrittenWithoutAJudgementAreJudgedAsTheyAreRead) {
  // The events table has no joinable column here, so nothing in the file says which payloads may
  // share a request.
  SqlByHand(R"sql(
CREATE TABLE streams(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE);
CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, stream INTEGER NOT NULL,
  arrived INTEGER NOT NULL, payload BLOB NOT NULL);
CREATE INDEX events_by_stream ON events(stream, id);
CREATE TABLE unanswered(stream INTEGER PRIMARY KEY, up_to INTEGER NOT NULL);
CREATE TABLE dead_letters(id INTEGER PRIMARY KEY, stream TEXT NOT NULL, arrived INTEGER NOT NULL,
  failed INTEGER NOT NULL, status TEXT NOT NULL, payload BLOB NOT NULL);
INSERT INTO streams(id, key) VALUES (1, 's');
INSERT INTO events(stream, arrived, payload) VALUES
  (1, 1, '{"v":1}'), (1, 2, '{"v":2}'), (1, 3, '{"a":1,"x":[0'), (1, 4, '{"v":3}'), (1, 5, '0]}');
)sql");
  // The third and fifth payloads are no whole JSON values and go alone. The fourth could be
  // joined, but it stands between them and has no neighbour to join.
  const Batched older{{R"({"v":1})", R"({"v":2})"}, {R"({"a":1,"x":[0)"}, {R"({"v":3})"}, {"0]}"}};
  {
    EventStore store = Open();
    // This also empties the stream, so the second part of the test reads only the rows inserted by
    // hand below.
    EXPECT_EQ(Batches(store, 1), older);
  }
  // The insert names only three columns, so these rows carry no verdict either, although the store
  // has opened the file in the meantime.
  SqlByHand(R"sql(INSERT INTO events(stream, arrived, payload) VALUES
  (1, 1, '{"v":1}'), (1, 2, '1,2'), (1, 3, '{"v":2}'), (1, 4, '{"v":3}');)sql");
  EventStore store = Open();
  EXPECT_EQ(Batches(store, 1), (Batched{{R"({"v":1})"}, {"1,2"}, {R"({"v":2})", R"({"v":3})"}}));
}

TEST_F(EventStoreTest, ReadStopsAtTheGivenId) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  const auto ids = Add(store, s, {"1", "2", "3"});
  std::vector<StoredEvent> read;
  // The bound is included: the event with ids[1] is read, the one with ids[2] is not.
  ASSERT_TRUE(store.Read(s, ids[1], 10, 1 << 20, read).ok());
  EXPECT_EQ(Payloads(read), (std::vector<std::string>{"1", "2"}));
}

TEST_F(EventStoreTest, RemoveTakesOnlyItsStreamsRange) {
  EventStore store = Open();
  const std::int64_t a = *store.StreamId("a");
  const std::int64_t b = *store.StreamId("b");
  const auto first = Add(store, a, {"a1", "a2"});
  Add(store, b, {"b1"});
  const auto later = Add(store, a, {"a3"});
  // Ids rise in the order a1, a2, b1, a3, so the range up to one before a3 also spans the id of
  // b1. Only the stream condition keeps b1 in place.
  ASSERT_TRUE(store.Remove(a, first.front(), later.back() - 1).ok());
  std::vector<StoredEvent> read;
  ASSERT_TRUE(store.Read(a, kAll, 10, 1 << 20, read).ok());
  EXPECT_EQ(Payloads(read), (std::vector<std::string>{"a3"}));
  ASSERT_TRUE(store.Read(b, kAll, 10, 1 << 20, read).ok());
  EXPECT_EQ(Payloads(read), (std::vector<std::string>{"b1"}));
}

// What a restart finds: the events, the unanswered marks and the dead letters.
TEST_F(EventStoreTest, ReopenedFileHoldsWhatWasCommitted) {
  std::int64_t s = 0;
  std::vector<std::int64_t> ids;
  {
    EventStore store = Open();
    s = *store.StreamId("plant/line1");
    ids = Add(store, s, {"x", "yy", "zzz"});
    ASSERT_TRUE(store.Begin().ok());
    // Bury takes the event out of the queue and keeps it as a dead letter, so the backlog later
    // shows 2 events instead of 3.
    ASSERT_TRUE(store.Bury(s, ids[0], "400 Bad Request", 2000).ok());
    ASSERT_TRUE(store.SetUnanswered(s, ids[1]).ok());
    ASSERT_TRUE(store.Commit().ok());
    // Not committed: gone with the process.
    ASSERT_TRUE(store.Begin().ok());
    std::vector<NewEvent> lost{{s, 3000, "lost"}};
    std::vector<std::int64_t> lostIds;
    ASSERT_TRUE(store.Append(lost, lostIds).ok());
    // Ends the open transaction without a commit, so the third event must be missing after the
    // reopen.
    store.Rollback();
  }
  // The first store is closed by now, so all that is checked from here on comes from the file.
  EventStore store = Open();
  auto backlog = store.Backlog();
  ASSERT_TRUE(backlog.ok());
  ASSERT_EQ(backlog->size(), 1u);
  const StreamBacklog& b = backlog->front();
  EXPECT_EQ(b.key, "plant/line1");
  EXPECT_EQ(b.events, 2);
  // The payloads yy and zzz have 2 + 3 bytes. The joining commas are not counted here, unlike in
  // Read's byte bound.
  EXPECT_EQ(b.payloadBytes, 5);
  EXPECT_EQ(b.oldestArrivedMs, 1000);
  EXPECT_EQ(b.unansweredUpTo, ids[1]);
  EXPECT_EQ(store.DeadLetters()->letters, 1);
  EXPECT_EQ(store.DeadLetters()->bytes, 1 + 11);  // "x" and "plant/line1"
  EXPECT_EQ(*store.OldestArrivedMs(), 1000);
}

// Ids never come back, even once the table has emptied: a mark left on an
// old id must not cover a new event.
TEST_F(EventStoreTest, IdsKeepRisingAfterTheQueueEmpties) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  const auto first = Add(store, s, {"1", "2"});
  ASSERT_TRUE(store.Remove(s, first.front(), first.back()).ok());
  // 0 stands for an empty queue, not for an arrival time.
  EXPECT_EQ(*store.OldestArrivedMs(), 0);
  const auto next = Add(store, s, {"3"});
  // SQLite's plain integer key would start again at 1 in an emptied table; the new id has to lie
  // above the removed ones.
  EXPECT_GT(next.front(), first.back());
}

TEST_F(EventStoreTest, AStreamIsForgottenOnlyWhenEmpty) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  const auto ids = Add(store, s, {"1"});
  ASSERT_TRUE(store.SetUnanswered(s, ids[0]).ok());
  // The call succeeds although the stream stays, so its result does not tell whether the stream
  // was removed.
  ASSERT_TRUE(store.ForgetStream(s).ok());
  EXPECT_EQ(*store.StreamId("s"), s);  // still there: it holds an event

  ASSERT_TRUE(store.Remove(s, ids[0], ids[0]).ok());
  // Now the stream goes, although an unanswered mark was set on it: the mark alone does not hold
  // it.
  ASSERT_TRUE(store.ForgetStream(s).ok());
  auto backlog = store.Backlog();
  ASSERT_TRUE(backlog.ok());
  EXPECT_TRUE(backlog->empty());
}

// Buries one event per payload, oldest first, on stream "dead" (4 bytes).
void BuryAll(EventStore& store, const std::vector<std::int64_t>& ids, std::int64_t stream) {
  // One transaction for all the burials, in the order of the ids. The letters share the failure
  // time 2000, so only their order tells old from new.
  ASSERT_TRUE(store.Begin().ok());
  for (const std::int64_t id : ids) ASSERT_TRUE(store.Bury(stream, id, "404 Not Found", 2000).ok());
  ASSERT_TRUE(store.Commit().ok());
}

// The letters field is the number that must be dropped, and kept lists the payloads that must
// remain.
struct DropCase {
  const char* name;
  std::int64_t bytes;  // to free
  std::int64_t letters;
  std::vector<std::string> kept;
};

class DeadLetterDrop : public EventStoreTest, public ::testing::WithParamInterface<DropCase> {};

// The oldest go first, as many as it takes to free the bytes asked, each
// counting its payload, its stream key and the allowance given.
TEST_P(DeadLetterDrop, TakesTheOldestUntilEnoughIsFreed) {
  // Each cost is the payload, 4 bytes for the key and the allowance of 10 passed below: 1 + 14, 3
  // + 14 and 7 + 14.
  const std::vector<std::string> buried = {"a", "bbb", "ccccccc"};  // cost 15, 17, 21
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("dead");
  BuryAll(store, Add(store, s, buried), s);
  ASSERT_TRUE(store.Begin().ok());
  auto dropped = store.DropOldestDeadLetters(GetParam().bytes, 10);
  ASSERT_TRUE(dropped.ok()) << dropped.failure().message;
  ASSERT_TRUE(store.Commit().ok());

  std::int64_t keptBytes = 0;
  // The allowance is left out here: it counts towards how much a drop frees, but the reported
  // sizes hold only payload and key.
  for (const auto& p : GetParam().kept) keptBytes += static_cast<std::int64_t>(p.size()) + 4;
  auto held = store.DeadLetters();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(dropped->letters, GetParam().letters);
  EXPECT_EQ(held->letters, static_cast<std::int64_t>(GetParam().kept.size()));
  EXPECT_EQ(held->bytes, keptBytes);
  // The three letters hold 23 bytes together. When only the oldest goes, 18 stay, so 5 must be
  // reported as dropped: 1 for its payload and 4 for the key.
  EXPECT_EQ(dropped->bytes, 1 + 3 + 7 + 3 * 4 - keptBytes);
}

// A request for 15 bytes is met by the first letter alone; 16 needs the second too, which brings
// the freed cost to 32. Asking for more than there is drops everything and is no error.
INSTANTIATE_TEST_SUITE_P(Cases, DeadLetterDrop,
                         ::testing::Values(DropCase{"nothingAsked", 0, 0, {"a", "bbb", "ccccccc"}},
                                           DropCase{
                                               "oneByteTakesTheOldest", 1, 1, {"bbb", "ccccccc"}},
                                           DropCase{"exactlyTheOldest", 15, 1, {"bbb", "ccccccc"}},
                                           DropCase{"oneMoreTakesTheNext", 16, 2, {"ccccccc"}},
                                           DropCase{"moreThanAllTakesAll", 1000, 3, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full file refuses a group whole, and takes it whole once there is room:
// what the queue relies on when it keeps a failed group to try again.
TEST_F(EventStoreTest, AFullFileRefusesAGroupWholeAndTakesItLater) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  Add(store, s, {"before"});
  ASSERT_TRUE(store.LimitPages(1).ok());  // no more than it holds now
  // The group needs 50,000 bytes for its payloads, which cannot fit into the room left in the
  // pages the file already has.
  const std::string big(1000, 'x');
  std::vector<NewEvent> group;
  for (int i = 0; i < 50; ++i) group.push_back({s, 2000, big});
  std::vector<std::int64_t> ids;
  auto tryGroup = [&]() -> Result<void> {
    if (auto r = store.Begin(); !r) return r;
    // A failed Append is rolled back at once, as some of the rows may already be in. Otherwise the
    // transaction would stay open and the next Begin would run into it.
    if (auto r = store.Append(group, ids); !r) {
      store.Rollback();
      return r;
    }
    return store.Commit();
  };
  auto full = tryGroup();
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.failure().message, ::testing::HasSubstr("database or disk is full"));
  // Only the event from before is there: no part of the group stayed.
  ASSERT_EQ(store.Backlog()->front().events, 1);

  ASSERT_TRUE(store.LimitPages(1 << 30).ok());
  auto later = tryGroup();
  ASSERT_TRUE(later.ok()) << later.failure().message;
  // The earlier event and the whole group of 50.
  EXPECT_EQ(store.Backlog()->front().events, 51);
}

TEST_F(EventStoreTest, BinaryPayloadsComeBackByteForByte) {
  EventStore store = Open();
  const std::int64_t s = *store.StreamId("s");
  // The explicit length keeps the leading zero byte, where a plain literal would end at once. The
  // 11 also takes in the literal's terminating zero, so the payload has a zero at both ends, and
  // its 0xff is not valid UTF-8.
  const std::string payload("\0\xff{\"a\":1}\n", 11);
  Add(store, s, {payload});
  std::vector<StoredEvent> read;
  ASSERT_TRUE(store.Read(s, kAll, 10, 1 << 20, read).ok());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload, payload);
}

TEST_F(EventStoreTest, AFileThatCannotBeMadeIsAFailure) {
  // The parent directory does not exist, and Open must report that instead of creating it.
  auto store = EventStore::Open((dir_ / "missing" / "queue.db").string());
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.failure().message.find("queue.db"), std::string::npos) << store.failure().message;
}

TEST_F(EventStoreTest, AFileThatIsNoDatabaseIsAFailure) {
  {
    std::FILE* f = std::fopen(File().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    // Closed before Open, so the junk is in the file and no longer in the stream's buffer.
    std::fclose(f);
  }
  auto store = EventStore::Open(File());
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.failure().message.find("not a database"), std::string::npos)
      << store.failure().message;
}

TEST_F(EventStoreTest, ANewFileIsMarkedAsAQueueFile) {
  { EventStore store = Open(); }
  // The store is closed and the mark is read over another connection, so it has to be in the file
  // itself.
  EXPECT_EQ(ApplicationId(), kQueueId);
}

struct ForeignCase {
  std::string name;
  std::string sql;
  std::string reason;  // in the failure, after the file's name
};

class ForeignDatabase : public EventStoreTest, public ::testing::WithParamInterface<ForeignCase> {};

// Another program's database is refused before anything in it changes: no
// tables added, no switch to WAL.
TEST_P(ForeignDatabase, IsRefusedAndLeftAsItIs) {
  SqlByHand(GetParam().sql);
  // Taken after the SQL connection has closed, so a later difference comes from Open.
  const std::string before = Bytes();
  ASSERT_FALSE(before.empty());

  auto store = EventStore::Open(File());
  ASSERT_FALSE(store.ok());
  // The message starts with the file's path, gives the reason and closes with a fixed ending; the
  // three checks cover one part each.
  EXPECT_THAT(store.failure().message, ::testing::StartsWith(File() + ": "));
  EXPECT_THAT(store.failure().message, ::testing::HasSubstr(GetParam().reason));
  EXPECT_THAT(store.failure().message, ::testing::EndsWith(", not a queue file"));
  // SQLite records the switch to WAL in the database header, so this comparison would catch it as
  // well as added tables.
  EXPECT_EQ(Bytes(), before);
  // The WAL files lie beside the database, where the byte comparison does not look.
  EXPECT_FALSE(fs::exists(File() + "-wal"));
  EXPECT_FALSE(fs::exists(File() + "-shm"));
}

// Table names are listed in sorted order: b is created before a but named after it. Of ten foreign
// tables eight are named and the other two counted. The application id is shown as 32 bits in hex,
// so -1 reads 0xffffffff, and a foreign one leads to a refusal both beside the queue's own tables
// and without any.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignDatabase,
    ::testing::Values(
        ForeignCase{"TableOfItsOwn", "CREATE TABLE readings(t INTEGER, v REAL);",
                    "tables of its own (readings)"},
        ForeignCase{"QueueTablesAndOthers",
                    std::string(kOlderQueueFile) + "CREATE TABLE b(x); CREATE TABLE a(x);",
                    "tables of its own (a, b)"},
        // Its names are another program's text: escaped, and eight at most.
        ForeignCase{"TableNamesAreEscaped", "CREATE TABLE \"x\x1b[2Jy\"(v);",
                    "tables of its own (x\\x1b[2Jy)"},
        ForeignCase{"EightTablesAreNamed",
                    "CREATE TABLE t1(x); CREATE TABLE t2(x); CREATE TABLE t3(x); CREATE TABLE "
                    "t4(x); CREATE TABLE t5(x); CREATE TABLE t6(x); CREATE TABLE t7(x); CREATE "
                    "TABLE t8(x); CREATE TABLE t9(x); CREATE TABLE u(x);",
                    "tables of its own (t1, t2, t3, t4, t5, t6, t7, t8 and 2 more)"},
        ForeignCase{"AnotherApplicationId",
                    std::string(kOlderQueueFile) + "PRAGMA application_id=1179403647;",
                    "another program (application id 0x464c457f)"},
        ForeignCase{"AnotherApplicationIdAndNoTables", "PRAGMA application_id=-1;",
                    "another program (application id 0xffffffff)"}),
    [](const auto& info) { return info.param.name; });

// Nothing to lose: a zero-length file or a database without tables (and
// without an application id) becomes the queue file.
TEST_F(EventStoreTest, AnEmptyDatabaseIsTakenOver) {
  // The empty string leaves the file at zero bytes; the other entry leaves a real database whose
  // only table is gone.
  for (const char* sql : {"", "CREATE TABLE t(x); DROP TABLE t;"}) {
    // The second round must not find the queue file of the first.
    fs::remove(File());
    { std::ofstream touch(File()); }
    if (*sql) SqlByHand(sql);
    {
      EventStore store = Open();
      Add(store, *store.StreamId("s"), {"1"});
    }
    EXPECT_EQ(ApplicationId(), kQueueId) << sql;
  }
}

TEST_F(EventStoreTest, AnOlderVersionsQueueFileIsKeptAndMarked) {
  SqlByHand(std::string(kOlderQueueFile) +
            "INSERT INTO streams(id, key) VALUES (1, 's');"
            "INSERT INTO events(stream, arrived, payload, joinable) VALUES (1, 1, '7', 1);");
  // A precondition: if the id were already set, the check after Open would show nothing.
  ASSERT_EQ(ApplicationId(), 0);
  {
    EventStore store = Open();
    EXPECT_EQ(Batches(store, 1), (Batched{{"7"}}));
  }
  EXPECT_EQ(ApplicationId(), kQueueId);
  // Open checks its own result, so this line tests that the file is accepted again now that it is
  // marked.
  EventStore again = Open();
}

// A file written before resends were recorded: it opens, its events read as
// sent once, and new ones keep their flag, across a reopen too.
TEST_F(EventStoreTest, AFileFromBeforeResentFlagsOpensAndKeepsThem) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    // The events table ends with the payload, so it has neither a JSON verdict nor a resent flag,
    // and the file is already in WAL mode.
    const char* old = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE streams(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE);
CREATE TABLE events(id INTEGER PRIMARY KEY AUTOINCREMENT, stream INTEGER NOT NULL,
  arrived INTEGER NOT NULL, payload BLOB NOT NULL);
CREATE INDEX events_by_stream ON events(stream, id);
CREATE TABLE unanswered(stream INTEGER PRIMARY KEY, up_to INTEGER NOT NULL);
CREATE TABLE dead_letters(id INTEGER PRIMARY KEY, stream TEXT NOT NULL, arrived INTEGER NOT NULL,
  failed INTEGER NOT NULL, status TEXT NOT NULL, payload BLOB NOT NULL);
INSERT INTO streams(key) VALUES ('a');
INSERT INTO events(stream, arrived, payload) VALUES (1, 1000, '{"old":1}');
)sql";
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The first round opens the old file and adds a resent event. The second opens the result again
  // and writes nothing, so both must read the same two events.
  for (int run = 0; run < 2; ++run) {
    EventStore store = Open();
    if (run == 0) {
      // The last two values are the JSON verdict and the resent flag.
      std::vector<NewEvent> rows{{1, 2000, R"({"new":1})", true, true}};
      std::vector<std::int64_t> ids;
      ASSERT_TRUE(store.Begin().ok());
      ASSERT_TRUE(store.Append(rows, ids).ok());
      ASSERT_TRUE(store.Commit().ok());
    }
    std::vector<StoredEvent> read;
    ASSERT_TRUE(store.Read(1, kAll, 10, 1 << 20, read).ok());
    // Both events come in one read, so the old payload, stored without a verdict, was judged fit
    // to share a request.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].payload, R"({"old":1})");
    EXPECT_FALSE(read[0].resent);
    EXPECT_EQ(read[1].payload, R"({"new":1})");
    EXPECT_TRUE(read[1].resent);
  }
}

}  // namespace
}  // namespace hollenby
