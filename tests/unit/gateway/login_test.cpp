// The user check off the io threads: the same verdicts as Authenticate, no
// verdict when a hash is needed and cannot be had (a full pool, an address
// with too many failures, a client gone), remembered successes, and a name
// that is not configured costing what a wrong password does.
#include "gateway/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/password.h"

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string& Hash(const char* password) {
  static std::map<std::string, std::string> hashes;
  auto [it, made] = hashes.try_emplace(password);
  if (made) it->second = HashPassword(password, 1000);
  return it->second;
}

std::vector<User> Users() {
  return {
      {"plain", "p1ain", "Yes"},          {"hashed", Hash("h4shed"), "Yes"},
      {"refused", Hash("r3fused"), "No"}, {"plainRefused", "p1ain", "no"},
      {"hashed", Hash("second"), "Yes"},  // a later entry of the same name never decides
      {"", Hash("an0n"), "Yes"},
  };
}

const NetAddress kHere{"192.0.2.7"};
const NetAddress kThere{"198.51.100.9"};

// Runs one check to its end on the io_context.
LoginOutcome Check(asio::io_context& io, LoginCheck& login, std::string user, std::string password,
                   const NetAddress& from = kHere) {
  std::optional<LoginOutcome> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await login.Check(user, password, from); },
      [](std::exception_ptr) {});
  io.run();
  io.restart();
  EXPECT_TRUE(result.has_value());
  return result.value_or(AuthResult::kAccepted);
}

std::string Name(const LoginOutcome& outcome) {
  if (const Unchecked* why = std::get_if<Unchecked>(&outcome)) {
    switch (*why) {
      case Unchecked::kChecksBusy:
        return "not checked: busy";
      case Unchecked::kThrottled:
        return "not checked: throttled";
      case Unchecked::kClientGone:
        return "not checked: client gone";
    }
  }
  switch (std::get<AuthResult>(outcome)) {
    case AuthResult::kUnknownUser:
      return "unknown user";
    case AuthResult::kBadPassword:
      return "bad password";
    case AuthResult::kNoPermission:
      return "no permission";
    case AuthResult::kAccepted:
      return "accepted";
  }
  return "?";
}

TEST(LoginCheck, DecidesAsAuthenticateDoes) {
  struct Case {
    const char* user;
    const char* password;
    AuthResult expected;
  } cases[] = {
      {"plain", "p1ain", AuthResult::kAccepted},
      {"plain", "p1ain ", AuthResult::kBadPassword},
      {"hashed", "h4shed", AuthResult::kAccepted},
      {"hashed", "h4shed", AuthResult::kAccepted},  // remembered by now
      {"hashed", "H4shed", AuthResult::kBadPassword},
      {"hashed", "second", AuthResult::kBadPassword},
      {"hashed", "", AuthResult::kBadPassword},
      {"refused", "r3fused", AuthResult::kNoPermission},
      {"refused", "r3fused", AuthResult::kNoPermission},
      {"refused", "wrong", AuthResult::kBadPassword},
      {"plainRefused", "p1ain", AuthResult::kNoPermission},
      {"", "an0n", AuthResult::kAccepted},
      {"nobody", "h4shed", AuthResult::kUnknownUser},
      {"Hashed", "h4shed", AuthResult::kUnknownUser},
  };
  const std::vector<User> users = Users();
  asio::io_context io;
  WorkPool pool(2, 4);
  LoginCheck login(users, pool);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    // Each from an address of its own: the failures add up to no throttle.
    const NetAddress from{"192.0.2." + std::to_string(++n)};
    EXPECT_EQ(Name(Check(io, login, c.user, c.password, from)), Name(c.expected));
    EXPECT_EQ(Name(Authenticate(users, c.user, c.password)), Name(c.expected));
  }
}

// A pool whose one thread a test can hold, with `waiting` places: Block holds
// the thread, and with fillWaiting the places too, with jobs of its own until
// Open.
class BlockablePool {
 public:
  explicit BlockablePool(std::size_t waiting = 1) : pool(1, waiting), waiting_(waiting) {}
  ~BlockablePool() { Open(); }

