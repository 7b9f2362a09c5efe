// Taking a PUBLISH apart: topic, QoS, MQTT 5 properties with topic aliases,
// payload and stream key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "mqtt/packet.h"

namespace hollenby {

// How far one connection's alias table may grow: one client must not be able
// to take the broker's memory.
struct AliasBounds {
  std::uint16_t maximum = 0;   // the highest alias taken (0: none)
  std::size_t topicBytes = 0;  // the topic bytes the table may hold in all
};

// Per connection: alias number to topic, within its bounds.
struct TopicAliases {
  AliasBounds bounds;
  std::unordered_map<std::uint16_t, std::string> topics;
  std::size_t topicBytes = 0;  // the sum of the sizes of `topics`
};

enum class PublishVerdict : std::uint8_t {
  kUpload,              // hand the payload to the upload, go on with the connection
  kQosRefused,          // write 20 03 00 9B 00, then E0 02 00 00, end
  kNoPacketId,          // QoS 1 with packet identifier 0: end, nothing written
  kExpiryTooShort,      // end, nothing written
  kAliasTooShort,       // sendDisconnect 0x94, end
  kAliasZero,           // write 20 03 00 94 00, close, end
  kAliasUnmapped,       // write E0 02 94 00, end
  kAliasAboveMaximum,   // write E0 02 94 00, end
  kAliasQuotaExceeded,  // write E0 02 97 00, end
  kMalformed,           // a position past the end of the body: end, nothing written, nothing logged
};

struct ParsedPublish {
  PublishVerdict verdict = PublishVerdict::kMalformed;
  std::string streamKey;                  // the topic (alias resolved) with "/" turned into "."
  std::span<const std::uint8_t> payload;  // inside the packet's body
  // QoS 1 only: its PUBACK's identifier, and the DUP flag (a resend).
  bool acknowledged = false;
  std::uint16_t packetId = 0;
  bool resent = false;
};

// Parses the PUBLISH and writes its log lines (expiry, alias mapping, the
// alias failures). level is 4 or 5. aliases is updated for a level-5 alias
// within its bounds; a mapping that would pass them changes nothing.
// maximumQos 1 takes QoS 1 PUBLISH packets; QoS 2 (and 3) are refused always.
ParsedPublish ParsePublish(const Packet& packet, int level, TopicAliases& aliases,
                           int maximumQos = 0);

}  // namespace hollenby
