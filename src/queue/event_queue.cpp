#include "queue/event_queue.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/log_catalogue.h"
#include "core/metrics.h"
#include "core/parked_handler.h"
#include "queue/event_store.h"
#include "queue/json_value.h"

namespace hollenby {

namespace {

using Clock = std::chrono::steady_clock;

// A group is committed when it holds this many events or its first one has
// waited this long: a crash loses at most one group.
constexpr std::size_t kGroupEvents = 256;
constexpr auto kGroupDelay = std::chrono::milliseconds(5);
// A message whose publisher waits for its acknowledgement is committed as
// soon as the thread is free: the commit under way gathers the next group.
constexpr auto kAcknowledgedGroupDelay = std::chrono::milliseconds(0);
// Taken but not yet written: bounded, or a stalled disk would fill memory.
constexpr std::int64_t kMaxPendingBytes = std::int64_t{8} << 20;
// What an event costs in the file besides its payload and stream key: its id,
// time and index entry, roughly.
constexpr std::int64_t kEventOverhead = 32;
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLastBackoff = std::chrono::seconds(60);
constexpr auto kLongestRetryAfter = std::chrono::hours(1);
constexpr auto kStoreRetry = std::chrono::seconds(1);
constexpr int kStopTries = 3;
// A backlog this large that has shrunk to an eighth has drained; once the
// requests that carried it are done, what they took is given back (see
// ReturnFreedMemory).
constexpr std::int64_t kDrainedBacklog = std::int64_t{4} << 20;
constexpr auto kTrimAfterDrain = std::chrono::seconds(5);
constexpr std::int64_t kBatchReserve = 256;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Cost(std::size_t payload, std::size_t key) {
  return static_cast<std::int64_t>(payload + key) + kEventOverhead;
}

struct Pending {
  std::string key;
  std::int64_t arrivedMs = 0;
  std::string payload;
  bool joinable = false;
  bool resent = false;
  EventQueue::Stored stored;  // empty: nobody waits for the commit
};

// A message as a client hands it over.
struct Offer {
  std::span<const std::uint8_t> payload;
  std::string_view key;
  bool joinable = false;  // IsOneJsonValue(payload)
  bool resent = false;
  // Moved from once the message is taken.
  EventQueue::Stored* stored = nullptr;
};

// After a backlog has drained, the memory its batches took goes back to the
// system: glibc keeps freed small blocks in its per-thread arenas, so that a
// process that has ridden out one outage would otherwise keep that size.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

Pending Message(const Offer& offer) {
  Pending p;
  p.key.assign(offer.key);
  p.arrivedMs = NowMs();
  p.payload.assign(reinterpret_cast<const char*>(offer.payload.data()), offer.payload.size());
  p.joinable = offer.joinable;
  p.resent = offer.resent;
  return p;
}

struct Waiter {
  std::unique_ptr<ParkedHandler> handler;
  // Read from its client already: a stop that comes while it waits writes
  // it with the rest.
  Pending message;
};

struct Outcome {
  std::shared_ptr<const Batch> batch;
  BatchResult result;
};

// A failed try, said once its step has committed.
struct RetryLine {
  std::size_t events = 0;
  std::string stream;
  std::string failure;
  double seconds = 0;
};

// What one step has done, applied to the counters and said once its
// transaction has committed; a failed step is tried again whole.
struct StepRecord {
  std::int64_t settledCost = 0;    // left the queue
  std::int64_t committedCost = 0;  // written from pending
  std::int64_t buriedCost = 0;     // became dead letters
  std::uint64_t buried = 0;
  std::vector<RetryLine> retries;
};

struct StreamState {
  std::string key;
  std::int64_t events = 0;
  // Events up to this id may be stored already (see EventStore).
  std::int64_t unansweredUpTo = 0;
  // unansweredUpTo before the batch in flight was handed out.
  std::int64_t unansweredBefore = 0;
  // The last try failed with events up to this id still waiting: the next
  // takes those again and no later ones. 0: none.
  std::int64_t retryUpTo = 0;
  int attempts = 0;
  Clock::time_point retryAt{};  // while backing off
  bool inFlight = false;
  bool backingOff = false;
  // Its last try got no answer from the service at all: it waits for the
  // network rather than for the service.
  bool waitsForNetwork = false;
  bool listedReady = false;
};

}  // namespace

struct EventQueue::Impl {
  Impl(EventStore s, const QueueConfig& b, asio::any_io_executor ex, CloudSide c,
       EventQueue::AfterStored a)
      : store(std::move(s)),
        bounds(b),
        executor(std::move(ex)),
        cloud(c),
        afterStored(std::move(a)) {}

