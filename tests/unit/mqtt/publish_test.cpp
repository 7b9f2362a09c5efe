/*
 * Feeds hand-built PUBLISH bodies to ParsePublish and compares the verdict, stream key, payload,
 * log lines and topic alias table that come out. Small builders put a body together from
 * length-prefixed topic, property block and raw text, and Publish wraps it as a packet that has
 * already been framed, so no stream is involved. One table covers topics, properties and aliases
 * with the log pointed at a temporary file; a second covers the maximum QoS and the packet
 * identifier. The alias table is the state that lasts from one call to the next, and separate
 * tests follow it over two packets and over repeated properties in one.
 */
#include "mqtt/publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.h"

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ElementsAre;
using testing::IsEmpty;

// MQTT's string form: two length bytes, high byte first, then the text. "a/b" becomes 0, 3, 'a',
// '/', 'b'. A topic longer than 65535 bytes would get a length that does not match it.
Bytes Topic(std::string_view topic) {
  Bytes out{static_cast<std::uint8_t>(topic.size() >> 8), static_cast<std::uint8_t>(topic.size())};
  out.insert(out.end(), topic.begin(), topic.end());
  return out;
}

// A property block: its length as a variable byte integer, then the bytes.
Bytes Props(const Bytes& properties) {
  // Props({35, 0, 7}) gives 3, 35, 0, 7, and Props({}) gives a single 0, which is not the same as
  // a body that stops after its topic. Cases that need a wrong length write the bytes by hand,
  // such as 10 followed by just five bytes.
  Bytes out;
  EncodeVarInt(out, static_cast<std::uint32_t>(properties.size()));
  out.insert(out.end(), properties.begin(), properties.end());
  return out;
}

// Joins the parts in order and adds nothing between them, so a missing length or property block
// stays missing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// No length in front: an MQTT payload runs to the end of the packet.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The high four bits of the first byte are the packet type, 0x30 >> 4 = 3. The low four are the
// flags: 8 for DUP, two bits for the QoS and 1 for RETAIN, so 0x32 is QoS 1 and 0x3A is QoS 1 with
// DUP.
Packet Publish(Bytes body, std::uint8_t firstByte = 0x30) {
  Packet packet;
  packet.Type = firstByte >> 4;
  packet.FirstByte = firstByte;
  // Taken before the body is moved from on the next line; afterwards the size would no longer be
  // that of the packet.
  packet.RemainingLength = static_cast<std::int64_t>(body.size());
  packet.Body = std::move(body);
  return packet;
}

// Points the process log at a fresh file for each test and reads back the
// messages it got, without their time stamps.
class PublishLogTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("publish_test_" + std::to_string(::getpid()) + ".log");
    // The name depends on the process id alone, so tests in one process reuse it. Removing a
    // leftover first keeps old lines out of this test's log.
    std::filesystem::remove(path_);
    auto opened = LogFile::Open(path_);
    // A fatal failure here keeps the result from being dereferenced, and GoogleTest then skips the
    // test body.
    ASSERT_TRUE(opened.ok());
    file_.emplace(std::move(*opened));
  }

  void TearDown() override {
    // Closes the log before its file is removed. A test may have reset it already, and resetting
    // an empty optional does nothing.
    file_.reset();
    std::filesystem::remove(path_);
  }

  // Returns what has been logged since SetUp, in order.
  std::vector<std::string> LogMessages() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    // "2024/03/05 14:07:09.123456 " precedes every message.
    constexpr std::size_t kStamp = 27;
    // Cuts the stamp off by length, without parsing it. A line shorter than 27 characters would
    // make substr throw and so fail the test.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(kStamp));
    return out;
  }

  std::filesystem::path path_;
  std::optional<LogFile> file_;
};

using AliasMap = std::unordered_map<std::uint16_t, std::string>;

// The bounds a broker has when its configuration leaves them out.
constexpr AliasBounds kDefaultBounds{1024, 64 * 1024};

// Counts topic text and not alias numbers, and the same text under two aliases counts twice: {1:
// "abc", 2: "abc"} is 6.
std::size_t TopicBytes(const AliasMap& map) {
  std::size_t n = 0;
  for (const auto& [alias, topic] : map) n += topic.size();
  return n;
}

