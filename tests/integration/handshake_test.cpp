// The CONNECT handshake on the wire: every answer byte for byte at both
// protocol levels, the log lines each case writes, and the time and size
// bounds on the first packet.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "log_lines.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Passwords the log and the console must never show.
constexpr const char* kPasswords[] = {"s3cret-Pw", "wr0ng-Pw", "l0wer-Pw", "an0n-Pw",
                                      "upp3r-Pw",  "other-Pw", "will-msg"};

// Each call picks a fresh port, so a test must keep one config for both starting the broker and
// connecting to it. The spelling of the third user field matters: "Yes" grants access, while "yes"
// and "YES" are there to be refused even with the right password. The two "user" entries differ in
// password so that a test can tell which one was consulted.
TestConfig WireConfig() {
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.users = {
      {"user", "s3cret-Pw", "Yes"}, {"lower", "l0wer-Pw", "yes"}, {"upper", "upp3r-Pw", "YES"},
      {"user", "other-Pw", "Yes"},  // a later entry of the same name never decides
      {"", "an0n-Pw", "Yes"},
  };
  // Uploads fail at once; these tests never get as far as a PUBLISH.
  config.tokenUrl = "https://127.0.0.1:1/token";
  config.baseUrl = "https://127.0.0.1:1";
  return config;
}

