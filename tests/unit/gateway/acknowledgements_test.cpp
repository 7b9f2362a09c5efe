#include "gateway/acknowledgements.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "scripted_stream.h"

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedStream;
using Bytes = ScriptedStream::Bytes;

Bytes Pubacks(std::initializer_list<std::uint16_t> ids) {
  Bytes out;
  for (std::uint16_t id : ids) {
    out.insert(out.end(), {0x40, 0x02, static_cast<std::uint8_t>(id >> 8),
                           static_cast<std::uint8_t>(id & 0xFF)});
  }
  return out;
}

// The io side runs on the test's thread; the queue's thread is a thread of
// its own that calls the callbacks, as a commit does.
class AckWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedStream> Stream() {
    return std::make_shared<ScriptedStream>(io, std::vector<Bytes>{});
  }

  // As the queue does after a commit: each message's callback, then one
  // post to the io side that hands them all over.
  void CommitOnAnotherThread(std::vector<std::function<void()>> stored) {
    std::thread([this, &stored] {
      for (auto& s : stored) s();
      asio::post(io, [this] { tracker.HandOverDue(); });
    }).join();
  }

  template <class Done>
  bool RunUntil(Done done, Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) io.run_one_until(end);
    return done();
  }

  static std::vector<Bytes> Writes(const ScriptedStream& s) {
    std::vector<Bytes> out;
    for (const auto& e : s.Events()) {
      if (e.kind == ScriptedStream::Event::Kind::kWrite) out.push_back(e.bytes);
    }
    return out;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  AckTracker tracker;
};

TEST_F(AckWindowTest, AGroupCommittedIsAcknowledgedInOneWriteInTheOrderTaken) {
  auto stream = Stream();
  auto window = AckWindow::Start(stream, tracker);
  std::vector<std::function<void()>> first;
  for (std::uint16_t id : {7, 1, 300}) first.push_back(window->Take(id));
  auto last = window->Take(2);
  EXPECT_EQ(window->Unacknowledged(), 4u);

  CommitOnAnotherThread(std::move(first));
  ASSERT_TRUE(RunUntil([&] { return window->Unacknowledged() == 1; }));
  EXPECT_EQ(Writes(*stream), std::vector<Bytes>{Pubacks({7, 1, 300})});

  CommitOnAnotherThread({last});
  ASSERT_TRUE(RunUntil([&] { return window->Unacknowledged() == 0; }));
  EXPECT_EQ(Writes(*stream), (std::vector<Bytes>{Pubacks({7, 1, 300}), Pubacks({2})}));
  window->Close();
}

TEST_F(AckWindowTest, NothingIsWrittenBeforeItsCommit) {
  auto stream = Stream();
  auto window = AckWindow::Start(stream, tracker);
  auto stored = window->Take(5);
  io.run_for(50ms);
  EXPECT_TRUE(Writes(*stream).empty());
  EXPECT_EQ(window->Unacknowledged(), 1u);
  window->Close();
}

TEST_F(AckWindowTest, WindowsCommittedTogetherAreEachAcknowledged) {
  auto a = Stream();
  auto b = Stream();
  auto wa = AckWindow::Start(a, tracker);
  auto wb = AckWindow::Start(b, tracker);
  CommitOnAnotherThread({wa->Take(1), wb->Take(9), wa->Take(2)});
  ASSERT_TRUE(RunUntil([&] { return wa->Unacknowledged() == 0 && wb->Unacknowledged() == 0; }));
  EXPECT_EQ(Writes(*a), std::vector<Bytes>{Pubacks({1, 2})});
  EXPECT_EQ(Writes(*b), std::vector<Bytes>{Pubacks({9})});
  wa->Close();
  wb->Close();
}