TopicAliases Table(AliasMap map, AliasBounds bounds = kDefaultBounds) {
  // Summed before the map is moved into the result, since a sum taken afterwards could see an
  // emptied map. The table must start with a matching byte count, because the parser bases its
  // limit on that number.
  const std::size_t bytes = TopicBytes(map);
  return {bounds, std::move(map), bytes};
}

// The alias maps before and after are both spelled out, so a refused packet also proves that it
// left the table as it was.
struct PublishCase {
  const char* name;
  int level;
  std::uint8_t firstByte;
  Bytes body;
  AliasMap before;
  // Some cases fix the order of the checks. A topic running past the end is malformed even with
  // QoS 1 set, a refused QoS hides a bad alias in the properties, and alias 0 keeps its own error
  // even when the maximum is 0.
  PublishVerdict verdict;
  // Stream key and payload are compared just for kUpload, so the empty values in the other cases
  // are placeholders and not expectations.
  std::string streamKey;
  Bytes payload;
  std::vector<std::string> log;
  AliasMap after;
  // The maximum alias number, then the limit on topic bytes. A remap gives back the old topic
  // first: with {1: "abc", 2: "abc"} and a limit of 6, alias 1 can become "xyz" (6 - 3 + 3 = 6)
  // but not "wxyz" (6 - 3 + 4 = 7).
  AliasBounds bounds = kDefaultBounds;
};

// Makes a failing case print its name in place of its bytes.
void PrintTo(const PublishCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter interface to the log fixture. TestWithParam would bring in a second
// testing::Test base.
class ParsePublishTable : public PublishLogTest, public testing::WithParamInterface<PublishCase> {};

TEST_P(ParsePublishTable, Parses) {
  const auto& c = GetParam();
  // Kept in a named variable because the parsed payload points into this packet's body and is read
  // further down.
  Packet packet = Publish(c.body, c.firstByte);
  TopicAliases aliases = Table(c.before, c.bounds);
  ParsedPublish got = ParsePublish(packet, c.level, aliases);
  EXPECT_EQ(got.verdict, c.verdict);
  EXPECT_EQ(LogMessages(), c.log);
  EXPECT_EQ(aliases.topics, c.after);
  // The running count must equal a fresh sum over the expected topics. This catches a remap that
  // forgets to subtract the topic it replaced.
  EXPECT_EQ(aliases.topicBytes, TopicBytes(c.after));
  if (c.verdict != PublishVerdict::kUpload) return;
  EXPECT_EQ(got.streamKey, c.streamKey);
  EXPECT_EQ(Bytes(got.payload.begin(), got.payload.end()), c.payload);
  // The payload is a view into the packet, not a copy.
  if (!got.payload.empty()) {
    // Together with the next line this checks that the view starts and ends inside the body. An
    // empty payload is left out, as its pointer need not point there.
    EXPECT_GE(got.payload.data(), packet.Body.data());
    EXPECT_LE(got.payload.data() + got.payload.size(), packet.Body.data() + packet.Body.size());
  }
}

using V = PublishVerdict;
// The leading space is part of the logged message. The same text is also searched for in standard
// error by a later test.
const std::string kUnmapped = " Topic Alias 9 not mapped yet";

// The property walk may read beyond the property block, but the payload still starts where the
// block's length says. In ExpiryReadsIntoPayload the block is the single byte 2, so the interval
// is taken from the payload's 0, 0, 1, 0 = 256 and the payload keeps those four bytes.
// UserPropertyByteReadAsExpiry gets 1801812344 from the letters "keyx", 0x6B657978. When the block
// itself runs past the packet's end, nothing is logged or mapped.
const PublishCase kCases[] = {
    {"Level4TopicAndPayload",
     4,
     0x30,
     Cat({Topic("plant/line1/temp"), Text(R"({"t":21.5})")}),
     {},
     V::kUpload,
     "plant.line1.temp",
     Text(R"({"t":21.5})"),
     {},
     {}},
    {"Level4RetainBitIsNotItsConcern",
     4,
     0x31,
     Cat({Topic("a"), Text("x")}),
     {},
     V::kUpload,
     "a",
     Text("x"),
     {},
     {}},
    {"Level5NoProperties",
     5,
     0x30,
     Cat({Topic("a/b"), Props({}), Text("P")}),
     {},
     V::kUpload,
     "a.b",
     Text("P"),
     {},
     {}},
    {"Level5BodyEndsAfterTopic", 5, 0x30, Topic("a/b"), {}, V::kUpload, "a.b", {}, {}, {}},
    {"EmptyTopicWithoutAlias",
     5,
     0x30,
     Cat({Topic(""), Props({}), Text("P")}),
     {},
     V::kUpload,
     "",
     Text("P"),
     {},
     {}},
    {"EmptyTopicLevel4",
     4,
     0x30,
     Cat({Topic(""), Text("P")}),
     {},
     V::kUpload,
     "",
     Text("P"),
     {},
     {}},
    {"ExpiryLogged",
     5,
     0x30,
     Cat({Topic("t"), Props({2, 0, 0, 0, 60}), Text("P")}),
     {},
     V::kUpload,
     "t",
     Text("P"),
     {"Publication Expiry Interval: 60"},
     {}},
    {"ExpiryReadsIntoPayload",
     5,
     0x30,
     Cat({Topic("t"), Props({2}), Bytes{0, 0, 1, 0}}),
     {},
     V::kUpload,
     "t",
     Bytes{0, 0, 1, 0},
     {"Publication Expiry Interval: 256"},
     {}},
    {"ExpiryTooShort",
     5,
     0x30,
     Cat({Topic("t"), Props({2, 0, 0, 60})}),
     {},
     V::kExpiryTooShort,
     "",
     {},
     {" Invalid Publication Expiry Interval length"},
     {}},
    {"AliasMapped",
     5,
     0x30,
     Cat({Topic("a/b"), Props({35, 0, 7}), Text("P")}),
     {},
     V::kUpload,
     "a.b",
     Text("P"),
     {"Mapped alias 7 -> a/b"},
     {{7, "a/b"}}},
    {"AliasRemapped",
     5,
     0x30,
     Cat({Topic("c/d"), Props({35, 0, 7})}),
     {{7, "a/b"}, {8, "x"}},
     V::kUpload,
     "c.d",
     {},
     {"Mapped alias 7 -> c/d"},
     {{7, "c/d"}, {8, "x"}}},
    {"AliasResolved",
     5,
     0x30,
     Cat({Topic(""), Props({35, 0, 7}), Text("Q")}),
     {{7, "a/b"}},
     V::kUpload,
     "a.b",
     Text("Q"),
     {" Resolved alias 7 -> a/b"},
     {{7, "a/b"}}},
    {"AliasHighestNumberWhenAllowed",
     5,
     0x30,
     Cat({Topic("z"), Props({35, 0xFF, 0xFF})}),
     {},
     V::kUpload,
     "z",
     {},
     {"Mapped alias 65535 -> z"},
     {{65535, "z"}},
     {65535, 64 * 1024}},
    {"AliasAtTheMaximum",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0x04, 0x00})}),
     {},
     V::kUpload,
     "a",
     {},
     {"Mapped alias 1024 -> a"},
     {{1024, "a"}}},
    {"AliasAboveTheMaximum",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0x04, 0x01}), Text("P")}),
     {{7, "x"}},
     V::kAliasAboveMaximum,
     "",
     {},
     {" Topic Alias 1025 above the maximum of 1024"},
     {{7, "x"}}},
    {"AliasAboveTheMaximumToResolve",
     5,
     0x30,
     Cat({Topic(""), Props({35, 0, 9})}),
     {},
     V::kAliasAboveMaximum,
     "",
     {},
     {" Topic Alias 9 above the maximum of 8"},
     {},
     {8, 100}},
    {"AliasMaximumZeroTakesNone",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0, 1})}),
     {},
     V::kAliasAboveMaximum,
     "",
     {},
     {" Topic Alias 1 above the maximum of 0"},
     {},
     {0, 100}},
    {"AliasZeroStaysItsOwnError",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0, 0})}),
     {},
     V::kAliasZero,
     "",
     {},
     {" Topic Alias invalid: 0"},
     {},
     {0, 100}},
    {"AliasTopicsUpToTheByteBound",
     5,
     0x30,
     Cat({Topic("abc"), Props({35, 0, 2})}),
     {{1, "abc"}},
     V::kUpload,
     "abc",
     {},
     {"Mapped alias 2 -> abc"},
     {{1, "abc"}, {2, "abc"}},
     {8, 6}},
    {"AliasTopicsOverTheByteBound",
     5,
     0x30,
     Cat({Topic("abcd"), Props({35, 0, 2}), Text("P")}),
     {{1, "abc"}},
     V::kAliasQuotaExceeded,
     "",
     {},
     {" Topic Alias 2 would make the aliased topics 7 bytes, over the limit of 6"},
     {{1, "abc"}},
     {8, 6}},
    {"AliasRemappedCountsOnlyItsNewTopic",
     5,
     0x30,
     Cat({Topic("xyz"), Props({35, 0, 1})}),
     {{1, "abc"}, {2, "abc"}},
     V::kUpload,
     "xyz",
     {},
     {"Mapped alias 1 -> xyz"},
     {{1, "xyz"}, {2, "abc"}},
     {8, 6}},
    {"AliasRemappedPastTheByteBound",
     5,
     0x30,
     Cat({Topic("wxyz"), Props({35, 0, 1})}),
     {{1, "abc"}, {2, "abc"}},
     V::kAliasQuotaExceeded,
     "",
     {},
     {" Topic Alias 1 would make the aliased topics 7 bytes, over the limit of 6"},
     {{1, "abc"}, {2, "abc"}},
     {8, 6}},
    {"AliasByteBoundZeroTakesNoTopic",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0, 1})}),
     {},
     V::kAliasQuotaExceeded,
     "",
     {},
     {" Topic Alias 1 would make the aliased topics 1 bytes, over the limit of 0"},
     {},
     {8, 0}},
    {"AliasUnmappedLoggedTwice",
     5,
     0x30,
     Cat({Topic(""), Props({35, 0, 9}), Text("P")}),
     {{7, "a/b"}},
     V::kAliasUnmapped,
     "",
     {},
     {kUnmapped, kUnmapped},
     {{7, "a/b"}}},
    {"AliasZero",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0, 0})}),
     {},
     V::kAliasZero,
     "",
     {},
     {" Topic Alias invalid: 0"},
     {}},
    {"AliasTooShort",
     5,
     0x30,
     Cat({Topic("a"), Props({35, 0})}),
     {},
     V::kAliasTooShort,
     "",
     {},
     {" Invalid Topic Alias length"},
     {}},
    // 38 skips nothing: 0 and 1 are read as identifiers, 1 skipping 'k' and 'v'.
    {"UserPropertyBytesReadAsIdentifiers",
     5,
     0x30,
     Cat({Topic("u"), Props({38, 0, 1, 'k', 0, 1, 'v'}), Text("P")}),
     {},
     V::kUpload,
     "u",
     Text("P"),
     {},
     {}},
    // ... and a 2 among them is a real Message Expiry Interval.
    {"UserPropertyByteReadAsExpiry",
     5,
     0x30,
     Cat({Topic("u"), Props({38, 0, 2, 'k', 'e', 'y', 'x'}), Text("P")}),
     {},
     V::kUpload,
     "u",
     Text("P"),
     {"Publication Expiry Interval: 1801812344"},
     {}},
    // A Content Type length of 0x6162 carries the walk far past the properties.
    {"SkipOvershootsPayloadStillAtPropertyEnd",
     5,
     0x30,
     Cat({Topic("u"), Props({38, 3, 'a', 'b'}), Text("PAYLOAD")}),
     {},
     V::kUpload,
     "u",
     Text("PAYLOAD"),
     {},
     {}},
    {"PropertyLengthCutShort",
     5,
     0x30,
     Cat({Topic("u"), Bytes{0x80}}),
     {},
     V::kUpload,
     "u",
     {},
     {},
     {}},
    {"Qos1", 4, 0x32, Cat({Topic("a"), Text("P")}), {}, V::kQosRefused, "", {}, {}, {}},
    {"Qos2", 5, 0x34, Cat({Topic("a"), Props({}), Text("P")}), {}, V::kQosRefused, "", {}, {}, {}},
    {"Qos3", 5, 0x36, Cat({Topic("a"), Props({}), Text("P")}), {}, V::kQosRefused, "", {}, {}, {}},
    {"QosCheckedBeforeProperties",
     5,
     0x32,
     Cat({Topic(""), Props({35, 0, 0})}),
     {},
     V::kQosRefused,
     "",
     {},
     {},
     {}},
    {"EmptyBody", 4, 0x30, {}, {}, V::kMalformed, "", {}, {}, {}},
    {"HalfTopicLength", 5, 0x30, {0x00}, {}, V::kMalformed, "", {}, {}, {}},
    {"TopicPastEnd", 4, 0x30, {0x00, 0x05, 'a', 'b'}, {}, V::kMalformed, "", {}, {}, {}},
    {"TopicPastEndBeforeQos", 4, 0x32, {0x00, 0x05, 'a', 'b'}, {}, V::kMalformed, "", {}, {}, {}},
    {"PropertiesPastEndLogNothing",
     5,
     0x30,
     Cat({Topic("t"), Bytes{10, 2, 0, 0, 0, 60}}),
     {},
     V::kMalformed,
     "",
     {},
     {},
     {}},
    {"AliasInPropertiesPastEndMapsNothing",
     5,
     0x30,
     Cat({Topic("t"), Bytes{4, 35, 0, 7}}),
     {},
     V::kMalformed,
     "",
     {},
     {},
     {}},
};

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Publish, ParsePublishTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublishLogTest, AliasMappedThenResolvedOnTheSameConnection) {
  // One table for both packets, as one connection has. The second packet has an empty topic and
  // can be resolved just because the first one left its mapping here.
  TopicAliases aliases = Table({});
  Packet first = Publish(Cat({Topic("a/b"), Props({35, 0, 7}), Text("P")}));
  Packet second = Publish(Cat({Topic(""), Props({35, 0, 7}), Text("Q")}));
  ParsedPublish p = ParsePublish(first, 5, aliases);
  ParsedPublish q = ParsePublish(second, 5, aliases);
  ASSERT_EQ(p.verdict, PublishVerdict::kUpload);
  ASSERT_EQ(q.verdict, PublishVerdict::kUpload);
  EXPECT_EQ(p.streamKey, "a.b");
  EXPECT_EQ(q.streamKey, "a.b");
  // The topic came from the table, but the payload must still be the second packet's own.
  EXPECT_EQ(Bytes(q.payload.begin(), q.payload.end()), Text("Q"));
  EXPECT_THAT(LogMessages(), ElementsAre("Mapped alias 7 -> a/b", " Resolved alias 7 -> a/b"));
}

