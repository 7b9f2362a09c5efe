#include "queue/event_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "core/log_catalogue.h"
#include "queue/json_value.h"

namespace hollenby {

namespace {

// AUTOINCREMENT: ids never go back, even after the table has emptied, so an
// id recorded as unanswered never names a later event. joinable: whether the
// payload may share a request (1) or goes alone (0), judged once as it
// arrives; NULL in rows written otherwise (by an older version, or by hand),
// which are judged whenever they are read.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream INTEGER NOT NULL,
  arrived INTEGER NOT NULL,
  payload BLOB NOT NULL,
  joinable INTEGER,
  resent INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS events_by_stream ON events(stream, id);
CREATE TABLE IF NOT EXISTS unanswered(
  stream INTEGER PRIMARY KEY,
  up_to INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dead_letters(
  id INTEGER PRIMARY KEY,
  stream TEXT NOT NULL,
  arrived INTEGER NOT NULL,
  failed INTEGER NOT NULL,
  status TEXT NOT NULL,
  payload BLOB NOT NULL);
)sql";

// PRAGMA application_id of a queue file: "HLBQ". Files made before it was
// set carry 0 and only the queue's own tables.
constexpr std::int32_t kApplicationId = 0x484C4251;
constexpr std::array<std::string_view, 4> kTables = {"streams", "events", "unanswered",
                                                     "dead_letters"};

enum Statement : std::size_t {
  kBegin,
  kCommit,
  kRollback,
  kFindStream,
  kAddStream,
  kForgetStream,
  kForgetUnanswered,
  kAppend,
  kAppendMany,
  kRead,
  kRemove,
  kBury,
  kRemoveOne,
  kSetUnanswered,
  kOldest,
  kDeadLetters,
  kOldestDeadLetters,
  kDropDeadLetters,
  kStatementCount,
};

// Rows of one multi-row INSERT: a statement costs about as much again as the
// row it writes, so that a group goes in several rows at a time.
constexpr std::size_t kRowsPerAppend = 16;
constexpr int kColumnsPerRow = 5;

constexpr std::array<const char*, kStatementCount> kSql = {
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM streams WHERE key = ?1",
    "INSERT INTO streams(key) VALUES (?1)",
    "DELETE FROM streams WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM events WHERE stream = ?1)",
    "DELETE FROM unanswered WHERE stream = ?1",
    "INSERT INTO events(stream, arrived, payload, joinable, resent) VALUES (?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO events(stream, arrived, payload, joinable, resent) VALUES "
    "(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),"
    "(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),(?,?,?,?,?),"
    "(?,?,?,?,?),(?,?,?,?,?)",
    "SELECT id, arrived, payload, joinable, resent FROM events WHERE stream = ?1 AND id <= ?2 "
    "ORDER BY id LIMIT ?3",
    "DELETE FROM events WHERE stream = ?1 AND id BETWEEN ?2 AND ?3",
    "INSERT INTO dead_letters(stream, arrived, failed, status, payload) "
    "SELECT s.key, e.arrived, ?3, ?4, e.payload FROM events e JOIN streams s ON s.id = e.stream "
    "WHERE e.id = ?2 AND e.stream = ?1",
    "DELETE FROM events WHERE id = ?1",
    "INSERT INTO unanswered(stream, up_to) VALUES (?1, ?2) "
    "ON CONFLICT(stream) DO UPDATE SET up_to = excluded.up_to",
    "SELECT arrived FROM events ORDER BY id LIMIT 1",
    "SELECT count(*), coalesce(sum(length(CAST(payload AS BLOB)) + length(CAST(stream AS BLOB))), "
    "0) "
    "FROM dead_letters",
    // Ids only rise while letters are dropped oldest first: the largest stays.
    "SELECT id, length(CAST(payload AS BLOB)) + length(CAST(stream AS BLOB)) FROM dead_letters "
    "ORDER BY id",
    "DELETE FROM dead_letters WHERE id <= ?1",
};

// The literal holds as many rows as Append binds.
constexpr std::size_t Parameters(const char* sql) {
  std::size_t n = 0;
  for (; *sql != '\0'; ++sql) n += *sql == '?' ? 1 : 0;
  return n;
}
static_assert(Parameters(kSql[kAppendMany]) == kRowsPerAppend * kColumnsPerRow);

void BindRow(sqlite3_stmt* s, int first, const NewEvent& e) {
  sqlite3_bind_int64(s, first, e.stream);
  sqlite3_bind_int64(s, first + 1, e.arrivedMs);
  sqlite3_bind_blob(s, first + 2, e.payload.data(), static_cast<int>(e.payload.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int(s, first + 3, e.joinable ? 1 : 0);
  sqlite3_bind_int(s, first + 4, e.resent ? 1 : 0);
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Resets the statement when a call is done with it, whichever way.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    // A statement left unreset after a row keeps its read transaction open, which holds back the
    // log's checkpoint. Clearing the bindings then drops pointers bound with SQLITE_STATIC, whose
    // memory belongs to the caller and may be gone after the call.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator->() const { return s_; }
  operator sqlite3_stmt*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

Result<void> CreatePrivately(const std::string& name) {
#ifdef _WIN32
  (void)name;  // the folder's permissions are inherited
#else
  // The mode counts only when this call creates the file; an existing one keeps its permissions.
  // SQLite then opens the empty file as a new database.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Failure{fmt::format("open {}: {}", name, std::generic_category().message(errno))};
  }
  ::close(fd);
#endif
  return {};
}

}  // namespace

struct EventStore::Impl {
  // Declared before the statements so that it is destroyed after them: they are finalized first,
  // then the connection closes.
  std::unique_ptr<sqlite3, CloseDatabase> db;
  std::array<StatementPtr, kStatementCount> statements;

  // Reads the connection's latest error, so it has to run before another call on the connection
  // replaces that message.
  Failure Fail(std::string_view what) const {
    return Failure{fmt::format("{}: {}", what, sqlite3_errmsg(db.get()))};
  }

  Result<void> Exec(const char* sql, std::string_view what) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    // The text is copied into the failure before sqlite3_free releases it; freeing null does
    // nothing.
    Failure f{fmt::format("{}: {}", what, message ? message : sqlite3_errmsg(db.get()))};
    sqlite3_free(message);
    return f;
  }

  // Runs a statement that returns no rows.
  Result<void> Step(sqlite3_stmt* s, std::string_view what) {
    const int rc = sqlite3_step(s);
    // A row counts as success too. Resetting the statement is left to the caller's Use.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
    return Fail(what);
  }

  sqlite3_stmt* At(Statement s) const { return statements[s].get(); }

  // The first column of the first row.
  Result<std::int64_t> Integer(const char* sql, std::string_view what) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return Fail(what);
    StatementPtr s(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return Fail(what);
    return sqlite3_column_int64(raw, 0);
  }

  // Whether the database is a queue file, or empty, before anything in it is
  // changed: another program's database is left exactly as it is.
  Result<void> CheckOwner(const std::string& name) {
    auto id = Integer("PRAGMA application_id", name);
    if (!id) return id.failure();
    if (*id == kApplicationId) return {};
    if (*id != 0) {
      return Failure{fmt::format(
          "{}: an SQLite database of another program (application id {:#010x}), not a queue file",
          name, static_cast<std::uint32_t>(*id))};
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE "
                           "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                           -1, &raw, nullptr) != SQLITE_OK) {
      return Fail(name);
    }
    StatementPtr s(raw);
    // The names are another program's text: escaped, and a few of them only.
    constexpr int kNamed = 8;
    std::string foreign;
    int named = 0, others = 0;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
      const std::string_view table = text ? text : "";
      if (std::find(kTables.begin(), kTables.end(), table) != kTables.end()) continue;
      if (named == kNamed) {
        ++others;
        continue;
      }
      if (named++ > 0) foreign += ", ";
      fmt::format_to(std::back_inserter(foreign), "{}", say::CutText{table});
    }
    if (rc != SQLITE_DONE) return Fail(name);
    if (foreign.empty()) return {};
    if (others > 0) fmt::format_to(std::back_inserter(foreign), " and {} more", others);
    return Failure{fmt::format(
        "{}: an SQLite database with tables of its own ({}), not a queue file", name, foreign)};
  }