// "127.0.0.1:port" of our end of the connection, as the broker sees it.
std::string LocalAddress(const MqttClient& client) {
  // Valid once the client has connected, because the system has assigned the local port by then.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  // The port is stored in network byte order. Without ntohs, port 8080 (0x1F90) would print as
  // 36895 (0x901F) on a little-endian machine and the "{peer}" lines would not match.
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Replaces each occurrence from left to right and resumes after the inserted text, so a
// replacement that itself contains the pattern is not expanded again. The pattern must not be
// empty: it would match at every position and the loop would not end.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != text.npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// nullopt leaves the field out of the packet, which differs from passing an empty string. The
// client id is the ConnectPacket default, and the cases below rely on its length of 11.
Bytes Connect(int level, std::optional<std::string> user, std::optional<std::string> password) {
  ConnectPacket connect;
  connect.level = static_cast<std::uint8_t>(level);
  connect.user = std::move(user);
  connect.password = std::move(password);
  return connect.Encode();
}

// The lengths nest: 0x26 (38) counts everything after it, 0x24 (36) counts the property alone, and
// 0x21 (33) counts the text. So 33 + 2 length bytes + 1 identifier = 36, and 36 + its own length
// byte + the reason code = 38. Changing the text means changing all three, and the decimal console
// form below as well.
const Bytes kDisconnect87 = HexBytes("E0 26 87 24 1F 00 21 'Bad but good Username or Password'");
// The console form of that packet starts with its first bytes in decimal.
constexpr const char* kDisconnect87Console = "[224 38 135 36 31 0 33 66 97 100 32 98 117 116";

// ---------------------------------------------------------------------------
// The first packet, case by case.

struct HandshakeCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name = {};
  // Empty means that nothing is sent at all.
  Bytes packet = {};
  Bytes answer = {};      // exactly these bytes, then the close (or, if accepted, nothing more)
  bool accepted = false;  // the connection stays open; a DISCONNECT then ends it
  // An empty list is checked too: it demands that the broker logs nothing for the connection. The
  // order counts, and a line may end in "*" where the rest of the message varies.
  std::vector<std::string> lines = {};  // exactly the lines written for it; "{peer}" is our address
  std::string console = {};             // text stdout must hold, if any
  // Tells the broker that no more bytes will come while we can still read its answer. Cases that
  // stop inside a packet need it, or the broker would wait for the rest until its time limit of
  // about ten seconds.
  bool halfClose = false;               // shut our sending side after the packet
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HandshakeCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

std::vector<HandshakeCase> HandshakeCases() {
  std::vector<HandshakeCase> cases;
  auto add = [&](HandshakeCase c) { cases.push_back(std::move(c)); };
  // The number in this message is the length of the client id: "test-client" has 11 characters.
  // The line appears once the client id has been read, so its absence from a case means that the
  // broker gave up earlier.
  const std::string id11 = "client id len in byte 11";

  // Accepted.
  add({"Level4Accepted",
       Connect(4, "user", "s3cret-Pw"),
       HexBytes("20 02 00 00"),
       true,
       {id11, "Mqtt V 3.1.1 Connected  Success "}});
  // The level 5 answer carries 3 bytes of properties: identifier 0x22, Topic Alias Maximum, with
  // the value 0x0400, which is 1024.
  add({"Level5AcceptedAdvertisingTheTopicAliasMaximum",
       Connect(5, "user", "s3cret-Pw"),
       HexBytes("20 06 00 00 03 22 04 00"),
       true,
       {id11, "MQTT V5 Connected Success "}});
  {
    ConnectPacket c;
    c.level = 5;
    c.user = "user";
    c.password = "s3cret-Pw";
    // Session Expiry Interval, Receive Maximum, a User Property: skipped unread.
    c.properties = HexBytes("11 00 00 00 3C  21 00 10  26 00 01 'k' 00 01 'v'");
    // The properties take 5 + 3 + 7 = 15 bytes and stand in front of the client id. A logged
    // length of 11 shows that the broker stepped over exactly those bytes; a wrong skip would read
    // the length from the wrong place.
    add({"Level5AcceptedWithConnectProperties",
         c.Encode(),
         HexBytes("20 06 00 00 03 22 04 00"),
         true,
         {id11, "MQTT V5 Connected Success "}});
  }
  {
    ConnectPacket c;
    c.clientId = "";
    c.user = "user";
    c.password = "s3cret-Pw";
    add({"Level4AcceptedWithEmptyClientId",
         c.Encode(),
         HexBytes("20 02 00 00"),
         true,
         {"client id len in byte 0", "Mqtt V 3.1.1 Connected  Success "}});
  }
  // No user name flag: the name is empty and finds the user configured with
  // an empty UserName.
  add({"Level4PasswordWithoutUserNameFindsTheEmptyName",
       Connect(4, std::nullopt, "an0n-Pw"),
       HexBytes("20 02 00 00"),
       true,
       {id11, "Mqtt V 3.1.1 Connected  Success "}});
  add({"Level5PasswordWithoutUserNameFindsTheEmptyName",
       Connect(5, std::nullopt, "an0n-Pw"),
       HexBytes("20 06 00 00 03 22 04 00"),
       true,
       {id11, "MQTT V5 Connected Success "}});
  // The empty name is configured, so the lookup succeeds and the missing password, taken as empty,
  // fails against "an0n-Pw".
  add({"Level4NoUserNameNoPasswordIsAWrongPassword",
       Connect(4, std::nullopt, std::nullopt),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});

  // Authentication refused: name, then password, then permission.
  add({"Level4UnknownUser",
       Connect(4, "nobody", "s3cret-Pw"),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});
  // The client sees the same bytes as for a wrong password, but the log differs: an unknown name
  // is appended after "Username" and two spaces, whereas Level5WrongPassword logs no name.
  add({"Level5UnknownUser",
       Connect(5, "nobody", "s3cret-Pw"),
       kDisconnect87,
       false,
       {id11, "Disconnect Reason : Bad but good Username or Password Username  nobody"},
       kDisconnect87Console});
  add({"Level4UserNameDiffersInCase",
       Connect(4, "User", "s3cret-Pw"),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});
  add({"Level4WrongPassword",
       Connect(4, "user", "wr0ng-Pw"),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});
  add({"Level5WrongPassword",
       Connect(5, "user", "wr0ng-Pw"),
       kDisconnect87,
       false,
       {id11, "Disconnect Reason : Bad but good Username or Password"},
       kDisconnect87Console});
  // "other-Pw" belongs to the second "user" entry. A lookup that went on after a failed password
  // would accept this client.
  add({"Level4FirstUserOfTheNameDecides",
       Connect(4, "user", "other-Pw"),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});
  // This login fails on both counts, password and permission. Return code 04 instead of 05 shows
  // which test comes first.
  add({"Level4PasswordIsTestedBeforePermission",
       Connect(4, "lower", "wr0ng-Pw"),
       HexBytes("20 02 00 04"),
       false,
       {id11, "Disconnect Reason : Bad Username or Password"}});
  add({"Level4PermissionLowerCaseYes",
       Connect(4, "lower", "l0wer-Pw"),
       HexBytes("20 02 00 05"),
       false,
       {id11, "Disconnect Reason : Not Authorized"}});
  // At level 5 a missing permission is answered with a CONNACK, unlike a bad name or password,
  // which gets the DISCONNECT in kDisconnect87. The log text also differs from level 4 in the
  // small "a" of "authorized".
  add({"Level5PermissionLowerCaseYes",
       Connect(5, "lower", "l0wer-Pw"),
       HexBytes("20 02 00 86"),
       false,
       {id11, "Disconnect Reason : Not authorized"}});
  add({"Level5PermissionUpperCaseYes",
       Connect(5, "upper", "upp3r-Pw"),
       HexBytes("20 02 00 86"),
       false,
       {id11, "Disconnect Reason : Not authorized"}});

  // Protocol name and level.
  {
    // One packet serves three cases, each changing a field and keeping the rest, so their order
    // matters. Level 3 with the wrong name yields 82 and not 84, which shows that the name is
    // tested before the level.
    ConnectPacket c;
    c.protocolName = "MQIsdp";
    c.level = 3;
    c.user = "user";
    c.password = "s3cret-Pw";
    add({"Mqtt31MQIsdpLevel3",
         c.Encode(),
         HexBytes("20 02 00 82"),
         false,
         {"Disconnect Reason : Protocol Error"}});
    // A supported level does not rescue the wrong name.
    c.level = 4;
    add({"MQIsdpLevel4",
         c.Encode(),
         HexBytes("20 02 00 82"),
         false,
         {"Disconnect Reason : Protocol Error"}});
    c.protocolName = "mqtt";
    add({"LowerCaseName",
         c.Encode(),
         HexBytes("20 02 00 82"),
         false,
         {"Disconnect Reason : Protocol Error"}});
  }
  // With the right name the level is what gets refused. The credentials are good, so nothing else
  // could cause the refusal, and no client id line appears because the broker stops before reading
  // it.
  add({"MqttLevel3",
       Connect(3, "user", "s3cret-Pw"),
       HexBytes("20 02 00 84"),
       false,
       {"Disconnect Reason : Unsupported Protocol Version"}});
  add({"MqttLevel6",
       Connect(6, "user", "s3cret-Pw"),
       HexBytes("20 02 00 84"),
       false,
       {"Disconnect Reason : Unsupported Protocol Version"}});

  // Too short to answer: nothing written, nothing logged.
  add({"BodyShorterThanNamePlus6", HexBytes("10 09  00 04 'MQTT' 04 C2 00"), {}, false, {}});
  // The minimum grows with the name: 6 + 6 = 12 bytes are needed here and the body has 9. For
  // "MQTT" it is 4 + 6 = 10.
  add({"MQIsdpBodyShorterThanNamePlus6", HexBytes("10 09  00 06 'MQIsdp' 03"), {}, false, {}});
  // The name length says 4, but the body ends right after it.
  add({"TwoByteBody", HexBytes("10 02  00 04"), {}, false, {}});
  add({"OneByteBody", HexBytes("10 01  00"), {}, false, {}});
  // Exactly 10 bytes, so the name-plus-6 test passes and the next check, for the two length bytes
  // of the client id, has to catch it.
  add({"ClientIdLengthMissing", HexBytes("10 0A  00 04 'MQTT' 04 C2 00 3C"), {}, false, {}});
  // The client id claims 11 bytes and 3 are left. The packet itself is complete, with 15 bytes
  // promised and sent, so this is not a read failure and nothing is logged.
  add({"ClientIdPastTheEnd",
       HexBytes("10 0F  00 04 'MQTT' 04 C2 00 3C  00 0B 'tes'"),
       {},
       false,
       {}});
  // The property length claims 10 bytes while 4 remain, so the skip itself must be checked against
  // the end of the body.
  add({"Level5PropertiesPastTheEnd",
       HexBytes("10 0F  00 04 'MQTT' 05 C2 00 3C  0A  00 01 'c' 00"),
       {},
       false,
       {}});

  // Not a CONNECT.
  add({"PublishFirst",
       HexBytes("30 05  00 01 'a' 'x' 'y'"),
       {},
       false,
       {"Expected CONNECT, got type: 3"}});
  // The type is the upper half of the first byte: 0x82 gives 8, and 0x30 in the case above gives
  // 3.
  add({"SubscribeFirst",
       HexBytes("82 06  00 01 00 01 'a' 00"),
       {},
       false,
       {"Expected CONNECT, got type: 8"}});
  // The empty body is noticed before the type, otherwise this would log type 12. A CONNECT without
  // a body therefore gets the same message.
  add({"PingReqFirst",
       HexBytes("C0 00"),
       {},
       false,
       {"Empty payload received, ignoring connection from {peer}"}});
  add({"ConnectWithEmptyBody",
       HexBytes("10 00"),
       {},
       false,
       {"Empty payload received, ignoring connection from {peer}"}});

  // Read failures.
  add({"MalformedRemainingLength",
       HexBytes("10 FF FF FF FF 01"),
       {},
       false,
       {"Failed to read packet: *"}});
  add({"ClosedAtOnce", {}, {}, false, {"Failed to read packet: *"}, "", true});
  // 0x80 has its continuation bit set and promises another length byte that does not come.
  add({"ClosedInsideTheHeader",
       HexBytes("10 80"),
       {},
       false,
       {"Failed to read packet: *"},
       "",
       true});
  // The header promises 16 bytes and 6 arrive.
  add({"ClosedInsideTheBody",
       HexBytes("10 10 00 04 'MQTT'"),
       {},
       false,
       {"Failed to read packet: *"},
       "",
       true});

  // User name and password fields that run out.
  {
    ConnectPacket c;
    c.flags = 0xC2;  // both present, neither sent
    add({"UserNameLengthMissing",
         c.Encode(),
         {},
         false,
         {id11, " Payload too short for username length"}});
    // User name flag alone. There is no Will here: willFields serves as a slot for raw bytes after
    // the client id, giving a length of 10 followed by 3 bytes.
    c.flags = 0x82;
    c.willFields = HexBytes("00 0A 'abc'");
    add({"UserNameDataShort",
         c.Encode(),
         {},
         false,
         {id11, " Payload too short for username data"}});
    c.flags = 0xC2;
    // Must be cleared, or the leftover bytes of the previous case would be read ahead of the user
    // name.
    c.willFields = {};
    c.user = "user";
    add({"PasswordLengthMissing",
         c.Encode(),
         {},
         false,
         {id11, " Payload too short for password length"}});
    c.level = 5;
    add({"Level5PasswordLengthMissing",
         c.Encode(),
         {},
         false,
         {id11, " Payload too short for password length"}});
  }
  // Built by hand so that the password's length, 0x14 or 20, can disagree with the 3 bytes that
  // follow it.
  add({"PasswordDataShort",
       Packet(0x10, Concat(MqttString("MQTT"), HexBytes("04 C2 00 3C"), MqttString("test-client"),
                           MqttString("user"), HexBytes("00 14 'abc'"))),
       {},
       false,
       {id11, " Payload too short for password data"}});

  // The Will flag is not looked at: the Will fields are read as the user name
  // and password.
  {
    ConnectPacket c;
    // 0xC2 with the Will bit, 0x04, added.
    c.flags = 0xC6;
    c.user = "user";
    c.password = "s3cret-Pw";
    // The broker takes "will/topic" for the name and "will-msg" for the password, and does not get
    // to the valid credentials behind them. That is why "will-msg" is listed in kPasswords, while
    // the topic may show up in the log as a name.
    c.willFields = Concat(MqttString("will/topic"), MqttString("will-msg"));
    add({"Level4WillFieldsReadAsUserName",
         c.Encode(),
         HexBytes("20 02 00 04"),
         false,
         {id11, "Disconnect Reason : Bad Username or Password"}});
    c.level = 5;
    add({"Level5WillFieldsReadAsUserName",
         c.Encode(),
         kDisconnect87,
         false,
         {id11, "Disconnect Reason : Bad but good Username or Password Username  will/topic"}});
    // With its Will properties (length 0) in front, the user name reads as
    // empty and the Will topic's length as the password's.
    c.willFields = Concat(Bytes{0x00}, MqttString("will/topic"), MqttString("will-msg"));
    // The bytes start 00 00 0A 77. The first two make an empty user name, and the next two, the
    // low length byte and the "w" of the topic, make a password length of 0x0A77, or 2679, far
    // past the end.
    add({"Level5WillPropertiesShiftTheFields",
         c.Encode(),
         {},
         false,
         {id11, " Payload too short for password data"}});
  }
  return cases;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// Each case runs against its own broker process, so no log line or console text can come from
// another case.
TEST_P(Handshake, AnswersAndLogsExactly) {
  const HandshakeCase& c = GetParam();
  const TestConfig config = WireConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  // Taken after the start and before the connection, so start-up messages are left out and the
  // first message of the connection is not missed.
  const std::size_t mark = broker.LogText().size();

  MqttClient client;
  ASSERT_TRUE(client.Connect(PortOf(config)));
  // Read while the socket is open; the port is what makes the "{peer}" lines specific to this
  // connection.
  const std::string peer = LocalAddress(client);
  if (!c.packet.empty()) {
    ASSERT_TRUE(client.Send(c.packet));
  }
  // Has to follow the send, since nothing can be sent after it.
  if (c.halfClose) {
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  }
  if (!c.answer.empty()) {
    EXPECT_TRUE(client.ExpectRead(c.answer));
  }
  // The broker answers the DISCONNECT with one of its own, at level 4 as well as level 5. Accepted
  // cases list no line for this, so the exchange must leave no trace in the log.
  if (c.accepted) {
    ASSERT_TRUE(client.Send(DisconnectPacket()));
    EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));
  }
  EXPECT_TRUE(client.ExpectClosed());

  std::vector<std::string> expected;
  for (const auto& line : c.lines) expected.push_back(Replace(line, "{peer}", peer));
  // A line may follow the close by a moment; anything logged before the
  // close is already there.
  if (!expected.empty()) {
    EXPECT_TRUE(WaitForLinesSince(broker, mark, expected.size()));
  }
  // Runs for an empty list too, which is what proves the silent refusals silent.
  EXPECT_TRUE(MessagesAre(MessagesSince(broker, mark), expected));

  if (!c.console.empty()) {
    EXPECT_TRUE(broker.WaitForStdout(c.console));
  }
  // Read after all the waits, so the search covers everything the checks above have seen. It
  // applies to refused and accepted cases alike.
  const std::string log = broker.LogText();
  const std::string console = broker.StdoutText();
  for (const char* password : kPasswords) {
    EXPECT_THAT(log, Not(HasSubstr(password)));
    EXPECT_THAT(console, Not(HasSubstr(password)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Handshake, ::testing::ValuesIn(HandshakeCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Over TLS.

struct TlsBroker {
  // Filled by StartTls. The test needs the certificate and port afterwards to connect its own
  // client.
  TestConfig config;
  TestCertificate cert;
  std::uint16_t tlsPort = 0;
};

// The certificate is created in the broker's scratch directory and must exist before the start,
// because the config passes its file paths. If it cannot be made, the broker is not started and
// `out` stays unchanged.
testing::AssertionResult StartTls(BrokerProcess& broker, TlsBroker& out) {
  auto cert = MakeTestCertificate(broker.ScratchDir());
  if (!cert) return testing::AssertionFailure() << cert.failure().message;
  out.cert = *cert;
  out.tlsPort = FreePort();
  // Replaces the whole config, so the TLS settings must come after it. The plain port set by
  // WireConfig remains configured beside the TLS port.
  out.config = WireConfig();
  out.config.tlsEnable = true;
  out.config.tlsPort = std::to_string(out.tlsPort);
  out.config.certPem = out.cert.certFile.string();
  out.config.keyPem = out.cert.keyFile.string();
  return StartQuiet(broker, out.config);
}

class HandshakeOverTls : public ::testing::TestWithParam<int> {};

TEST_P(HandshakeOverTls, AcceptsTheSameCredentials) {
  const int level = GetParam();
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, tls));
  const std::size_t mark = broker.LogText().size();

  // The client gets the broker's own certificate file as its CA file.
  TlsMqttClient client({.caFile = tls.cert.certFile});
  ASSERT_TRUE(client.Connect(tls.tlsPort));
  ASSERT_TRUE(client.Send(Connect(level, "user", "s3cret-Pw")));
  EXPECT_TRUE(client.ExpectRead(level == 5 ? HexBytes("20 06 00 00 03 22 04 00")
                                           : HexBytes("20 02 00 00")));
  ASSERT_TRUE(client.Send(DisconnectPacket()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("E0 02 00 00")));
  EXPECT_TRUE(client.ExpectClosed());

  // Over TLS one message comes ahead of the usual two; the rest of the exchange matches the plain
  // connection.
  EXPECT_TRUE(MessagesAre(
      MessagesSince(broker, mark),
      {"TLS Completed and Connected", "client id len in byte 11",
       level == 5 ? "MQTT V5 Connected Success " : "Mqtt V 3.1.1 Connected  Success "}));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("s3cret-Pw")));
}

TEST_P(HandshakeOverTls, RefusesAWrongPasswordInTheLevelsForm) {
  const int level = GetParam();
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, tls));

  TlsMqttClient client({.caFile = tls.cert.certFile});
  ASSERT_TRUE(client.Connect(tls.tlsPort));
  ASSERT_TRUE(client.Send(Connect(level, "user", "wr0ng-Pw")));
  // The two forms are different packet types: a DISCONNECT at level 5 and a CONNACK with code 04
  // at level 4.
  EXPECT_TRUE(client.ExpectRead(level == 5 ? kDisconnect87 : HexBytes("20 02 00 04")));
  EXPECT_TRUE(client.ExpectClosed());
}

