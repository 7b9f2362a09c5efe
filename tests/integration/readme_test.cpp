// The documentation checked against the real binary. The troubleshooting
// table is read from docs/troubleshooting.md itself: for each row the test causes the case it
// names, runs the clients the row quotes, and checks every quoted log line,
// console text, exit status and client text. The quick start's minimal
// config.xml has to load. A changed text on either side fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"

namespace hollenby::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path().parent_path();
// Debian's interpreter, which python3-paho-mqtt is installed for.
const fs::path kDebianPython = "/usr/bin/python3";
const std::string kTopic = "plant/line1/temp";
const std::string kPayload = R"({"temperature":21.5})";

// ---- the table --------------------------------------------------------------

// One claim of the third column: "WHO: `text`" or "WHO: exit status N", where
// WHO is "broker" (its standard error and exit status) or the command line of
// a client without its connection options ("mosquitto_pub -V 5 -q 1",
// "paho 5 -q 1").
struct Claim {
  std::string who;
  std::optional<std::string> text;
  std::optional<int> exitStatus;
};

struct Row {
  std::string name;
  bool noLogLines = false;            // "none"
  std::vector<std::string> logLines;  // quoted messages
  std::vector<Claim> claims;
};

std::string Trim(std::string_view text) {
  auto begin = text.find_first_not_of(' ');
  if (begin == text.npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
}

// The cells of a table line, split at every "|" that is not escaped as "\|";
// the escapes are resolved.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return cells;
}

// The texts between backticks, as written (spaces inside count).
std::vector<std::string> Quoted(std::string_view cell) {
  std::vector<std::string> texts;
  for (std::size_t open = cell.find('`'); open != cell.npos; open = cell.find('`', open)) {
    std::size_t close = cell.find('`', open + 1);
    if (close == cell.npos) break;
    texts.emplace_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return texts;
}

std::vector<std::string> Items(const std::string& cell) {
  std::vector<std::string> items;
  std::size_t from = 0;
  for (;;) {
    std::size_t br = cell.find("<br>", from);
    std::string item = Trim(cell.substr(from, br == cell.npos ? cell.npos : br - from));
    if (!item.empty()) items.push_back(item);
    if (br == cell.npos) return items;
    from = br + 4;
  }
}

Result<std::vector<Row>> TroubleshootingTable() {
  std::string text = ReadFileText(kSourceDir / "docs/troubleshooting.md");
  auto lines = SplitLines(text);
  auto section = std::find(lines.begin(), lines.end(), "# Troubleshooting");
  if (section == lines.end())
    return Failure{"docs/troubleshooting.md has no \"# Troubleshooting\" heading"};
  auto header =
      std::find_if(section, lines.end(), [](const auto& l) { return l.starts_with("|"); });
  if (header == lines.end() || header + 1 == lines.end())
    return Failure{"the troubleshooting section has no table"};
  std::vector<Row> rows;
  const std::regex claimForm(R"(^(.+?): (?:`(.*)`|exit status (\d+))$)");
  for (auto it = header + 2; it != lines.end() && it->starts_with("|"); ++it) {
    auto cells = Cells(*it);
    if (cells.size() != 4) return Failure{"a row without four cells: " + *it};
    Row row;
    row.name = cells[0];
    if (cells[1] == "none") {
      row.noLogLines = true;
    } else {
      row.logLines = Quoted(cells[1]);
    }
    for (const auto& item : Items(cells[2])) {
      std::smatch m;
      if (!std::regex_match(item, m, claimForm))
        return Failure{"row \"" + row.name + "\": not a claim the test can check: " + item};
      Claim claim;
      claim.who = m[1];
      if (m[3].matched) {
        claim.exitStatus = std::stoi(m[3]);
      } else {
        claim.text = m[2];
      }
      row.claims.push_back(claim);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A quoted text as a regex: "..." stands for any text, the rest is literal.
std::regex Pattern(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string out;
  std::size_t from = 0;
  for (std::size_t dots = text.find("...");; dots = text.find("...", from)) {
    std::string literal = text.substr(from, dots == text.npos ? text.npos : dots - from);
    out += std::regex_replace(literal, special, R"(\$&)");
    if (dots == text.npos) break;
    out += ".*";
    from = dots + 3;
  }
  return std::regex(out);
}

// Some line of `text` is the quoted text, whole; a line may carry the log's
// time stamp in front (standard error has it).
bool HasLine(const std::string& text, const std::string& quoted) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? )");
  auto pattern = Pattern(quoted);
  for (const auto& line : SplitLines(text)) {
    std::smatch m;
    std::string message = std::regex_search(line, m, stamp) ? std::string(m.suffix()) : line;
    if (std::regex_match(message, pattern)) return true;
  }
  return false;
}

// Some line of a client's output holds the quoted text.
bool HasText(const std::string& text, const std::string& quoted) {
  auto pattern = Pattern(quoted);
  for (const auto& line : SplitLines(text)) {
    if (std::regex_search(line, pattern)) return true;
  }
  return false;
}

// What every run logs, which "none" does not count.
bool Routine(const std::string& message) {
  static const std::regex routine(
      R"(^(Max packet size: -?\d+|TLS disabled in config, skipping TLS listener|)"
      R"( MQTT Broker running WITHOUT TLS on  \d*|client id len in byte \d+|)"
      R"(Mqtt V 3\.1\.1 Connected  Success |MQTT V5 Connected Success )$)");
  return std::regex_match(message, routine);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); !from.empty() && at != text.npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// ---- the cases --------------------------------------------------------------

struct CaseSetup {
  CloudGateway& gateway;
  std::string clientPassword;
  bool writeConfig = true;
  // Replacements made in the broker's standard error and log before the
  // check, for values a test cannot fix (a port that was free).
  std::vector<std::pair<std::string, std::string>> substitutions = {};
  std::optional<ListeningSocket> busy = {};
};

struct Case {
  const char* row;  // the table row's first cell
  std::function<void(CaseSetup&)> configure;
  bool startFails = false;  // the broker ends by itself at start-up
  bool publish = false;     // one message, for the rows about the cloud

  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.row; }
};

const Case kCases[] = {
    {"configuration missing or invalid", [](CaseSetup& s) { s.writeConfig = false; }, true},
    {"port taken",
     [](CaseSetup& s) {
       auto busy = Listen();
       ASSERT_TRUE(busy.ok()) << busy.failure().message;
       s.gateway.config.plainPort = std::to_string(busy->port);
       s.substitutions.emplace_back(":" + std::to_string(busy->port) + ":", ":1883:");
       s.busy = std::move(*busy);
     },
     true},
    {"TLS files missing or not matching",
     [](CaseSetup& s) {
       s.gateway.config.tlsEnable = true;
       s.gateway.config.tlsPort = std::to_string(FreePort());
       s.gateway.config.certPem = "missing-cert.pem";
       s.gateway.config.keyPem = "missing-key.pem";
     },
     true},
    {"wrong password", [](CaseSetup& s) { s.clientPassword = "wrong"; }},
    {"no permission", [](CaseSetup& s) { s.gateway.config.users[0].permission = "No"; }},
    {"too many clients", [](CaseSetup& s) { s.gateway.config.maxClient = 0; }},
    {"MaxPacketSize 0 or too small", [](CaseSetup& s) { s.gateway.config.maxPacketSize = 0; }},
    {"QoS 1 or 2", [](CaseSetup&) {}},
    {"retained message", [](CaseSetup&) {}},
    {"wrong client credentials",
     [](CaseSetup& s) {
       s.gateway.config.clientSecret = "not-the-secret";
       // The data service refuses a request without a valid token.
       ASSERT_TRUE(s.gateway.cloud.AnswerData({{"status", 401}, {"body", ""}}));
     },
     false, true},
    {"stream not found",
     [](CaseSetup& s) {
       ASSERT_TRUE(s.gateway.cloud.AnswerData(
           {{"status", 404}, {"body", R"({"Message":"The stream was not found."})"}}));
     },
     false, true},
    {"certificate does not verify", [](CaseSetup& s) { s.gateway.config.caFile.clear(); }, false,
     true},
    {"CA file missing", [](CaseSetup& s) { s.gateway.config.caFile = "missing-ca.pem"; }, false,
     true},
    {"endpoint unreachable",
     [](CaseSetup& s) {
       s.gateway.config.baseUrl = "https://127.0.0.1:" + std::to_string(FreePort());
     },
     false, true},
    {"empty TokenUrl", [](CaseSetup& s) { s.gateway.config.tokenUrl.clear(); }, false, true},
    {"BaseUrl without https://",
     [](CaseSetup& s) { s.gateway.config.baseUrl = "uswe.datahub.connect.aveva.com"; }, false,
     true},
    {"empty port", [](CaseSetup& s) { s.gateway.config.plainPort.clear(); }},
};

struct ClientOutcome {
  ExitStatus status;
  std::string output;  // standard output, then standard error
};

class ReadmeTroubleshooting : public testing::TestWithParam<Case> {
 protected:
  // Runs the client a claim names against the broker, to its end.
  testing::AssertionResult RunClient(const std::string& who, const std::string& password,
                                     ClientOutcome& outcome) {
    auto words = Words(who);
    const std::string port = gateway_.config.plainPort;
    const std::string user = gateway_.config.users[0].name;
    SpawnOptions spawn;
    spawn.stdoutFile = gateway_.broker.ScratchDir() / "client.out";
    spawn.stderrFile = gateway_.broker.ScratchDir() / "client.err";
    if (words[0] == "mosquitto_pub") {
      spawn.program = "/usr/bin/mosquitto_pub";
      spawn.args = {"-h",     "127.0.0.1", "-p",          port, "-u",   user, "-P",
                    password, "-i",        "readme-test", "-t", kTopic, "-m", kPayload};
      spawn.args.insert(spawn.args.end(), words.begin() + 1, words.end());
    } else if (words[0] == "paho" && words.size() >= 2) {
      spawn.program = kDebianPython;
      spawn.args = {(kSourceDir / "tests/interop/paho_reasons.py").string(),
                    "--port",
                    port,
                    "--user",
                    user,
                    "--password",
                    password,
                    "--protocol",
                    words[1]};
      for (std::size_t i = 2; i + 1 < words.size(); i += 2) {
        if (words[i] != "-q")
          return testing::AssertionFailure() << "unknown paho option in " << who;
        spawn.args.insert(spawn.args.end(), {"--qos", words[i + 1]});
      }
      spawn.args.insert(spawn.args.end(), {kTopic, kPayload});
    } else {
      return testing::AssertionFailure() << "no such client: " << who;
    }
    auto child = ChildProcess::Spawn(spawn);
    if (!child) return testing::AssertionFailure() << child.failure().message;
    auto status = child->WaitExit(15s);
    if (!status) {
      child->Stop();
      return testing::AssertionFailure() << who << " did not end within 15 s";
    }
    outcome.status = *status;
    outcome.output = ReadFileText(spawn.stdoutFile) + ReadFileText(spawn.stderrFile);
    return testing::AssertionSuccess();
  }

  // Publishes kPayload on kTopic at QoS 0 with a raw MQTT 3.1.1 client.
  testing::AssertionResult PublishOne() {
    MqttClient client;
    if (auto ok = client.Connect(gateway_.Port()); !ok) return ok;
    ConnectPacket connect;
    connect.user = gateway_.config.users[0].name;
    connect.password = gateway_.config.users[0].password;
    if (auto ok = client.Send(connect.Encode()); !ok) return ok;
    if (auto ok = client.ExpectRead(HexBytes("20 02 00 00")); !ok) return ok;
    if (auto ok = client.Send(Publish(4, kTopic, kPayload)); !ok) return ok;
    return client.Send(DisconnectPacket());
  }

  CloudGateway gateway_;
};

TEST(ReadmeTroubleshootingTable, EveryRowHasACaseAndEveryCaseARow) {
  auto rows = TroubleshootingTable();
  ASSERT_TRUE(rows) << rows.failure().message;
  std::set<std::string> inReadme, inTest;
  for (const auto& row : *rows) {
    EXPECT_TRUE(inReadme.insert(row.name).second) << "two rows named " << row.name;
    EXPECT_TRUE(row.noLogLines || !row.logLines.empty() || !row.claims.empty())
        << "row \"" << row.name << "\" quotes nothing to check";
  }
  for (const auto& c : kCases) inTest.insert(c.row);
  EXPECT_EQ(inReadme, inTest);
}

TEST_P(ReadmeTroubleshooting, WhatTheRowQuotesHappens) {
  const Case& c = GetParam();
  auto rows = TroubleshootingTable();
  ASSERT_TRUE(rows) << rows.failure().message;
  auto row =
      std::find_if(rows->begin(), rows->end(), [&](const Row& r) { return r.name == c.row; });
  ASSERT_NE(row, rows->end()) << "docs/troubleshooting.md's table has no row \"" << c.row << "\"";

  gateway_.config.tenantId = "my-tenant";
  gateway_.config.namespaceId = "my-namespace";
  gateway_.config.streamId = "my-stream";
  ASSERT_TRUE(gateway_.StartCloud());
  CaseSetup setup{gateway_, gateway_.config.users[0].password};
  c.configure(setup);
  ASSERT_FALSE(HasFailure());
  BrokerProcess& broker = gateway_.broker;

  // Start-up.
  if (setup.writeConfig) broker.WriteConfig(gateway_.config);
  const std::string local = "127.0.0.1,127.0.0.2,localhost";
  ASSERT_TRUE(broker.Start({.env = {{"NO_PROXY", local}, {"no_proxy", local}}}));
  std::optional<ExitStatus> exit;
  if (c.startFails) {
    exit = broker.WaitExit(5s);
    ASSERT_TRUE(exit.has_value()) << "the broker kept running; log:\n" << broker.LogText();
  } else if (!gateway_.config.plainPort.empty()) {
    ASSERT_TRUE(broker.WaitListening());
  }

  // The clients the row names, one after the other, and the cloud's message.
  std::vector<std::pair<std::string, ClientOutcome>> clients;
  for (const auto& claim : row->claims) {
    if (claim.who == "broker" || std::any_of(clients.begin(), clients.end(), [&](const auto& done) {
          return done.first == claim.who;
        }))
      continue;
    ClientOutcome outcome;
    ASSERT_TRUE(RunClient(claim.who, setup.clientPassword, outcome));
    clients.emplace_back(claim.who, outcome);
  }
  if (c.publish) {
    ASSERT_TRUE(PublishOne());
  }

  // The log lines: each quoted one shows up; "none": once a later client has
  // been let in, nothing but routine lines is there.
  auto substituted = [&](std::string text) {
    for (const auto& [from, to] : setup.substitutions) text = ReplaceAll(text, from, to);
    return text;
  };
  for (const auto& quoted : row->logLines) {
    EXPECT_TRUE(broker.WaitForLog(TextMatcher::Where(
        [&](std::string_view log) { return HasLine(substituted(std::string(log)), quoted); },
        "a line \"" + quoted + "\"")))
        << "log:\n"
        << broker.LogText();
  }
  // Kept open until the log has been read, so that its own end is not logged.
  MqttClient later;
  if (row->noLogLines) {
    if (!exit && !gateway_.config.plainPort.empty() && gateway_.config.maxClient > 0) {
      ASSERT_TRUE(later.Connect(gateway_.Port()));
      ConnectPacket connect;
      connect.user = gateway_.config.users[0].name;
      connect.password = gateway_.config.users[0].password;
      ASSERT_TRUE(later.Send(connect.Encode()));
      EXPECT_TRUE(later.ExpectRead(HexBytes("20 02 00 00")));
    }
    for (const auto& message : SplitLines(broker.LogText())) {
      std::string text = message.size() > 27 ? message.substr(27) : message;
      EXPECT_TRUE(Routine(text)) << "the row says nothing is logged, but the log has: " << message;
    }
  }

  // The claims of the third column.
  if (!exit) exit = broker.Stop();
  std::string brokerStderr = substituted(broker.StderrText());
  for (const auto& claim : row->claims) {
    SCOPED_TRACE(claim.who);
    if (claim.who == "broker") {
      if (claim.exitStatus) {
        EXPECT_EQ(exit, ExitStatus::Exited(*claim.exitStatus)) << "stderr:\n" << brokerStderr;
      }
      if (claim.text) {
        EXPECT_TRUE(HasLine(brokerStderr, *claim.text))
            << "no line \"" << *claim.text << "\" on standard error:\n"
            << brokerStderr;
      }
      continue;
    }
    auto ran = std::find_if(clients.begin(), clients.end(),
                            [&](const auto& done) { return done.first == claim.who; });
    ASSERT_NE(ran, clients.end());
    const ClientOutcome& outcome = ran->second;
    if (claim.exitStatus) {
      EXPECT_EQ(outcome.status, ExitStatus::Exited(*claim.exitStatus)) << outcome.output;
    }
    if (claim.text) {
      EXPECT_TRUE(HasText(outcome.output, *claim.text))
          << "\"" << *claim.text << "\" not in the output:\n"
          << outcome.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadmeTroubleshooting, testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.row)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

// The quick start's minimal configuration loads and the broker listens.
TEST(ReadmeQuickStart, MinimalConfigurationStartsTheBroker) {
  std::string readme = ReadFileText(kSourceDir / "docs/configuration.md");
  auto section = readme.find("### AVEVA quick start");
  ASSERT_NE(section, readme.npos);
  auto open = readme.find("```xml\n", section);
  ASSERT_NE(open, readme.npos);
  open += 7;
  auto close = readme.find("```", open);
  ASSERT_NE(close, readme.npos);
  std::string xml = readme.substr(open, close - open);
  const std::string port = std::to_string(FreePort());
  ASSERT_THAT(xml, testing::HasSubstr("<Plain>1883</Plain>"));
  xml = ReplaceAll(xml, "<Plain>1883</Plain>", "<Plain>" + port + "</Plain>");

  BrokerProcess broker(xml);
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(broker.WaitListening(static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_THAT(broker.LogText(), testing::HasSubstr("Max packet size: 65536\n"));
  MqttClient client;
  ASSERT_TRUE(client.Connect(static_cast<std::uint16_t>(std::stoi(port))));
  ConnectPacket connect;
  connect.user = "line1";
  connect.password = "change-me";
  ASSERT_TRUE(client.Send(connect.Encode()));
  EXPECT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));
}

}  // namespace
}  // namespace hollenby::test