  // --- shared with the io threads, under mu ---
  std::mutex mu;
  std::condition_variable wake;
  std::vector<Pending> pending;
  std::int64_t pendingCost = 0;
  std::int64_t queuedCost = 0;  // pending included
  Clock::time_point groupDeadline{};
  std::vector<Outcome> outcomes;
  // While the queue is full or its file fails.
  std::vector<Waiter> waiters;
  bool full = false;  // waiters wait for room
  Clock::time_point fullSince{};
  // The last step could not write the file: nothing more is taken until one
  // can, so that what a stop cannot write is only what came before.
  bool fileFailing = false;
  Clock::time_point failingSince{};
  bool stopping = false;

  // --- the queue's thread only ---
  EventStore store;
  QueueConfig bounds;
  asio::any_io_executor executor;
  CloudSide cloud;
  EventQueue::AfterStored afterStored;
  std::unordered_map<std::int64_t, StreamState> streams;
  std::unordered_map<std::string, std::int64_t> ids;  // of the streams above
  std::deque<std::int64_t> ready;
  std::multimap<Clock::time_point, std::int64_t> backoff;
  std::int64_t inFlight = 0;
  std::int64_t events = 0;
  // A try got no answer and none has been answered since.
  bool cloudAway = false;
  // What the dead letters cost against MaxBytes, as events do.
  std::int64_t deadCost = 0;
  // The file failed at the last step; its text, said once.
  std::string fileError;
  // The streams as they were before the step changed them, and the flag:
  // put back when its transaction fails, so that the try again starts from
  // the same state.
  std::unordered_map<std::int64_t, StreamState> before;
  bool cloudAwayBefore = false;
  std::mt19937_64 random{std::random_device{}()};
  // The largest queuedCost since the last drain, and when to give back the
  // memory of the one that has ended.
  std::int64_t backlogPeak = 0;
  std::optional<Clock::time_point> trimAt;
  std::thread thread;

  bool HasRoom(std::int64_t cost) const {
    if (queuedCost == 0) return true;  // any one message fits an empty queue
    return queuedCost + cost <= bounds.MaxBytes &&
           (pendingCost == 0 || pendingCost + cost <= kMaxPendingBytes);
  }

  // Waiters resume only once a tenth of the queue is free again, so that a
  // queue at its bound does not pause and resume its clients at every group.
  bool RoomToResume() const {
    const std::int64_t margin = std::min<std::int64_t>(bounds.MaxBytes / 10, 64 << 20);
    return queuedCost + margin <= bounds.MaxBytes && pendingCost + (1 << 20) <= kMaxPendingBytes;
  }

  // Under mu: whether the message was taken.
  bool TryTake(const Offer& offer) {
    const std::int64_t cost = Cost(offer.payload.size(), offer.key.size());
    if (stopping) return true;
    if (!waiters.empty() || fileFailing || !HasRoom(cost)) return false;
    const auto now = Clock::now();
    const bool first = pending.empty();
    if (first) groupDeadline = now + kGroupDelay;
    bool sooner = false;
    if (offer.stored && now + kAcknowledgedGroupDelay < groupDeadline) {
      groupDeadline = now + kAcknowledgedGroupDelay;
      sooner = true;
    }
    pending.push_back(Message(offer));
    // Taken: the callback is the queue's now, and no copy of it is made.
    if (offer.stored) pending.back().stored = std::move(*offer.stored);
    pendingCost += cost;
    queuedCost += cost;
    // The thread learns of a new group at once, of a full one, and of one
    // that is due sooner.
    if (first || sooner || pending.size() == kGroupEvents) wake.notify_one();
    return true;
  }