  testing::AssertionResult Block(bool fillWaiting = true) {
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    // The first holds the thread, the others the waiting places: they go in
    // only once the thread has taken the first, or one would find the places
    // taken and be refused.
    asio::co_spawn(blockedIo_, pool.Run([started, open = open_] {
      started->set_value();
      open.wait();
      return 0;
    }),
                   [](std::exception_ptr, std::optional<int>) {});
    blockedIo_.poll();
    if (startedFuture.wait_for(5s) != std::future_status::ready)
      return testing::AssertionFailure() << "the blocking job never started";
    for (std::size_t i = 0; fillWaiting && i < waiting_; ++i) {
      asio::co_spawn(blockedIo_, pool.Run([open = open_] {
        open.wait();
        return 0;
      }),
                     [](std::exception_ptr, std::optional<int>) {});
    }
    blockedIo_.poll();
    return testing::AssertionSuccess();
  }

  // Lets the blocking jobs end and waits until they have.
  void Open() {
    if (opened_) return;
    opened_ = true;
    opener_.set_value();
    blockedIo_.run();
  }

 private:
  asio::io_context blockedIo_;
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
  bool opened_ = false;

 public:
  WorkPool pool;

 private:
  std::size_t waiting_;
};

// With no hashing capacity left, a login that needs a hash is not checked:
// the right password is not called wrong, and an unknown name gets the same
// answer as a known one. What needs no hash is answered as ever.
TEST(LoginCheck, AFullPoolLeavesAHashedPasswordUncheckedNeverWrong) {
  const std::vector<User> users = Users();
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(users, blockable.pool);
  ASSERT_TRUE(blockable.Block());
  const struct {
    const char* user;
    const char* password;
    LoginOutcome expected;
  } cases[] = {
      {"hashed", "h4shed", Unchecked::kChecksBusy},
      {"hashed", "wrong", Unchecked::kChecksBusy},
      {"refused", "r3fused", Unchecked::kChecksBusy},
      {"nobody", "x", Unchecked::kChecksBusy},
      {"plain", "p1ain", AuthResult::kAccepted},
      {"plain", "wrong", AuthResult::kBadPassword},
      {"plainRefused", "p1ain", AuthResult::kNoPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(Name(Check(io, login, c.user, c.password)), Name(c.expected));
  }
  // Without a hashed password configured, an unknown name needs no pool.
  const std::vector<User> plainOnly = {{"plain", "p1ain", "Yes"}};
  LoginCheck plainLogin(plainOnly, blockable.pool);
  EXPECT_EQ(Name(Check(io, plainLogin, "nobody", "x")), Name(AuthResult::kUnknownUser));
}

// A remembered success is answered without the pool; any other password, or
// the same password for another name, still needs it.
TEST(LoginCheck, ARememberedSuccessNeedsNoPoolAndNothingElseIsRemembered) {
  std::vector<User> users = Users();
  users.push_back({"twin", Hash("h4shed"), "Yes"});
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(users, blockable.pool);
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed")), Name(AuthResult::kAccepted));

  ASSERT_TRUE(blockable.Block());
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed")), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed ")), Name(Unchecked::kChecksBusy));
  EXPECT_EQ(Name(Check(io, login, "twin", "h4shed")), Name(Unchecked::kChecksBusy));

  blockable.Open();
  EXPECT_EQ(Name(Check(io, login, "twin", "h4shed")), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed ")), Name(AuthResult::kBadPassword));
}

