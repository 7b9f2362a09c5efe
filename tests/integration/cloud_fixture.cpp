#include "cloud_fixture.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <regex>
#include <utility>

#include "text_wait.h"

namespace hollenby::test {

namespace {

using json = nlohmann::json;

// Decodes padded base64 with OpenSSL and then trims what the padding added. "Zg==" gives n = 3,
// the two trailing '=' bring the size down to 1, and the result is "f".
Result<std::string> Base64Decode(const std::string& text) {
  if (text.empty()) return std::string();
  // Room for three bytes per group of four characters, rounded up: 8 characters give 3 * (11 / 4)
  // = 6 bytes. EVP_DecodeBlock gets no buffer size, so this has to be enough beforehand.
  std::string out(3 * ((text.size() + 3) / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Failure{"bad base64: " + text};
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // The size > 0 test keeps the unsigned count from wrapping if a text has more '=' than decoded
  // bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && size > 0; ++it) --size;
  out.resize(size);
  return out;
}

// Turns one recorded JSON object into a CloudRequest. The object check comes first because value()
// throws on anything else; a missing text field simply becomes empty.
Result<CloudRequest> ToRequest(const json& entry) {
  if (!entry.is_object()) return Failure{"a recorded request is not an object"};
  CloudRequest request;
  request.kind = entry.value("kind", "");
  request.scheme = entry.value("scheme", "");
  request.method = entry.value("method", "");
  request.path = entry.value("path", "");
  request.stream = entry.value("stream", "");
  // Headers whose value is not a string are left out, so Header() reports them as empty, like
  // absent ones.
  if (auto headers = entry.find("headers"); headers != entry.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) request.headers[name] = value.get<std::string>();
    }
  }
  auto body = Base64Decode(entry.value("body_base64", ""));
  if (!body) return body.failure();
  request.body = std::move(*body);
  // The key's presence decides, not its content: an encoded body of zero bytes still sets the
  // optional, while a request without a declared encoding leaves it unset.
  if (entry.contains("encoded_base64")) {
    auto encoded = Base64Decode(entry.value("encoded_base64", ""));
    if (!encoded) return encoded.failure();
    request.encodedBody = std::move(*encoded);
  }
  return request;
}

// Drops the body of a successful answer and keeps the failure text, so that a setter can be used
// directly in ASSERT_TRUE.
testing::AssertionResult Done(const Result<std::string>& answer) {
  if (!answer) return testing::AssertionFailure() << answer.failure().message;
  return testing::AssertionSuccess();
}

}  // namespace

// The lookup is case-sensitive, so the name has to be spelled as the cloud recorded it.
std::string CloudRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// A fixture that was never started has no child to stop. Stopping here, in the destructor's body,
// happens before dir_ is destroyed, so the child's files outlive the child.
FakeCloud::~FakeCloud() {
  if (process_.started()) process_.Stop(std::chrono::seconds(3));
}

testing::AssertionResult FakeCloud::Start(const FakeCloudOptions& options, Deadline deadline) {
  SpawnOptions spawn;
  spawn.program = FAKE_CLOUD_BINARY;
  spawn.args = {
      "--ca-out",    CaFile().string(), "--record",        (dir_ / "requests.jsonl").string(),
      "--client-id", options.clientId,  "--client-secret", options.clientSecret};
  if (options.untrusted) spawn.args.push_back("--untrusted");
  if (options.plain) spawn.args.push_back("--plain");
  // Remembered for Control, which has to skip certificate verification for this instance.
  untrusted_ = options.untrusted;
  spawn.workingDir = dir_.path();
  spawn.stdoutFile = dir_ / "stdout.txt";
  spawn.stderrFile = dir_ / "stderr.txt";
  auto child = ChildProcess::Spawn(spawn);
  if (!child) return testing::AssertionFailure() << "fake_cloud: " << child.failure().message;
  // Stored before the first wait, so that the destructor stops the child even when one of the
  // checks below returns early.
  process_ = std::move(*child);

  // The same pattern as the matcher below plus a group for the port: "listening on 40123" gives
  // 40123.
  const std::regex listening(R"(^listening on (\d+)$)");
  if (auto up =
          WaitForFileText(dir_ / "stdout.txt", TextMatcher::LineMatching(R"(^listening on \d+$)"),
                          deadline, process_.EndFd(), "fake_cloud's stdout");
      !up) {
    return up << "\nfake_cloud's stderr: " << StderrText();
  }
  std::smatch m;
  // The wait has matched a line, so there is a first one. It needs a name of its own because the
  // match results point into the string.
  std::string first = SplitLines(StdoutText()).front();
  if (!std::regex_match(first, m, listening)) {
    return testing::AssertionFailure() << "fake_cloud's first line: " << first;
  }
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  if (!options.plain) return testing::AssertionSuccess();

  // The plain port is announced in a line of its own, which may not be there yet when the first
  // wait ends. It has to be the second line of the output.
  if (auto up = WaitForFileText(dir_ / "stdout.txt",
                                TextMatcher::LineMatching(R"(^plain listening on \d+$)"), deadline,
                                process_.EndFd(), "fake_cloud's stdout");
      !up) {
    return up << "\nfake_cloud's stderr: " << StderrText();
  }
  const std::regex plainLine(R"(^plain listening on (\d+)$)");
  const auto lines = SplitLines(StdoutText());
  if (lines.size() < 2 || !std::regex_match(lines[1], m, plainLine)) {
    return testing::AssertionFailure()
           << "fake_cloud's second line: " << (lines.size() < 2 ? "none" : lines[1]);
  }
  plainPort_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  return testing::AssertionSuccess();
}

// Before Start has succeeded the port is 0 and the URL leads nowhere.
std::string FakeCloud::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string FakeCloud::PlainBaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(plainPort_);
}