  template <class Token>
  auto AsyncWaitForRoom(const Offer& offer, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, offer](auto handler) {
          const std::int64_t cost = Cost(offer.payload.size(), offer.key.size());
          std::unique_lock lock(mu);
          if (stopping || (waiters.empty() && !fileFailing && HasRoom(cost))) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          waiters.push_back({ParkedHandler::Park(std::move(handler)), Message(offer)});
          // A copy: the caller offers the message again once resumed, and
          // this one is written only if a stop comes first.
          if (offer.stored) waiters.back().message.stored = *offer.stored;
          // The first one without room marks the queue full; one that waits
          // only for the file, or behind others, does not.
          if (full || HasRoom(cost)) return;
          full = true;
          fullSince = Clock::now();
          const std::int64_t queued = queuedCost;
          lock.unlock();
          ProcessMetrics().queueFull.Set(1);
          say::QueueFull(queued, bounds.MaxBytes);
        },
        token);
  }

  // After a step that wrote what it had (or had nothing to write) and freed
  // what left the queue: the waiting clients go on once the file works and
  // there is room enough.
  void Stepped(std::int64_t settledCost, std::int64_t committedCost) {
    std::vector<Waiter> resume;
    std::optional<double> roomAfter;
    std::optional<double> fileAfter;
    std::int64_t queued = 0;
    {
      std::lock_guard lock(mu);
      queuedCost -= settledCost;
      pendingCost -= committedCost;
      queued = queuedCost;
      ProcessMetrics().queueBytes.Set(queuedCost);
      const auto now = Clock::now();
      if (full && RoomToResume()) {
        full = false;
        roomAfter = std::chrono::duration<double>(now - fullSince).count();
      }
      if (fileFailing) {
        fileFailing = false;
        fileAfter = std::chrono::duration<double>(now - failingSince).count();
      }
      if (!full && !fileFailing) resume.swap(waiters);
    }
    if (fileAfter) {
      fileError.clear();
      ProcessMetrics().queueFileError.Set({});
      say::QueueFileWritten(*fileAfter);
    }
    if (roomAfter) {
      ProcessMetrics().queueFull.Set(0);
      say::QueueRoomAgain(*roomAfter);
    }
    for (auto& w : resume) w.handler->Resume();
    backlogPeak = std::max(backlogPeak, queued);
    if (backlogPeak >= kDrainedBacklog && queued <= backlogPeak / 8) {
      if (!trimAt) trimAt = Clock::now() + kTrimAfterDrain;
      backlogPeak = queued;
    }
  }

  // A step could not write the file: the clients wait until one can.
  void FileFailed(const Failure& f) {
    const bool changed = f.message != fileError;
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = !fileFailing;
      if (first) failingSince = Clock::now();
      fileFailing = true;
    }
    if (!changed) return;  // said already; tried again every kStoreRetry
    fileError = f.message;
    ProcessMetrics().queueFileError.Set(f.message);
    say::QueueFileError(f);
    if (first) say::QueueFileFailing();
  }

  void Report(std::shared_ptr<const Batch> batch, BatchResult result) {
    std::lock_guard lock(mu);
    outcomes.push_back({std::move(batch), std::move(result)});
    wake.notify_one();
  }

  static asio::awaitable<void> Deliver(Impl* self, std::shared_ptr<const Batch> batch) {
    BatchResult result = co_await UploadBatch(self->cloud, *batch);
    self->Report(std::move(batch), std::move(result));
  }

  // --- the thread ---

  void Run() {
    int stopTries = 0;
    for (;;) {
      std::vector<Pending> group;
      std::vector<Outcome> done;
      bool stop = false;
      {
        std::unique_lock lock(mu);
        WaitForWork(lock);
        group.swap(pending);
        done.swap(outcomes);
        stop = stopping;
      }
      std::vector<std::shared_ptr<const Batch>> handouts;
      if (Step(group, done, stop, handouts)) {
        bool told = false;
        for (Pending& p : group) {
          if (!p.stored) continue;
          p.stored();
          told = true;
        }
        HandOn(std::move(handouts), told && afterStored);
        Metrics& metrics = ProcessMetrics();
        metrics.queueEvents.Set(events);
        metrics.queueInFlight.Set(inFlight);
        if (auto oldest = store.OldestArrivedMs()) metrics.queueOldestArrivedUnixMs.Set(*oldest);
        if (trimAt && Clock::now() >= *trimAt) {
          trimAt.reset();
          ReturnFreedMemory();
        }
        if (stop) return;
        continue;
      }
      if (stop && ++stopTries >= kStopTries) {
        say::QueueLostAtStop(group.size());
        return;
      }
      // Put back in front of what came meanwhile, and try again later.
      std::unique_lock lock(mu);
      group.insert(group.end(), std::make_move_iterator(pending.begin()),
                   std::make_move_iterator(pending.end()));
      pending.swap(group);
      done.insert(done.end(), std::make_move_iterator(outcomes.begin()),
                  std::make_move_iterator(outcomes.end()));
      outcomes.swap(done);
      if (!pending.empty()) groupDeadline = Clock::now() + kStoreRetry;
      wake.wait_for(lock, kStoreRetry, [this] { return stopping; });
    }
  }

  void WaitForWork(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      // A failed file is tried again even with nothing to write, so that
      // clients paused for it do not wait for other work.
      if (stopping || fileFailing || !outcomes.empty() || pending.size() >= kGroupEvents) return;
      const auto now = Clock::now();
      std::optional<Clock::time_point> until;
      auto sooner = [&until](Clock::time_point t) {
        if (!until || t < *until) until = t;
      };
      if (!pending.empty()) {
        if (now >= groupDeadline) return;
        sooner(groupDeadline);
      }
      if (HandOutDue()) return;
      if (!backoff.empty()) sooner(backoff.begin()->first);
      if (trimAt) {
        if (now >= *trimAt) return;
        sooner(*trimAt);
      }
      if (until) {
        wake.wait_until(lock, *until);
      } else {
        wake.wait(lock);
      }
    }
  }

  // One transaction: the group appended, the outcomes applied, the dead
  // letters kept within the bound, the next batches handed out. The in-memory
  // state follows as it goes; a failed commit reloads it from the file.
  bool Step(std::vector<Pending>& group, std::vector<Outcome>& done, bool stop,
            std::vector<std::shared_ptr<const Batch>>& handouts) {
    if (group.empty() && done.empty() && (stop || !HandOutDue())) {
      Stepped(0, 0);
      return true;
    }
    StepRecord step;
    DeadLetterSum dropped;
    before.clear();
    cloudAwayBefore = cloudAway;
    auto fail = [&](const Failure& f) {
      FileFailed(f);
      store.Rollback();
      Undo();
      (void)Reload();  // says itself when it fails
      return false;
    };
    if (auto r = store.Begin(); !r) return fail(r.failure());
    if (auto r = AppendGroup(group, step.committedCost); !r) return fail(r.failure());
    for (Outcome& o : done) {
      if (auto r = ApplyOutcome(o, step); !r) return fail(r.failure());
    }
    if (deadCost + step.buriedCost > 0) {
      std::int64_t queued = 0;
      {
        std::lock_guard lock(mu);
        queued = queuedCost;
      }
      auto d = DropForRoom(queued - step.settledCost, deadCost + step.buriedCost);
      if (!d) return fail(d.failure());
      dropped = *d;
    }
    if (!stop) {
      EndBackoffs();
      if (auto r = HandOut(handouts); !r) return fail(r.failure());
    }
    if (auto r = store.Commit(); !r) return fail(r.failure());

    Metrics& metrics = ProcessMetrics();
    if (step.buried > 0) metrics.queueDeadLetters.Add(step.buried);
    for (const RetryLine& line : step.retries) {
      metrics.queueRetries.Add();
      say::DeliveryWillRetry(line.events, line.stream, line.failure, line.seconds);
    }
    if (step.buriedCost != 0 || dropped.letters != 0) {
      deadCost += step.buriedCost - CostOf(dropped);
      metrics.queueDeadLetterBytes.Set(deadCost);
    }
    if (dropped.letters > 0) SayDropped(dropped);
    Stepped(step.settledCost, step.committedCost);
    return true;
  }

  // One post for a commit's acknowledgements and the uploads it starts: a
  // post takes the io threads' lock and may wake one, a system call that
  // would hold up the next commit once per request.
  void HandOn(std::vector<std::shared_ptr<const Batch>> handouts, bool tellStored) {
    if (handouts.empty() && !tellStored) return;
    asio::post(executor, [this, tellStored, handouts = std::move(handouts)]() mutable {
      if (tellStored) afterStored();
      for (auto& batch : handouts) {
        asio::co_spawn(executor, Deliver(this, std::move(batch)), asio::detached);
      }
    });
  }

  // Before a step first changes a stream.
  void Keep(std::int64_t id, const StreamState& s) { before.try_emplace(id, s); }

  // After a failed step: the streams it changed as they were; Reload then
  // takes the rest from the file.
  void Undo() {
    for (auto& [id, s] : before) {
      // Its entry may have gone; a second one is dropped as stale.
      if (s.backingOff) backoff.emplace(s.retryAt, id);
      streams[id] = std::move(s);
    }
    before.clear();
    cloudAway = cloudAwayBefore;
  }

  static std::int64_t CostOf(const DeadLetterSum& letters) {
    return letters.bytes + letters.letters * kEventOverhead;
  }

  // Dead letters yield to the events: when both hold more than MaxBytes the
  // oldest letters go, within the open transaction; what went.
  Result<DeadLetterSum> DropForRoom(std::int64_t queued, std::int64_t dead) {
    const std::int64_t excess = queued + dead - bounds.MaxBytes;
    if (excess <= 0 || dead == 0) return DeadLetterSum{};
    return store.DropOldestDeadLetters(excess, kEventOverhead);
  }

  void SayDropped(const DeadLetterSum& dropped) {
    ProcessMetrics().queueDeadLettersDropped.Add(static_cast<std::uint64_t>(dropped.letters));
    say::DeadLettersDropped(dropped.letters, CostOf(dropped), bounds.MaxBytes);
  }

  bool HandOutDue() const {
    return (!ready.empty() && inFlight < bounds.RequestsInFlight) ||
           (!backoff.empty() && backoff.begin()->first <= Clock::now());
  }

  Result<void> AppendGroup(const std::vector<Pending>& group, std::int64_t& committedCost) {
    if (group.empty()) return {};
    std::vector<NewEvent> rows;
    rows.reserve(group.size());
    for (const Pending& p : group) {
      auto stream = StreamFor(p.key);
      if (!stream) return stream.failure();
      rows.push_back({*stream, p.arrivedMs, p.payload, p.joinable, p.resent});
    }
    std::vector<std::int64_t> rowIds;
    if (auto r = store.Append(rows, rowIds); !r) return r;
    for (std::size_t i = 0; i < group.size(); ++i) {
      StreamState& s = streams[rows[i].stream];
      const std::int64_t cost = Cost(group[i].payload.size(), group[i].key.size());
      s.events += 1;
      committedCost += cost;
      events += 1;
      ListReady(rows[i].stream, s);
    }
    return {};
  }

  Result<std::int64_t> StreamFor(const std::string& key) {
    if (auto it = ids.find(key); it != ids.end()) return it->second;
    auto id = store.StreamId(key);
    if (!id) return id;
    ids.emplace(key, *id);
    streams[*id].key = key;
    return id;
  }

  void ListReady(std::int64_t id, StreamState& s) {
    if (s.events == 0 || s.inFlight || s.backingOff || s.listedReady) return;
    s.listedReady = true;
    ready.push_back(id);
  }

  Result<void> ApplyOutcome(const Outcome& o, StepRecord& step) {
    const Batch& batch = *o.batch;
    const BatchResult& r = o.result;
    auto it = streams.find(batch.stream);
    if (it == streams.end()) return {};  // reloaded meanwhile, without it
    StreamState& s = it->second;
    Keep(batch.stream, s);
    s.inFlight = false;
    --inFlight;
    const std::int64_t nowMs = NowMs();
    if (r.settled > 0) {
      for (const RefusedEvent& refused : r.refused) {
        if (auto b =
                store.Bury(batch.stream, batch.events[refused.index].id, refused.status, nowMs);
            !b) {
          return b;
        }
        step.buriedCost += Cost(batch.events[refused.index].payload.size(), s.key.size());
      }
      if (auto d =
              store.Remove(batch.stream, batch.events.front().id, batch.events[r.settled - 1].id);
          !d) {
        return d;
      }
      for (std::size_t i = 0; i < r.settled; ++i) {
        step.settledCost += Cost(batch.events[i].payload.size(), s.key.size());
      }
      s.events -= static_cast<std::int64_t>(r.settled);
      events -= static_cast<std::int64_t>(r.settled);
      step.buried += r.refused.size();
    }

    const bool allSettled = r.settled == batch.events.size();
    std::int64_t unanswered = s.unansweredUpTo;
    if (allSettled) {
      if (unanswered <= batch.events.back().id) unanswered = 0;
    } else if (!r.unanswered && !batch.sentBeforeUnanswered) {
      unanswered = s.unansweredBefore;  // this request's answer came: it stored nothing
    }
    if (unanswered != s.unansweredUpTo) {
      if (auto m = store.SetUnanswered(batch.stream, unanswered); !m) return m;
      s.unansweredUpTo = unanswered;
    }

    s.retryUpTo = allSettled ? 0 : batch.events.back().id;
    if (allSettled) {
      s.attempts = 0;
      s.waitsForNetwork = false;
      // The service answers again: streams that waited only for it go now,
      // not when their back-off, grown long over an outage, runs out.
      if (cloudAway) {
        cloudAway = false;
        EndBackoffs(true);
      }
    } else {
      ++s.attempts;
      const auto delay = Backoff(s.attempts, r.retryAfter);
      s.backingOff = true;
      s.waitsForNetwork = r.noAnswer;
      cloudAway = cloudAway || r.noAnswer;
      s.retryAt = Clock::now() + delay;
      backoff.emplace(s.retryAt, batch.stream);
      step.retries.push_back({batch.events.size() - r.settled, batch.streamKey, r.failure,
                              std::chrono::duration<double>(delay).count()});
    }
    if (s.events == 0 && !s.backingOff) {
      if (auto f = store.ForgetStream(batch.stream); !f) return f;
      ids.erase(s.key);
      streams.erase(it);
      return {};
    }
    ListReady(batch.stream, s);
    return {};
  }

  Clock::duration Backoff(int attempts, std::optional<std::chrono::seconds> retryAfter) {
    if (retryAfter) {
      return std::clamp<Clock::duration>(*retryAfter, kFirstBackoff, kLongestRetryAfter);
    }
    // Doubling from the first, up to the last, each stretched by up to a half
    // (within the last) so that streams failing together do not come back
    // together.
    const int doublings = std::min(attempts - 1, 6);
    const auto base = std::min<Clock::duration>(kFirstBackoff * (1 << doublings), kLastBackoff);
    std::uniform_int_distribution<Clock::rep> stretch(0, base.count() / 2);
    return std::min<Clock::duration>(base + Clock::duration(stretch(random)), kLastBackoff);
  }

  // The back-offs that have run out, or with `networkBack` also those of the
  // streams that waited for the network.
  void EndBackoffs(bool networkBack = false) {
    const auto now = Clock::now();
    for (auto entry = backoff.begin(); entry != backoff.end();) {
      if (entry->first > now && !networkBack) break;
      auto it = streams.find(entry->second);
      // An entry left from a back-off that has ended already is dropped.
      const bool stale =
          it == streams.end() || !it->second.backingOff || it->second.retryAt != entry->first;
      if (!stale && entry->first > now && !it->second.waitsForNetwork) {
        ++entry;
        continue;
      }
      if (!stale) {
        Keep(it->first, it->second);
        it->second.backingOff = false;
        ListReady(it->first, it->second);
      }
      entry = backoff.erase(entry);
    }
  }

  Result<void> HandOut(std::vector<std::shared_ptr<const Batch>>& handouts) {
    std::vector<StoredEvent> read;
    while (inFlight < bounds.RequestsInFlight && !ready.empty()) {
      const std::int64_t id = ready.front();
      ready.pop_front();
      auto it = streams.find(id);
      if (it == streams.end()) continue;
      StreamState& s = it->second;
      Keep(id, s);
      s.listedReady = false;
      if (s.events == 0 || s.inFlight || s.backingOff) continue;
      // A small batch sized at once, not grown event by event; a large one
      // grows, few times for its size, to what its bytes let in.
      read.reserve(static_cast<std::size_t>(
          std::min<std::int64_t>({s.events, bounds.BatchEvents, kBatchReserve})));
      if (auto r = ReadBatch(id, s, read); !r) return r;
      if (read.empty()) {
        s.events = 0;  // the count was off; nothing is there
        continue;
      }
      auto batch = std::make_shared<Batch>();
      batch->stream = id;
      batch->streamKey = s.key;
      batch->sentBeforeUnanswered = s.unansweredUpTo > 0;
      batch->events = std::move(read);
      read = {};
      // Recorded before the request goes: a crash while it is out leaves the
      // events marked, so that a 409 after the restart is understood.
      s.unansweredBefore = s.unansweredUpTo;
      const std::int64_t last = batch->events.back().id;
      if (last > s.unansweredUpTo) {
        if (auto m = store.SetUnanswered(id, last); !m) return m;
        s.unansweredUpTo = last;
      }
      s.inFlight = true;
      ++inFlight;
      handouts.push_back(std::move(batch));
    }
    return {};
  }

  // A retry carries the same events as the try that failed (what an
  // unanswered request may have stored is then known), none added.
  Result<void> ReadBatch(std::int64_t id, StreamState& s, std::vector<StoredEvent>& out) {
    const auto maxEvents = static_cast<std::size_t>(bounds.BatchEvents);
    // The body's brackets: one byte besides the commas Read counts.
    const auto maxBytes =
        static_cast<std::size_t>(std::max<std::int64_t>(1, bounds.BatchBytes - 1));
    if (s.unansweredUpTo > 0) {
      if (auto r = store.Read(id, s.unansweredUpTo, maxEvents, maxBytes, out); !r) return r;
      if (!out.empty()) return {};
      // What it named has left the queue.
      if (auto m = store.SetUnanswered(id, 0); !m) return m;
      s.unansweredUpTo = 0;
    }
    if (s.retryUpTo > 0) {
      if (auto r = store.Read(id, s.retryUpTo, maxEvents, maxBytes, out); !r) return r;
      if (!out.empty()) return {};
      s.retryUpTo = 0;
    }
    return store.Read(id, std::numeric_limits<std::int64_t>::max(), maxEvents, maxBytes, out);
  }

  // A failure here is met again, and reported, by the thread's first step.
  void TrimAtStart() {
    if (deadCost == 0 || queuedCost + deadCost <= bounds.MaxBytes) return;
    auto dropped = [this]() -> Result<DeadLetterSum> {
      if (auto r = store.Begin(); !r) return r.failure();
      auto d = DropForRoom(queuedCost, deadCost);
      if (!d) return d;
      if (auto r = store.Commit(); !r) return r.failure();
      return d;
    }();
    if (!dropped) {
      store.Rollback();
      say::QueueFileError(dropped.failure());
      return;
    }
    deadCost -= CostOf(*dropped);
    SayDropped(*dropped);
  }

  // The file's account of the streams; batches in flight keep their place.
  // What the file holds counts against MaxBytes; its cost.
  Result<std::int64_t> Reload() {
    auto backlog = store.Backlog();
    if (!backlog) {
      say::QueueFileError(backlog.failure());
      return backlog.failure();
    }
    std::int64_t cost = 0;
    std::unordered_map<std::int64_t, StreamState> old;
    old.swap(streams);
    ids.clear();
    ready.clear();
    events = 0;
    for (const StreamBacklog& b : *backlog) {
      StreamState& s = streams[b.stream];
      s.key = b.key;
      s.events = b.events;
      cost += b.payloadBytes + b.events * Cost(0, b.key.size());
      s.unansweredUpTo = b.unansweredUpTo;
      if (auto it = old.find(b.stream); it != old.end()) {
        s.inFlight = it->second.inFlight;
        s.backingOff = it->second.backingOff;
        s.retryAt = it->second.retryAt;
        s.waitsForNetwork = it->second.waitsForNetwork;
        s.attempts = it->second.attempts;
        s.unansweredBefore = it->second.unansweredBefore;
      }
      ids.emplace(b.key, b.stream);
      events += b.events;
      ListReady(b.stream, s);
    }
    inFlight = 0;
    for (const auto& [id, s] : streams) inFlight += s.inFlight ? 1 : 0;
    return cost;
  }
};