  // A file from before the column gets it, NULL in every row.
  Result<void> AddJoinable(std::string_view name) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT 1 FROM pragma_table_info('events') WHERE name = 'joinable'", -1,
                           &raw, nullptr) != SQLITE_OK) {
      return Fail(name);
    }
    StatementPtr s(raw);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) return {};
    if (rc != SQLITE_DONE) return Fail(name);
    return Exec("ALTER TABLE events ADD COLUMN joinable INTEGER", name);
  }

  // Files written before QoS 1 was taken lack the column; its default reads
  // their events as sent once, and older brokers still write the file.
  Result<void> AddResentColumn(std::string_view what) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT count(*) FROM pragma_table_info('events') WHERE name = 'resent'",
                           -1, &raw, nullptr) != SQLITE_OK) {
      return Fail(what);
    }
    StatementPtr s(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return Fail(what);
    if (sqlite3_column_int64(raw, 0) > 0) return {};
    return Exec("ALTER TABLE events ADD COLUMN resent INTEGER NOT NULL DEFAULT 0", what);
  }
};

EventStore::EventStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStore::EventStore(EventStore&&) noexcept = default;
EventStore& EventStore::operator=(EventStore&&) noexcept = default;
EventStore::~EventStore() = default;

Result<EventStore> EventStore::Open(const std::string& name) {
  // The payloads are the plant's data: a new file is the broker's alone (its
  // -wal and -shm files take its mode).
  if (auto made = CreatePrivately(name); !made) return made.failure();
  auto impl = std::make_unique<Impl>();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  impl->db.reset(db);
  if (rc != SQLITE_OK) {
    return Failure{fmt::format("open {}: {}", name, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
  }
  // Another process with the file open (the sqlite3 tool, say) may hold a
  // lock for a moment.
  sqlite3_busy_timeout(db, 5000);
  if (auto r = impl->CheckOwner(name); !r) return r.failure();
  // FULL: a committed group survives a power cut too, not only a crash of the
  // process. The write-ahead log is cut back after it has been copied, so
  // that the file stays near what it holds.
  // The queue reads its oldest events and writes after its newest: a small
  // page cache holds both ends (the system caches the file), where SQLite's
  // default 2 MB would fill up with pages of a backlog and stay.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA journal_size_limit=67108864",
        "PRAGMA foreign_keys=OFF", "PRAGMA cache_size=-512"}) {
    if (auto r = impl->Exec(pragma, name); !r) return r.failure();
  }
  if (auto r = impl->Exec(kSchema, name); !r) return r.failure();
  if (auto r = impl->AddJoinable(name); !r) return r.failure();
  if (auto r = impl->AddResentColumn(name); !r) return r.failure();
  if (auto r = impl->Exec(fmt::format("PRAGMA application_id={}", kApplicationId).c_str(), name);
      !r) {
    return r.failure();
  }
  for (std::size_t i = 0; i < kStatementCount; ++i) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      return impl->Fail(name);
    }
    impl->statements[i].reset(s);
  }
  return EventStore(std::move(impl));
}