TEST_F(PublishLogTest, ResolvedAliasMappedAgainInOnePacketKeepsItsTopic) {
  TopicAliases aliases = Table({{7, "a/b"}});
  // The first 7 resolves the empty topic to "a/b". The topic is then no longer empty, so the
  // second 7 maps the alias to the text it already holds, and 8 maps that text again.
  Packet packet = Publish(Cat({Topic(""), Props({35, 0, 7, 35, 0, 7, 35, 0, 8})}));
  ParsedPublish got = ParsePublish(packet, 5, aliases);
  ASSERT_EQ(got.verdict, PublishVerdict::kUpload);
  EXPECT_EQ(got.streamKey, "a.b");
  EXPECT_EQ(aliases.topics, (AliasMap{{7, "a/b"}, {8, "a/b"}}));
  // Starts at 3, stays at 3 - 3 + 3 = 3 when 7 is mapped to its own topic, and becomes 6 with
  // alias 8.
  EXPECT_EQ(aliases.topicBytes, 6u);
}

TEST_F(PublishLogTest, UnmappedAliasIsLoggedOnceWithoutTheLogFile) {
  // With no log file open the message goes to standard error. The table expects it twice when a
  // file is open; here one copy is expected.
  file_.reset();
  TopicAliases aliases = Table({});
  Packet packet = Publish(Cat({Topic(""), Props({35, 0, 9})}));
  // Starts before the parse so that nothing written by it escapes, and ends before the checks so
  // that their own output is not captured.
  testing::internal::CaptureStderr();
  ParsedPublish got = ParsePublish(packet, 5, aliases);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.verdict, PublishVerdict::kAliasUnmapped);
  std::size_t count = 0;
  // Resumes one character after the last hit, so a second copy later in the text is found as well.
  for (auto at = err.find(kUnmapped); at != std::string::npos; at = err.find(kUnmapped, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

// A packet identifier, big-endian.
Bytes Id(std::uint16_t id) {
  // Id(0x1234) gives 0x12, 0x34, and Id(9) gives 0, 9.
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id & 0xFF));
  return out;
}