std::string FakeCloud::StdoutText() const { return ReadFileText(dir_ / "stdout.txt"); }
std::string FakeCloud::StderrText() const { return ReadFileText(dir_ / "stderr.txt"); }

// Builds a new client per call, so a call never reuses an earlier connection; that is why Stats
// counts itself. No answer at all and a status outside 2xx both become a Failure that names method
// and path.
Result<std::string> FakeCloud::Control(const std::string& method, const std::string& what,
                                       const std::string& body) {
  httplib::SSLClient client("127.0.0.1", port_);
  // An untrusted instance is meant to fail verification against its own CA
  // file; the control channel to it is taken on trust.
  client.set_ca_cert_path(CaFile().string());
  client.enable_server_certificate_verification(!untrusted_);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  client.set_write_timeout(std::chrono::seconds(5));
  const std::string path = "/control/" + what;
  // Anything but "GET" is sent as a POST; the body is ignored for a GET.
  httplib::Result res = method == "GET" ? client.Get(path.c_str())
                                        : client.Post(path.c_str(), body, "application/json");
  // The verify result tells a certificate that was turned down from a port that does not answer.
  if (!res) {
    return Failure{method + " " + path + ": " + httplib::to_string(res.error()) +
                   " (verify result " + std::to_string(client.get_openssl_verify_result()) + ")"};
  }
  // Integer division keeps the hundreds: 204 / 100 is 2 and passes, 302 / 100 is 3 and fails.
  if (res->status / 100 != 2) {
    return Failure{method + " " + path + ": status " + std::to_string(res->status) + " " +
                   res->body};
  }
  return res->body;
}

testing::AssertionResult FakeCloud::AnswerToken(const json& answer) {
  return Done(Control("POST", "token", answer.dump()));
}

testing::AssertionResult FakeCloud::AnswerData(const json& answer) {
  return Done(Control("POST", "data", answer.dump()));
}

testing::AssertionResult FakeCloud::ScriptData(const json& script) {
  // A single object would be accepted by the same endpoint but would fix the answer instead of
  // scripting it, so it is stopped here.
  if (!script.is_array()) return testing::AssertionFailure() << "a script is an array";
  return AnswerData(script);
}

testing::AssertionResult FakeCloud::SetStore(const json& checks) {
  return Done(Control("POST", "store", checks.dump()));
}

testing::AssertionResult FakeCloud::SetOutage(bool on) {
  return Done(Control("POST", "outage", json{{"on", on}}.dump()));
}

testing::AssertionResult FakeCloud::Reset() { return Done(Control("POST", "reset")); }

Result<std::vector<CloudRequest>> FakeCloud::Requests() {
  auto text = Control("GET", "requests");
  if (!text) return text.failure();
  // With exceptions turned off, malformed text parses to a discarded value, which is not an array
  // either, so one check covers both cases.
  json list = json::parse(*text, nullptr, false);
  if (!list.is_array()) return Failure{"/control/requests is not a JSON array: " + *text};
  std::vector<CloudRequest> requests;
  for (const auto& entry : list) {
    auto request = ToRequest(entry);
    // One unreadable entry fails the whole call; a shortened list could make a count in a test
    // look right.
    if (!request) return request.failure();
    requests.push_back(std::move(*request));
  }
  return requests;
}