EventQueue::EventQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventQueue::~EventQueue() { Stop(); }

Result<std::unique_ptr<EventQueue>> EventQueue::Open(const std::string& file,
                                                     const QueueConfig& bounds,
                                                     asio::any_io_executor executor,
                                                     CloudSide cloud, AfterStored afterStored) {
  auto store = EventStore::Open(file);
  if (!store) return store.failure();
  auto deadLetters = store->DeadLetters();
  if (!deadLetters) return deadLetters.failure();
  auto impl = std::make_unique<Impl>(std::move(store).value(), bounds, std::move(executor), cloud,
                                     std::move(afterStored));
  auto held = impl->Reload();
  if (!held) return held.failure();
  const std::int64_t cost = *held;
  impl->queuedCost = cost;
  impl->deadCost = Impl::CostOf(*deadLetters);
  Metrics& metrics = ProcessMetrics();
  metrics.queueEnabled.Set(1);
  metrics.queueEvents.Set(impl->events);
  metrics.queueBytes.Set(cost);
  say::QueuedDelivery(file, impl->events, cost, deadLetters->letters);
  // A file from a run with a larger MaxBytes, or dead letters from before
  // they counted.
  impl->TrimAtStart();
  metrics.queueDeadLetterBytes.Set(impl->deadCost);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<EventQueue>(new EventQueue(std::move(impl)));
}

