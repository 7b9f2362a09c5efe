#include "mqtt/publish.h"

#include <algorithm>
#include <string_view>

#include "host/log.h"

namespace hollenby {

namespace {

constexpr std::uint8_t kMessageExpiryInterval = 2;
constexpr std::uint8_t kTopicAlias = 35;

std::uint16_t Read16(std::span<const std::uint8_t> body, std::size_t at) {
  return static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]);
}

std::uint32_t Read32(std::span<const std::uint8_t> body, std::size_t at) {
  return (std::uint32_t{body[at]} << 24) | (std::uint32_t{body[at + 1]} << 16) |
         (std::uint32_t{body[at + 2]} << 8) | std::uint32_t{body[at + 3]};
}

}  // namespace

ParsedPublish ParsePublish(const Packet& packet, int level, TopicAliases& aliases) {
  ParsedPublish parsed;  // kMalformed until the end is reached
  const std::span<const std::uint8_t> body(packet.Body);
  const std::size_t size = body.size();

  // Topic. The view stays inside the body, or inside the alias table once
  // resolved; only the stream key is copied out.
  if (size < 2) return parsed;
  const std::size_t topicLength = Read16(body, 0);
  const std::size_t p = 2 + topicLength;
  if (p > size) return parsed;
  std::string_view topic(reinterpret_cast<const char*>(body.data()) + 2, topicLength);

  if ((packet.FirstByte & 0x06) != 0) {
    parsed.verdict = PublishVerdict::kQosRefused;
    return parsed;
  }

  std::size_t payloadStart = p;
  if (level == 5) {
    const VarInt propertyLength = DecodeVarInt(body.subspan(p));
    const std::size_t e = p + propertyLength.consumed + propertyLength.value;
    // Checked before the walk, so a truncated property area logs nothing.
    if (e > size) return parsed;
    std::size_t i = p + propertyLength.consumed;
    while (i < e) {
      const std::uint8_t identifier = body[i];
      if (identifier == kMessageExpiryInterval) {
        if (size < i + 5) {
          LogFormatted(" Invalid Publication Expiry Interval length");
          parsed.verdict = PublishVerdict::kExpiryTooShort;
          return parsed;
        }
        LogLine("Publication Expiry Interval:", Read32(body, i + 1));
        i += 5;
      } else if (identifier == kTopicAlias) {
        if (size < i + 3) {
          LogLine(" Invalid Topic Alias length");
          parsed.verdict = PublishVerdict::kAliasTooShort;
          return parsed;
        }
        const std::uint16_t alias = Read16(body, i + 1);
        if (alias == 0) {
          LogFormatted(" Topic Alias invalid: %d\n", alias);
          parsed.verdict = PublishVerdict::kAliasZero;
          return parsed;
        }
        if (!topic.empty()) {
          std::string& slot = aliases[alias];
          // The topic may already be this very entry (a resolved alias mapped again).
          if (slot.data() != topic.data()) slot.assign(topic);
          LogFormatted("Mapped alias %d -> %s\n", alias, topic);
        } else if (auto found = aliases.find(alias); found != aliases.end()) {
          topic = found->second;
          LogFormatted(" Resolved alias %d -> %s\n", alias, topic);
        } else {
          LogFormatted(" Topic Alias %d not mapped yet\n", alias);
          LogMessage(" Topic Alias %d not mapped yet\n", alias);
          parsed.verdict = PublishVerdict::kAliasUnmapped;
          return parsed;
        }
        i += 3;
      } else {
        i += 1 + SkipProperty(identifier, body.subspan(i + 1));
      }
    }
    // The payload starts at the end of the properties even when a skip ran past it.
    payloadStart = e;
  }

  parsed.payload = body.subspan(payloadStart);
  parsed.streamKey.assign(topic);
  std::ranges::replace(parsed.streamKey, '/', '.');
  parsed.verdict = PublishVerdict::kUpload;
  return parsed;
}

}  // namespace hollenby
