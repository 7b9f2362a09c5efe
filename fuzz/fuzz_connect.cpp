// The CONNECT parser over an arbitrary body, and the user check with what it
// took out of it.
//
// Input: the CONNECT body (everything after the fixed header).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/password.h"
#include "fuzz_support.h"
#include "mqtt/connect.h"

namespace hollenby {
namespace {

bool Inside(std::string_view field, std::span<const std::uint8_t> body) {
  if (field.empty()) return true;
  const auto* begin = reinterpret_cast<const char*>(body.data());
  // Compared as integers: pointers into different objects have no order.
  const auto b = reinterpret_cast<std::uintptr_t>(begin);
  const auto f = reinterpret_cast<std::uintptr_t>(field.data());
  return f >= b && f + field.size() <= b + body.size();
}

const std::vector<User>& Users() {
  static const std::vector<User> users = {
      {"alice", "secret", "Yes"},
      {"bob", "", "Yes"},
      {"carol", "pw", "No"},
      {"alice", "other", "Yes"},  // shadowed: the first alice decides
      {" dave", "x", "Yes"},
      // "hashed-pw" at one iteration, so that the hash comparison stays cheap.
      {"erin",
       "$7$1$ZnV6enNhbHRmdXp6$GyhqCFaQbS/KSrcq0YsVnSNNzMHG/qHRDcwZ+FIQ0zFq/7my9K/"
       "NrwUXAK4mHGBrbRTJaaZ0pkcoqzjeWbmKHg==",
       "Yes"},
  };
  return users;
}

}  // namespace
}  // namespace hollenby

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hollenby;
  fuzz::QuietLog();
  const std::span<const std::uint8_t> body(data, size);
  const ConnectRequest req = ParseConnect(body);

  switch (req.check) {
    case ConnectCheck::kOk:
      FUZZ_CHECK(req.level == 4 || req.level == 5);
      FUZZ_CHECK(size >= 12);  // name length, "MQTT", level, flags, keep-alive, id length
      FUZZ_CHECK(body[0] == 0 && body[1] == 4);
      FUZZ_CHECK(body[6] == req.level && body[7] == req.flags);
      FUZZ_CHECK(req.keepAlive == (body[8] << 8 | body[9]));
      FUZZ_CHECK((req.flags & 0x80) || req.username.empty());
      FUZZ_CHECK((req.flags & 0x40) || req.password.empty());
      break;
    case ConnectCheck::kBadLevel:
      FUZZ_CHECK(size >= 10 && body[6] != 4 && body[6] != 5);
      break;
    case ConnectCheck::kBadProtocolName:
      FUZZ_CHECK(req.level == 0);
      break;
    case ConnectCheck::kEndSilently:
      FUZZ_CHECK(req.level == 0 || req.level == 4 || req.level == 5);
      break;
  }
  FUZZ_CHECK(Inside(req.username, body));
  FUZZ_CHECK(Inside(req.password, body));

  const AuthResult auth = Authenticate(Users(), req.username, req.password);
  if (auth == AuthResult::kAccepted) {
    FUZZ_CHECK((req.username == "alice" && req.password == "secret") ||
               (req.username == "bob" && req.password.empty()) ||
               (req.username == " dave" && req.password == "x") ||
               (req.username == "erin" && req.password == "hashed-pw"));
  }
  // The raw bytes as a user name and password too, so that the comparison
  // sees lengths and contents the parser would rarely hand over.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::size_t half = size / 2;
  (void)Authenticate(Users(), raw.substr(0, half), raw.substr(half));
  return 0;
}
