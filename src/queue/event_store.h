// The queue file: the events waiting for delivery, and the ones the service
// refused (the dead letters), in one SQLite database in WAL mode. It is used
// from one thread only; every call may block on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;

namespace hollenby {

struct NewEvent {
  std::int64_t stream = 0;  // from EventStore::StreamId
  std::int64_t arrivedMs = 0;
  std::string_view payload;  // kept by the caller until Append returns
  // IsOneJsonValue(payload), judged once: whether it may share a request
  // with others, or must go alone.
  bool joinable = false;
  bool resent = false;  // its publisher had sent it before (MQTT's DUP)
};

struct StoredEvent {
  std::int64_t id = 0;  // ascending in arrival order, across all streams
  std::int64_t arrivedMs = 0;
  std::string payload;
  bool resent = false;
};

// What a stream holds, as found when the file is opened.
struct StreamBacklog {
  std::int64_t stream = 0;
  std::string key;
  std::int64_t events = 0;
  std::int64_t payloadBytes = 0;
  std::int64_t oldestArrivedMs = 0;
  // Events up to this id may have been stored by a request whose answer
  // never came; 0: none.
  std::int64_t unansweredUpTo = 0;
};

// Dead letters, counted or dropped: how many, and the bytes of their
// payloads and stream keys.
struct DeadLetterSum {
  std::int64_t letters = 0;
  std::int64_t bytes = 0;
};

class EventStore {
 public:
  // `file`: its name in UTF-8.
  static Result<EventStore> Open(const std::string& file);
  EventStore(EventStore&&) noexcept;
  EventStore& operator=(EventStore&&) noexcept;
  ~EventStore();

  // Changes between Begin and Commit are kept together or not at all; a
  // failed Commit rolls them back.
  Result<void> Begin();
  Result<void> Commit();
  void Rollback();

  // The stream's number in the file, given it on first use.
  Result<std::int64_t> StreamId(std::string_view key);
  // Drops a stream that holds nothing any more.
  Result<void> ForgetStream(std::int64_t stream);

  // Appends the events; `ids` gets their ids, in the same order.
  Result<void> Append(std::span<const NewEvent> events, std::vector<std::int64_t>& ids);

  // The stream's oldest events, at most `maxEvents` of them and, but for the
  // first, at most `maxBytes` of payload, each payload counting one more byte
  // (the comma that joins it in a request); none past `toId`. An event that
  // must go alone is read only first, and then alone. Events written without
  // a judgement (by an older version, or by hand) are judged as they are
  // read.
  Result<void> Read(std::int64_t stream, std::int64_t toId, std::size_t maxEvents,
                    std::size_t maxBytes, std::vector<StoredEvent>& out);

  // Removes the stream's events from `fromId` to `toId`, both included.
  Result<void> Remove(std::int64_t stream, std::int64_t fromId, std::int64_t toId);

  // Moves one event to the dead letters, with the answer that refused it.
  Result<void> Bury(std::int64_t stream, std::int64_t id, std::string_view status,
                    std::int64_t failedMs);

  // Records that events of the stream up to `upTo` may have been stored by
  // a request that got no answer; 0 forgets it.
  Result<void> SetUnanswered(std::int64_t stream, std::int64_t upTo);

  Result<std::vector<StreamBacklog>> Backlog();

  // When the oldest waiting event arrived; 0 when none waits.
  Result<std::int64_t> OldestArrivedMs();

  // Dead letters held.
  Result<DeadLetterSum> DeadLetters();

  // Drops the oldest dead letters until what they held, each counting its
  // payload, its stream key and `perLetter` bytes, reaches `bytes` or none
  // is left; what was dropped.
  Result<DeadLetterSum> DropOldestDeadLetters(std::int64_t bytes, std::int64_t perLetter);

  // For tests: the file may not grow past this many pages, as if the disk
  // were full there.
  Result<void> LimitPages(std::int64_t pages);

 private:
  struct Impl;
  explicit EventStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollenby
