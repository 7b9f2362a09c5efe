// The session driven by a scripted peer: bytes in, and the packets written,
// the close, the uploads and the log lines out.
#include "gateway/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/password.h"
#include "core/work_pool.h"
#include "gateway/admission.h"
#include "packets.h"
#include "scripted_stream.h"

namespace hollenby {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Users whose passwords are stored as hashes, cheap ones: the answers and
// lines are those of plain passwords, the hash is verified off the session's
// thread.
const std::string& CarolHash() {
  // The function-local static hashes on the first call and hands back the same string afterwards,
  // so the many sessions built by the table pay for the hash one time per process.
  static const std::string hash = HashPassword("h4shed", 1000);
  return hash;
}
const std::string& DaveHash() {
  // Dave shares carol's password and differs from her in the third field of his user entry, "No"
  // against "Yes". A case that logs in as dave therefore gets past the password and stops at the
  // permission.
  static const std::string hash = HashPassword("h4shed", 1000);
  return hash;
}

// Holds its own copies, because the upload callback receives a span and a view whose bytes need
// not outlive the call. The defaulted comparison is what lets the table match whole uploads.
struct Upload {
  std::string streamKey;
  std::string payload;
  bool operator==(const Upload&) const = default;
};

// One session against a scripted peer, with its own log file.
class ScriptedSession {
 public:
  // The order matters: the users are filled in before the login check is built from them, and the
  // directory is made before the log file is opened inside it.
  explicit ScriptedSession(std::int64_t maxPacketSize = 1024) {
    config_.Broker.MaxPacketSize = maxPacketSize;
    config_.Broker.Users = {{"alice", "secret", "Yes"},
                            {"bob", "pw", "No"},
                            {"carol", CarolHash(), "Yes"},
                            {"dave", DaveHash(), "No"}};
    config_.Client.MaxClient = 1;
    // Built here and not in the member list because config_ has no users until the lines above
    // have run. The pool is declared last but is already constructed when the constructor body
    // starts.
    login_.emplace(config_.Broker.Users, pool_);
    path_ = dir_ / "Hollenby Logs.log";
    std::filesystem::create_directories(dir_);
    file_.emplace(std::move(LogFile::Open(path_)).value());
  }
  // Stops the schedule while the io_context is still alive, then closes the log before deleting
  // the directory that holds it. The members go after this body, in reverse order of declaration.
  ~ScriptedSession() {
    schedule_.Stop();
    file_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The upload callback captures this session, and the schedule, login check and refusal summary
  // handed over are its members, so a context must not be used after its session is destroyed.
  BrokerContext Context() {
    return {
        config_,
        [this](std::span<const std::uint8_t> payload,
               std::string_view streamKey) -> asio::awaitable<void> {
          // Recorded before the throw, so an upload that fails still shows in uploads. The lambda
          // is a coroutine and reaches the session through its own captured pointer, so the
          // callable must stay alive until the coroutine has finished. Run and the admission tests
          // do that by keeping the context in a local variable while the io_context runs.
          uploads.push_back({std::string(streamKey), std::string(payload.begin(), payload.end())});
          if (throwOnUpload) throw std::runtime_error("upload exploded");
          co_return;
        },
        schedule_, *login_, refusals_};
  }

  // Runs HandleClient over the script until it returns. With checksHeld, the
  // pool's one thread is kept busy until then, so that a password check
  // waits for as long as the session lasts.
  std::vector<ScriptedStream::Event> Run(std::vector<Bytes> script, bool checksHeld = false) {
    // Shared, so that the recorded events can still be read here after HandleClient has let go of
    // its own pointer.
    auto stream = std::make_shared<ScriptedStream>(io_, std::move(script));
    // Built for this run, after the test has had its chance to change config(). The coroutine uses
    // it until io_.run() returns, which is why it lives in this frame.
    BrokerContext context = Context();
    std::promise<void> sessionEnded;
    if (checksHeld) {
      // The task takes its own copy of the shared future, so waiting on it does not depend on a
      // reference to a local of this function.
      auto ended = sessionEnded.get_future().share();
      // Spawned before the session so that the blocking task reaches the pool first. Spawned the
      // other way round, the password check could get the thread and finish, and a case that
      // expects a dropped login would see an answer.
      asio::co_spawn(io_, pool_.Run([ended] {
        ended.wait();
        return 0;
      }),
                     [](std::exception_ptr, auto) {});
    }
    // Releases the blocked pool thread once the session is over, whether it returned or threw.
    // Without this the waiting task would never end and io_.run() would not return. An exception
    // from HandleClient is ignored here, so a test notices it through missing events or lines.
    asio::co_spawn(io_, HandleClient(stream, context), [&](std::exception_ptr) {
      if (checksHeld) sessionEnded.set_value();
    });
    // Runs on the calling thread until no work is left, so the events, uploads and log lines are
    // complete when it returns.
    io_.run();
    // An io_context that ran out of work is stopped, and a later run() would return at once. The
    // restart lets the same session be run again.
    io_.restart();
    return stream->Events();
  }

  // Reads the file from its start on every call, so a second call returns the earlier lines again
  // followed by the new ones. The stamp is 10 characters of date, a space, 15 of time and a space,
  // which makes 27. A shorter line would make substr throw, failing the test.
  std::vector<std::string> LogLines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    constexpr std::size_t kStamp = 27;  // "2024/03/05 14:07:09.123456 "
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(kStamp));
    return out;
  }

