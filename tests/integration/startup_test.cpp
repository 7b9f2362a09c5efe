// Start-up of the real binary: the log and console lines, the listeners, the
// ways start-up fails, and the Linux service mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/password.h"
#include "harness.h"

namespace hollenby::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// LogMessages reads the six capture groups by number, from year to second, so adding or moving a
// group breaks it. The microseconds are matched but not captured. The closing space belongs to the
// match, so what follows it is the message itself, and a message that starts with its own space,
// such as " MQTT Broker running", keeps it. Tests also put this pattern in front of a message
// pattern for LineMatching.
const char* const kLogLayout = R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.\d{6} )";

// A zone five and a half hours east of UTC, given to the broker as TZ, so
// that a stamp in UTC instead of local time shows.
const char* const kTestZone = "HBT-05:30";
// 19800 seconds. In a POSIX TZ string the sign counts westward, so the "-05:30" above is a zone
// ahead of UTC and the offset here is positive.
constexpr std::time_t kTestZoneOffset = 5 * 3600 + 30 * 60;

// Splits the log into messages, checking that every line has the time stamp
// layout and the local time of kTestZone within [from, to] (one second of
// slack each way).
testing::AssertionResult LogMessages(const std::string& log, std::time_t from, std::time_t to,
                                     std::vector<std::string>& messages) {
  // An empty log passes and yields no messages. The emptiness test has to come first because
  // back() is undefined on an empty string.
  if (!log.empty() && log.back() != '\n')
    return testing::AssertionFailure() << "log ends without a line end";
  const std::regex layout(kLogLayout);
  for (const auto& line : SplitLines(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, layout)) {
      return testing::AssertionFailure()
             << "log line without the time stamp layout: \"" << line << "\"";
    }
    // std::tm counts years from 1900 and months from 0, hence the two subtractions below. Zeroing
    // the struct leaves daylight saving off.
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm takes the fields as UTC whatever zone the test process runs in, and the subtraction
    // then turns zone time into real time. A stamp of 1970/01/01 05:30:00 gives 19800 and ends as
    // 0. Had the broker stamped in UTC, the result would lie five and a half hours too early and
    // miss the window.
    std::time_t stamp = ::timegm(&tm) - kTestZoneOffset;
    // Stamps are compared in whole seconds, since the layout's fraction is dropped.
    if (stamp < from - 1 || stamp > to + 1) {
      return testing::AssertionFailure()
             << "log line not stamped with the local time of the run: \"" << line << "\"";
    }
    // Messages are appended as lines pass, so after a failure the vector holds those before the
    // bad line.
    messages.push_back(m.suffix());
  }
  return testing::AssertionSuccess();
}

// Each call takes a new free port. The size of 1024 is part of what the tests check, as they look
// for "Max packet size: 1024" in the log, and TLS stays off unless a test turns it on.
TestConfig PlainConfig() {
  TestConfig config;
  config.plainPort = std::to_string(FreePort());
  config.maxPacketSize = 1024;
  return config;
}

// Logs in as the user that PlainConfig leaves in place. The level stays at ConnectPacket's
// default, and callers expect 20 02 00 00, the CONNACK form without a property length that
// protocol levels before 5 use.
Bytes UserConnect() {
  ConnectPacket connect;
  connect.user = "user";
  connect.password = "secret";
  return connect.Encode();
}

TEST(Startup, ConsoleRunLogsItsStartAndListens) {
  TestConfig config = PlainConfig();
  BrokerProcess broker(config);
  // The two clock readings enclose the start and the waits for the last lines, so the stamps
  // checked below must fall between them.
  std::time_t before = std::time(nullptr);
  // TZ goes to the broker's environment only; the test's own zone does not change, which is why
  // LogMessages does the conversion by hand.
  ASSERT_TRUE(broker.StartListening({.env = {{"TZ", kTestZone}}}));
  // The broker writes from another process, so both outputs are awaited before being compared
  // whole. Without the waits the exact comparisons below could read a log that is still growing.
  ASSERT_TRUE(broker.WaitForLog("TLS disabled in config, skipping TLS listener\n"));
  ASSERT_TRUE(broker.WaitForStdout("Running as console app...\n"));
  std::time_t after = std::time(nullptr);

  // Equality, not a substring: a console run that starts well prints this one line and nothing
  // more.
  EXPECT_EQ(broker.StdoutText(), "Running as console app...\n");
  std::vector<std::string> messages;
  ASSERT_TRUE(LogMessages(broker.LogText(), before, after, messages));
  // The listener is open before the "TLS disabled" line is written.
  EXPECT_THAT(messages, ElementsAre("Max packet size: 1024",
                                    " MQTT Broker running WITHOUT TLS on  " + config.plainPort,
                                    "TLS disabled in config, skipping TLS listener"));

  // The word struct is needed here, because the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat(broker.LogPath().c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The broker is
  // a child process and inherits the same mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 the log must have mode 0644, and with 077 it must have 0600, so the check
  // holds under whatever mask the tests are run.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~mask);

  MqttClient client;
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(std::stoi(config.plainPort))));
  ASSERT_TRUE(client.Send(UserConnect()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
}

// A user anyone can log in as, by name alone, is worth one line at start-up.
TEST(Startup, AnEmptyPasswordGivesOneWarningAndTheUserStillWorks) {
  TestConfig config = PlainConfig();
  // One user with a password and two without, so the counts below can tell a warning for each
  // empty password from a warning for each user.
  config.users = {{"user", "secret"}, {"open meter", ""}, {"no password either", ""}};
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  ASSERT_TRUE(broker.WaitForLog("TLS disabled in config, skipping TLS listener\n"));
  const std::string log = broker.LogText();
  const std::string warning =
      " Warning: user \"open meter\" has an empty password: anyone who "
      "knows the name can log in\n";
  // Searches again from one character past each hit and stops at npos, so it returns 0 when the
  // text is absent.
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != log.npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(warning), 1u) << log;
  // Two in all, one for each user without a password; the user whose password is "secret" must add
  // none.
  EXPECT_EQ(count(" Warning: user "), 2u) << log;

  MqttClient client;
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(std::stoi(config.plainPort))));
  ConnectPacket connect;
  connect.user = "open meter";
  connect.password = "";
  ASSERT_TRUE(client.Send(connect.Encode()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
}

// A hash pretty-printed onto a line of its own, as XML editors lay it out:
// the password logs in, the hash's own text does not.
TEST(Startup, APrettyPrintedHashIsAHash) {
  const std::string hash = HashPassword("meter pw", 1000);
  TestConfig config = PlainConfig();
  config.users = {{"meter", "\n            " + hash + "\n          "}};
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  // Return code 0 admits and 4 refuses for a bad user name or password. The third login sends the
  // configured value with its line breaks and blanks, which shows that the value is not also
  // accepted as plain text.
  const struct {
    std::string password;
    std::string answer;
  } logins[] = {{"meter pw", "20 02 00 00"},
                {hash, "20 02 00 04"},
                {config.users[0].password, "20 02 00 04"}};
  for (const auto& login : logins) {
    // A new connection for each login, since a client may send CONNECT only once on a connection.
    MqttClient client;
    ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(std::stoi(config.plainPort))));
    ConnectPacket connect;
    connect.user = "meter";
    connect.password = login.password;
    ASSERT_TRUE(client.Send(connect.Encode()));
    EXPECT_TRUE(client.ExpectRead(HexBytes(login.answer))) << login.password;
  }
}

// Hashes of other schemes are not read: each such user is named in a line at
// start-up, and its value still works as a plain password, as before.
TEST(Startup, AHashOfAnotherSchemeGivesAWarningNamingTheUser) {
  TestConfig config = PlainConfig();
  // The order matters: the login below takes its password from index 2, the argon user. The second
  // value has white space around it and must still be recognised. The last one begins with a
  // dollar sign but has no second one, so it names no scheme and must bring no warning.
  config.users = {
      {"sha512 meter", "$6$rounds=5000$saltsalt$Zm9vYmFy"},
      {"bcrypt meter", "\n  $2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW\n"},
      {"argon meter", "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g"},
      {"plain meter", "$ecret"},
  };
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  ASSERT_TRUE(broker.WaitForLog("TLS disabled in config, skipping TLS listener\n"));
  const std::string log = broker.LogText();
  // The scheme is the text between the first two dollar signs, so "$2b$12$..." is reported as 2b
  // and "$argon2id$v=19$..." as argon2id.
  for (const auto& [user, scheme] :
       {std::pair{"sha512 meter", "6"}, std::pair{"bcrypt meter", "2b"},
        std::pair{"argon meter", "argon2id"}}) {
    EXPECT_THAT(log, HasSubstr(std::string(" Warning: user \"") + user +
                               "\" has a password in the form of a $" + scheme +
                               "$ hash, which is not read here: only $7$ hashes are, so it is "
                               "compared as plain text\n"));
  }
  // The name must not occur anywhere in the log, which rules out a warning in other words as well.
  EXPECT_THAT(log, Not(HasSubstr("plain meter")));

  MqttClient client;
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(std::stoi(config.plainPort))));
  ConnectPacket connect;
  connect.user = "argon meter";
  // Sends the whole configured text, dollar signs included, to show that a value with a warning is
  // still compared literally.
  connect.password = config.users[2].password;
  ASSERT_TRUE(client.Send(connect.Encode()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
}

TEST(Startup, SecondRunAppendsToTheSameLog) {
  TestConfig config = PlainConfig();
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());
  // The first run must have ended before its log is read; otherwise later lines of that run would
  // be taken for the second one's.
  ASSERT_TRUE(broker.Stop().has_value());
  std::string first = broker.LogText();
  ASSERT_THAT(first, HasSubstr("Max packet size: 1024\n"));

  // A different port and size make the second run's lines distinct from the first's, and the
  // second start does not depend on the old port being free again.
  config.plainPort = std::to_string(FreePort());
  config.maxPacketSize = 2048;
  broker.WriteConfig(config);
  ASSERT_TRUE(broker.StartListening());
  std::string both = broker.LogText();
  // A log that was truncated or replaced at start-up would not begin with the first run's text.
  // The rest after that prefix is then the second run alone.
  ASSERT_TRUE(both.starts_with(first)) << both;
  std::string second = both.substr(first.size());
  EXPECT_THAT(second, HasSubstr("Max packet size: 2048\n"));
  EXPECT_THAT(second, HasSubstr(" MQTT Broker running WITHOUT TLS on  " + config.plainPort + "\n"));
}

TEST(Startup, EmptyPlainPortListensOnAnyFreePort) {
  TestConfig config = PlainConfig();
  config.plainPort = "";
  BrokerProcess broker(config);
  // The configuration holds no port number to connect to, so the test starts the broker without
  // waiting for a connection and goes by the log line, which ends in the empty port.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.WaitForLog(" MQTT Broker running WITHOUT TLS on  \n"));
  EXPECT_FALSE(broker.Process().Ended()) << broker.StderrText();
}

// --- TLS listener ---

struct TlsBroker {
  TestCertificate cert;
  TestConfig config;
  // The ports are kept as numbers beside their text in the configuration, because the clients
  // connect by number.
  std::uint16_t plainPort = 0;
  std::uint16_t tlsPort = 0;
};

// Makes the certificate and keys in `certDir` and a configuration with a plain and a TLS listener.
// A fatal assertion cannot be used in a function that returns a value, so a certificate failure is
// only recorded and the result comes back with default paths. Callers must therefore check
// HasFailure() before using it.
TlsBroker TlsSetup(const std::filesystem::path& certDir) {
  TlsBroker setup;
  auto cert = MakeTestCertificate(certDir);
  EXPECT_TRUE(cert.ok()) << (cert.ok() ? "" : cert.failure().message);
  if (cert.ok()) setup.cert = *cert;
  setup.plainPort = FreePort();
  setup.tlsPort = FreePort();
  // PlainConfig brings a port of its own; the next lines replace it so that the configuration and
  // setup.plainPort agree.
  setup.config = PlainConfig();
  setup.config.plainPort = std::to_string(setup.plainPort);
  setup.config.tlsPort = std::to_string(setup.tlsPort);
  setup.config.tlsEnable = true;
  setup.config.certPem = setup.cert.certFile.string();
  setup.config.keyPem = setup.cert.keyFile.string();
  setup.config.maxClient = 5;
  return setup;
}

TEST(StartupTls, ListenerTakesTls12AndNewerAndRefusesOlder) {
  // Built without a configuration, because the certificate paths in it are known only after
  // TlsSetup has written into this broker's scratch folder. WriteConfig follows once they are.
  BrokerProcess broker;
  TlsBroker tls = TlsSetup(broker.ScratchDir());
  ASSERT_FALSE(HasFailure());
  broker.WriteConfig(tls.config);
  ASSERT_TRUE(broker.StartListening());
  ASSERT_TRUE(broker.WaitTlsListening(tls.tlsPort));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("TLS disabled")));

  struct Case {
    const char* name;
    // The newest version the client offers. 0 sets no cap, so both sides settle on the newest
    // version they share.
    int maxVersion;
    const char* negotiated;  // nullptr: the handshake must fail
  };
  const Case cases[] = {
      {"TLS 1.1 at most", TLS1_1_VERSION, nullptr},
      {"TLS 1.2 at most", TLS1_2_VERSION, "TLSv1.2"},
      {"any version", 0, "TLSv1.3"},
  };
  // A running total, because the log keeps the lines of earlier cases: the third case has to wait
  // for the third occurrence. It is raised before the refused case leaves the loop early.
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsMqttClient client({.maxVersion = c.maxVersion, .caFile = tls.cert.certFile});
    auto connected = client.Connect(tls.tlsPort);
    ++connections;
    // Every accepted TCP connection is logged, also one whose handshake fails.
    EXPECT_TRUE(
        broker.WaitForLog(TextMatcher::Occurrences(" TLS Completed and Connected\n", connections)));
    if (!c.negotiated) {
      ASSERT_FALSE(connected);
      // The refusal must come from the broker, not from our own client.
      EXPECT_THAT(connected.message(), HasSubstr("alert protocol version"));
      continue;
    }
    ASSERT_TRUE(connected);
    EXPECT_EQ(client.ProtocolVersion(), c.negotiated);
    // A CONNECT answered through the tunnel shows that the broker serves MQTT there, beyond
    // finishing the handshake.
    ASSERT_TRUE(client.Send(UserConnect()));
    EXPECT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
  }
}

// Each case sets one flag, so one defect alone accounts for the failure. `keyMismatched` uses a
// key file that exists but belongs to another certificate, which is a different failure from a
// missing file.
struct BadPairCase {
  const char* name;
  bool certMissing;
  bool keyMissing;
  bool keyMismatched;
};

class StartupBadTlsPair : public ::testing::TestWithParam<BadPairCase> {};