namespace {

asio::awaitable<void> Take(EventQueue::Impl& q, Offer offer) {
  for (;;) {
    {
      std::lock_guard lock(q.mu);
      if (q.TryTake(offer)) co_return;
    }
    co_await q.AsyncWaitForRoom(offer, asio::use_awaitable);
  }
}

// Judged once, here on the connection's thread: the queue's own thread
// writes every message, and every try of it reads the judgement back.
bool Joinable(std::span<const std::uint8_t> payload) {
  return IsOneJsonValue(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace

asio::awaitable<void> EventQueue::Append(std::span<const std::uint8_t> payload,
                                         std::string_view streamKey) {
  return Take(*impl_, Offer{payload, streamKey, Joinable(payload)});
}

asio::awaitable<void> EventQueue::AppendAcknowledged(std::span<const std::uint8_t> payload,
                                                     std::string_view streamKey, bool resent,
                                                     Stored stored) {
  // The frame keeps `stored` while the offer points at it.
  co_await Take(*impl_, Offer{payload, streamKey, Joinable(payload), resent, &stored});
}

void EventQueue::Stop() {
  Impl& q = *impl_;
  std::vector<Waiter> resume;
  {
    std::lock_guard lock(q.mu);
    if (q.stopping) return;
    q.stopping = true;
    resume.swap(q.waiters);
    for (Waiter& w : resume) {
      const std::int64_t cost = Cost(w.message.payload.size(), w.message.key.size());
      q.pendingCost += cost;
      q.queuedCost += cost;
      q.pending.push_back(std::move(w.message));
    }
    q.wake.notify_one();
  }
  for (auto& w : resume) w.handler->Resume();
  if (q.thread.joinable()) q.thread.join();
}

}  // namespace hollenby