Result<CloudStats> FakeCloud::Stats() {
  auto text = Control("GET", "stats");
  if (!text) return text.failure();
  json stats = json::parse(*text, nullptr, false);
  if (!stats.is_object()) return Failure{"/control/stats is not a JSON object: " + *text};
  // Filled by position, so the order must follow CloudStats. A missing counter becomes -1, which
  // no test can mistake for a real zero.
  return CloudStats{stats.value("connections", -1L),    stats.value("plain_connections", -1L),
                    stats.value("token_requests", -1L), stats.value("data_requests", -1L),
                    stats.value("events", -1L),         stats.value("dropped", -1L)};
}

Result<CloudEvents> FakeCloud::Events() {
  auto text = Control("GET", "events");
  if (!text) return text.failure();
  // Ordered, so that an element's text keeps its keys as the cloud kept them.
  auto streams = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!streams.is_object()) return Failure{"/control/events is not a JSON object: " + *text};
  CloudEvents events;
  for (const auto& [stream, list] : streams.items()) {
    if (!list.is_array()) return Failure{"/control/events: " + stream + " is not an array"};
    // Creates the entry before the loop, so a stream with an empty list still appears in the
    // result.
    auto& texts = events[stream];
    for (const auto& element : list) texts.push_back(element.dump());
  }
  return events;
}

// Counts over the whole record file, so `count` is a total and not the number since an earlier
// wait. The needle has no blank after the colon and depends on the record being compact JSON.
testing::AssertionResult FakeCloud::WaitForRequests(std::string_view kind, std::size_t count,
                                                    Deadline deadline) {
  // One JSON object per line, keys sorted, written before the answer goes out.
  std::string needle = "\"kind\":\"" + std::string(kind) + "\"";
  return WaitForFileText(dir_ / "requests.jsonl", TextMatcher::Occurrences(needle, count), deadline,
                         process_.EndFd(), "fake_cloud's record");
}

// Open logs in as users.front(), so a test may replace the list but must not leave it empty.
CloudGateway::CloudGateway() {
  config.plainPort = std::to_string(FreePort());
  config.users = {{"sensor", "s3cret-Pw"}};
  config.maxClient = 64;
}

// Fills in only what is still empty, so a test that wants another endpoint has to set its URL
// before this call.
testing::AssertionResult CloudGateway::StartCloud(const FakeCloudOptions& options) {
  if (auto up = cloud.Start(options); !up) return up;
  if (config.tokenUrl.empty()) config.tokenUrl = cloud.TokenUrl();
  if (config.baseUrl.empty()) config.baseUrl = cloud.BaseUrl();
  if (config.caFile.empty()) config.caFile = cloud.CaFile().string();
  return testing::AssertionSuccess();
}

// The config is written here; later changes to `config` do not reach the file unless this runs
// again.
testing::AssertionResult CloudGateway::StartBroker() {
  broker.WriteConfig(config);
  // A proxy set for the test run must not take loopback traffic elsewhere.
  const std::string local = "127.0.0.1,127.0.0.2,localhost";
  StartOptions options{.env = {{"NO_PROXY", local}, {"no_proxy", local}},
                       .workingDir = workingDir,
                       .fileSizeLimit = fileSizeLimit};
  if (auto started = broker.StartListening(options); !started) return started;
  // Which line ends the start-up depends on the config: the TLS listener's, or the one saying it
  // is skipped.
  if (config.tlsEnable) {
    return broker.WaitTlsListening(static_cast<std::uint16_t>(std::stoi(config.tlsPort)));
  }
  return broker.WaitForLog("TLS disabled in config, skipping TLS listener\n");
}

testing::AssertionResult CloudGateway::Start(const FakeCloudOptions& options) {
  if (auto up = StartCloud(options); !up) return up;
  return StartBroker();
}

testing::AssertionResult CloudGateway::Open(MqttClient& client, const std::string& clientId) {
  if (auto connected = client.Connect(Port()); !connected) return connected;
  ConnectPacket connect;
  connect.level = 4;
  connect.clientId = clientId;
  // In MQTT a keep alive of 0 turns the idle timeout off, so a client may sit silent while a test
  // waits.
  connect.keepAlive = 0;
  connect.user = config.users.front().name;
  connect.password = config.users.front().password;
  if (auto sent = client.Send(connect.Encode()); !sent) return sent;
  return client.ExpectRead(HexBytes("20 02 00 00"));
}

// Joins the packets in payload order before sending, so the broker can find several of them in one
// read.
testing::AssertionResult CloudGateway::PublishAll(MqttClient& client, const std::string& topic,
                                                  const std::vector<std::string>& payloads) {
  Bytes all;
  for (const auto& p : payloads) {
    const Bytes one = test::Publish(4, topic, p);
    all.insert(all.end(), one.begin(), one.end());
  }
  return client.Send(all);
}

}  // namespace hollenby::test
