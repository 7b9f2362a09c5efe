// Queued delivery: accepted messages go to a durable queue on disk and the
// connection goes on at once; a thread of the queue's own commits them in
// groups and hands each stream's oldest events, in order, to the cloud side,
// one request in flight per stream. A transient failure leaves the events
// queued for a later try; what the service refuses becomes a dead letter.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/result.h"
#include "queue/batch_upload.h"

namespace hollenby {

class EventQueue {
 public:
  // Called on `executor` once per commit that called `stored` callbacks
  // (see AppendAcknowledged), after them: where what they recorded is handed
  // on together. It comes in the one post of its commit, with the uploads
  // the commit starts.
  using AfterStored = std::function<void()>;

  // Opens (or creates) the file and starts delivering what it holds. The
  // uploads run on `executor`; `cloud` outlives the queue.
  static Result<std::unique_ptr<EventQueue>> Open(const std::string& file,
                                                  const QueueConfig& bounds,
                                                  asio::any_io_executor executor, CloudSide cloud,
                                                  AfterStored afterStored = {});
  // Stops, as Stop does.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Takes one message. While the queue is full, or its file cannot be
  // written, it waits, so that the caller stops reading its client
  // meanwhile. After Stop it drops it.
  asio::awaitable<void> Append(std::span<const std::uint8_t> payload, std::string_view streamKey);

  // Called on the queue's thread once the group holding the message is
  // committed to the file; it must not block.
  using Stored = std::function<void()>;
  // As Append, for a message its publisher waits to have acknowledged:
  // `stored` is called once the message is in the file, and never when it
  // is not (dropped after Stop, or a stop that could not write it). Such a
  // message does not wait out the group's delay. `resent`: the publisher
  // had sent it before, so the service may hold it already.
  asio::awaitable<void> AppendAcknowledged(std::span<const std::uint8_t> payload,
                                           std::string_view streamKey, bool resent, Stored stored);

  // Commits every message taken so far, and those of the callers still
  // waiting in Append, then stops handing out work; uploads
  // still running report to nobody. Call it before the executor's context
  // goes away.
  void Stop();

  struct Impl;

 private:
  explicit EventQueue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hollenby