Result<void> EventStore::Begin() {
  Use s(impl_->At(kBegin));
  return impl_->Step(s, "begin");
}

Result<void> EventStore::Commit() {
  {
    Use s(impl_->At(kCommit));
    if (sqlite3_step(s) == SQLITE_DONE) return {};
  }
  // The message is taken before Rollback, whose own statement would overwrite it. The block above
  // has ended by then, so the COMMIT statement is already reset.
  Failure failure = impl_->Fail("commit");
  Rollback();
  return failure;
}

void EventStore::Rollback() {
  // SQLite ends the transaction by itself on some errors, such as a full disk; a ROLLBACK after
  // that would fail with nothing to undo.
  if (sqlite3_get_autocommit(impl_->db.get())) return;  // none open
  Use s(impl_->At(kRollback));
  sqlite3_step(s);
}

Result<std::int64_t> EventStore::StreamId(std::string_view key) {
  {
    Use s(impl_->At(kFindStream));
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return sqlite3_column_int64(s, 0);
    if (rc != SQLITE_DONE) return impl_->Fail("find stream");
  }
  Use s(impl_->At(kAddStream));
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (auto r = impl_->Step(s, "add stream"); !r) return r.failure();
  // The id column is an INTEGER PRIMARY KEY, so the rowid of the insert is the stream's number.
  return sqlite3_last_insert_rowid(impl_->db.get());
}