INSTANTIATE_TEST_SUITE_P(Levels, HandshakeOverTls, ::testing::Values(4, 5),
                         [](const auto& info) { return "Level" + std::to_string(info.param); });

TEST(HandshakeTls, AFailedTlsHandshakeIsAReadFailure) {
  BrokerProcess broker;
  TlsBroker tls;
  ASSERT_TRUE(StartTls(broker, tls));
  const std::size_t mark = broker.LogText().size();

  MqttClient plain;  // speaks MQTT without TLS to the TLS port
  ASSERT_TRUE(plain.Connect(tls.tlsPort));
  ASSERT_TRUE(plain.Send(Connect(4, "user", "s3cret-Pw")));
  // A TLS alert may come back before the close; nothing in MQTT form does.
  auto answer = plain.ReadExactly(4, 5s);
  // Fewer than 4 bytes or a plain close leaves nothing to compare. If bytes did arrive, they must
  // not be an acceptance, even though the credentials are valid.
  if (answer) {
    EXPECT_NE(*answer, HexBytes("20 02 00 00"));
  }
  // Two lines are expected although no TLS handshake succeeds: "TLS Completed and Connected" is
  // written here as well, so that message alone does not show that the client spoke TLS.
  EXPECT_TRUE(WaitForLinesSince(broker, mark, 2));
  EXPECT_TRUE(MessagesAre(MessagesSince(broker, mark),
                          {"TLS Completed and Connected", "Failed to read packet: *"}));
}