// Replaced users decide the checks that follow: a removed name is unknown, a
// changed password no longer passes, not even as one remembered, while a
// password that stayed is still remembered and the failures counted before
// still count.
TEST(LoginCheck, ReplacedUsersDecideLaterChecksAndForgetChangedPasswords) {
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(
      {{"hashed", Hash("h4shed"), "Yes"}, {"kept", Hash("k3pt"), "Yes"}, {"plain", "p1ain", "Yes"}},
      blockable.pool, {3, std::chrono::hours(1), 16});
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed", kThere)), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "kept", "k3pt", kThere)), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "hashed", "wrong-1")), Name(AuthResult::kBadPassword));
  EXPECT_EQ(Name(Check(io, login, "hashed", "wrong-2")), Name(AuthResult::kBadPassword));

  login.Replace(
      {{"hashed", Hash("n3w"), "Yes"}, {"kept", Hash("k3pt"), "Yes"}, {"added", "4dded", "Yes"}});
  ASSERT_TRUE(blockable.Block());
  EXPECT_EQ(Name(Check(io, login, "kept", "k3pt", kThere)), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed", kThere)), Name(Unchecked::kChecksBusy));
  blockable.Open();
  const struct {
    const char* user;
    const char* password;
    LoginOutcome expected;
  } cases[] = {
      {"hashed", "h4shed", AuthResult::kBadPassword},
      {"hashed", "n3w", AuthResult::kAccepted},
      {"plain", "p1ain", AuthResult::kUnknownUser},
      {"added", "4dded", AuthResult::kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_EQ(Name(Check(io, login, c.user, c.password, kThere)), Name(c.expected));
  }
  EXPECT_EQ(Name(Check(io, login, "hashed", "wrong-3")), Name(AuthResult::kBadPassword));
  EXPECT_EQ(Name(Check(io, login, "nobody", "x")), Name(Unchecked::kThrottled));
}

// After `failures` failed hashes from one address, its logins that need a
// hash are refused without one (even with the pool held, they are not sent
// to it); other addresses, plain passwords and remembered ones are not.
TEST(LoginCheck, FailedHashesFromOneAddressStopItsHashing) {
  const std::vector<User> users = Users();
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(users, blockable.pool, {3, std::chrono::hours(1), 16});
  EXPECT_EQ(Name(Check(io, login, "hashed", "h4shed", kThere)), Name(AuthResult::kAccepted));
  EXPECT_EQ(Name(Check(io, login, "hashed", "wrong-1")), Name(AuthResult::kBadPassword));
  EXPECT_EQ(Name(Check(io, login, "nobody", "wrong-2")), Name(AuthResult::kUnknownUser));
  // Plain failures cost no hash and do not count.
  EXPECT_EQ(Name(Check(io, login, "plain", "wrong-3")), Name(AuthResult::kBadPassword));
  EXPECT_EQ(Name(Check(io, login, "refused", "wrong-4")), Name(AuthResult::kBadPassword));

  ASSERT_TRUE(blockable.Block());
  const struct {
    const char* user;
    const char* password;
    const NetAddress& from;
    LoginOutcome expected;
  } cases[] = {
      {"refused", "r3fused", kHere, Unchecked::kThrottled},  // the right password, unchecked
      {"nobody", "x", kHere, Unchecked::kThrottled},
      {"hashed", "h4shed", kHere, AuthResult::kAccepted},  // remembered: no hash
      {"plain", "p1ain", kHere, AuthResult::kAccepted},
      {"plain", "wrong", kHere, AuthResult::kBadPassword},
      {"refused", "r3fused", kThere, Unchecked::kChecksBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password + " from " + c.from.text);
    EXPECT_EQ(Name(Check(io, login, c.user, c.password, c.from)), Name(c.expected));
  }
}

// Spawns a check on io; its outcome lands in the returned slot.
std::shared_ptr<std::optional<LoginOutcome>> SpawnCheck(asio::io_context& io, LoginCheck& login,
                                                        std::string user, std::string password,
                                                        UntilGone untilGone = {}) {
  auto result = std::make_shared<std::optional<LoginOutcome>>();
  asio::co_spawn(
      io,
      [&login, result, user = std::move(user), password = std::move(password),
       untilGone = std::move(untilGone)]() -> asio::awaitable<void> {
        *result = co_await login.Check(user, password, kHere, untilGone);
      },
      [](std::exception_ptr) {});
  return result;
}

// Checks that waited while the failures came in are stopped when a thread
// takes them, unhashed.
TEST(LoginCheck, AWaitingCheckIsThrottledByFailuresThatCameFirst) {
  const std::vector<User> users = Users();
  asio::io_context io;
  BlockablePool blockable(8);
  LoginCheck login(users, blockable.pool, {3, std::chrono::hours(1), 16});
  ASSERT_TRUE(blockable.Block(false));
  std::vector<std::shared_ptr<std::optional<LoginOutcome>>> wrong;
  for (int i = 0; i < 3; ++i) wrong.push_back(SpawnCheck(io, login, "hashed", "wrong"));
  auto right = SpawnCheck(io, login, "hashed", "h4shed");
  io.poll();
  ASSERT_FALSE(right->has_value());
  blockable.Open();
  io.run();
  for (const auto& w : wrong) EXPECT_EQ(Name(w->value()), Name(AuthResult::kBadPassword));
  EXPECT_EQ(Name(right->value()), Name(Unchecked::kThrottled));
}

// A stand-in for a connection: gone once Leave is called.
class Client {
 public:
  explicit Client(asio::io_context& io) : gone_(io, Clock::time_point::max()) {}
  UntilGone Watch() {
    return [this]() -> asio::awaitable<void> {
      ++watching_;
      co_await gone_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      --watching_;
    };
  }
  void Leave() { gone_.cancel(); }
  int watching() const { return watching_; }

 private:
  asio::steady_timer gone_;
  int watching_ = 0;
};

// A check whose client goes while it waits for the pool is answered at once
// and never hashed (had it run, its failure would throttle the address); a
// client that stays gets its verdict, and the watch ends with it.
TEST(LoginCheck, AClientThatGoesTakesItsWaitingCheckAlong) {
  const std::vector<User> users = Users();
  asio::io_context io;
  BlockablePool blockable(4);
  LoginCheck login(users, blockable.pool, {1, std::chrono::hours(1), 16});
  ASSERT_TRUE(blockable.Block(false));
  Client leaving(io);
  auto dropped = SpawnCheck(io, login, "hashed", "wrong", leaving.Watch());
  io.poll();
  ASSERT_FALSE(dropped->has_value());
  ASSERT_EQ(leaving.watching(), 1);
  leaving.Leave();
  io.poll();  // the thread is still held: the answer cannot have waited for it
  ASSERT_TRUE(dropped->has_value());
  EXPECT_EQ(Name(dropped->value()), Name(Unchecked::kClientGone));

  blockable.Open();
  io.restart();
  Client staying(io);
  auto answered = SpawnCheck(io, login, "hashed", "h4shed", staying.Watch());
  io.run_for(30s);  // returns early once nothing waits, the watch included
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ(Name(answered->value()), Name(AuthResult::kAccepted));
  EXPECT_EQ(staying.watching(), 0);
}

// The work for a name that is not configured is that of the costliest
// stored hash, so the two refusals take about as long.
TEST(LoginCheck, AnUnknownNameCostsWhatAWrongPasswordDoes) {
  const std::vector<User> users = {
      {"cheap", HashPassword("x", 20'000), "Yes"},
      {"dear", HashPassword("y", 80'000), "Yes"},
  };
  asio::io_context io;
  WorkPool pool(1, 4);
  LoginCheck login(users, pool);
  // Taken in turns, so that a machine busy with other tests weighs on all
  // three alike.
  std::map<std::string, std::vector<double>> times;
  int n = 0;
  for (int i = 0; i < 7; ++i) {
    for (const char* user : {"nobody", "dear", "cheap"}) {
      const auto start = Clock::now();
      // Each from an address of its own, or the throttle would answer.
      Check(io, login, user, "wrong-" + std::to_string(i),
            NetAddress{"192.0.2." + std::to_string(++n)});
      times[user].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  auto median = [&](const char* user) {
    auto& t = times[user];
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  const double unknown = median("nobody");
  const double dear = median("dear");
  const double cheap = median("cheap");
  EXPECT_GT(unknown / dear, 1 / 3.0) << unknown << " s against " << dear << " s";
  EXPECT_LT(unknown / dear, 3.0) << unknown << " s against " << dear << " s";
  // The test can tell costs apart at all (the two differ fourfold).
  EXPECT_GT(dear / cheap, 1.5) << dear << " s against " << cheap << " s";
}

}  // namespace
}  // namespace hollenby
