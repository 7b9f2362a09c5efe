#include "mqtt/publish.h"

#include <algorithm>
#include <string_view>

#include "core/log_catalogue.h"
#include "mqtt/wire.h"

namespace hollenby {

namespace {

constexpr std::uint8_t kMessageExpiryInterval = 2;
constexpr std::uint8_t kTopicAlias = 35;

}  // namespace

ParsedPublish ParsePublish(const Packet& packet, int level, TopicAliases& aliases, int maximumQos) {
  ParsedPublish parsed;  // kMalformed until the end is reached
  const std::span<const std::uint8_t> body(packet.Body);
  const std::size_t size = body.size();

  // Topic. The view stays inside the body, or inside the alias table once
  // resolved; only the stream key is copied out.
  if (size < 2) return parsed;
  const std::size_t topicLength = Read16(body, 0);
  std::size_t p = 2 + topicLength;
  if (p > size) return parsed;
  std::string_view topic(reinterpret_cast<const char*>(body.data()) + 2, topicLength);

  const int qos = (packet.FirstByte >> 1) & 0x03;
  if (qos != 0 && (qos != 1 || maximumQos < 1)) {
    parsed.verdict = PublishVerdict::kQosRefused;
    return parsed;
  }
  if (qos == 1) {
    if (p + 2 > size) return parsed;
    parsed.packetId = Read16(body, p);
    p += 2;
    // An identifier of 0 can never be acknowledged.
    if (parsed.packetId == 0) {
      parsed.verdict = PublishVerdict::kNoPacketId;
      return parsed;
    }
    parsed.acknowledged = true;
    parsed.resent = (packet.FirstByte & 0x08) != 0;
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
          say::InvalidExpiryLength();
          parsed.verdict = PublishVerdict::kExpiryTooShort;
          return parsed;
        }
        say::ExpiryInterval(Read32(body, i + 1));
        i += 5;
      } else if (identifier == kTopicAlias) {
        if (size < i + 3) {
          say::InvalidTopicAliasLength();
          parsed.verdict = PublishVerdict::kAliasTooShort;
          return parsed;
        }
        const std::uint16_t alias = Read16(body, i + 1);
        if (alias == 0) {
          say::TopicAliasInvalid(alias);
          parsed.verdict = PublishVerdict::kAliasZero;
          return parsed;
        }
        if (alias > aliases.bounds.maximum) {
          say::TopicAliasAboveMaximum(alias, aliases.bounds.maximum);
          parsed.verdict = PublishVerdict::kAliasAboveMaximum;
          return parsed;
        }
        if (!topic.empty()) {
          const auto held = aliases.topics.find(alias);
          const std::size_t heldBytes = held == aliases.topics.end() ? 0 : held->second.size();
          const std::size_t total = aliases.topicBytes - heldBytes + topic.size();
          if (total > aliases.bounds.topicBytes) {
            say::TopicAliasQuotaExceeded(alias, total, aliases.bounds.topicBytes);
            parsed.verdict = PublishVerdict::kAliasQuotaExceeded;
            return parsed;
          }
          std::string& slot = held == aliases.topics.end() ? aliases.topics[alias] : held->second;
          // The topic may already be this very entry (a resolved alias mapped again).
          if (slot.data() != topic.data()) slot.assign(topic);
          aliases.topicBytes = total;
          say::MappedAlias(alias, topic);
        } else if (auto found = aliases.topics.find(alias); found != aliases.topics.end()) {
          topic = found->second;
          say::ResolvedAlias(alias, topic);
        } else {
          say::AliasNotMapped(alias);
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