// ---------------------------------------------------------------------------
// Bounds on the first packet.

// Waits until the broker closes the connection; the time it took, or a
// failure once the deadline has passed.
Result<Clock::duration> TimeToClose(MqttClient& client, Clock::time_point from, Deadline deadline) {
  if (auto closed = client.ExpectClosed(deadline); !closed) return Failure{closed.message()};
  // Measured when the close is noticed, so time the caller spends elsewhere before calling counts
  // too.
  return Clock::now() - from;
}

TEST(HandshakeTimeout, ClientsThatDoNotCompleteTheirConnectAreDroppedAfterTenSeconds) {
  const TestConfig config = WireConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));

  MqttClient silent;
  ASSERT_TRUE(silent.Connect(PortOf(config)));
  const auto silentFrom = Clock::now();
  MqttClient trickling;  // half a CONNECT, then nothing
  ASSERT_TRUE(trickling.Connect(PortOf(config)));
  const auto tricklingFrom = Clock::now();
  Bytes connect = Connect(4, "user", "s3cret-Pw");
  // The header still promises the full length, which leaves the broker waiting for the second
  // half.
  connect.resize(connect.size() / 2);
  ASSERT_TRUE(trickling.Send(connect));

  // The waits run one after the other in the order of connecting, so the earlier client should
  // also be the first to close. The 13 s deadline lies beyond the 12 s limit below, so a close
  // that is slightly late is reported with its time.
  auto silentTook = TimeToClose(silent, silentFrom, 13s);
  auto tricklingTook = TimeToClose(trickling, tricklingFrom, 13s);
  ASSERT_TRUE(silentTook.ok()) << silentTook.failure().message;
  ASSERT_TRUE(tricklingTook.ok()) << tricklingTook.failure().message;
  EXPECT_GE(Seconds(*silentTook), 9.0);
  EXPECT_LE(Seconds(*silentTook), 12.0);
  EXPECT_GE(Seconds(*tricklingTook), 9.0);
  EXPECT_LE(Seconds(*tricklingTook), 12.0);
  // One failure for each of the two connections.
  EXPECT_TRUE(broker.WaitForLog(TextMatcher::Occurrences("Failed to read packet:", 2)));
}

// Peak and current resident memory of a process, in KiB.
TEST(HandshakeSize, AnOversizedFirstPacketIsAReadFailureWithoutItsMemory) {
  const TestConfig config = WireConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  {
    // The code paths of a connection are paged in before measuring.
    MqttClient warm;
    ASSERT_TRUE(warm.Connect(PortOf(config)));
    ASSERT_TRUE(warm.Send(Connect(4, "user", "s3cret-Pw")));
    ASSERT_TRUE(warm.ExpectRead(HexBytes("20 02 00 00")));
    ASSERT_TRUE(warm.Send(DisconnectPacket()));
    ASSERT_TRUE(warm.ExpectRead(HexBytes("E0 02 00 00")));
    ASSERT_TRUE(warm.ExpectClosed());
  }
  // The peak is a high-water mark, so it reveals a large buffer even if that has been released
  // before the second measurement.
  const Memory before = MemoryOf(broker.Pid());
  // Guards the comparison at the end: if both readings were zero, the growth would be zero and the
  // test would pass without measuring anything.
  ASSERT_GT(before.peakKiB, 0);
  const std::size_t mark = broker.LogText().size();

  // 209,715,200 still fits in the four length bytes that MQTT allows, whose maximum is
  // 268,435,455. The header is therefore well formed and the size alone is at fault.
  constexpr std::uint32_t kClaimed = 200u << 20;  // 200 MiB, far above the 64 KiB bound
  MqttClient client;
  ASSERT_TRUE(client.Connect(PortOf(config)));
  Bytes head = Concat(Bytes{0x10}, VarInt(kClaimed), MqttString("MQTT"), HexBytes("04 C2 00 3C"));
  // Adds 4 KiB of filler, a tiny part of what was claimed, so the broker has body bytes at hand if
  // it tries to read them.
  head.resize(head.size() + 4096, 'x');
  // The broker may stop reading and close at any point of this.
  (void)client.Send(head);
  EXPECT_TRUE(client.ExpectClosed(12s));
  EXPECT_TRUE(WaitForLinesSince(broker, mark, 1));
  EXPECT_TRUE(MessagesAre(MessagesSince(broker, mark), {"Failed to read packet: *"}));

  const Memory after = MemoryOf(broker.Pid());
  // The limit is 16 MiB, which leaves room for ordinary variation and lies far below the 204,800
  // KiB that a filled buffer of the claimed size would add.
  EXPECT_LT(after.peakKiB - before.peakKiB, 16 * 1024)
      << "peak resident memory grew from " << before.peakKiB << " KiB to " << after.peakKiB
      << " KiB (now " << after.residentKiB << " KiB) for a packet that claimed " << (kClaimed >> 10)
      << " KiB";
}

