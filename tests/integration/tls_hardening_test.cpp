// TLS on both sides of the broker. The listener takes TLS 1.2 and newer only
// and no weak cipher suite, as the openssl command-line client sees it; the
// uploads refuse a cloud whose certificate does not name the host they asked
// for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_fixture.h"
#include "harness.h"
#include "robustness_support.h"

namespace hollenby::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// ---------------------------------------------------------------------------
// The openssl command-line client.

fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

struct OpenSslRun {
  std::optional<ExitStatus> status;  // none: it did not end in time
  std::string output;                // stdout, then stderr
};

OpenSslRun RunOpenSsl(const std::vector<std::string>& args) {
  static const fs::path openssl = FindProgram("openssl");
  TempDir dir;
  SpawnOptions spawn{.program = openssl,
                     .args = args,
                     .workingDir = dir.path(),
                     .env = {},
                     .unsetEnv = {"OPENSSL_CONF"},
                     .stdoutFile = dir / "out.txt",
                     .stderrFile = dir / "err.txt",
                     .uid = {},
                     .gid = {}};
  auto child = ChildProcess::Spawn(spawn);
  if (!child) return {std::nullopt, "spawn openssl: " + child.failure().message};
  OpenSslRun run;
  run.status = child->WaitExit(10s);
  if (!run.status) child->Kill();
  run.output = ReadFileText(dir / "out.txt") + ReadFileText(dir / "err.txt");
  return run;
}

// What the handshake came to: the protocol and suite, or the reason it failed.
struct Handshake {
  bool established = false;
  std::string protocol;
  std::string cipher;
  std::string output;
};

Handshake SClient(std::uint16_t port, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"s_client",    "-connect",  "127.0.0.1:" + std::to_string(port),
                                   "-servername", "localhost", "-brief"};
  args.insert(args.end(), options.begin(), options.end());
  OpenSslRun run = RunOpenSsl(args);
  Handshake h;
  h.output = run.output;
  h.established = run.output.find("CONNECTION ESTABLISHED") != std::string::npos;
  std::smatch m;
  if (std::regex_search(run.output, m, std::regex(R"(Protocol version: (\S+))"))) {
    h.protocol = m[1];
  }
  if (std::regex_search(run.output, m, std::regex(R"(Ciphersuite: (\S+))"))) h.cipher = m[1];
  return h;
}

// The TLS 1.2 suites that this openssl can offer for a cipher string; empty
// when it has none of them (its library then has none for a server either).
std::vector<std::string> OfferableSuites(const std::string& cipherString) {
  OpenSslRun run = RunOpenSsl({"ciphers", "-tls1_2", "-s", cipherString});
  std::vector<std::string> suites;
  if (!run.status || *run.status != ExitStatus::Exited(0)) return suites;
  std::istringstream list(run.output);
  for (std::string suite; std::getline(list, suite, ':');) {
    while (!suite.empty() && (suite.back() == '\n' || suite.back() == '\r')) suite.pop_back();
    if (!suite.empty()) suites.push_back(suite);
  }
  return suites;
}

// ---------------------------------------------------------------------------
// Certificates for the listener: the harness's EC one, and an RSA one, since
// RSA-authenticated suites can only be chosen with an RSA certificate.

enum class KeyKind : std::uint8_t { kEc, kRsa };

struct ListenerCertificates {
  TempDir dir;
  std::string error;
  fs::path ecCert, ecKey, rsaCert, rsaKey;
};

ListenerCertificates MakeCertificates() {
  ListenerCertificates c;
  auto ec = MakeTestCertificate(c.dir.path());
  if (!ec) {
    c.error = ec.failure().message;
    return c;
  }
  c.ecCert = ec->certFile;
  c.ecKey = ec->keyFile;
  c.rsaCert = c.dir / "rsa-cert.pem";
  c.rsaKey = c.dir / "rsa-key.pem";
  OpenSslRun rsa =
      RunOpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                  "-keyout", c.rsaKey.string(), "-out", c.rsaCert.string()});
  if (!rsa.status || *rsa.status != ExitStatus::Exited(0)) c.error = "openssl req: " + rsa.output;
  return c;
}

// Made once for the whole run; an RSA key takes a moment.
const ListenerCertificates& Certificates() {
  static const ListenerCertificates made = MakeCertificates();
  return made;
}

// A broker with its TLS listener on, serving the certificate of that kind.
struct TlsBroker {
  TestConfig config;
  BrokerProcess broker;
  std::uint16_t tlsPort = 0;

  testing::AssertionResult Start(KeyKind kind) {
    const auto& certs = Certificates();
    if (!certs.error.empty()) return testing::AssertionFailure() << certs.error;
    config.plainPort = std::to_string(FreePort());
    tlsPort = FreePort();
    config.tlsPort = std::to_string(tlsPort);
    config.tlsEnable = true;
    config.certPem = (kind == KeyKind::kEc ? certs.ecCert : certs.rsaCert).string();
    config.keyPem = (kind == KeyKind::kEc ? certs.ecKey : certs.rsaKey).string();
    broker.WriteConfig(config);
    if (auto up = broker.StartListening(); !up) return up;
    return broker.WaitTlsListening(tlsPort);
  }
};

// ---------------------------------------------------------------------------
// Protocol versions.

struct VersionCase {
  std::string name;
  std::string option;      // of s_client
  std::string negotiated;  // empty: the broker must refuse it
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class TlsVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(TlsVersion, OnlyTls12AndNewerAreTaken) {
  const VersionCase& c = GetParam();
  TlsBroker tls;
  ASSERT_TRUE(tls.Start(KeyKind::kEc));
  // Security level 0 lets the client offer the old versions at all, so that
  // a refusal is the broker's.
  Handshake h = SClient(tls.tlsPort, {c.option, "-cipher", "DEFAULT:@SECLEVEL=0"});
  if (c.negotiated.empty()) {
    EXPECT_FALSE(h.established) << h.output;
    // The broker's alert, not a client that found nothing to offer.
    EXPECT_THAT(h.output, HasSubstr("alert protocol version"));
    EXPECT_THAT(h.output, Not(HasSubstr("no protocols available")));
  } else {
    EXPECT_TRUE(h.established) << h.output;
    EXPECT_EQ(h.protocol, c.negotiated) << h.output;
  }
  // The broker goes on serving.
  TlsMqttClient client({.caFile = Certificates().ecCert});
  ASSERT_TRUE(client.Connect(tls.tlsPort));
}

INSTANTIATE_TEST_SUITE_P(TlsHardening, TlsVersion,
                         testing::Values(VersionCase{"Tls10", "-tls1", ""},
                                         VersionCase{"Tls11", "-tls1_1", ""},
                                         VersionCase{"Tls12", "-tls1_2", "TLSv1.2"},
                                         VersionCase{"Tls13", "-tls1_3", "TLSv1.3"}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Cipher suites, offered over TLS 1.2 (TLS 1.3 has only sound ones).

struct CipherCase {
  std::string name;
  KeyKind key;
  std::string cipherString;  // what the client offers, @SECLEVEL=0 added
  bool taken;                // a sound suite among them: the handshake succeeds
};

void PrintTo(const CipherCase& c, std::ostream* out) { *out << c.name; }

class TlsCipher : public testing::TestWithParam<CipherCase> {};

TEST_P(TlsCipher, NoWeakSuiteIsTaken) {
  const CipherCase& c = GetParam();
  // Security level 0 lets the client offer every weak suite it has.
  const std::string offer = c.cipherString + ":@SECLEVEL=0";
  const auto offerable = OfferableSuites(offer);
  if (offerable.empty()) {
    GTEST_SKIP() << "this OpenSSL has no suite for \"" << c.cipherString
                 << "\", so neither the client nor a broker built on it can use one";
  }
  TlsBroker tls;
  ASSERT_TRUE(tls.Start(c.key));
  Handshake h = SClient(tls.tlsPort, {"-tls1_2", "-cipher", offer});
  if (!c.taken) {
    EXPECT_FALSE(h.established) << "took " << h.cipher << " of "
                                << testing::PrintToString(offerable);
    // The broker's alert: it shares none of the offered suites.
    EXPECT_THAT(h.output, HasSubstr("alert handshake failure"));
    return;
  }
  ASSERT_TRUE(h.established) << h.output;
  // Forward secret and authenticated encryption, nothing else.
  EXPECT_TRUE(std::regex_match(
      h.cipher,
      std::regex(R"((ECDHE|DHE)-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305))")))
      << h.cipher;
}

std::vector<CipherCase> CipherCases() {
  struct Offer {
    std::string name;
    std::string cipherString;
    bool taken = false;
  };
  // 3DES, RC4 and export suites are gone from this OpenSSL altogether, so
  // neither side can offer them; they need no case.
  const Offer offers[] = {
      {"Aes128Sha", "AES128-SHA"},
      {"Null", "eNULL"},
      {"Anonymous", "aNULL"},
      {"Md5", "MD5"},
      // Every suite with MAC-then-encrypt (CBC) or no encryption at all.
      {"EveryNonAeadSuite", "ALL:COMPLEMENTOFALL:eNULL:!AESGCM:!CHACHA20:!AESCCM:!ARIAGCM"},
      // Every suite whose keys an eavesdropper with the server key recovers.
      {"EveryStaticRsaSuite", "ALL:COMPLEMENTOFALL:eNULL:!kECDHE:!kDHE"},
      // Control: offered everything, the broker picks a sound suite.
      {"EverythingGetsASoundSuite", "ALL:COMPLEMENTOFALL:eNULL", true},
  };
  std::vector<CipherCase> cases;
  for (const auto& [kind, suffix] :
       {std::pair{KeyKind::kEc, "WithEcKey"}, std::pair{KeyKind::kRsa, "WithRsaKey"}}) {
    for (const Offer& o : offers) {
      cases.push_back({o.name + suffix, kind, o.cipherString, o.taken});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TlsHardening, TlsCipher, testing::ValuesIn(CipherCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The uploads verify the cloud's certificate against the host they asked
// for. fake_cloud's certificate names 127.0.0.1 and localhost; a relay on
// 127.0.0.2 reaches the same server under a name it does not carry.

struct HostCase {
  std::string name;
  std::string relayAddress;
  bool tokenThroughRelay;  // otherwise the data endpoint
  std::vector<std::string> linesPerUpload;
  std::string refusal;  // the line that must name the host; empty: none
  long tokenRequests;   // that reach the cloud, per upload
  long dataRequests;
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class UploadHostName : public testing::TestWithParam<HostCase> {};

TEST_P(UploadHostName, MustMatchTheCertificate) {
  const HostCase& c = GetParam();
  constexpr long kUploads = 2;
  CloudRig rig;
  ASSERT_TRUE(rig.StartCloud());
  // Short-lived, so that every upload asks for one.
  ASSERT_TRUE(rig.cloud.AnswerToken({{"body", R"({"access_token":"t","expires_in":3000})"}}));
  LoopbackRelay relay(c.relayAddress, rig.cloud.Port());
  ASSERT_TRUE(relay.Open());
  const std::string through = "https://" + c.relayAddress + ":" + std::to_string(relay.Port());
  if (c.tokenThroughRelay) {
    rig.config.tokenUrl = through + "/token";
  } else {
    rig.config.baseUrl = through;
  }
  ASSERT_TRUE(rig.StartBroker());

  MqttClient client;
  ASSERT_TRUE(rig.Open(client, 4));
  for (long i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(rig.Publish(client, 4, "plant/temp", "v" + std::to_string(i)));
  }
  for (const auto& line : c.linesPerUpload) {
    ASSERT_TRUE(rig.broker.WaitForLog(TextMatcher::Occurrences(line, kUploads), 10s)) << line;
  }

  if (!c.refusal.empty()) {
    long naming = 0;
    for (const auto& line : SplitLines(rig.broker.LogText())) {
      naming +=
          line.find(c.refusal) != line.npos && line.find("'" + c.relayAddress + "'") != line.npos;
    }
    EXPECT_EQ(naming, kUploads) << rig.broker.LogText();
  }
  // The handshake took place, through the relay to the real server ...
  EXPECT_GE(relay.Accepted(), 1);
  // ... and no request followed it where the name did not match.
  auto stats = rig.cloud.Stats();
  ASSERT_TRUE(stats) << stats.failure().message;
  EXPECT_EQ(stats->tokenRequests, c.tokenRequests * kUploads);
  EXPECT_EQ(stats->dataRequests, c.dataRequests * kUploads);
}

INSTANTIATE_TEST_SUITE_P(
    TlsHardening, UploadHostName,
    testing::Values(
        HostCase{"DataEndpointUnderAnotherName",
                 "127.0.0.2",
                 false,
                 {"Error sending to AVEVA: "},
                 "Error sending to AVEVA: ",
                 1,
                 0},
        // The second upload may take the first one's failure, remembered for
        // a second, instead of a request of its own: each upload's own line
        // names the host.
        HostCase{"TokenEndpointUnderAnotherName",
                 "127.0.0.2",
                 true,
                 {" Failed to get token: ", SentLine("v")},
                 " Failed to get token: ",
                 0,
                 1},
        // Control: the same relay under a name the certificate carries.
        HostCase{"DataEndpointUnderItsOwnName", "127.0.0.1", false, {SentLine("v")}, "", 1, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hollenby::test