Result<void> EventStore::ForgetStream(std::int64_t stream) {
  {
    // Stream numbers can be used again: with streams 1 to 3, dropping 3 lets the next new stream
    // become 3. A mark left behind would then be reported for that one. The stream's own row goes
    // only if no event refers to it.
    Use s(impl_->At(kForgetUnanswered));
    sqlite3_bind_int64(s, 1, stream);
    if (auto r = impl_->Step(s, "forget stream"); !r) return r;
  }
  Use s(impl_->At(kForgetStream));
  sqlite3_bind_int64(s, 1, stream);
  return impl_->Step(s, "forget stream");
}

Result<void> EventStore::Append(std::span<const NewEvent> events, std::vector<std::int64_t>& ids) {
  ids.clear();
  ids.reserve(events.size());
  std::size_t next = 0;
  {
    sqlite3_stmt* s = impl_->At(kAppendMany);
    for (; events.size() - next >= kRowsPerAppend; next += kRowsPerAppend) {
      Use use(s);
      for (std::size_t i = 0; i < kRowsPerAppend; ++i) {
        BindRow(s, static_cast<int>(i) * kColumnsPerRow + 1, events[next + i]);
      }
      if (auto r = impl_->Step(s, "append"); !r) return r;
      // AUTOINCREMENT on the one connection that writes: the rows of one
      // statement take the ids after the last one used, in order.
      const std::int64_t last = sqlite3_last_insert_rowid(impl_->db.get());
      for (std::size_t i = kRowsPerAppend; i > 0; --i) {
        ids.push_back(last - static_cast<std::int64_t>(i) + 1);
      }
    }
  }
  sqlite3_stmt* s = impl_->At(kAppend);
  for (; next < events.size(); ++next) {
    Use use(s);
    BindRow(s, 1, events[next]);
    if (auto r = impl_->Step(s, "append"); !r) return r;
    ids.push_back(sqlite3_last_insert_rowid(impl_->db.get()));
  }
  return {};
}

Result<void> EventStore::Read(std::int64_t stream, std::int64_t toId, std::size_t maxEvents,
                              std::size_t maxBytes, std::vector<StoredEvent>& out) {
  out.clear();
  Use s(impl_->At(kRead));
  sqlite3_bind_int64(s, 1, stream);
  sqlite3_bind_int64(s, 2, toId);
  sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(maxEvents));
  std::size_t bytes = 0;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return impl_->Fail("read");
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 2));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
    const bool joinable = sqlite3_column_type(s, 3) == SQLITE_NULL
                              ? IsOneJsonValue(std::string_view(data ? data : "", size))
                              : sqlite3_column_int(s, 3) != 0;
    if (!out.empty() && (!joinable || bytes + size + 1 > maxBytes)) return {};
    bytes += size + 1;
    StoredEvent& e = out.emplace_back();
    e.id = sqlite3_column_int64(s, 0);
    e.arrivedMs = sqlite3_column_int64(s, 1);
    if (size > 0) e.payload.assign(data, size);
    e.resent = sqlite3_column_int64(s, 4) != 0;
    if (!joinable) return {};
  }
}

Result<void> EventStore::Remove(std::int64_t stream, std::int64_t fromId, std::int64_t toId) {
  // Ids are shared by all streams, so a range may enclose events of others: with 5 and 7 in this
  // stream and 6 in another, removing 5 to 7 leaves 6. A range that matches nothing succeeds.
  Use s(impl_->At(kRemove));
  sqlite3_bind_int64(s, 1, stream);
  sqlite3_bind_int64(s, 2, fromId);
  sqlite3_bind_int64(s, 3, toId);
  return impl_->Step(s, "remove");
}