// ---------------------------------------------------------------------------
// Refusals in a flood.

// The counts of the summary lines in a log, added up.
std::uint64_t SummedRefusals(std::string_view log) {
  static const std::regex summary(
      R"(Refusals not logged one by one: (\d+) from 127\.0\.0\.1 \(\d+\)\n)");
  std::uint64_t total = 0;
  const std::string text(log);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

// MQTT 5 CONNECTs with a long unknown user name, one after another from one
// address: each is answered as ever, but only the first of the burst writes
// its lines (and its console echo); the others are counted in a line a second.
TEST(HandshakeFlood, RefusalsRepeatedFromOneAddressAreSummedOnceASecond) {
  constexpr int kConnects = 200;
  constexpr std::size_t kNameBytes = 60'000;
  const TestConfig config = WireConfig();
  BrokerProcess broker;
  ASSERT_TRUE(StartQuiet(broker, config));
  const std::size_t mark = broker.LogText().size();
  const std::string name(kNameBytes, 'n');
  const auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    MqttClient client;
    ASSERT_TRUE(client.Connect(PortOf(config)));
    ASSERT_TRUE(client.Send(Connect(5, name, "x")));
    ASSERT_TRUE(client.ExpectRead(kDisconnect87)) << i;
    ASSERT_TRUE(client.ExpectClosed()) << i;
  }
  const double took = Seconds(Clock::now() - start);
  const std::string own = "Disconnect Reason : Bad but good Username or Password Username  ";
  // Every refusal has its own line or is counted in a summary.
  ASSERT_TRUE(broker.WaitForLog(TextMatcher::Where(
                                    [&](std::string_view log) {
                                      log = log.substr(std::min(mark, log.size()));
                                      std::uint64_t lines = 0;
                                      for (auto at = log.find(own); at != log.npos;
                                           at = log.find(own, at + 1))
                                        ++lines;
                                      return lines + SummedRefusals(log) == kConnects;
                                    },
                                    "every refusal logged or counted"),
                                5s));
  const std::string log = broker.LogText().substr(mark);
  std::size_t ownLines = 0;
  for (auto at = log.find(own); at != log.npos; at = log.find(own, at + 1)) ++ownLines;
  std::size_t echoes = 0;
  const std::string console = broker.StdoutText();
  for (auto at = console.find(kDisconnect87Console); at != console.npos;
       at = console.find(kDisconnect87Console, at + 1)) {
    ++echoes;
  }
  std::cout << kConnects << " refusals in " << took << " s: " << ownLines << " lines of their own, "
            << SummedRefusals(log) << " summed; the log grew by " << log.size() << " bytes\n";
  // A burst has one line of its own, and a pause of a second starts another.
  EXPECT_GE(ownLines, 1u);
  EXPECT_LE(ownLines, static_cast<std::size_t>(took) + 1);
  EXPECT_EQ(echoes, ownLines);
  // Far from a user name's worth of bytes for each refusal.
  EXPECT_LT(log.size(), (ownLines + 1) * kNameBytes + kConnects * 100);
}

}  // namespace
}  // namespace hollenby::test
