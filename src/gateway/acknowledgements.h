// QoS 1 on one connection: the PUBLISH packets taken and not yet
// acknowledged, in the order they came. Each one's PUBACK is written once
// the queue file holds it, and never before the PUBACKs of earlier ones.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/client_stream.h"

namespace hollenby {

// How many QoS 1 messages one connection may have between PUBLISH and
// PUBACK: the Receive Maximum an MQTT 5 client is told, and where an MQTT
// 3.1.1 connection stops being read. Four connections with full windows
// fill one group commit of 256.
inline constexpr std::uint16_t kReceiveMaximum = 64;

class AckWindow;

// The PUBACKs owed across the process: the messages committed whose PUBACK
// has not been written yet (or dropped with its connection). A stop waits
// for them.
class AckTracker {
 public:
  // Lock-free: the queue's thread owes once per message, io threads pay.
  void Owe() { owed_.fetch_add(1); }
  void Paid(std::size_t n);
  // False when some were still owed at the end of `limit`.
  bool WaitPaid(std::chrono::steady_clock::duration limit);

  // From the queue's thread: the window has messages newly committed. It is
  // handed over with the others of its commit by HandOverDue.
  void HandOver(std::shared_ptr<AckWindow> window);
  // On an io thread, after a commit's callbacks (in the queue's one post of
  // that commit): the connections of the windows named take what was
  // committed, at once where their strand is free.
  void HandOverDue();
  // Drops the windows of hand-overs not yet run (a commit's post that the
  // io threads never ran): once they have ended, before their io_context
  // goes.
  void Forget();

 private:
  std::atomic<std::int64_t> owed_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::condition_variable idle_;

  std::mutex handOverMu_;
  std::vector<std::shared_ptr<AckWindow>> due_;  // guarded by handOverMu_
};

// Lives on the connection's executor; every member but the callback that
// Take returns is used from there only.
class AckWindow : public std::enable_shared_from_this<AckWindow> {
 public:
  // Starts the writer of the connection's PUBACKs.
  static std::shared_ptr<AckWindow> Start(std::shared_ptr<ClientStream> connection,
                                          AckTracker& tracker);
  AckWindow(std::shared_ptr<ClientStream> connection, AckTracker& tracker);

  // A message taken, to be acknowledged with packetId: the callback to call
  // from any thread once the file holds it.
  std::function<void()> Take(std::uint16_t packetId);
  // Taken and their PUBACK not yet written.
  std::size_t Unacknowledged() const { return entries_.size(); }
  // Until fewer than n are unacknowledged, or the window is closed.
  asio::awaitable<void> WaitBelow(std::size_t n);
  // The connection is over: nothing more is written.
  void Close();

 private:
  struct Entry {
    std::uint16_t packetId = 0;
    bool stored = false;
    std::chrono::steady_clock::time_point storedAt{};
  };
  friend class AckTracker;
  // On the queue's thread: the message `sequence` is in the file.
  void Committed(std::uint64_t sequence);
  // On the connection's executor: takes what the queue has committed.
  void TakeCommitted();
  // The PUBACKs due (the stored messages at the front), into pubacks_; how
  // many.
  std::size_t DuePubacks();
  // The first n PUBACKs are written.
  void Written(std::size_t n);
  static asio::awaitable<void> WritePubacks(std::shared_ptr<AckWindow> self);

  std::shared_ptr<ClientStream> connection_;
  AckTracker& tracker_;
  std::deque<Entry> entries_;
  std::uint64_t firstSequence_ = 0;  // of entries_.front()
  std::uint64_t nextSequence_ = 0;
  asio::steady_timer writerWake_;
  asio::steady_timer readerWake_;
  bool closed_ = false;
  // WritePubacks waits for stored messages: TakeCommitted writes them itself.
  bool writerAsleep_ = false;
  // The PUBACKs being written: by WritePubacks while it is awake (across its
  // write), by TakeCommitted only while it sleeps.
  std::vector<std::uint8_t> pubacks_;
  std::uint64_t takenThrough_ = 0;  // messages below this sequence are marked stored
  // Written by the queue's thread, once per message, and read by the
  // connection's once per hand-over: on a cache line of their own, so that
  // the connection's work on the members above does not take it from the
  // queue's thread at every message. A group commit marks a connection's
  // messages in one hand-over: they commit in the order they were taken.
  struct alignas(64) FromQueue {
    std::atomic<std::uint64_t> committedThrough{0};
    std::atomic<std::chrono::steady_clock::rep> committedAt{0};
    std::atomic<bool> handOverPending{false};
  };
  FromQueue fromQueue_;
};

}  // namespace hollenby
