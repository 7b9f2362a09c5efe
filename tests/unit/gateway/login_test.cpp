// The user check off the io threads: the same verdicts as Authenticate, a
// full hashing pool refusing a hashed password, remembered successes, and a
// name that is not configured costing what a wrong password does.
#include "gateway/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Runs one check to its end on the io_context.
AuthResult Check(asio::io_context& io, LoginCheck& login, std::string user, std::string password) {
  std::optional<AuthResult> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await login.Check(user, password); },
      [](std::exception_ptr) {});
  io.run();
  io.restart();
  EXPECT_TRUE(result.has_value());
  return result.value_or(AuthResult::kAccepted);
}

const char* Name(AuthResult r) {
  switch (r) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    EXPECT_STREQ(Name(Check(io, login, c.user, c.password)), Name(c.expected));
    EXPECT_STREQ(Name(Authenticate(users, c.user, c.password)), Name(c.expected));
  }
}

// A pool of one thread and one waiting place that the test can fill: Block
// holds the thread and the place with jobs of its own until Open.
class BlockablePool {
 public:
  ~BlockablePool() { Open(); }

  testing::AssertionResult Block() {
    auto started = std::make_shared<std::promise<void>>();
    auto startedFuture = started->get_future();
    // The first holds the thread, the second the waiting place: the second
    // goes in only once the thread has taken the first, or it would find the
    // place taken and be refused.
    asio::co_spawn(blockedIo_, pool.Run([started, open = open_] {
      started->set_value();
      open.wait();
      return 0;
    }),
                   [](std::exception_ptr, std::optional<int>) {});
    blockedIo_.poll();
    if (startedFuture.wait_for(5s) != std::future_status::ready)
      return testing::AssertionFailure() << "the blocking job never started";
    asio::co_spawn(blockedIo_, pool.Run([open = open_] {
      open.wait();
      return 0;
    }),
                   [](std::exception_ptr, std::optional<int>) {});
    blockedIo_.poll();
    return testing::AssertionSuccess();
  }

  // Lets the blocking jobs end and waits until both have.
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
  WorkPool pool{1, 1};
};

TEST(LoginCheck, AFullPoolRefusesAHashedPasswordAsAWrongOne) {
  const std::vector<User> users = Users();
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(users, blockable.pool);
  ASSERT_TRUE(blockable.Block());
  EXPECT_EQ(Check(io, login, "hashed", "h4shed"), AuthResult::kBadPassword);
  EXPECT_EQ(Check(io, login, "refused", "r3fused"), AuthResult::kBadPassword);
  // Plain passwords need no pool; an unknown name stays unknown.
  EXPECT_EQ(Check(io, login, "plain", "p1ain"), AuthResult::kAccepted);
  EXPECT_EQ(Check(io, login, "nobody", "x"), AuthResult::kUnknownUser);
}

// A remembered success is answered without the pool; any other password, or
// the same password for another name, still needs it.
TEST(LoginCheck, ARememberedSuccessNeedsNoPoolAndNothingElseIsRemembered) {
  std::vector<User> users = Users();
  users.push_back({"twin", Hash("h4shed"), "Yes"});
  asio::io_context io;
  BlockablePool blockable;
  LoginCheck login(users, blockable.pool);
  EXPECT_EQ(Check(io, login, "hashed", "h4shed"), AuthResult::kAccepted);

  ASSERT_TRUE(blockable.Block());
  EXPECT_EQ(Check(io, login, "hashed", "h4shed"), AuthResult::kAccepted);
  EXPECT_EQ(Check(io, login, "hashed", "h4shed "), AuthResult::kBadPassword);
  EXPECT_EQ(Check(io, login, "twin", "h4shed"), AuthResult::kBadPassword);

  blockable.Open();
  EXPECT_EQ(Check(io, login, "twin", "h4shed"), AuthResult::kAccepted);
  EXPECT_EQ(Check(io, login, "hashed", "h4shed "), AuthResult::kBadPassword);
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
  for (int i = 0; i < 7; ++i) {
    for (const char* user : {"nobody", "dear", "cheap"}) {
      const auto start = Clock::now();
      Check(io, login, user, "wrong-" + std::to_string(i));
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