// The topic a/b with its length.
Bytes TopicAB() { return Bytes{0, 3, 'a', '/', 'b'}; }

// The last three fields matter for an accepted packet alone, so the refused cases leave them at
// their defaults.
struct QosCase {
  const char* name;
  std::uint8_t firstByte;
  int level;
  // Handed to ParsePublish as its last argument, which the tests above leave out. With 0 a QoS 1
  // packet is refused; with 1 it is taken, while QoS 2 and 3 are still refused.
  int maximumQos;
  Bytes body;
  PublishVerdict verdict;
  // 0 stands for an accepted packet without an identifier. It cannot be confused with an
  // identifier of zero, which is refused with kNoPacketId.
  std::uint16_t packetId = 0;
  // Follows the DUP flag: true for first byte 0x3A, false for 0x32 and 0x30.
  bool resent = false;
  std::string payload = {};
};

// As for the other table, a failure names its case.
void PrintTo(const QosCase& c, std::ostream* os) { *os << c.name; }

class PublishQos : public testing::TestWithParam<QosCase> {};

// The identifier follows the topic and comes before the MQTT 5 properties.
TEST_P(PublishQos, TakesQos1OnlyWhenAllowed) {
  const QosCase& c = GetParam();
  // A fresh table with nothing mapped is enough, since no case here carries an alias.
  TopicAliases aliases;
  const Packet packet = Publish(c.body, c.firstByte);  // the payload points into it
  const ParsedPublish parsed = ParsePublish(packet, c.level, aliases, c.maximumQos);
  EXPECT_EQ(parsed.verdict, c.verdict);
  // Nothing besides the verdict is checked for a refused packet.
  if (c.verdict != PublishVerdict::kUpload) return;
  // Acknowledgement is expected exactly when the case has an identifier, which ties the flag to
  // QoS 1 without a field of its own.
  EXPECT_EQ(parsed.acknowledged, c.packetId != 0);
  EXPECT_EQ(parsed.packetId, c.packetId);
  EXPECT_EQ(parsed.resent, c.resent);
  // If the identifier were not stepped over, its two bytes would show up here in front of the
  // payload, or at level 5 be read as properties.
  EXPECT_EQ(std::string(parsed.payload.begin(), parsed.payload.end()), c.payload);
  EXPECT_EQ(parsed.streamKey, "a.b");
}

