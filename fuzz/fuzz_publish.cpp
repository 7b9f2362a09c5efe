// The PUBLISH parser over a run of packets on one connection, so that an
// alias mapped by one packet is resolved by a later one.
//
// Input: byte 0 is the protocol level (4 selects MQTT 3.1.1, anything else
// MQTT 5); then packets as on the wire: first byte, remaining length, body
// (the last one cut short where the input ends).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mqtt/packet.h"
#include "mqtt/publish.h"

namespace hollenby {
namespace {

constexpr int kMaxPackets = 64;

std::string StreamKeyOf(std::string_view topic) {
  std::string key(topic);
  std::ranges::replace(key, '/', '.');
  return key;
}

void CheckOne(const Packet& packet, int level, const ParsedPublish& parsed,
              const TopicAliases& before, const TopicAliases& after) {
  const auto& body = packet.Body;
  FUZZ_CHECK(after.topics.size() >= before.topics.size());  // entries are never removed
  std::size_t bytes = 0;
  for (const auto& [alias, topic] : after.topics) {
    FUZZ_CHECK(alias != 0);
    FUZZ_CHECK(alias <= after.bounds.maximum);
    FUZZ_CHECK(!topic.empty());
    bytes += topic.size();
  }
  FUZZ_CHECK(bytes == after.topicBytes);
  FUZZ_CHECK(bytes <= after.bounds.topicBytes);
  if (level == 4) {
    FUZZ_CHECK(after.topics.empty());
    FUZZ_CHECK(parsed.verdict == PublishVerdict::kUpload ||
               parsed.verdict == PublishVerdict::kQosRefused ||
               parsed.verdict == PublishVerdict::kMalformed);
  }
  if (parsed.verdict == PublishVerdict::kQosRefused) FUZZ_CHECK(packet.FirstByte & 0x06);
  if (parsed.verdict != PublishVerdict::kUpload) return;

  FUZZ_CHECK((packet.FirstByte & 0x06) == 0);
  FUZZ_CHECK(body.size() >= 2);
  const std::size_t topicLength = std::size_t{body[0]} << 8 | body[1];
  FUZZ_CHECK(body.size() >= 2 + topicLength);
  // The payload is a tail of the body.
  FUZZ_CHECK(parsed.payload.size() <= body.size() - 2 - topicLength);
  FUZZ_CHECK(parsed.payload.empty() ||
             parsed.payload.data() + parsed.payload.size() == body.data() + body.size());
  FUZZ_CHECK(parsed.streamKey.find('/') == std::string::npos);

  const std::string_view topic(reinterpret_cast<const char*>(body.data()) + 2, topicLength);
  if (level == 4) {
    FUZZ_CHECK(parsed.payload.size() == body.size() - 2 - topicLength);
    FUZZ_CHECK(parsed.streamKey == StreamKeyOf(topic));
  } else if (!topic.empty()) {
    FUZZ_CHECK(parsed.streamKey == StreamKeyOf(topic));
  } else if (!parsed.streamKey.empty()) {
    // An empty topic takes the topic of an alias this packet resolved.
    FUZZ_CHECK(std::ranges::any_of(after.topics, [&](const auto& entry) {
      return StreamKeyOf(entry.second) == parsed.streamKey;
    }));
  }
}

}  // namespace
}  // namespace hollenby

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hollenby;
  fuzz::QuietLog();
  if (size < 1) return 0;
  const int level = data[0] == 4 ? 4 : 5;
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  // Small bounds, so that runs of a few packets reach them.
  TopicAliases aliases;
  aliases.bounds = {16, 512};
  for (int n = 0; n < kMaxPackets && !rest.empty(); ++n) {
    Packet packet;
    packet.FirstByte = rest[0];
    packet.Type = rest[0] >> 4;
    const VarInt length = DecodeVarInt(rest.subspan(1));
    const std::size_t bodyAt = 1 + length.consumed;
    const std::size_t bodySize = std::min<std::size_t>(length.value, rest.size() - bodyAt);
    packet.Body.assign(rest.begin() + bodyAt, rest.begin() + bodyAt + bodySize);
    packet.RemainingLength = static_cast<std::int64_t>(bodySize);
    rest = rest.subspan(bodyAt + bodySize);

    const TopicAliases before = aliases;
    const ParsedPublish parsed = ParsePublish(packet, level, aliases);
    CheckOne(packet, level, parsed, before, aliases);
  }
  return 0;
}
