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
};

struct Outcome {
  std::shared_ptr<const Batch> batch;
  BatchResult result;
};

struct StreamState {
  std::string key;
  std::int64_t events = 0;
  // Events up to this id may be stored already (see EventStore).
  std::int64_t unansweredUpTo = 0;
  // unansweredUpTo before the batch in flight was handed out.
  std::int64_t unansweredBefore = 0;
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
  Impl(EventStore s, const QueueConfig& b, asio::any_io_executor ex, CloudSide c)
      : store(std::move(s)), bounds(b), executor(std::move(ex)), cloud(c) {}

  // --- shared with the io threads, under mu ---
  std::mutex mu;
  std::condition_variable wake;
  std::vector<Pending> pending;
  std::int64_t pendingCost = 0;
  std::int64_t queuedCost = 0;  // pending included
  Clock::time_point groupDeadline{};
  std::vector<Outcome> outcomes;
  std::vector<std::unique_ptr<ParkedHandler>> waiters;  // while the queue is full
  Clock::time_point fullSince{};
  bool stopping = false;

  // --- the queue's thread only ---
  EventStore store;
  QueueConfig bounds;
  asio::any_io_executor executor;
  CloudSide cloud;
  std::unordered_map<std::int64_t, StreamState> streams;
  std::unordered_map<std::string, std::int64_t> ids;  // of the streams above
  std::deque<std::int64_t> ready;
  std::multimap<Clock::time_point, std::int64_t> backoff;
  std::int64_t inFlight = 0;
  std::int64_t events = 0;
  // A try got no answer and none has been answered since.
  bool cloudAway = false;
  std::mt19937_64 random{std::random_device{}()};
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
  bool TryTake(std::span<const std::uint8_t> payload, std::string_view key, bool joinable) {
    const std::int64_t cost = Cost(payload.size(), key.size());
    if (stopping) return true;
    if (!waiters.empty() || !HasRoom(cost)) return false;
    if (pending.empty()) groupDeadline = Clock::now() + kGroupDelay;
    Pending& p = pending.emplace_back();
    p.key.assign(key);
    p.arrivedMs = NowMs();
    p.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    p.joinable = joinable;
    pendingCost += cost;
    queuedCost += cost;
    // The thread learns of a new group at once, and of a full one.
    if (pending.size() == 1 || pending.size() == kGroupEvents) wake.notify_one();
    return true;
  }