Result<void> EventStore::Bury(std::int64_t stream, std::int64_t id, std::string_view status,
                              std::int64_t failedMs) {
  {
    // Copies before deleting, as the insert selects from the event's row. It stores the stream's
    // key rather than its number, so the dead letter stays readable after ForgetStream. The two
    // statements are atomic only within a caller's transaction.
    Use s(impl_->At(kBury));
    sqlite3_bind_int64(s, 1, stream);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_bind_int64(s, 3, failedMs);
    sqlite3_bind_text(s, 4, status.data(), static_cast<int>(status.size()), SQLITE_STATIC);
    if (auto r = impl_->Step(s, "bury"); !r) return r;
  }
  Use s(impl_->At(kRemoveOne));
  sqlite3_bind_int64(s, 1, id);
  return impl_->Step(s, "bury");
}

Result<void> EventStore::SetUnanswered(std::int64_t stream, std::int64_t upTo) {
  // Zero or less selects the delete, which has no second parameter, so `upTo` is bound only for
  // the upsert.
  Use s(impl_->At(upTo > 0 ? kSetUnanswered : kForgetUnanswered));
  sqlite3_bind_int64(s, 1, stream);
  if (upTo > 0) sqlite3_bind_int64(s, 2, upTo);
  return impl_->Step(s, "mark unanswered");
}

Result<std::vector<StreamBacklog>> EventStore::Backlog() {
  // The left joins keep streams without events: count(e.id) skips the null and gives 0, where
  // count(*) would give 1. `unanswered` has at most one row per stream, so joining it does not
  // multiply the sums.
  constexpr const char* kSql = R"sql(
SELECT s.id, s.key, count(e.id), coalesce(sum(length(e.payload)), 0),
       coalesce(min(e.arrived), 0), coalesce(u.up_to, 0)
FROM streams s LEFT JOIN events e ON e.stream = s.id LEFT JOIN unanswered u ON u.stream = s.id
GROUP BY s.id ORDER BY s.id)sql";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(impl_->db.get(), kSql, -1, &raw, nullptr) != SQLITE_OK) {
    return impl_->Fail("backlog");
  }
  StatementPtr s(raw);
  std::vector<StreamBacklog> out;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return impl_->Fail("backlog");
    StreamBacklog& b = out.emplace_back();
    b.stream = sqlite3_column_int64(raw, 0);
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    b.key.assign(key ? key : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    b.events = sqlite3_column_int64(raw, 2);
    b.payloadBytes = sqlite3_column_int64(raw, 3);
    b.oldestArrivedMs = sqlite3_column_int64(raw, 4);
    b.unansweredUpTo = sqlite3_column_int64(raw, 5);
  }
}

Result<std::int64_t> EventStore::OldestArrivedMs() {
  // Takes the event with the lowest id, not the smallest time, so a clock set back does not change
  // which one counts as oldest.
  Use s(impl_->At(kOldest));
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s, 0);
  if (rc == SQLITE_DONE) return std::int64_t{0};
  return impl_->Fail("oldest");
}

Result<DeadLetterSum> EventStore::DeadLetters() {
  Use s(impl_->At(kDeadLetters));
  if (sqlite3_step(s) != SQLITE_ROW) return impl_->Fail("dead letters");
  return DeadLetterSum{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
}

Result<DeadLetterSum> EventStore::DropOldestDeadLetters(std::int64_t bytes,
                                                        std::int64_t perLetter) {
  DeadLetterSum dropped;
  std::int64_t cost = 0;
  std::int64_t lastId = 0;
  {
    Use s(impl_->At(kOldestDeadLetters));
    while (cost < bytes) {
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return impl_->Fail("drop dead letters");
      lastId = sqlite3_column_int64(s, 0);
      const std::int64_t size = sqlite3_column_int64(s, 1);
      dropped.letters += 1;
      dropped.bytes += size;
      cost += size + perLetter;
    }
  }
  if (dropped.letters == 0) return dropped;
  Use s(impl_->At(kDropDeadLetters));
  sqlite3_bind_int64(s, 1, lastId);
  if (auto r = impl_->Step(s, "drop dead letters"); !r) return r.failure();
  return dropped;
}

Result<void> EventStore::LimitPages(std::int64_t pages) {
  return impl_->Exec(fmt::format("PRAGMA max_page_count={}", pages).c_str(), "limit pages");
}

}  // namespace hollenby