// The callbacks of a commit only record; its hand-over sends them on.
TEST_F(AckWindowTest, NothingIsWrittenBeforeTheCommitsHandOver) {
  auto stream = Stream();
  auto window = AckWindow::Start(stream, tracker);
  auto stored = window->Take(4);
  std::thread([&stored] { stored(); }).join();
  RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(Writes(*stream).empty());
  EXPECT_EQ(window->Unacknowledged(), 1u);

  asio::post(io, [this] { tracker.HandOverDue(); });
  ASSERT_TRUE(RunUntil([&] { return window->Unacknowledged() == 0; }));
  EXPECT_EQ(Writes(*stream), std::vector<Bytes>{Pubacks({4})});
  window->Close();
}

// With a transport that takes them at once, a commit's PUBACKs go out from
// the hand-over itself: waking the connection's writer would take further
// turns of the io threads.
TEST_F(AckWindowTest, AHandOverWritesThePubacksItselfWhenTheTransportTakesThemAtOnce) {
  auto stream = Stream();
  stream->takesAtOnce = true;
  auto window = AckWindow::Start(stream, tracker);
  io.poll();  // the writer starts and waits
  std::vector<std::function<void()>> group;
  for (std::uint16_t id : {5, 6}) group.push_back(window->Take(id));
  std::thread([&] {
    for (auto& s : group) s();
    asio::post(io, [this] { tracker.HandOverDue(); });
  }).join();
  EXPECT_EQ(io.run_one(), 1u);  // the hand-over, and nothing after it
  EXPECT_EQ(Writes(*stream), std::vector<Bytes>{Pubacks({5, 6})});
  EXPECT_EQ(window->Unacknowledged(), 0u);
  EXPECT_TRUE(tracker.WaitPaid(0ms));

  // Refused at once: the writer writes them, as before.
  stream->takesAtOnce = false;
  CommitOnAnotherThread({window->Take(7)});
  ASSERT_TRUE(RunUntil([&] { return window->Unacknowledged() == 0; }));
  EXPECT_EQ(Writes(*stream), (std::vector<Bytes>{Pubacks({5, 6}), Pubacks({7})}));
  window->Close();
}

// A stop waits for the PUBACKs of what was committed: until they are
// written, or until the connection has gone and nothing more can be.
TEST_F(AckWindowTest, TheTrackerOwesWhatWasCommittedUntilWrittenOrClosed) {
  EXPECT_TRUE(tracker.WaitPaid(0ms));
  auto stream = Stream();
  auto window = AckWindow::Start(stream, tracker);
  auto stored = window->Take(3);
  EXPECT_TRUE(tracker.WaitPaid(0ms)) << "only what is committed is owed";

  CommitOnAnotherThread({stored});
  EXPECT_FALSE(tracker.WaitPaid(20ms)) << "committed, not yet written";
  // The waiter is woken by the write itself, not by its deadline.
  std::thread io_thread([this] { RunUntil([] { return false; }, 300ms); });
  const auto before = Clock::now();
  EXPECT_TRUE(tracker.WaitPaid(5s));
  EXPECT_LT(Clock::now() - before, 2s);
  io_thread.join();
  EXPECT_EQ(Writes(*stream), std::vector<Bytes>{Pubacks({3})});

  CommitOnAnotherThread({window->Take(8)});
  EXPECT_FALSE(tracker.WaitPaid(0ms));
  window->Close();
  RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(tracker.WaitPaid(0ms)) << "a closed connection owes nothing";
  EXPECT_EQ(Writes(*stream).size(), 1u);
}

// As the broker holds them: the tracker outlives the io_context. A commit
// whose hand-over the stopped io threads never ran leaves its window with
// the tracker, and the window's timers must go before their io_context
// (ASan sees the difference).
TEST(AckTracker, ForgetsTheWindowsOfHandOversNeverRun) {
  AckTracker tracker;
  {
    asio::io_context io;
    auto window =
        AckWindow::Start(std::make_shared<ScriptedStream>(io, std::vector<Bytes>{}), tracker);
    auto stored = window->Take(1);
    std::thread([&] {
      stored();
      asio::post(io, [&tracker] { tracker.HandOverDue(); });
    }).join();
    window.reset();
    stored = nullptr;
    tracker.Forget();
  }
  EXPECT_FALSE(tracker.WaitPaid(0ms)) << "committed and never written";
}

}  // namespace
}  // namespace hollenby