  template <class Token>
  auto AsyncWaitForRoom(std::int64_t cost, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, cost](auto handler) {
          std::unique_lock lock(mu);
          if (stopping || (waiters.empty() && HasRoom(cost))) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          // The first one to wait marks the queue full.
          const bool first = waiters.empty();
          waiters.push_back(ParkedHandler::Park(std::move(handler)));
          if (!first) return;
          fullSince = Clock::now();
          const std::int64_t queued = queuedCost;
          lock.unlock();
          ProcessMetrics().queueFull.Set(1);
          say::QueueFull(queued, bounds.MaxBytes);
        },
        token);
  }

  // After bytes have left the queue: the waiting clients go on once there is
  // room enough.
  void Freed(std::int64_t settledCost, std::int64_t committedCost) {
    std::vector<std::unique_ptr<ParkedHandler>> resume;
    Clock::time_point since;
    {
      std::lock_guard lock(mu);
      queuedCost -= settledCost;
      pendingCost -= committedCost;
      ProcessMetrics().queueBytes.Set(queuedCost);
      if (waiters.empty() || !RoomToResume()) return;
      resume.swap(waiters);
      since = fullSince;
    }
    ProcessMetrics().queueFull.Set(0);
    say::QueueRoomAgain(std::chrono::duration<double>(Clock::now() - since).count());
    for (auto& w : resume) w->Resume();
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
      if (Step(group, done, stop)) {
        Metrics& metrics = ProcessMetrics();
        metrics.queueEvents.Set(events);
        metrics.queueInFlight.Set(inFlight);
        if (auto oldest = store.OldestArrivedMs()) metrics.queueOldestArrivedUnixMs.Set(*oldest);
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
      if (stopping || !outcomes.empty() || pending.size() >= kGroupEvents) return;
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
      if (until) {
        wake.wait_until(lock, *until);
      } else {
        wake.wait(lock);
      }
    }
  }

  // One transaction: the group appended, the outcomes applied, the next
  // batches handed out. The in-memory state follows as it goes; a failed
  // commit reloads it from the file.
  bool Step(std::vector<Pending>& group, std::vector<Outcome>& done, bool stop) {
    if (group.empty() && done.empty() && (stop || !HandOutDue())) return true;
    std::int64_t settledCost = 0;
    std::int64_t committedCost = 0;
    std::vector<std::shared_ptr<const Batch>> handouts;
    auto fail = [&](const Failure& f) {
      say::QueueFileError(f);
      store.Rollback();
      (void)Reload();  // says itself when it fails
      return false;
    };
    if (auto r = store.Begin(); !r) return fail(r.failure());
    if (auto r = AppendGroup(group, committedCost); !r) return fail(r.failure());
    for (Outcome& o : done) {
      if (auto r = ApplyOutcome(o, settledCost); !r) return fail(r.failure());
    }
    if (!stop) {
      EndBackoffs();
      if (auto r = HandOut(handouts); !r) return fail(r.failure());
    }
    if (auto r = store.Commit(); !r) return fail(r.failure());
    Freed(settledCost, committedCost);
    for (auto& batch : handouts) {
      asio::co_spawn(executor, Deliver(this, std::move(batch)), asio::detached);
    }
    return true;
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
      rows.push_back({*stream, p.arrivedMs, p.payload, p.joinable});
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

  Result<void> ApplyOutcome(const Outcome& o, std::int64_t& settledCost) {
    const Batch& batch = *o.batch;
    const BatchResult& r = o.result;
    auto it = streams.find(batch.stream);
    if (it == streams.end()) return {};  // reloaded meanwhile, without it
    StreamState& s = it->second;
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
      }
      if (auto d =
              store.Remove(batch.stream, batch.events.front().id, batch.events[r.settled - 1].id);
          !d) {
        return d;
      }
      for (std::size_t i = 0; i < r.settled; ++i) {
        settledCost += Cost(batch.events[i].payload.size(), s.key.size());
      }
      s.events -= static_cast<std::int64_t>(r.settled);
      events -= static_cast<std::int64_t>(r.settled);
      ProcessMetrics().queueDeadLetters.Add(r.refused.size());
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
      ProcessMetrics().queueRetries.Add();
      say::DeliveryWillRetry(batch.events.size() - r.settled, batch.streamKey, r.failure,
                             std::chrono::duration<double>(delay).count());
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
      s.listedReady = false;
      if (s.events == 0 || s.inFlight || s.backingOff) continue;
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

  // A retry after an unanswered request carries the same events as it did.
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
    return store.Read(id, std::numeric_limits<std::int64_t>::max(), maxEvents, maxBytes, out);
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
                                                     CloudSide cloud) {
  auto store = EventStore::Open(file);
  if (!store) return store.failure();
  auto deadLetters = store->DeadLetters();
  if (!deadLetters) return deadLetters.failure();
  auto impl = std::make_unique<Impl>(std::move(store).value(), bounds, std::move(executor), cloud);
  auto held = impl->Reload();
  if (!held) return held.failure();
  const std::int64_t cost = *held;
  impl->queuedCost = cost;
  Metrics& metrics = ProcessMetrics();
  metrics.queueEnabled.Set(1);
  metrics.queueEvents.Set(impl->events);
  metrics.queueBytes.Set(cost);
  say::QueuedDelivery(file, impl->events, cost, *deadLetters);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<EventQueue>(new EventQueue(std::move(impl)));
}

asio::awaitable<void> EventQueue::Append(std::span<const std::uint8_t> payload,
                                         std::string_view streamKey) {
  Impl& q = *impl_;
  // Judged once, here on the connection's thread: the queue's own thread
  // writes every message, and every try of it reads the judgement back.
  const bool joinable = IsOneJsonValue(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  for (;;) {
    {
      std::lock_guard lock(q.mu);
      if (q.TryTake(payload, streamKey, joinable)) co_return;
    }
    co_await q.AsyncWaitForRoom(Cost(payload.size(), streamKey.size()), asio::use_awaitable);
  }
}

void EventQueue::Stop() {
  Impl& q = *impl_;
  std::vector<std::unique_ptr<ParkedHandler>> resume;
  {
    std::lock_guard lock(q.mu);
    if (q.stopping) return;
    q.stopping = true;
    resume.swap(q.waiters);
    q.wake.notify_one();
  }
  for (auto& w : resume) w->Resume();
  if (q.thread.joinable()) q.thread.join();
}

}  // namespace hollenby