TEST_P(StartupBadTlsPair, EndsWithStatus1AndTheReason) {
  BrokerProcess broker;
  TlsBroker tls = TlsSetup(broker.ScratchDir());
  ASSERT_FALSE(HasFailure());
  const auto& c = GetParam();
  if (c.certMissing) tls.config.certPem = (broker.ScratchDir() / "missing-cert.pem").string();
  if (c.keyMissing) tls.config.keyPem = (broker.ScratchDir() / "missing-key.pem").string();
  if (c.keyMismatched) tls.config.keyPem = tls.cert.otherKeyFile.string();
  broker.WriteConfig(tls.config);
  // Start rather than StartListening, since this broker is expected to end before it listens.
  ASSERT_TRUE(broker.Start());
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << broker.LogText();
  EXPECT_EQ(*status, ExitStatus::Exited(1)) << broker.LogText() << broker.StderrText();
  // The process has already ended and its log is final, so the deadline is now: either the line is
  // there or it never will be.
  EXPECT_TRUE(broker.WaitForLog(
      TextMatcher::LineMatching(std::string(kLogLayout) + "failed to load cert/key pair: .+$"),
      Deadline::Now()));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running WITH TLS")));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupBadTlsPair,
                         ::testing::Values(BadPairCase{"MissingKeyFile", false, true, false},
                                           BadPairCase{"MissingCertFile", true, false, false},
                                           BadPairCase{"KeyOfAnotherCertificate", false, false,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- listeners that cannot listen ---

struct ListenFailureCase {
  const char* name;
  const char* plainPort;  // nullptr: a free port; "busy": a port in use
  bool tlsBusy;           // TLS enabled on a port in use
};

class StartupListenFailure : public ::testing::TestWithParam<ListenFailureCase> {};

TEST_P(StartupListenFailure, EndsWithStatus2AndAMessageOnStderr) {
  const auto& c = GetParam();
  BrokerProcess broker;
  TlsBroker tls = TlsSetup(broker.ScratchDir());
  ASSERT_FALSE(HasFailure());
  TestConfig config = tls.config;
  // TlsSetup turns TLS on. The plain port cases turn it off again, so that the plain listener is
  // the only one that can fail.
  config.tlsEnable = c.tlsBusy;
  // Holds the port for as long as this variable lives, which is past the broker's exit. If it were
  // released earlier the broker could bind the port and keep running.
  auto busy = Listen();
  ASSERT_TRUE(busy.ok()) << busy.failure().message;
  if (c.tlsBusy) config.tlsPort = std::to_string(busy->port);
  // A null plainPort keeps the free port from TlsSetup. "busy" is replaced by the number of the
  // held port, while "plain" and "70000" go into the configuration as they stand; the latter is
  // above 65535, the highest port there is.
  if (c.plainPort) {
    config.plainPort =
        std::string(c.plainPort) == "busy" ? std::to_string(busy->port) : c.plainPort;
  }
  broker.WriteConfig(config);

  ASSERT_TRUE(broker.Start());
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << broker.LogText();
  EXPECT_EQ(*status, ExitStatus::Exited(2)) << broker.LogText();
  EXPECT_THAT(broker.StderrText(), Not(::testing::IsEmpty()));
  // In the TLS case the plain port is usable, so its line may be in the log and nothing is claimed
  // about it.
  if (!c.tlsBusy) {
    EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running WITHOUT TLS")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupListenFailure,
                         ::testing::Values(ListenFailureCase{"PlainPortInUse", "busy", false},
                                           ListenFailureCase{"PlainPortNotANumber", "plain", false},
                                           ListenFailureCase{"PlainPortOutOfRange", "70000", false},
                                           ListenFailureCase{"TlsPortInUse", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- every failed start says why on standard error ---

struct FailedStartCase {
  const char* name;
  // Spoils the start: the broker's folder, and the configuration it gets.
  std::function<void(BrokerProcess&, TlsBroker&)> spoil;
  int status;
  const char* reason;  // on standard error, and where the log is open, in it too
  // False means that the log is not checked for the reason, as in the two cases of a port in use
  // and the one whose log cannot be opened.
  bool inLog;
};

class StartupFailure : public ::testing::TestWithParam<FailedStartCase> {};

// A console start that fails prints its reason on the terminal, not only in
// the log; the log's line stays as it was.
TEST_P(StartupFailure, PrintsTheReasonOnStandardError) {
  const auto& c = GetParam();
  BrokerProcess broker;
  TlsBroker tls = TlsSetup(broker.ScratchDir());
  ASSERT_FALSE(HasFailure());
  // Starts from a configuration that works without TLS, so what `spoil` changes is the only cause
  // of the failure. The certificate cases turn TLS on again themselves.
  tls.config.tlsEnable = false;
  // Has to run before WriteConfig, since its changes to the configuration reach the broker only
  // through the file. It gets the broker too, so that it can place files in the broker's folder.
  c.spoil(broker, tls);
  broker.WriteConfig(tls.config);
  ASSERT_TRUE(broker.Start());
  auto status = broker.WaitExit(10s);
  ASSERT_TRUE(status.has_value()) << "still running; log:\n" << broker.LogText();
  EXPECT_EQ(*status, ExitStatus::Exited(c.status)) << broker.StderrText();
  const std::string stderrText = broker.StderrText();
  EXPECT_THAT(stderrText, HasSubstr(c.reason));
  if (c.inLog) {
    // The same line in both, the log's with microseconds.
    const auto at = stderrText.find(c.reason);
    // The check for the reason above does not stop the test, and substr throws when its start is
    // npos, so this one must.
    ASSERT_NE(at, std::string::npos);
    // Takes the text from the reason through its line end. With the reason at 20 and the line end
    // at 59 that is 40 characters. If no line end follows, npos + 1 wraps to 0 and the length
    // becomes huge, so substr takes all that is left. Cutting at the reason drops the time stamp,
    // which differs between the two outputs.
    const std::string line = stderrText.substr(at, stderrText.find('\n', at) + 1 - at);
    EXPECT_THAT(broker.LogText(), HasSubstr(" " + line)) << broker.LogText();
  }
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running WITH TLS")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailedStartCase{"MissingCertFile",
                        [](BrokerProcess& b, TlsBroker& t) {
                          t.config.tlsEnable = true;
                          t.config.certPem = (b.ScratchDir() / "missing-cert.pem").string();
                        },
                        1, "failed to load cert/key pair: ", true},
        FailedStartCase{"KeyOfAnotherCertificate",
                        [](BrokerProcess&, TlsBroker& t) {
                          t.config.tlsEnable = true;
                          t.config.keyPem = t.cert.otherKeyFile.string();
                        },
                        1, "failed to load cert/key pair: ", true},
        FailedStartCase{"PlainPortInUse",
                        [](BrokerProcess&, TlsBroker& t) {
                          // Held by this test until the broker has ended.
                          static auto busy = Listen();
                          t.config.plainPort = std::to_string(busy->port);
                        },
                        2, ": bind: ", false},
        FailedStartCase{"MetricsPortInUse",
                        [](BrokerProcess&, TlsBroker& t) {
                          // Static, so that the port is still held after the lambda returns and
                          // the broker starts. This is a separate variable from the one in the
                          // plain port case, with its own port.
                          static auto busy = Listen();
                          t.config.metrics = std::to_string(busy->port);
                        },
                        2, ": bind: ", false},
        FailedStartCase{"MetricsAddressUnusable",
                        [](BrokerProcess&, TlsBroker& t) { t.config.metrics = "metrics"; }, 1,
                        "Failed to load config: BrokerConfig/Ports/Metrics: ", true},
        FailedStartCase{"QueueFileOfAnotherProgram",
                        [](BrokerProcess& b, TlsBroker& t) {
                          // A relative name; the database is created under the same name in the
                          // broker's folder, which is where the broker is to find it.
                          t.config.queueFile = "other.db";
                          sqlite3* db = nullptr;
                          ASSERT_EQ(sqlite3_open((b.Dir() / "other.db").c_str(), &db), SQLITE_OK);
                          // Creating a table makes SQLite write the file, since opening alone
                          // leaves it empty. The table's name is the one the expected reason
                          // quotes.
                          ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE readings(v REAL)", nullptr,
                                                 nullptr, nullptr),
                                    SQLITE_OK);
                          sqlite3_close(db);
                        },
                        1, "tables of its own (readings), not a queue file", true},
        FailedStartCase{"LogFileCannotBeOpened",
                        [](BrokerProcess& b, TlsBroker&) {
                          // A folder under the log's name cannot be opened for writing by anyone,
                          // root included, so this case needs no change of permissions.
                          std::filesystem::create_directories(b.Dir() / "Hollenby Logs.log");
                        },
                        1, "Failed to init log: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- configuration that cannot be loaded ---

struct BadConfigCase {
  const char* name;
  const char* xml;  // nullptr: no config.xml at all
};

class StartupBadConfig : public ::testing::TestWithParam<BadConfigCase> {};

// A start that failed is no success: the line reaches the terminal too, and
// the status says so.
TEST_P(StartupBadConfig, LogsTheFailureAndTheConsoleProcessEndsWithStatus1) {
  const auto& c = GetParam();
  BrokerProcess broker;
  // Passes the raw text, so broken XML reaches the broker as written. An empty string still
  // creates a file, which makes it a different case from null.
  if (c.xml) broker.WriteConfig(c.xml);
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.WaitForLog(
      TextMatcher::LineMatching(std::string(kLogLayout) + "Failed to load config: .+$")));
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "a console broker without configuration kept running";
  EXPECT_EQ(*status, ExitStatus::Exited(1));
  // regex_match must cover the whole output and the dot does not match a line end, so standard
  // error has to be exactly this one line. Its stamp has no fraction, unlike the log's.
  EXPECT_TRUE(std::regex_match(
      broker.StderrText(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load config: .+\n)")))
      << broker.StderrText();
  EXPECT_EQ(broker.StdoutText(), "Running as console app...\n");
  // Neither of the usual start-up lines may appear: the broker must not carry on with default
  // settings after a failed load.
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("Max packet size")));
  EXPECT_THAT(broker.LogText(), Not(HasSubstr("MQTT Broker running")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupBadConfig,
    ::testing::Values(
        BadConfigCase{"NoFile", nullptr}, BadConfigCase{"EmptyFile", ""},
        BadConfigCase{"NotXml", "this is not XML"},
        BadConfigCase{"UnclosedRoot", "<Config><BrokerConfig><MaxPacketSize>5</MaxPacketSize>"},
        BadConfigCase{"IntegerNotANumber",
                      "<Config><ClientConfig><MaxClient>ten</MaxClient></ClientConfig></Config>"},
        BadConfigCase{
            "BooleanNotABoolean",
            "<Config><BrokerConfig><Tls><Enable>yes</Enable></Tls></BrokerConfig></Config>"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a directory where the log cannot be written ---

TEST(Startup, UnwritableDirectoryFailsToInitTheLog) {
  BrokerProcess broker(PlainConfig());
  StartOptions options;
  if (::geteuid() == 0) {
    // Root writes regardless of permissions, so the broker runs as nobody.
    options.uid = 65534;
    options.gid = 65534;
  }
  // Done after the constructor has written the configuration, which would be impossible
  // afterwards. Mode 0555 still lets the broker enter the folder and read from it.
  std::filesystem::permissions(broker.Dir(), std::filesystem::perms(0555));
  // Permission bits do not bind every user who is not root, for instance one with extra
  // capabilities, so the test asks the system and skips when the folder is still writable.
  if (!options.uid && ::access(broker.Dir().c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user can write to a directory of mode 0555";
  }
  auto started = broker.Start(options);
  // Skips only when switching the user was asked for, as in a container that does not allow it. A
  // failed start without that switch is a real failure and is caught by the assertion below.
  if (!started && options.uid)
    GTEST_SKIP() << "cannot run the broker as nobody: " << started.message();
  ASSERT_TRUE(started);

  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, ExitStatus::Exited(1));
  // Before the log file is open, lines carry no microseconds.
  EXPECT_TRUE(std::regex_match(
      broker.StderrText(),
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to init log: .+\n)")))
      << broker.StderrText();
  // A broken configuration still prints "Running as console app...", but here there is no output
  // at all, so the log has to be opened before that line is printed.
  EXPECT_EQ(broker.StdoutText(), "");
  EXPECT_FALSE(std::filesystem::exists(broker.LogPath()));
}

// --- service mode ---

// The receiving end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binds at once, so the socket exists before the broker starts, and datagrams sent before anyone
  // reads wait in its queue. A constructor returns nothing, so a failure is recorded for the
  // caller to find with HasFailure().
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    // Close-on-exec keeps the broker from inheriting this end of the socket.
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as addr was zeroed, the path stays
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "notify socket " << path_ << ": " << std::strerror(errno);
      fd_.Reset();
    }
  }
  const std::filesystem::path& path() const { return path_; }

  // Waits for a message holding `line` as one of its lines.
  testing::AssertionResult WaitForLine(const std::string& line, Deadline deadline) {
    // Looks through the messages already received before waiting for more, so a line that came in
    // during an earlier call, or in one datagram with another line, is still found. The comparison
    // is with a whole line, so "READY=1" does not match "READY=10".
    for (;;) {
      for (const auto& message : messages_) {
        for (const auto& l : SplitLines(message)) {
          if (l == line) return testing::AssertionSuccess();
        }
      }
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout, a poll error and a socket that was never bound all end the wait, and the
      // failure lists what did arrive.
      if (!fd_.valid() || ::poll(&p, 1, deadline.PollTimeoutMs()) <= 0) {
        auto failure = testing::AssertionFailure()
                       << "no \"" << line << "\" notification; received:";
        for (const auto& message : messages_) failure << " [" << message << "]";
        return failure;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      // One recv returns one datagram, so each entry is one notification. Empty or failed reads
      // are passed over and the loop polls again until the deadline.
      if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  // Nothing is removed from here, so asking twice for the same line succeeds twice.
  std::vector<std::string> messages_;
};

class ServiceMode : public ::testing::TestWithParam<int> {};

TEST_P(ServiceMode, NotifiesReadyThenStoppingAndExitsWith0) {
  TestConfig config = PlainConfig();
  BrokerProcess broker(config);
  NotifySocket notify(broker.ScratchDir() / "notify.sock");
  ASSERT_FALSE(HasFailure());
  // systemd sets both variables for a service of the notify type. With them the broker must report
  // over the socket and, as checked at the end, must not print its console line.
  ASSERT_TRUE(broker.Start(
      {.env = {{"INVOCATION_ID", "hollenby-test"}, {"NOTIFY_SOCKET", notify.path()}}}));
  ASSERT_TRUE(notify.WaitForLine("READY=1", 5s));
  // Ready only once the listener is open.
  EXPECT_THAT(broker.LogText(), HasSubstr(" MQTT Broker running WITHOUT TLS on  "));
  ASSERT_TRUE(broker.WaitListening());

  ASSERT_TRUE(broker.Signal(GetParam()));
  // A stop request is noticed within about a second.
  EXPECT_TRUE(notify.WaitForLine("STOPPING=1", 1500ms));
  auto status = broker.WaitExit(3s);
  ASSERT_TRUE(status.has_value()) << "still running after the stop request";
  EXPECT_EQ(*status, ExitStatus::Exited(0));
  EXPECT_THAT(broker.StdoutText(), Not(HasSubstr("Running as console app...")));
}

// The name function returns "TERM" or "INT", which suits a test name because only letters, digits
// and underscores are allowed there. It returns null for an unknown signal, so values added here
// must be real ones.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceMode, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A service that cannot start tells systemd so: it exits with status 1
// before READY=1, and systemd marks it failed (and restarts it).
TEST(ServiceModeStart, AConfigurationFailureExitsWithStatus1BeforeReady) {
  // Has no configuration at all, which is the failure this test needs.
  BrokerProcess broker;
  NotifySocket notify(broker.ScratchDir() / "notify.sock");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(broker.Start(
      {.env = {{"INVOCATION_ID", "hollenby-test"}, {"NOTIFY_SOCKET", notify.path()}}}));
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "the service kept running without a configuration";
  EXPECT_EQ(*status, ExitStatus::Exited(1));
  // A datagram sent before the exit would still be in the queue, so a short wait is enough to show
  // that none announced readiness.
  EXPECT_FALSE(notify.WaitForLine("READY=1", 200ms));
  EXPECT_THAT(broker.LogText(), HasSubstr("Failed to load config: "));
  EXPECT_THAT(broker.StderrText(), HasSubstr("Failed to load config: "));
}

// Ctrl+C (or a plain kill) ends a console broker after a clean stop, with 0.
class ConsoleStop : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleStop, ASignalStopsTheBrokerWithStatus0) {
  BrokerProcess broker(PlainConfig());
  ASSERT_TRUE(broker.Start());
  // The signal must reach a broker that is already serving, not one still starting up.
  ASSERT_TRUE(broker.WaitListening());
  ASSERT_TRUE(broker.Signal(GetParam()));
  auto status = broker.WaitExit(5s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  // Exited(0) asks for a normal exit. A process ended by the signal itself has no exit code of its
  // own and would not count as a clean stop.
  EXPECT_EQ(*status, ExitStatus::Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace hollenby::test