// Qos1Level5WithDup has the body 0, 3, "a/b", then 0, 9 for the identifier, then 0 for no
// properties, then "Q". IdentifierCutShort has one byte where two are needed and is malformed,
// unlike IdentifierZero, where both bytes are present but the value is not allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishQos,
    testing::Values(QosCase{"Qos1RefusedByDefault", 0x32, 4, 0, Cat({TopicAB(), Id(1), Text("P")}),
                            PublishVerdict::kQosRefused},
                    QosCase{"Qos1Level4", 0x32, 4, 1, Cat({TopicAB(), Id(0x1234), Text("P")}),
                            PublishVerdict::kUpload, 0x1234, false, "P"},
                    QosCase{"Qos1Level5WithDup", 0x3A, 5, 1,
                            Cat({TopicAB(), Id(9), Props({}), Text("Q")}), PublishVerdict::kUpload,
                            9, true, "Q"},
                    QosCase{"Qos0Unchanged", 0x30, 4, 1, Cat({TopicAB(), Text("R")}),
                            PublishVerdict::kUpload, 0, false, "R"},
                    QosCase{"Qos2StillRefused", 0x34, 4, 1, Cat({TopicAB(), Id(1), Text("P")}),
                            PublishVerdict::kQosRefused},
                    QosCase{"Qos3StillRefused", 0x36, 5, 1, Cat({TopicAB(), Id(1), Props({})}),
                            PublishVerdict::kQosRefused},
                    QosCase{"IdentifierZero", 0x32, 4, 1, Cat({TopicAB(), Id(0), Text("P")}),
                            PublishVerdict::kNoPacketId},
                    QosCase{"IdentifierCutShort", 0x32, 4, 1, Cat({TopicAB(), Text("\x01")}),
                            PublishVerdict::kMalformed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby
