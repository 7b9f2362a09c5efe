// GCC 12 sees an overlap in std::string's assignment from a literal once it
// is inlined into the case table's lambdas; there is none (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/password.h"

namespace hollenby {
namespace {

using ::testing::HasSubstr;

// Writes a missing bound as "absent", so that a dump tells it apart from one set to 0.
std::string Optional(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "absent";
}

// Every field the file can set, one per line, quoted so white space shows in a diff.
std::string Dump(const Config& c) {
  std::ostringstream o;
  for (const User& u : c.Broker.Users) {
    o << "User " << std::quoted(u.Username) << ' ' << std::quoted(u.Password) << ' '
      << std::quoted(u.Permission) << '\n';
  }
  o << "MaxPacketSize " << c.Broker.MaxPacketSize << '\n'
    << "Ports.Plain " << std::quoted(c.Broker.Ports.Plain) << '\n'
    << "Ports.TLS " << std::quoted(c.Broker.Ports.TLS) << '\n'
    << "TLS.Enable " << c.Broker.TLS.Enable << '\n'
    << "TLS.CertPem " << std::quoted(c.Broker.TLS.CertPem) << '\n'
    << "TLS.KeyPem " << std::quoted(c.Broker.TLS.KeyPem) << '\n'
    << "TopicAliasMaximum " << c.Broker.TopicAliasMaximum << '\n'
    << "TopicAliasBytes " << c.Broker.TopicAliasBytes << '\n'
    << "LogRotation.MaxBytes " << c.Broker.LogRotation.MaxBytes << '\n'
    << "LogRotation.Keep " << c.Broker.LogRotation.Keep << '\n'
    << "MaxPendingClients " << Optional(c.Broker.MaxPendingClients) << '\n'
    << "MaxPendingPerAddress " << Optional(c.Broker.MaxPendingPerAddress) << '\n'
    << "MaxRefusalsInProgress " << Optional(c.Broker.MaxRefusalsInProgress) << '\n'
    << "MaxClient " << c.Client.MaxClient << '\n';
  for (const AddressRange& r : c.Broker.TrustedProxies) o << "TrustedProxy " << r.Text() << '\n';
  o << "TenantId " << std::quoted(c.Connect.TenantId) << '\n'
    << "NamespaceId " << std::quoted(c.Connect.NamespaceId) << '\n'
    << "StreamId " << std::quoted(c.Connect.StreamId) << '\n'
    << "ClientId " << std::quoted(c.Connect.ClientId) << '\n'
    << "ClientSecret " << std::quoted(c.Connect.ClientSecret) << '\n'
    << "TokenUrl " << std::quoted(c.Connect.TokenUrl) << '\n'
    << "Scope " << std::quoted(c.Connect.Scope) << '\n'
    << "BaseUrl " << std::quoted(c.Connect.BaseUrl) << '\n'
    << "CaFile " << std::quoted(c.Connect.CaFile) << '\n'
    << "Queue.File " << std::quoted(c.Connect.Queue.File) << '\n'
    << "Queue.MaxBytes " << c.Connect.Queue.MaxBytes << '\n'
    << "Queue.BatchEvents " << c.Connect.Queue.BatchEvents << '\n'
    << "Queue.BatchBytes " << c.Connect.Queue.BatchBytes << '\n'
    << "Queue.RequestsInFlight " << c.Connect.Queue.RequestsInFlight << '\n'
    << "Compression " << (c.Connect.Compression == BodyCompression::kGzip ? "gzip" : "none")
    << '\n';
  return o.str();
}

// Sets at least one value in each main section, but leaves out the queue and the three admission
// bounds, which must then keep their defaults. The element is spelt Tls where the field is TLS,
// and names match by case.
const char* const kComplete = R"(<?xml version="1.0" encoding="UTF-8"?>
<Config>
  <ConnectConfig>
    <TenantId>tenant</TenantId>
    <NamespaceId>ns</NamespaceId>
    <StreamId>stream</StreamId>
    <ClientId>cid</ClientId>
    <ClientSecret>secret</ClientSecret>
    <TokenUrl>https://login.example/token</TokenUrl>
    <Scope>api</Scope>
    <BaseUrl>https://127.0.0.1:8443</BaseUrl>
    <CaFile>/etc/ca.pem</CaFile>
  </ConnectConfig>
  <ClientConfig><MaxClient>100</MaxClient></ClientConfig>
  <BrokerConfig>
    <Users>
      <User><UserName>alice</UserName><Password>pw1</Password><Permission>Yes</Permission></User>
      <User><UserName>bob</UserName><Password>pw2</Password><Permission>No</Permission></User>
    </Users>
    <MaxPacketSize>65536</MaxPacketSize>
    <Ports><Plain>1883</Plain><Tls>8883</Tls></Ports>
    <Tls><Enable>true</Enable><CertPem>cert.pem</CertPem><KeyPem>key.pem</KeyPem></Tls>
    <TopicAliasMaximum>16</TopicAliasMaximum>
    <TopicAliasBytes>4096</TopicAliasBytes>
    <LogRotation><MaxBytes>10485760</MaxBytes><Keep>3</Keep></LogRotation>
  </BrokerConfig>
</Config>
)";

// Applies the values of kComplete to a default record; the two must be changed together. It serves
// both the "Complete" case, decoded from memory, and the test that loads the same text from a
// file.
void ExpectComplete(Config& c) {
  c.Broker.Users = {{"alice", "pw1", "Yes"}, {"bob", "pw2", "No"}};
  c.Broker.MaxPacketSize = 65536;
  // The order is plain, TLS, then a third member that Dump doesn't print.
  c.Broker.Ports = {"1883", "8883", ""};
  c.Broker.TLS.Enable = true;
  c.Broker.TLS.CertPem = "cert.pem";
  c.Broker.TLS.KeyPem = "key.pem";
  c.Broker.TopicAliasMaximum = 16;
  c.Broker.TopicAliasBytes = 4096;
  c.Broker.LogRotation = {10485760, 3};
  c.Client.MaxClient = 100;
  c.Connect.TenantId = "tenant";
  c.Connect.NamespaceId = "ns";
  c.Connect.StreamId = "stream";
  c.Connect.ClientId = "cid";
  c.Connect.ClientSecret = "secret";
  c.Connect.TokenUrl = "https://login.example/token";
  c.Connect.Scope = "api";
  c.Connect.BaseUrl = "https://127.0.0.1:8443";
  c.Connect.CaFile = "/etc/ca.pem";
}

std::string Broker(const std::string& inner) {
  return "<Config><BrokerConfig>" + inner + "</BrokerConfig></Config>";
}
// Same layout for the connection section, with the same effect on line numbers.
std::string Connect(const std::string& inner) {
  return "<Config><ConnectConfig>" + inner + "</ConnectConfig></Config>";
}

// A document that must load, with the changes it makes to a default record. An empty function says
// that the document must change nothing.
struct DecodeCase {
  const char* name;
  std::string xml;
  std::function<void(Config&)> expect;  // applied to a default record
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// object's raw bytes, so it has to stay in the namespace of the type.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// The assertion stops before *got is read from a failed result, and it prints the decoder's
// message. After that a mismatch shows as a line by line difference of the two dumps.
TEST_P(DecodeTest, GivesRecord) {
  const auto& param = GetParam();
  Result<Config> got = DecodeConfig(param.xml);
  ASSERT_TRUE(got.ok()) << got.failure().message;
  // Starts from the same defaults as the decoder, so what the case doesn't mention must come out
  // untouched.
  Config want;
  param.expect(want);
  EXPECT_EQ(Dump(*got), Dump(want));
}

INSTANTIATE_TEST_SUITE_P(
    Config, DecodeTest,
    ::testing::Values(
        DecodeCase{"Complete", kComplete, ExpectComplete},
        DecodeCase{"EmptyRootGivesDefaults", "<Config/>", [](Config&) {}},
        DecodeCase{"RootNameIsFree",
                   "<Whatever><ClientConfig><MaxClient>5</MaxClient></ClientConfig></Whatever>",
                   [](Config& c) { c.Client.MaxClient = 5; }},
        DecodeCase{"IntegerWithWhiteSpaceAround",
                   Broker("<MaxPacketSize> \t1024\r\n </MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = 1024; }},
        DecodeCase{"IntegerPlusSign", Broker("<MaxPacketSize>+42</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = 42; }},
        DecodeCase{"IntegerNegative", Broker("<MaxPacketSize>-7</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = -7; }},
        DecodeCase{"IntegerLeadingZeros", Broker("<MaxPacketSize>007</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = 7; }},
        DecodeCase{"IntegerMax", Broker("<MaxPacketSize>9223372036854775807</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = INT64_MAX; }},
        DecodeCase{"IntegerMin", Broker("<MaxPacketSize>-9223372036854775808</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = INT64_MIN; }},
        DecodeCase{"EmptyIntegerIsZero",
                   "<Config><BrokerConfig><MaxPacketSize/></BrokerConfig>"
                   "<ClientConfig><MaxClient></MaxClient></ClientConfig></Config>",
                   [](Config&) {}},
        // Absent, the alias bounds keep their defaults; present, they follow
        // the rules of every integer.
        DecodeCase{"AliasBoundsAbsentKeepTheirDefaults", Broker("<MaxPacketSize>9</MaxPacketSize>"),
                   [](Config& c) {
                     c.Broker.MaxPacketSize = 9;
                     EXPECT_EQ(c.Broker.TopicAliasMaximum, 1024);
                     EXPECT_EQ(c.Broker.TopicAliasBytes, 65536);
                   }},
        DecodeCase{"AliasBoundsEmptyAreZero",
                   Broker("<TopicAliasMaximum/><TopicAliasBytes></TopicAliasBytes>"),
                   [](Config& c) {
                     c.Broker.TopicAliasMaximum = 0;
                     c.Broker.TopicAliasBytes = 0;
                   }},
        DecodeCase{"AliasBoundsTrimmedAndSigned",
                   Broker("<TopicAliasMaximum> +70000\n</TopicAliasMaximum>"
                          "<TopicAliasBytes>-1</TopicAliasBytes>"),
                   [](Config& c) {
                     c.Broker.TopicAliasMaximum = 70000;
                     c.Broker.TopicAliasBytes = -1;
                   }},
        DecodeCase{"AliasBoundsOnlyBelowBrokerConfig",
                   "<Config><ClientConfig><TopicAliasMaximum>5</TopicAliasMaximum>"
                   "</ClientConfig><TopicAliasBytes>5</TopicAliasBytes></Config>",
                   [](Config&) {}},
        // Absent, the log is never rotated; present, the bounds follow the
        // rules of every integer.
        DecodeCase{"LogRotationAbsentIsOff", Broker("<MaxPacketSize>9</MaxPacketSize>"),
                   [](Config& c) {
                     c.Broker.MaxPacketSize = 9;
                     EXPECT_EQ(c.Broker.LogRotation.MaxBytes, 0);
                     EXPECT_EQ(c.Broker.LogRotation.Keep, 5);
                   }},
        DecodeCase{"LogRotationKeepAbsentKeepsItsDefault",
                   Broker("<LogRotation><MaxBytes> 1000000\n</MaxBytes></LogRotation>"),
                   [](Config& c) {
                     c.Broker.LogRotation = {1000000, 5};
                   }},
        DecodeCase{"LogRotationEmptyIsZero",
                   Broker("<LogRotation><MaxBytes/><Keep></Keep></LogRotation>"),
                   [](Config& c) {
                     c.Broker.LogRotation = {0, 0};
                   }},
        DecodeCase{"LogRotationSigned",
                   Broker("<LogRotation><Keep>-2</Keep><MaxBytes>+64</MaxBytes></LogRotation>"),
                   [](Config& c) {
                     c.Broker.LogRotation = {64, -2};
                   }},
        DecodeCase{"LogRotationOnlyBelowBrokerConfig",
                   "<Config><LogRotation><MaxBytes>5</MaxBytes></LogRotation><BrokerConfig>"
                   "<MaxBytes>5</MaxBytes><Keep>1</Keep></BrokerConfig></Config>",
                   [](Config&) {}},
        // The admission bounds: absent, derived later; present, integers.
        DecodeCase{"AdmissionBoundsAbsentStayAbsent", Broker("<MaxPacketSize>9</MaxPacketSize>"),
                   [](Config& c) { c.Broker.MaxPacketSize = 9; }},
        DecodeCase{"AdmissionBoundsRead",
                   Broker("<MaxPendingClients> 12 </MaxPendingClients>"
                          "<MaxPendingPerAddress>-3</MaxPendingPerAddress>"
                          "<MaxRefusalsInProgress/>"),
                   [](Config& c) {
                     c.Broker.MaxPendingClients = 12;
                     c.Broker.MaxPendingPerAddress = -3;
                     c.Broker.MaxRefusalsInProgress = 0;
                   }},
        // Trusted proxies: addresses and ranges, host bits cleared, an
        // IPv4-mapped form taken as IPv4.
        DecodeCase{
            "TrustedProxiesRead",
            Broker("<ProxyProtocol><TrustedProxy> 10.1.2.3/8 </TrustedProxy>"
                   "<TrustedProxy>192.0.2.7</TrustedProxy>"
                   "<TrustedProxy>2001:db8::1/32</TrustedProxy>"
                   "<TrustedProxy>::ffff:127.0.0.1</TrustedProxy></ProxyProtocol>"),
            [](Config& c) {
              for (const char* r : {"10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "127.0.0.1"}) {
                c.Broker.TrustedProxies.push_back(*AddressRange::Parse(r));
              }
            }},
        DecodeCase{"ProxyProtocolWithoutProxiesIsOff", Broker("<ProxyProtocol/>"), [](Config&) {}},
        // Queued delivery: off without a file; the bounds keep their defaults
        // until given.
        DecodeCase{"QueueAbsentIsOff", Connect("<TenantId>t</TenantId>"),
                   [](Config& c) {
                     c.Connect.TenantId = "t";
                     EXPECT_TRUE(c.Connect.Queue.File.empty());
                     EXPECT_EQ(c.Connect.Queue.MaxBytes, std::int64_t{1} << 30);
                     EXPECT_EQ(c.Connect.Queue.BatchEvents, 10000);
                     EXPECT_EQ(c.Connect.Queue.BatchBytes, 1 << 20);
                     EXPECT_EQ(c.Connect.Queue.RequestsInFlight, 16);
                   }},
        DecodeCase{"QueueFileAloneKeepsTheDefaults",
                   Connect("<Queue><File>\n  queue.db  </File></Queue>"),
                   [](Config& c) { c.Connect.Queue.File = "queue.db"; }},
        DecodeCase{"QueueBoundsRead",
                   Connect("<Queue><File>q.db</File><MaxBytes> 4096 </MaxBytes>"
                           "<BatchEvents>7</BatchEvents><BatchBytes>+300</BatchBytes>"
                           "<RequestsInFlight>1</RequestsInFlight></Queue>"),
                   [](Config& c) {
                     c.Connect.Queue = {"q.db", 4096, 7, 300, 1};
                   }},
        // Compressed bodies: off unless asked for; the words as HTTP writes
        // them, in any case, white space around them ignored.
        DecodeCase{"CompressionAbsentIsNone", Connect("<TenantId>t</TenantId>"),
                   [](Config& c) {
                     c.Connect.TenantId = "t";
                     EXPECT_EQ(c.Connect.Compression, BodyCompression::kNone);
                   }},
        DecodeCase{"CompressionEmptyIsNone", Connect("<Compression/>"), [](Config&) {}},
        DecodeCase{"CompressionNone", Connect("<Compression> none </Compression>"), [](Config&) {}},
        DecodeCase{"CompressionGzip", Connect("<Compression>gzip</Compression>"),
                   [](Config& c) { c.Connect.Compression = BodyCompression::kGzip; }},
        DecodeCase{"CompressionGzipAnyCase", Connect("<Compression>\n  GZip\n</Compression>"),
                   [](Config& c) { c.Connect.Compression = BodyCompression::kGzip; }},
        // The service's limits, with room for gzip's growth.
        DecodeCase{"LargestBatchBytes", Connect("<Queue><BatchBytes>28000000</BatchBytes></Queue>"),
                   [](Config& c) { c.Connect.Queue.BatchBytes = 28'000'000; }},
        DecodeCase{"QueueOnlyBelowConnectConfig",
                   "<Config><BrokerConfig><Queue><File>q.db</File></Queue></BrokerConfig>"
                   "<Queue><File>q.db</File></Queue></Config>",
                   [](Config&) {}},
        DecodeCase{"EmptyBooleanIsFalse", Broker("<Tls><Enable/><CertPem>c</CertPem></Tls>"),
                   [](Config& c) { c.Broker.TLS.CertPem = "c"; }},
        DecodeCase{"BooleanTrimmed", Broker("<Tls><Enable>\n  True\n</Enable></Tls>"),
                   [](Config& c) { c.Broker.TLS.Enable = true; }},
        DecodeCase{
            "TextKeepsSurroundingWhiteSpace",
            Broker("<Users><User><UserName> alice</UserName>"
                   "<Password>\tpw \n</Password><Permission>Yes </Permission></User></Users>"),
            [](Config& c) {
              c.Broker.Users = {{" alice", "\tpw \n", "Yes "}};
            }},
        DecodeCase{"UsersFromEveryUsersBlockInOrder",
                   "<Config><BrokerConfig><Users><User><UserName>a</UserName></User></Users>"
                   "<MaxPacketSize>1</MaxPacketSize>"
                   "<Users><User><UserName>b</UserName></User><User/></Users></BrokerConfig>"
                   "<BrokerConfig><Users><User><UserName>c</UserName></User></Users>"
                   "</BrokerConfig></Config>",
                   [](Config& c) {
                     c.Broker.Users = {{"a", "", ""}, {"b", "", ""}, {"", "", ""}, {"c", "", ""}};
                     c.Broker.MaxPacketSize = 1;
                   }},
        DecodeCase{"UserFieldsOnlyFromOwnChildren",
                   Broker("<Users><UserName>stray</UserName><User><UserName>a</UserName>"
                          "<Password>p</Password></User><Password>stray</Password>"
                          "<User><Permission>Yes</Permission><x><UserName>deep</UserName></x>"
                          "</User></Users>"),
                   [](Config& c) {
                     c.Broker.Users = {{"a", "p", ""}, {"", "", "Yes"}};
                   }},
        DecodeCase{"LastOccurrenceWins",
                   "<Config><BrokerConfig><MaxPacketSize>1</MaxPacketSize>"
                   "<Ports><Plain>1</Plain></Ports><MaxPacketSize>2</MaxPacketSize>"
                   "<Ports><Plain>2</Plain></Ports></BrokerConfig>"
                   "<ConnectConfig><TenantId>x</TenantId><TenantId>y</TenantId></ConnectConfig>"
                   "<ConnectConfig><Scope>s</Scope></ConnectConfig>"
                   "<BrokerConfig><Tls><Enable>1</Enable></Tls><Tls><Enable>0</Enable></Tls>"
                   "<Users><User><UserName>u</UserName><UserName>v</UserName></User></Users>"
                   "</BrokerConfig></Config>",
                   [](Config& c) {
                     c.Broker.MaxPacketSize = 2;
                     c.Broker.Ports.Plain = "2";
                     c.Connect.TenantId = "y";
                     c.Connect.Scope = "s";
                     c.Broker.Users = {{"v", "", ""}};
                   }},
        DecodeCase{"LaterEmptyOccurrenceClears",
                   Broker("<MaxPacketSize>5</MaxPacketSize><MaxPacketSize/>"
                          "<Ports><Plain>1883</Plain><Plain></Plain></Ports>"),
                   [](Config&) {}},
        DecodeCase{"NamesMatchCase",
                   "<Config><brokerconfig><MaxPacketSize>5</MaxPacketSize></brokerconfig>"
                   "<BrokerConfig><maxPacketSize>6</maxPacketSize><ports><Plain>1</Plain></ports>"
                   "<Ports><plain>2</plain><TLS>3</TLS></Ports></BrokerConfig></Config>",
                   [](Config&) {}},
        DecodeCase{"TwoTlsElements",
                   Broker("<Ports><Tls>8883</Tls></Ports><Tls>ignored<Enable>t</Enable></Tls>"),
                   [](Config& c) {
                     c.Broker.Ports.TLS = "8883";
                     c.Broker.TLS.Enable = true;
                   }},
        DecodeCase{"PathsMatchExactly",
                   "<Config><Extra><MaxPacketSize>1</MaxPacketSize></Extra>"
                   "<BrokerConfig><Extra><MaxPacketSize>2</MaxPacketSize></Extra>"
                   "<Enable>bogus</Enable><CertPem>x</CertPem></BrokerConfig>"
                   "<MaxClient>3</MaxClient><ClientConfig><Tls><Enable>maybe</Enable></Tls>"
                   "</ClientConfig></Config>",
                   [](Config&) {}},
        DecodeCase{
            "UnknownElementsAndAttributesIgnored",
            "<Config version='9'><Comment>hi</Comment><ClientConfig x=\"1\">"
            "<MaxClient unit=\"conn\">4</MaxClient><Other>bad</Other></ClientConfig></Config>",
            [](Config& c) { c.Client.MaxClient = 4; }},
        DecodeCase{"OwnCharacterDataOnly",
                   Connect("<TenantId>ab<x>zz</x>cd<!-- note -->ef<?pi data?>gh</TenantId>"
                           "<NamespaceId><TenantId>inner</TenantId></NamespaceId>"),
                   [](Config& c) { c.Connect.TenantId = "abcdefgh"; }},
        DecodeCase{
            "EntitiesAndCharacterReferences",
            Connect("<ClientSecret>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#xe9;</ClientSecret>"),
            [](Config& c) { c.Connect.ClientSecret = "<&>\"'AB\xc3\xa9"; }},
        DecodeCase{"InternalEntity",
                   "<!DOCTYPE Config [<!ENTITY host \"login.example\">]>"
                   "<Config><ConnectConfig><TokenUrl>https://&host;/t</TokenUrl>"
                   "</ConnectConfig></Config>",
                   [](Config& c) { c.Connect.TokenUrl = "https://login.example/t"; }},
        DecodeCase{"Cdata",
                   Connect("<ClientSecret> a<![CDATA[<b>&amp;]]>c </ClientSecret>"
                           "<Scope><![CDATA[]]></Scope>"),
                   [](Config& c) { c.Connect.ClientSecret = " a<b>&amp;c "; }},
        DecodeCase{"LineEndsNormalised",
                   Connect("<Scope>a\r\nb\rc\nd</Scope><StreamId><![CDATA[x\r\ny]]></StreamId>"),
                   [](Config& c) {
                     c.Connect.Scope = "a\nb\nc\nd";
                     c.Connect.StreamId = "x\ny";
                   }},
        DecodeCase{"CarriageReturnByReferenceKept", Connect("<Scope>a&#13;&#10;b</Scope>"),
                   [](Config& c) { c.Connect.Scope = "a\r\nb"; }},
        DecodeCase{"Utf8Text", Connect("<StreamId>Z\xc3\xbcrich \xe2\x9c\x93</StreamId>"),
                   [](Config& c) { c.Connect.StreamId = "Z\xc3\xbcrich \xe2\x9c\x93"; }},
        DecodeCase{"Utf8ByteOrderMark",
                   "\xef\xbb\xbf<Config><ClientConfig><MaxClient>2</MaxClient>"
                   "</ClientConfig></Config>",
                   [](Config& c) { c.Client.MaxClient = 2; }},
        DecodeCase{"DeclarationWithoutEncoding",
                   "<?xml version=\"1.0\"?><Config><ClientConfig><MaxClient>1</MaxClient>"
                   "</ClientConfig></Config>",
                   [](Config& c) { c.Client.MaxClient = 1; }},
        DecodeCase{"DeclarationEncodingAnyCase",
                   "<?xml version='1.0' encoding='uTf-8' standalone='yes'?>\n<!-- c -->\n"
                   "<?pi x?><Config><ClientConfig><MaxClient>1</MaxClient></ClientConfig></Config>",
                   [](Config& c) { c.Client.MaxClient = 1; }},
        DecodeCase{"ContentAfterRootNotRead",
                   "<Config><ClientConfig><MaxClient>3</MaxClient></ClientConfig></Config>"
                   "<Config><ClientConfig><MaxClient>4</MaxClient></ClientConfig></Config>"
                   " garbage </x> &undefined; <<< \xff\xfe",
                   [](Config& c) { c.Client.MaxClient = 3; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ASCII text widened to UTF-16 after the given byte order mark.
std::string Utf16(std::string mark, std::string_view ascii, bool bigEndian) {
  // Each ASCII character becomes two bytes, the zero byte first in big endian and last in little
  // endian: "<" gives 00 3C or 3C 00. `mark` is taken by value and grows into the result; an empty
  // one gives UTF-16 without a byte order mark.
  for (char c : ascii) {
    mark.push_back(bigEndian ? '\0' : c);
    mark.push_back(bigEndian ? c : '\0');
  }
  return mark;
}

// A document that must be refused, with the message expected. `partial` is for cases where a part
// of the text is enough to show the reason.
struct FailCase {
  const char* name;
  std::string xml;
  std::string message;  // the whole message, or a part of it when partial
  bool partial = false;
};

// Prints the name alone, since some of these documents hold NUL or other unprintable bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// One body serves the four suites of failures below; they differ in nothing but their tables.
class DecodeFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailureTest, Fails) {
  const auto& param = GetParam();
  Result<Config> got = DecodeConfig(param.xml);
  // The dump after << is built only when the assertion fails, that is when a record exists after
  // all, so *got is not read from a failed result.
  ASSERT_FALSE(got.ok()) << Dump(*got);
  if (param.partial) {
    EXPECT_THAT(got.failure().message, HasSubstr(param.message));
  } else {
    EXPECT_EQ(got.failure().message, param.message);
  }
}

// A value that starts like a stored hash but cannot be one fails the load,
// naming the user, instead of becoming a plain password equal to its text.
std::string UserWithPassword(const std::string& password) {
  // The name holds a space so that the messages show it quoted. The password goes into the XML
  // unescaped, so it must not contain "<" or "&".
  return Broker("<Users><User><UserName>meter 7</UserName><Password>" + password +
                "</Password><Permission>Yes</Permission></User></Users>");
}

std::string TrustedProxy(const std::string& value) {
  return Broker("\n<ProxyProtocol>\n<TrustedProxy>" + value + "</TrustedProxy></ProxyProtocol>");
}

INSTANTIATE_TEST_SUITE_P(
    TrustedProxies, DecodeFailureTest,
    ::testing::Values(
        FailCase{"NotAnAddress", TrustedProxy("haproxy.local"),
                 "invalid address \"haproxy.local\" in BrokerConfig/ProxyProtocol/TrustedProxy on "
                 "line 3: an IPv4 or IPv6 address, or a range in CIDR form such as 10.0.0.0/8"},
        FailCase{"Empty", TrustedProxy(""), "invalid address \"\" in", true},
        FailCase{"PrefixTooLong", TrustedProxy("10.0.0.0/33"), "invalid address \"10.0.0.0/33\"",
                 true},
        FailCase{"V6PrefixTooLong", TrustedProxy("::1/129"), "invalid address \"::1/129\"", true},
        FailCase{"PrefixNotANumber", TrustedProxy("10.0.0.0/x"), "invalid address", true},
        FailCase{"EmptyPrefix", TrustedProxy("10.0.0.0/"), "invalid address", true},
        FailCase{"ShortV4", TrustedProxy("10.1"), "invalid address", true}));

INSTANTIATE_TEST_SUITE_P(
    StoredPasswords, DecodeFailureTest,
    ::testing::Values(
        FailCase{"IterationsOverTheLimit",
                 UserWithPassword("$7$20000000$AAECAwQFBgcICQoL$"
                                  "lp0Cm29zl+CI/RXyXDKvLye7OxM3OuE6RMzgXTX/f3imS/"
                                  "pFh2Ur7yarLDpKRUKpB0tOj6l0UrRv41zqxmD4tg=="),
                 "user \"meter 7\": malformed password hash", true},
        FailCase{"NoHash", UserWithPassword("$7$101$AAECAwQFBgcICQoL$"),
                 "user \"meter 7\": malformed password hash", true},
        FailCase{"JustThePrefix", UserWithPassword("$7$"),
                 "user \"meter 7\": malformed password hash", true},
        FailCase{"WhiteSpaceBeforeAMalformedHash", UserWithPassword("\n    $7$x\n  "),
                 "user \"meter 7\": malformed password hash", true},
        FailCase{"OneByteHash", UserWithPassword("$7$101$AAECAwQFBgcICQoL$lg=="),
                 "user \"meter 7\": password hash too short (12 bytes of salt, 1 of hash; at "
                 "least 8 and 32)"},
        FailCase{"ShortSalt",
                 UserWithPassword("$7$101$AAECAw==$lp0Cm29zl+CI/RXyXDKvLye7OxM3OuE6RMzgXTX/f3imS/"
                                  "pFh2Ur7yarLDpKRUKpB0tOj6l0UrRv41zqxmD4tg=="),
                 "user \"meter 7\": password hash too short (4 bytes of salt, 64 of hash; at "
                 "least 8 and 32)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoredPasswords, WellFormedHashesAndPlainValuesLoad) {
  for (const std::string password :
       {"$7$101$AAECAwQFBgcICQoL$lp0Cm29zl+CI/RXyXDKvLye7OxM3OuE6RMzgXTX/f3imS/"
        "pFh2Ur7yarLDpKRUKpB0tOj6l0UrRv41zqxmD4tg==",
        "plain", "", "7$7$", " plain\n", "x $7$"}) {
    Result<Config> got = DecodeConfig(UserWithPassword(password));
    ASSERT_TRUE(got.ok()) << password << ": " << got.failure().message;
    EXPECT_EQ(got->Broker.Users.at(0).Password, password);
  }
}

// A hash pretty-printed onto a line of its own once loaded as a plain
// password equal to its text: the hash text logged in, the password did not.
TEST(StoredPasswords, APrettyPrintedHashIsAHash) {
  const std::string hash = HashPassword("meter pw", 1000);
  Result<Config> got = DecodeConfig(
      "<Config>\n  <BrokerConfig>\n    <Users>\n      <User>\n"
      "        <UserName>meter</UserName>\n"
      "        <Password>\n          " +
      hash +
      "\n        </Password>\n"
      "        <Permission>Yes</Permission>\n"
      "      </User>\n    </Users>\n  </BrokerConfig>\n</Config>\n");
  ASSERT_TRUE(got.ok()) << got.failure().message;
  const std::vector<User>& users = got->Broker.Users;
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(Authenticate(users, "meter", "meter pw"), AuthResult::kAccepted);
  EXPECT_EQ(Authenticate(users, "meter", users[0].Password), AuthResult::kBadPassword);
  EXPECT_EQ(Authenticate(users, "meter", hash), AuthResult::kBadPassword);
}

// The client secret and every payload go to TokenUrl and BaseUrl: plain
// HTTP only where it crosses no network.
const std::string kPlainOnlyToLoopback =
    ": plain http:// only to the loopback address (127.0.0.0/8, ::1, localhost); use https://";

// A bound of 0 would stop delivery for good, so it is refused at the start.
INSTANTIATE_TEST_SUITE_P(
    QueueBounds, DecodeFailureTest,
    ::testing::Values(
        FailCase{"ZeroMaxBytes", Connect("<Queue><MaxBytes>0</MaxBytes></Queue>"),
                 "ConnectConfig/Queue/MaxBytes must be at least 1, not 0 on line 1"},
        FailCase{"EmptyBatchEvents", Connect("\n<Queue><BatchEvents/></Queue>"),
                 "ConnectConfig/Queue/BatchEvents must be at least 1, not 0 on line 2"},
        FailCase{"NegativeBatchBytes", Connect("<Queue><BatchBytes>-5</BatchBytes></Queue>"),
                 "ConnectConfig/Queue/BatchBytes must be at least 1, not -5 on line 1"},
        FailCase{"BatchBytesPastTheServicesLimit",
                 Connect("<Queue><BatchBytes>28000001</BatchBytes></Queue>"),
                 "ConnectConfig/Queue/BatchBytes must be at most 28000000, not 28000001 on line 1"},
        FailCase{"WordsInRequestsInFlight",
                 Connect("<Queue><RequestsInFlight>many</RequestsInFlight></Queue>"),
                 "invalid integer \"many\" in ConnectConfig/Queue/RequestsInFlight on line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Compression, DecodeFailureTest,
    ::testing::Values(FailCase{"UnknownWord", Connect("\n<Compression>zip</Compression>"),
                               "invalid compression \"zip\" in ConnectConfig/Compression on line "
                               "2: none or gzip"},
                      FailCase{"Deflate", Connect("<Compression>deflate</Compression>"),
                               "invalid compression \"deflate\" in ConnectConfig/Compression on "
                               "line 1: none or gzip"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    EndpointUrls, DecodeFailureTest,
    ::testing::Values(
        FailCase{"PlainTokenUrl", Connect("\n<TokenUrl>http://login.example/token</TokenUrl>"),
                 "insecure URL \"http://login.example/token\" in ConnectConfig/TokenUrl on line 2" +
                     kPlainOnlyToLoopback},
        FailCase{"PlainBaseUrl",
                 Connect("<BaseUrl>HTTP://euno.datahub.connect.aveva.com</BaseUrl>"),
                 "insecure URL \"HTTP://euno.datahub.connect.aveva.com\" in ConnectConfig/BaseUrl "
                 "on line 1" +
                     kPlainOnlyToLoopback},
        // The host is the one the client would connect to.
        FailCase{
            "LoopbackAsUserName", Connect("<BaseUrl>http://127.0.0.1@evil.example</BaseUrl>"),
            "insecure URL \"http://127.0.0.1@evil.example\" in ConnectConfig/BaseUrl on line 1" +
                kPlainOnlyToLoopback},
        FailCase{"NameThatLooksLoopback",
                 Connect("<TokenUrl>http://localhost.evil.example/t</TokenUrl>"),
                 "insecure URL \"http://localhost.evil.example/t\" in ConnectConfig/TokenUrl on "
                 "line 1" +
                     kPlainOnlyToLoopback},
        FailCase{"MappedIpv6Loopback", Connect("<TokenUrl>http://[::ffff:127.0.0.1]/t</TokenUrl>"),
                 "insecure URL", true},
        FailCase{"FtpTokenUrl", Connect("<TokenUrl>ftp://login.example/token</TokenUrl>"),
                 "unsupported URL \"ftp://login.example/token\" in ConnectConfig/TokenUrl on line "
                 "1: the scheme must be https://"},
        FailCase{"FileBaseUrl", Connect("<BaseUrl>file:///etc/passwd</BaseUrl>"),
                 "unsupported URL \"file:///etc/passwd\" in ConnectConfig/BaseUrl on line 1: the "
                 "scheme must be https://"},
        // Refused where it stands, as an invalid integer is, whatever follows.
        FailCase{"EarlierOccurrence",
                 Connect("<TokenUrl>http://login.example/t</TokenUrl>"
                         "<TokenUrl>https://login.example/t</TokenUrl>"),
                 "insecure URL", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointUrls, HttpsLoopbackHttpAndUnparsableValuesLoad) {
  for (const std::string url :
       {"https://login.example/token", "HTTPS://login.example", "http://127.0.0.1:8080/token",
        "http://127.9.8.7", "http://[::1]:8080", "http://localhost:8080/token", "http://LOCALHOST",
        "http://127.1/token",
        // These fail when used, as the troubleshooting table tells; they
        // reach no one.
        "", "uswe.datahub.connect.aveva.com", " http://login.example/"}) {
    // Puts the value into both elements, so that the token and data addresses are held to the same
    // rule.
    Result<Config> got =
        DecodeConfig(Connect("<TokenUrl>" + url + "</TokenUrl><BaseUrl>" + url + "</BaseUrl>"));
    ASSERT_TRUE(got.ok()) << url << ": " << got.failure().message;
    // The text is kept as written: upper case, a leading space and an empty value all come back
    // unchanged.
    EXPECT_EQ(got->Connect.TokenUrl, url);
    EXPECT_EQ(got->Connect.BaseUrl, url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, DecodeFailureTest,
    ::testing::Values(
        FailCase{"EnableYes", Broker("<Tls>\n<Enable>yes</Enable></Tls>"),
                 "invalid boolean \"yes\" in BrokerConfig/Tls/Enable on line 2"},
        FailCase{"EnableWhiteSpaceOnly", Broker("<Tls><Enable> \n</Enable></Tls>"),
                 "invalid boolean \" \\n\" in BrokerConfig/Tls/Enable on line 1"},
        FailCase{"EnableNumber", Broker("<Tls><Enable>2</Enable></Tls>"), "invalid boolean \"2\"",
                 true},
        FailCase{"EnableMixedCase", Broker("<Tls><Enable>tRUE</Enable></Tls>"),
                 "invalid boolean \"tRUE\"", true},
        FailCase{"IntegerWhiteSpaceOnly", Broker("<MaxPacketSize>  </MaxPacketSize>"),
                 "invalid integer \"  \" in BrokerConfig/MaxPacketSize on line 1"},
        FailCase{"IntegerWord", "<C><ClientConfig><MaxClient>abc</MaxClient></ClientConfig></C>",
                 "invalid integer \"abc\" in ClientConfig/MaxClient on line 1"},
        FailCase{"IntegerTrailingJunk", Broker("<MaxPacketSize>12abc</MaxPacketSize>"),
                 "invalid integer", true},
        FailCase{"IntegerInnerSpace", Broker("<MaxPacketSize>1 2</MaxPacketSize>"),
                 "invalid integer", true},
        FailCase{"IntegerSignOnly", Broker("<MaxPacketSize>-</MaxPacketSize>"), "invalid integer",
                 true},
        FailCase{"IntegerTwoSigns", Broker("<MaxPacketSize>+-1</MaxPacketSize>"), "invalid integer",
                 true},
        FailCase{"IntegerSpaceAfterSign", Broker("<MaxPacketSize>- 1</MaxPacketSize>"),
                 "invalid integer", true},
        FailCase{"IntegerFraction", Broker("<MaxPacketSize>1.5</MaxPacketSize>"), "invalid integer",
                 true},
        FailCase{"IntegerHex", Broker("<MaxPacketSize>0x10</MaxPacketSize>"), "invalid integer",
                 true},
        FailCase{"IntegerUnderscore", Broker("<MaxPacketSize>1_000</MaxPacketSize>"),
                 "invalid integer", true},
        FailCase{"IntegerAboveRange", Broker("<MaxPacketSize>9223372036854775808</MaxPacketSize>"),
                 "integer out of range \"9223372036854775808\" in BrokerConfig/MaxPacketSize on "
                 "line 1"},
        FailCase{"IntegerBelowRange", Broker("<MaxPacketSize>-9223372036854775809</MaxPacketSize>"),
                 "integer out of range", true},
        FailCase{"AliasMaximumWord", Broker("<TopicAliasMaximum>many</TopicAliasMaximum>"),
                 "invalid integer \"many\" in BrokerConfig/TopicAliasMaximum on line 1"},
        FailCase{"AliasBytesAboveRange",
                 Broker("<TopicAliasBytes>99999999999999999999</TopicAliasBytes>"),
                 "integer out of range \"99999999999999999999\" in BrokerConfig/TopicAliasBytes "
                 "on line 1"},
        FailCase{"LogMaxBytesWithUnit",
                 Broker("<LogRotation>\n<MaxBytes>10 MB</MaxBytes></LogRotation>"),
                 "invalid integer \"10 MB\" in BrokerConfig/LogRotation/MaxBytes on line 2"},
        FailCase{"LogKeepWord", Broker("<LogRotation><Keep>all</Keep></LogRotation>"),
                 "invalid integer \"all\" in BrokerConfig/LogRotation/Keep on line 1"},
        FailCase{"BadValueNotRescuedByLaterOne",
                 Broker("<MaxPacketSize>x</MaxPacketSize><MaxPacketSize>5</MaxPacketSize>"),
                 "invalid integer", true},
        FailCase{"DeclarationVersion", "<?xml version=\"1.1\"?><Config/>",
                 "unsupported XML version \"1.1\""},
        FailCase{"DeclarationEncoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Config/>",
                 "unsupported XML encoding \"ISO-8859-1\""},
        FailCase{"DeclarationEncodingUtf16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Config/>",
                 "unsupported XML encoding \"UTF-16\""},
        FailCase{"DeclarationEncodingMisspelt",
                 "<?xml version=\"1.0\" encoding=\"UTF8\"?><Config/>",
                 "unsupported XML encoding \"UTF8\""},
        FailCase{"DeclarationWithoutVersion", "<?xml encoding=\"UTF-8\"?><Config/>",
                 "XML syntax error on line 1: XML declaration not well-formed"},
        FailCase{"EmptyFile", "", "XML syntax error on line 1: no element found"},
        FailCase{"WhiteSpaceOnly", "  \n\n", "XML syntax error on line 3: no element found"},
        FailCase{"DeclarationAndCommentOnly", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n",
                 "XML syntax error on line 3: no element found"},
        FailCase{"MismatchedTag",
                 "<Config>\n<ClientConfig>\n<MaxClient>1</Maxclient>\n</ClientConfig>\n</Config>",
                 "XML syntax error on line 3: mismatched tag"},
        FailCase{"UnclosedRoot",
                 "<Config>\n<ClientConfig><MaxClient>1</MaxClient></ClientConfig>\n",
                 "XML syntax error on line 3: no element found"},
        FailCase{"UndefinedEntity", Connect("<Scope>&nope;</Scope>"),
                 "XML syntax error on line 1: undefined entity"},
        FailCase{"BareAmpersand", Connect("<Scope>a & b</Scope>"),
                 "XML syntax error on line 1: not well-formed (invalid token)"},
        FailCase{"DuplicateAttribute", "<Config a='1' a='2'/>",
                 "XML syntax error on line 1: duplicate attribute"},
        FailCase{"InvalidUtf8", Connect("<Scope>\xff</Scope>"),
                 "XML syntax error on line 1: not well-formed (invalid token)"},
        FailCase{"Latin1ByteReadAsUtf8", Connect("<Scope>Z\xfcrich</Scope>"),
                 "XML syntax error on line 1: not well-formed (invalid token)"},
        FailCase{"Utf16LittleEndianWithMark", Utf16("\xff\xfe", "<Config/>", false),
                 "XML syntax error on line 1: not UTF-8 (the file looks like UTF-16)"},
        FailCase{"Utf16BigEndianWithMark", Utf16("\xfe\xff", "<Config/>", true),
                 "XML syntax error on line 1: not UTF-8 (the file looks like UTF-16)"},
        FailCase{"Utf16WithoutMark", Utf16("", "<Config/>", false),
                 "XML syntax error on line 1: not UTF-8 (the file looks like UTF-16)"},
        FailCase{"NulByte", Connect(std::string("<Scope>a\0b</Scope>", 18)),
                 "XML syntax error on line 1: not well-formed (invalid token)"},
        FailCase{"TextBeforeRoot", "junk<Config/>",
                 "XML syntax error on line 1: not well-formed (invalid token)"},
        FailCase{"EntityExpansionBomb",
                 "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
                 "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                 "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                 "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                 "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                 "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
                 "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
                 "<r><ConnectConfig><Scope>&g;</Scope></ConnectConfig></r>",
                 "amplification", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Twelve spellings are accepted. Mixed forms such as tRUE are not among them and fail in the suite
// above.
TEST(DecodeBooleanTest, AcceptsEveryBooleanWord) {
  const std::pair<const char*, bool> words[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  // The word stands between a space and a tab, so each spelling is also checked for trimming.
  for (const auto& [word, want] : words) {
    // Starts from the opposite value so that a word left unread would show.
    Result<Config> got = DecodeConfig(Broker(std::string("<Tls><Enable>") + (want ? "0" : "1") +
                                             "</Enable><Enable> " + word + "\t</Enable></Tls>"));
    ASSERT_TRUE(got.ok()) << word << ": " << got.failure().message;
    EXPECT_EQ(got->Broker.TLS.Enable, want) << word;
  }
}

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep parallel runs apart. A second TempDir in the same test would
    // get the same path and empty the first, so use one per test.
    path_ = std::filesystem::temp_directory_path() /
            ("hollenby_config_" + std::to_string(::getpid()) + "_" + info->name());
    // Clears what a killed run with the same process id may have left behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Takes the overload that reports through an error code, because an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path Write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    // Binary mode keeps line ends as given on every platform. The stream is closed when the
    // function returns, so the content is on file before the caller opens it.
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The file really exists, so a parser that followed the reference would give "[leaked]". The
// brackets show that the text around the entity was read and that the entity itself added nothing.
// The load still succeeds.
TEST(DecodeSafetyTest, ExternalEntityIsNotLoaded) {
  TempDir dir;
  const auto secret = dir.Write("secret.txt", "leaked");
  Result<Config> got =
      DecodeConfig("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() +
                   "\">]>"
                   "<r><ConnectConfig><TenantId>[&x;]</TenantId></ConnectConfig></r>");
  ASSERT_TRUE(got.ok()) << got.failure().message;
  EXPECT_EQ(got->Connect.TenantId, "[]");
}

// Here the entity would be declared in a separate DTD file that is not read. In XML an undeclared
// entity is not a syntax error when an external DTD might declare it, so the reference gives
// nothing, while the UndefinedEntity case, which has no DTD, fails.
TEST(DecodeSafetyTest, ExternalDtdIsNotLoaded) {
  TempDir dir;
  const auto dtd = dir.Write("c.dtd", "<!ENTITY x \"leaked\">");
  Result<Config> got =
      DecodeConfig("<!DOCTYPE r SYSTEM \"file://" + dtd.string() +
                   "\"><r><ConnectConfig><TenantId>[&x;]</TenantId></ConnectConfig></r>");
  ASSERT_TRUE(got.ok()) << got.failure().message;
  EXPECT_EQ(got->Connect.TenantId, "[]");
}

TEST(LoadConfigTest, MissingFile) {
  TempDir dir;
  // The directory exists but the file was not created, so opening it is the step that fails; the
  // message gives the path and the system's reason.
  const auto file = dir.path() / "config.xml";
  Result<Config> got = LoadConfig(file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().message, "open " + file.string() + ": No such file or directory");
}

// Uses the same text and expectation as the "Complete" case, so a failure here alone points to the
// file reading and not to the decoder.
TEST(LoadConfigTest, ReadsRealFile) {
  TempDir dir;
  Result<Config> got = LoadConfig(dir.Write("config.xml", kComplete));
  ASSERT_TRUE(got.ok()) << got.failure().message;
  Config want;
  ExpectComplete(want);
  EXPECT_EQ(Dump(*got), Dump(want));
}

TEST(LoadConfigTest, ReadsFileLargerThanOneReadBuffer) {
  TempDir dir;
  // Padding inside the record puts the values past the first reads.
  const std::string padding = "<Pad>" + std::string(3 << 20, 'x') + "</Pad>";
  Result<Config> got =
      LoadConfig(dir.Write("config.xml", "<Config>" + padding + "<ClientConfig>" + padding +
                                             "<MaxClient>9</MaxClient></ClientConfig></Config>"));
  ASSERT_TRUE(got.ok()) << got.failure().message;
  EXPECT_EQ(got->Client.MaxClient, 9);
}

TEST(LoadConfigTest, DecodeFailureComesThrough) {
  TempDir dir;
  Result<Config> got = LoadConfig(dir.Write("config.xml", "<Config>\n<BrokerConfig>\n</Config>\n"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().message, "XML syntax error on line 3: mismatched tag");
}

#ifdef __linux__
// On Linux a directory can be opened for reading and the error comes with the first read, so the
// message starts with "read" where a missing file gives "open". Other systems may report it
// differently, hence the condition around this test.
TEST(LoadConfigTest, DirectoryFailsToRead) {
  TempDir dir;
  Result<Config> got = LoadConfig(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().message, "read " + dir.path().string() + ": Is a directory");
}
#endif

}  // namespace
}  // namespace hollenby
