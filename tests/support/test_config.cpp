/*
 * Builds the broker's configuration XML by appending to one string from top to bottom. ToXml
 * writes the enclosing tags itself and passes each leaf value through Element, which escapes it
 * with XmlEscape. Nothing is checked on the way, so a test can also produce a file with
 * out-of-range numbers or odd port texts. Unset optionals and certain empty strings leave their
 * element out; the other fields are written even when empty.
 */
#include "test_config.h"

#include <utility>

namespace hollenby::test {

// Works in a single pass over the input, so an ampersand it has just written is not escaped again.
// Input that already looks escaped is taken as plain text: "&lt;" comes out as "&amp;lt;". Other
// bytes, including those of multi-byte UTF-8 characters, pass through unchanged.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// Only the value is escaped; the indent and the name go in as given, so the name must be a valid
// tag name. An empty value still gives an opening and a closing tag.
void Element(std::string& out, std::string_view indent, std::string_view name,
             std::string_view value) {
  out.append(indent).append("<").append(name).append(">");
  out.append(XmlEscape(value));
  out.append("</").append(name).append(">\n");
}

}  // namespace

std::string TestConfig::ToXml() const {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n  <BrokerConfig>\n    <Users>\n";
  for (const auto& user : users) {
    out += "      <User>\n";
    Element(out, "        ", "UserName", user.name);
    Element(out, "        ", "Password", user.password);
    Element(out, "        ", "Permission", user.permission);
    out += "      </User>\n";
  }
  out += "    </Users>\n";
  Element(out, "    ", "MaxPacketSize", std::to_string(maxPacketSize));
  out += "    <Ports>\n";
  Element(out, "      ", "Plain", plainPort);
  Element(out, "      ", "Tls", tlsPort);
  // Unlike Plain and Tls, which appear even with empty text, an empty Metrics is left out.
  if (!metrics.empty()) Element(out, "      ", "Metrics", metrics);
  out += "    </Ports>\n    <Tls>\n";
  Element(out, "      ", "Enable", tlsEnable ? "true" : "false");
  Element(out, "      ", "CertPem", certPem);
  Element(out, "      ", "KeyPem", keyPem);
  out += "    </Tls>\n";
  // Tests whether a value is present, not whether it is nonzero: a field set to 0 is written as 0.
  if (topicAliasMaximum) {
    Element(out, "    ", "TopicAliasMaximum", std::to_string(*topicAliasMaximum));
  }
  if (topicAliasBytes) Element(out, "    ", "TopicAliasBytes", std::to_string(*topicAliasBytes));
  if (healthUploadFailureSeconds) {
    Element(out, "    ", "HealthUploadFailureSeconds", std::to_string(*healthUploadFailureSeconds));
  }
  if (logMaxBytes || logKeep) {
    out += "    <LogRotation>\n";
    if (logMaxBytes) Element(out, "      ", "MaxBytes", std::to_string(*logMaxBytes));
    if (logKeep) Element(out, "      ", "Keep", std::to_string(*logKeep));
    out += "    </LogRotation>\n";
  }
  // The list is deduced as one initializer_list, so each pair must have the same type, here a name
  // and an optional 64-bit integer.
  for (const auto& [name, value] : {std::pair{"MaxPendingClients", maxPendingClients},
                                    std::pair{"MaxPendingPerAddress", maxPendingPerAddress},
                                    std::pair{"MaxRefusalsInProgress", maxRefusalsInProgress},
                                    std::pair{"MaximumQos", maximumQos}}) {
    if (value) Element(out, "    ", name, std::to_string(*value));
  }
  if (!trustedProxies.empty()) {
    out += "    <ProxyProtocol>\n";
    for (const std::string& proxy : trustedProxies) Element(out, "      ", "TrustedProxy", proxy);
    out += "    </ProxyProtocol>\n";
  }
  out += "  </BrokerConfig>\n  <ClientConfig>\n";
  Element(out, "    ", "MaxClient", std::to_string(maxClient));
  out += "  </ClientConfig>\n  <ConnectConfig>\n";
  Element(out, "    ", "TenantId", tenantId);
  Element(out, "    ", "NamespaceId", namespaceId);
  Element(out, "    ", "StreamId", streamId);
  Element(out, "    ", "ClientId", clientId);
  Element(out, "    ", "ClientSecret", clientSecret);
  Element(out, "    ", "TokenUrl", tokenUrl);
  Element(out, "    ", "Scope", scope);
  if (!baseUrl.empty()) Element(out, "    ", "BaseUrl", baseUrl);
  if (!caFile.empty()) Element(out, "    ", "CaFile", caFile);
  // The file name decides for the whole block: queue limits set without a queueFile do not reach
  // the XML.
  if (!queueFile.empty()) {
    out += "    <Queue>\n";
    Element(out, "      ", "File", queueFile);
    for (auto [name, value] :
         {std::pair{"MaxBytes", queueMaxBytes}, std::pair{"BatchEvents", queueBatchEvents},
          std::pair{"BatchBytes", queueBatchBytes},
          std::pair{"RequestsInFlight", queueRequestsInFlight}}) {
      if (value) Element(out, "      ", name, std::to_string(*value));
    }
    out += "    </Queue>\n";
  }
  if (!compression.empty()) {
    Element(out, "    ", "Compression", compression);
  }
  out += "  </ConnectConfig>\n</Config>\n";
  return out;
}

}  // namespace hollenby::test