  asio::io_context& io() { return io_; }
  Config& config() { return config_; }

  std::vector<Upload> uploads;
  // Read when an upload happens and not when the context is made, so a test can turn it off
  // between two connections that share one context.
  bool throwOnUpload = false;

 private:
  // The name comes from the steady clock's tick count, and the destructor removes the whole
  // directory, so one session does not read lines left by another.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      // Unique per session: test programs may run side by side.
      ("session_test_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::path path_;
  // Optional so that the constructor can open it once the directory exists and the destructor can
  // close it before the directory is removed.
  std::optional<LogFile> file_;
  Config config_;
  std::optional<LoginCheck> login_;
  RefusalSummary refusals_;
  // Must stay above schedule_, whose initializer takes this io_context's executor. Reverse
  // destruction then also takes the schedule away before the io_context.
  asio::io_context io_;
  KeepAliveSchedule schedule_{io_.get_executor()};
  WorkPool pool_{1, 4};  // goes before the io_context it resumes coroutines on
};

// Level 4 is MQTT 3.1.1 and level 5 is MQTT 5. A keep-alive of 0 turns the keep-alive off in MQTT,
// so no case depends on a timeout. No test passes another client id, so the expected line "client
// id len in byte 5" goes with the five characters of "dev-1".
Bytes Connect(int level, std::string user, std::string password, std::string clientId = "dev-1") {
  ConnectPacket p;
  p.level = static_cast<std::uint8_t>(level);
  p.clientId = std::move(clientId);
  p.keepAlive = 0;
  p.user = std::move(user);
  p.password = std::move(password);
  return p.Encode();
}

// For packets whose fixed-header flags are the point of the case. Topic and payload stay the same
// because the expected result is a refusal before an upload.
Bytes QosPublish(int level, std::uint8_t qos, bool retain = false) {
  PublishPacket p;
  p.topic = "a/b";
  p.payload = "x";
  p.qos = qos;
  p.retain = retain;
  p.level = static_cast<std::uint8_t>(level);
  return p.Encode();
}

// Appends the text and adjusts no length, so the head must already count it. In "E0 26 87 24 1F 00
// 21" the text length is 0x21 = 33 characters, the properties are 0x24 = 36 (identifier 1, length
// 2, text 33), and the packet's remaining length is 0x26 = 38 (reason code 1, property length 1,
// properties 36). Changing the text means changing all three.
Bytes WithReasonString(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// An aggregate filled by position. The last four fields have defaults, and a case that changes a
// late one has to spell out those before it, as the dropped hashed login does to reach checksHeld.
struct SessionCase {
  const char* name;
  // One element is what one read can return at most, not necessarily one packet. Joining packets
  // with Concat tests that the session finds several in a single read.
  std::vector<Bytes> script;
  std::vector<ScriptedStream::Event> events;
  std::vector<std::string> lines;
  std::vector<Upload> uploads;
  // The limit is not held against the CONNECT: with 10, alice's longer CONNECT is accepted and the
  // PUBLISH after it, with a body of 2 + 1 + 9 = 12 bytes, is refused. With 0 even the two-byte
  // PINGREQ is refused.
  std::int64_t maxPacketSize = 1024;
  // BrokerConfig/TopicAliasMaximum and TopicAliasBytes.
  std::int64_t topicAliasMaximum = 1024;
  // Bounds the topic text held under aliases. With 6, "abc" fits with 3 bytes, and "abcd" under a
  // second alias would make 3 + 4 = 7, so the connection is ended and the PUBLISH behind it is not
  // uploaded.
  std::int64_t topicAliasBytes = 64 * 1024;
  // The password checks' thread stays busy while the session runs.
  bool checksHeld = false;
};

// Found by GoogleTest through argument-dependent lookup. A failing case is then shown by its name
// in place of a dump of its bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

// An empty fixture: the test body makes its own session, because the packet size has to be known
// at construction.
class SessionTable : public testing::TestWithParam<SessionCase> {};

// The three matchers compare length and order as well as content, so an extra packet, a missing
// close or a repeated log line fails the case.
TEST_P(SessionTable, AnswersLogsAndUploads) {
  const SessionCase& c = GetParam();
  ScriptedSession session(c.maxPacketSize);
  // Set after construction but before Run, which is early enough because the context is built
  // inside Run.
  session.config().Broker.TopicAliasMaximum = c.topicAliasMaximum;
  session.config().Broker.TopicAliasBytes = c.topicAliasBytes;
  EXPECT_THAT(session.Run(c.script, c.checksHeld), ElementsAreArray(c.events));
  EXPECT_THAT(session.LogLines(), ElementsAreArray(c.lines));
  EXPECT_THAT(session.uploads, ElementsAreArray(c.uploads));
}

// A CONNACK with two bytes after the header: no session present, return code 0. The MQTT 5 form
// below is longer because it carries a property block, here 3 bytes: the identifier 0x22 and a
// two-byte value, 0x0400 = 1024.
const Bytes kAccepted311 = HexBytes("20 02 00 00");
// Topic Alias Maximum (0x22) 1024.
const Bytes kAccepted5 = HexBytes("20 06 00 00 | 03 22 04 00");
// Reason code 0 and an empty property block. That is the MQTT 5 shape of a DISCONNECT, yet the
// cases that expect it are level 4 sessions.
const Bytes kNormalDisconnect = HexBytes("E0 02 00 00");
const Bytes kPingresp = HexBytes("D0 00");

// A script that runs out ends the stream, hence "Client disconnected: EOF" in the level 5 cases
// that were not refused. The advertised alias maximum is clamped to 16 bits: 70000 goes out as FF
// FF and -5 as 00 00, after which even alias 1 is refused. "C1 00" is a PINGREQ with its lowest
// flag bit set, which the retain check catches before the packet type is acted on. The lambda
// turns the case name into the test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Scripted, SessionTable,
    testing::Values(
        SessionCase{"PublishesThenDisconnects311",
                    {Connect(4, "alice", "secret"), Publish(4, "plant/line1/temp", "{\"v\":1}"),
                     DisconnectPacket()},
                    {Wrote(kAccepted311), Wrote(kNormalDisconnect), Closed()},
                    {"client id len in byte 5", "Mqtt V 3.1.1 Connected  Success "},
                    {{"plant.line1.temp", "{\"v\":1}"}}},
        // All packets in one chunk, as a client that writes them at once.
        SessionCase{
            "PacketsInOneChunk5",
            {Concat(Connect(5, "alice", "secret"), Publish(5, "a", "1"), Publish(5, "b/c", "2"))},
            {Wrote(kAccepted5), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Client disconnected: EOF"},
            {{"a", "1"}, {"b.c", "2"}}},
        SessionCase{"UnknownUser5GetsAReasonString",
                    {Connect(5, "mallory", "x"), PingReqPacket()},
                    {Wrote(WithReasonString(HexBytes("E0 26 87 24 1F 00 21"),
                                            "Bad but good Username or Password")),
                     Closed()},
                    {"client id len in byte 5",
                     "Disconnect Reason : Bad but good Username or Password Username  mallory"},
                    {}},
        SessionCase{"BadPassword311",
                    {Connect(4, "alice", "wrong")},
                    {Wrote(HexBytes("20 02 00 04")), Closed()},
                    {"client id len in byte 5", "Disconnect Reason : Bad Username or Password"},
                    {}},
        SessionCase{
            "HashedPasswordAccepted5",
            {Connect(5, "carol", "h4shed"), Publish(5, "a", "1")},
            {Wrote(kAccepted5), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Client disconnected: EOF"},
            {{"a", "1"}}},
        SessionCase{
            "HashedBadPassword5",
            // The client is still there (it has sent more) when its check ends.
            {Connect(5, "carol", "h4shee"), PingReqPacket()},
            {Wrote(WithReasonString(HexBytes("E0 26 87 24 1F 00 21"),
                                    "Bad but good Username or Password")),
             Closed()},
            {"client id len in byte 5", "Disconnect Reason : Bad but good Username or Password"},
            {}},
        // The stream ends while the check waits: the client has gone, and
        // its check is dropped unanswered.
        SessionCase{"HashedLoginOfAClientGoneIsDropped",
                    {Connect(4, "carol", "h4shed")},
                    {Closed()},
                    {"client id len in byte 5",
                     "Login from 192.0.2.7 dropped before its password check: the client closed "
                     "the connection"},
                    {},
                    1024,
                    1024,
                    64 * 1024,
                    true},
        SessionCase{"HashedNoPermission311",
                    {Connect(4, "dave", "h4shed"), PingReqPacket()},
                    {Wrote(HexBytes("20 02 00 05")), Closed()},
                    {"client id len in byte 5", "Disconnect Reason : Not Authorized"},
                    {}},
        SessionCase{"NoPermission5",
                    {Connect(5, "bob", "pw")},
                    {Wrote(HexBytes("20 02 00 86")), Closed()},
                    {"client id len in byte 5", "Disconnect Reason : Not authorized"},
                    {}},
        SessionCase{"FirstPacketNotConnect",
                    {Publish(4, "a", "b")},
                    {Closed()},
                    {"Expected CONNECT, got type: 3"},
                    {}},
        SessionCase{"QosOneRefusedWithAConnackAfterTheSessionStarted",
                    {Connect(4, "alice", "secret"), QosPublish(4, 1)},
                    {Wrote(kAccepted311), Wrote(HexBytes("20 03 00 9B 00")),
                     Wrote(kNormalDisconnect), Closed()},
                    {"client id len in byte 5", "Mqtt V 3.1.1 Connected  Success "},
                    {}},
        SessionCase{
            "Retain5",
            {Connect(5, "alice", "secret"), QosPublish(5, 0, true)},
            {Wrote(kAccepted5), Wrote(HexBytes("20 02 00 9A")), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Retain Not supported  1"},
            {}},
        SessionCase{"PacketTooLarge",
                    {Connect(4, "alice", "secret"), Publish(4, "a", "123456789")},
                    {Wrote(kAccepted311), Wrote(HexBytes("E0 02 95 00")), Closed()},
                    {"client id len in byte 5", "Mqtt V 3.1.1 Connected  Success "},
                    {},
                    10},
        SessionCase{
            "AliasMappedThenResolved",
            {Connect(5, "alice", "secret"), Publish(5, "plant/a", "1", property::TopicAlias(3)),
             Publish(5, "", "2", property::TopicAlias(3))},
            {Wrote(kAccepted5), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Mapped alias 3 -> plant/a",
             " Resolved alias 3 -> plant/a", "Client disconnected: EOF"},
            {{"plant.a", "1"}, {"plant.a", "2"}}},
        SessionCase{"PingreqAnswered311",
                    {Connect(4, "alice", "secret"), PingReqPacket(), Publish(4, "a", "1"),
                     PingReqPacket(), DisconnectPacket()},
                    {Wrote(kAccepted311), Wrote(kPingresp), Wrote(kPingresp),
                     Wrote(kNormalDisconnect), Closed()},
                    {"client id len in byte 5", "Mqtt V 3.1.1 Connected  Success "},
                    {{"a", "1"}}},
        // Every packet in one chunk: each PINGREQ still gets its own answer.
        SessionCase{
            "PingreqAnswered5",
            {Concat(Connect(5, "alice", "secret"), PingReqPacket(), PingReqPacket())},
            {Wrote(kAccepted5), Wrote(kPingresp), Wrote(kPingresp), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Client disconnected: EOF"},
            {}},
        SessionCase{"PingreqMeetsTheSizeCheckFirst",
                    {Connect(4, "alice", "secret"), PingReqPacket()},
                    {Wrote(kAccepted311), Wrote(HexBytes("E0 02 95 00")), Closed()},
                    {"client id len in byte 5", "Mqtt V 3.1.1 Connected  Success "},
                    {},
                    0},
        SessionCase{
            "PingreqMeetsTheRetainCheckFirst",
            {Connect(5, "alice", "secret"), HexBytes("C1 00")},
            {Wrote(kAccepted5), Wrote(HexBytes("20 02 00 9A")), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Retain Not supported  1"},
            {}},
        SessionCase{"AliasAboveTheMaximum",
                    {Connect(5, "alice", "secret"), Publish(5, "a", "1", property::TopicAlias(1)),
                     Publish(5, "b", "2", property::TopicAlias(1025)), Publish(5, "c", "3")},
                    {Wrote(kAccepted5), Wrote(HexBytes("E0 02 94 00")), Closed()},
                    {"client id len in byte 5", "MQTT V5 Connected Success ", "Mapped alias 1 -> a",
                     " Topic Alias 1025 above the maximum of 1024"},
                    {{"a", "1"}}},
        SessionCase{"ConfiguredAliasMaximumIsAdvertisedAndHeld",
                    {Connect(5, "alice", "secret"), Publish(5, "a", "1", property::TopicAlias(10)),
                     Publish(5, "b", "2", property::TopicAlias(11))},
                    {Wrote(HexBytes("20 06 00 00 | 03 22 00 0A")), Wrote(HexBytes("E0 02 94 00")),
                     Closed()},
                    {"client id len in byte 5", "MQTT V5 Connected Success ",
                     "Mapped alias 10 -> a", " Topic Alias 11 above the maximum of 10"},
                    {{"a", "1"}},
                    1024,
                    10},
        SessionCase{
            "AliasMaximumPastTheProtocolsRangeIsAdvertisedAs65535",
            {Connect(5, "alice", "secret")},
            {Wrote(HexBytes("20 06 00 00 | 03 22 FF FF")), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Client disconnected: EOF"},
            {},
            1024,
            70000},
        SessionCase{"NegativeAliasMaximumIsAdvertisedAs0",
                    {Connect(5, "alice", "secret"), Publish(5, "a", "1", property::TopicAlias(1))},
                    {Wrote(HexBytes("20 06 00 00 | 03 22 00 00")), Wrote(HexBytes("E0 02 94 00")),
                     Closed()},
                    {"client id len in byte 5", "MQTT V5 Connected Success ",
                     " Topic Alias 1 above the maximum of 0"},
                    {},
                    1024,
                    -5},
        SessionCase{
            "AliasTopicsOverTheByteBound",
            {Connect(5, "alice", "secret"), Publish(5, "abc", "1", property::TopicAlias(1)),
             Publish(5, "abcd", "2", property::TopicAlias(2)), Publish(5, "c", "3")},
            {Wrote(kAccepted5), Wrote(HexBytes("E0 02 97 00")), Closed()},
            {"client id len in byte 5", "MQTT V5 Connected Success ", "Mapped alias 1 -> abc",
             " Topic Alias 2 would make the aliased topics 7 bytes, over the limit of 6"},
            {{"abc", "1"}},
            1024,
            1024,
            6},
        SessionCase{"AliasUnmapped",
                    {Connect(5, "alice", "secret"), Publish(5, "", "2", property::TopicAlias(9))},
                    {Wrote(kAccepted5), Wrote(HexBytes("E0 02 94 00")), Closed()},
                    {"client id len in byte 5", "MQTT V5 Connected Success ",
                     " Topic Alias 9 not mapped yet", " Topic Alias 9 not mapped yet"},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception that escapes a connection's task is logged once, the
// connection is closed, and its admission slot comes back.
TEST(Admission, AConnectionTaskThatThrowsIsLoggedClosedAndReleased) {
  ScriptedSession session;
  session.throwOnUpload = true;
  // A single slot makes the release visible: if the failed connection kept it, the second one
  // would get the refusal and not a CONNACK with code 0.
  Admission admission(AdmissionBounds{.maxClient = 1});
  // One context serves both connections. Its upload callback looks at throwOnUpload through the
  // session, so the change further down takes effect without a new context.
  BrokerContext context = session.Context();
  auto first = std::make_shared<ScriptedStream>(
      session.io(), std::vector<Bytes>{Connect(4, "alice", "secret"), Publish(4, "a", "1")});
  // Nothing is written until the io_context runs.
  admission.HandleNewClient(first, context);
  session.io().run();
  session.io().restart();
  // No DISCONNECT goes out on this path: the close follows the CONNACK directly, although the
  // failing PUBLISH had been read.
  EXPECT_THAT(first->Events(), ElementsAre(Wrote(kAccepted311), Closed()));
  EXPECT_THAT(session.LogLines(),
              ElementsAre("client id len in byte 5", "Mqtt V 3.1.1 Connected  Success ",
                          "Connection task failed: upload exploded"));

  session.throwOnUpload = false;
  // This script has a CONNECT and nothing more, so the stream's end closes the connection after it
  // has been accepted.
  auto second = std::make_shared<ScriptedStream>(session.io(),
                                                 std::vector<Bytes>{Connect(4, "alice", "secret")});
  admission.HandleNewClient(second, context);
  session.io().run();
  EXPECT_THAT(second->Events(), ElementsAre(Wrote(kAccepted311), Closed()));
}

TEST(Admission, RefusesOverTheLimitWithTheMqtt5Answer) {
  ScriptedSession session;
  // With room for no client the very first connection is over the limit, so no other connection
  // has to be held open.
  Admission admission(AdmissionBounds{.maxClient = 0});
  BrokerContext context = session.Context();
  auto refused = std::make_shared<ScriptedStream>(
      session.io(), std::vector<Bytes>{Connect(4, "alice", "secret")});
  admission.HandleNewClient(refused, context);
  session.io().run();
  // The CONNECT is level 4, but the answer has the MQTT 5 form: session present 0, reason code
  // 0x88 (server unavailable) and an empty property block, 3 bytes in all.
  EXPECT_THAT(refused->Events(), ElementsAre(Wrote(HexBytes("20 03 00 88 00")), Closed()));
  EXPECT_THAT(session.LogLines(), ElementsAre("Server Unavailable. Too many clients."));
}

// Past the refusals being written, a connection is closed with nothing
// written and no line of its own; one line a second counts such connections.
TEST(Admission, PastTheRefusalsInProgressClosesUnansweredAndCounts) {
  ScriptedSession session;
  // One refusal may be in progress, so of three connections arriving together the first is
  // answered and the other two are closed and counted.
  Admission admission(AdmissionBounds{.maxClient = 0, .maxRefusalsInProgress = 1});
  // Gives admission the executor on which its once-a-second summary runs.
  admission.Start(session.io().get_executor());
  BrokerContext context = session.Context();
  // Hands the connection over without running the io_context, so several calls in a row pile up as
  // simultaneous arrivals. The stream is returned so that its events can be checked later.
  const auto arrive = [&] {
    auto stream = std::make_shared<ScriptedStream>(
        session.io(), std::vector<Bytes>{Connect(4, "alice", "secret")});
    admission.HandleNewClient(stream, context);
    return stream;
  };
  // None of the refusals runs before the io_context does.
  auto refused = arrive();
  auto second = arrive();
  auto third = arrive();
  // Takes about a second of real time. That run() returns at all also shows that the summary does
  // not keep rearming itself once there is nothing to count, since a pending timer would keep it
  // going.
  session.io().run();  // the refusal, then the summary a second later
  session.io().restart();
  EXPECT_THAT(refused->Events(), ElementsAre(Wrote(HexBytes("20 03 00 88 00")), Closed()));
  EXPECT_THAT(second->Events(), ElementsAre(Closed()));
  EXPECT_THAT(third->Events(), ElementsAre(Closed()));
  EXPECT_THAT(session.LogLines(),
              ElementsAre("Server Unavailable. Too many clients.",
                          "Too many refusals in progress; connections closed unanswered: 2"));

  // The refusal has ended: the next connection is answered again; one closed
  // unanswered just before the stop is counted at the stop.
  auto next = arrive();
  auto last = arrive();
  // Called with one refusal still waiting to run and one connection counted. The run below shows
  // that the waiting refusal is still answered in full after the stop.
  admission.Stop();
  session.io().run();
  EXPECT_THAT(next->Events(), ElementsAre(Wrote(HexBytes("20 03 00 88 00")), Closed()));
  EXPECT_THAT(last->Events(), ElementsAre(Closed()));
  // The log is read from the start again, so the first two lines are those of the earlier round.
  // The last count is 1 and not 3, because a count starts afresh after it has been logged.
  EXPECT_THAT(session.LogLines(),
              ElementsAre("Server Unavailable. Too many clients.",
                          "Too many refusals in progress; connections closed unanswered: 2",
                          "Server Unavailable. Too many clients.",
                          "Too many refusals in progress; connections closed unanswered: 1"));
}

}  // namespace
}  // namespace hollenby
