/*
 * Turns the XML configuration into a Config, or into a failure that carries one message.
 * LoadConfig reads the whole file and hands the text to DecodeConfig, which runs a Decoder over it
 * and then checks the rules that span several elements. The Decoder is driven by expat's
 * callbacks: a start tag pushes a frame, text collects in the top frame, and the end tag converts
 * that text and stores it in the record. The first failure stops the parser, and the partly filled
 * record is dropped.
 */
#include "config/config.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "config/endpoint_url.h"
#include "config/password.h"
#include "core/ascii.h"

namespace hollenby {
namespace {

// The handlers pass XML_Char data straight to std::string and std::string_view, which needs
// one-byte characters.
static_assert(sizeof(XML_Char) == 1, "expat must be built with UTF-8 XML_Char");

// Elements that carry a value, by their path below the root.
enum class Field {
  // The root, pure containers such as BrokerConfig/Tls, and unknown elements. Their own text is
  // dropped, while their children are still looked up.
  None,
  User,  // not a value: each one opens a new entry
  UserName,
  Password,
  Permission,
  MaxPacketSize,
  PortsPlain,
  PortsTls,
  PortsMetrics,
  TlsEnable,
  CertPem,
  KeyPem,
  TopicAliasMaximum,
  TopicAliasBytes,
  HealthUploadFailureSeconds,
  LogMaxBytes,
  LogKeep,
  MaxPendingClients,
  MaxPendingPerAddress,
  MaxRefusalsInProgress,
  TrustedProxy,
  MaximumQos,
  MaxClient,
  TenantId,
  NamespaceId,
  StreamId,
  ClientId,
  ClientSecret,
  TokenUrl,
  Scope,
  BaseUrl,
  CaFile,
  QueueFile,
  QueueMaxBytes,
  QueueBatchEvents,
  QueueBatchBytes,
  QueueRequestsInFlight,
  Compression,
};

struct FieldPath {
  std::string_view path;
  Field field;
};

// Paths leave out the root's name and match exactly, case included. A new element needs an
// enumerator, a row here and a case in Decoder::Store. When an element is repeated the later value
// replaces the earlier one, except for User and TrustedProxy, which each add an entry.
constexpr FieldPath kFields[] = {
    {"BrokerConfig/Users/User", Field::User},
    {"BrokerConfig/Users/User/UserName", Field::UserName},
    {"BrokerConfig/Users/User/Password", Field::Password},
    {"BrokerConfig/Users/User/Permission", Field::Permission},
    {"BrokerConfig/MaxPacketSize", Field::MaxPacketSize},
    {"BrokerConfig/Ports/Plain", Field::PortsPlain},
    {"BrokerConfig/Ports/Tls", Field::PortsTls},
    {"BrokerConfig/Ports/Metrics", Field::PortsMetrics},
    {"BrokerConfig/Tls/Enable", Field::TlsEnable},
    {"BrokerConfig/Tls/CertPem", Field::CertPem},
    {"BrokerConfig/Tls/KeyPem", Field::KeyPem},
    {"BrokerConfig/TopicAliasMaximum", Field::TopicAliasMaximum},
    {"BrokerConfig/TopicAliasBytes", Field::TopicAliasBytes},
    {"BrokerConfig/HealthUploadFailureSeconds", Field::HealthUploadFailureSeconds},
    {"BrokerConfig/LogRotation/MaxBytes", Field::LogMaxBytes},
    {"BrokerConfig/LogRotation/Keep", Field::LogKeep},
    {"BrokerConfig/MaxPendingClients", Field::MaxPendingClients},
    {"BrokerConfig/MaxPendingPerAddress", Field::MaxPendingPerAddress},
    {"BrokerConfig/MaxRefusalsInProgress", Field::MaxRefusalsInProgress},
    {"BrokerConfig/ProxyProtocol/TrustedProxy", Field::TrustedProxy},
    {"BrokerConfig/MaximumQos", Field::MaximumQos},
    {"ClientConfig/MaxClient", Field::MaxClient},
    {"ConnectConfig/TenantId", Field::TenantId},
    {"ConnectConfig/NamespaceId", Field::NamespaceId},
    {"ConnectConfig/StreamId", Field::StreamId},
    {"ConnectConfig/ClientId", Field::ClientId},
    {"ConnectConfig/ClientSecret", Field::ClientSecret},
    {"ConnectConfig/TokenUrl", Field::TokenUrl},
    {"ConnectConfig/Scope", Field::Scope},
    {"ConnectConfig/BaseUrl", Field::BaseUrl},
    {"ConnectConfig/CaFile", Field::CaFile},
    {"ConnectConfig/Queue/File", Field::QueueFile},
    {"ConnectConfig/Queue/MaxBytes", Field::QueueMaxBytes},
    {"ConnectConfig/Queue/BatchEvents", Field::QueueBatchEvents},
    {"ConnectConfig/Queue/BatchBytes", Field::QueueBatchBytes},
    {"ConnectConfig/Queue/RequestsInFlight", Field::QueueRequestsInFlight},
    {"ConnectConfig/Compression", Field::Compression},
};

Field FieldAt(std::string_view path) {
  for (const auto& f : kFields) {
    if (f.path == path) return f.field;
  }
  // No match is not an error: a misspelt element is skipped without a message and its setting
  // keeps the default.
  return Field::None;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the caller's text, so the result lives no longer than that text. Input of
// nothing but white space gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Values go into messages quoted, with control characters escaped so that a
// stray line end cannot split the log line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xc3 would compare below
  // 0x20 and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Accepts an optional sign followed by digits and nothing else. Malformed and overflowing input
// both give nullopt; DecodeInteger uses IsDigits to tell them apart.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range is one larger than the positive one.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, which makes the limit exact: with value -922337203685477580, a digit 8 gives the limit
    // -922337203685477580 and passes, reaching INT64_MIN, while a digit 9 gives
    // -922337203685477579 and is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign ends up here; it has no positive counterpart in 64
    // bits, so negating it would overflow.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Takes the same form as ParseInt64 but ignores the size, so true for text that ParseInt64 refused
// means the number was out of range.
bool IsDigits(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::int64_t> DecodeInteger(std::string_view text, std::string_view where,
                                   unsigned long line) {
  // An element that is present but empty stores 0, whereas an absent one never gets here and keeps
  // its default. White space alone is not empty: it is trimmed to nothing and reported as an
  // invalid integer.
  if (text.empty()) return std::int64_t{0};
  const std::string_view number = Trim(text);
  if (auto value = ParseInt64(number)) return *value;
  const char* what = IsDigits(number) ? "integer out of range" : "invalid integer";
  return Failure{fmt::format("{} {} in {} on line {}", what, Quote(text), where, line)};
}

// Empty, as an absent element: the plain body.
Result<BodyCompression> DecodeCompression(std::string_view text, std::string_view where,
                                          unsigned long line) {
  // Trimmed before the test for empty, so white space alone also means the plain body, unlike in
  // the integer and boolean decoders.
  const std::string_view word = Trim(text);
  if (word.empty() || EqualsIgnoringAsciiCase(word, "none")) return BodyCompression::kNone;
  if (EqualsIgnoringAsciiCase(word, "gzip")) return BodyCompression::kGzip;
  return Failure{fmt::format("invalid compression {} in {} on line {}: none or gzip", Quote(text),
                             where, line)};
}

Result<bool> DecodeBoolean(std::string_view text, std::string_view where, unsigned long line) {
  // Only truly empty text means false; white space alone matches no word below and fails. Letter
  // case counts too: "True" is accepted, "tRUE" is not.
  if (text.empty()) return false;
  const std::string_view word = Trim(text);
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return false;
  }
  return Failure{fmt::format("invalid boolean {} in {} on line {}", Quote(text), where, line)};
}

// expat switches to UTF-16 on its own when the first two bytes say so, even
// when told the input is UTF-8. Neither a byte order mark FE FF / FF FE nor a
// NUL byte can start a UTF-8 XML document, so such input is refused here.
bool LooksLikeUtf16(std::string_view s) {
  // Too short to judge; expat reports such input as a syntax error itself.
  if (s.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto b1 = static_cast<unsigned char>(s[1]);
  // The NUL tests catch UTF-16 without a byte order mark, where a leading '<' is stored as 3C 00
  // or 00 3C.
  return (b0 == 0xfe && b1 == 0xff) || (b0 == 0xff && b1 == 0xfe) || b0 == 0 || b1 == 0;
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Serves one document only: Run moves the result out, and the path, frames and flags are not
// reset. The callbacks are static because expat is a C library; each gets its Decoder back from
// the user data pointer.
class Decoder {
 public:
  Result<Config> Run(std::string_view document) {
    if (LooksLikeUtf16(document)) {
      return Failure{"XML syntax error on line 1: not UTF-8 (the file looks like UTF-16)"};
    }
    // The encoding is fixed to UTF-8 whatever the document declares; the
    // declaration is checked separately below.
    ParserPtr parser(XML_ParserCreate("UTF-8"));
    if (!parser) return Failure{"XML parser: out of memory"};
    // Set before parsing starts, since the callbacks use it to read line numbers and to stop the
    // parser. ParserPtr stays the owner and frees the parser on each way out of Run.
    parser_ = parser.get();
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, &Decoder::OnXmlDecl);
    XML_SetElementHandler(parser_, &Decoder::OnStart, &Decoder::OnEnd);
    XML_SetCharacterDataHandler(parser_, &Decoder::OnText);

    // XML_Parse takes an int length, so very large input goes in pieces.
    constexpr std::size_t kChunk = 1 << 20;
    // The body runs at least once, so an empty document still reaches expat as a final buffer and
    // is refused for having no root element.
    do {
      const std::size_t n = std::min(document.size(), kChunk);
      // True for the piece that uses up the input. 2.5 MiB goes in as 1, 1 and 0.5 MiB with only
      // the third marked last; exactly 1 MiB is a single, last piece.
      const bool last = n == document.size();
      const XML_Status status = XML_Parse(parser_, document.data(), static_cast<int>(n), last);
      document.remove_prefix(n);
      if (status == XML_STATUS_OK) continue;
      // Stopping the parser from a callback also makes XML_Parse report an error. The order of
      // these checks sorts that out: a failure of our own first, then the deliberate stop at the
      // root's end, and only then a real syntax error.
      if (failure_) return std::move(*failure_);
      if (rootClosed_) break;  // stopped at the root's end tag; nothing after it counts
      return Failure{fmt::format("XML syntax error on line {}: {}",
                                 XML_GetCurrentLineNumber(parser_),
                                 XML_ErrorString(XML_GetErrorCode(parser_)))};
    } while (!document.empty());

    // expat refuses a final buffer without a complete root element, so
    // reaching here means the root was closed.
    return std::move(config_);
  }

 private:
  // One open element. The line is that of its start tag, so a message about a value spread over
  // several lines points to where the element begins.
  struct Frame {
    std::size_t parentPathLength;
    Field field;
    unsigned long line;
    std::string text;
  };

  static void XMLCALL OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int /*standalone*/) {
    auto* d = static_cast<Decoder*>(self);
    if (version == nullptr) return;  // a text declaration; none is ever read
    if (std::string_view(version) != "1.0") {
      d->Fail(fmt::format("unsupported XML version {}", Quote(version)));
    } else if (encoding != nullptr && !EqualsIgnoringAsciiCase(encoding, "UTF-8")) {
      d->Fail(fmt::format("unsupported XML encoding {}", Quote(encoding)));
    }
  }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** /*attrs*/) {
    auto* d = static_cast<Decoder*>(self);
    // Remembered so that OnEnd can cut the path back. Inside BrokerConfig it is 12; opening Ports
    // makes the path "BrokerConfig/Ports", and closing it returns the length to 12.
    const std::size_t parentLength = d->path_.size();
    if (!d->frames_.empty()) {  // the root's own name is not part of any path
      if (!d->path_.empty()) d->path_.push_back('/');
      d->path_.append(name);
    }
    // An empty frame stack marks the root. An empty path would not do as the test, since the path
    // is also empty when a direct child of the root opens. The root's name is not checked.
    const Field field = d->frames_.empty() ? Field::None : FieldAt(d->path_);
    // The entry is added at the start tag so that the child elements can write to Users.back().
    // Their paths match only inside a User element, so the list is not empty by then. An empty
    // User element still leaves an entry with empty strings.
    if (field == Field::User) d->config_.Broker.Users.emplace_back();
    d->frames_.push_back(Frame{
        parentLength, field, static_cast<unsigned long>(XML_GetCurrentLineNumber(d->parser_)), {}});
  }

  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    auto* d = static_cast<Decoder*>(self);
    Frame& top = d->frames_.back();
    if (top.field != Field::None && top.field != Field::User) {
      // Expat may deliver the text of one element in several calls, for instance around line ends
      // and entities, so it is appended. The data is not NUL-terminated, hence the length.
      top.text.append(s, static_cast<std::size_t>(len));
    }
  }

  static void XMLCALL OnEnd(void* self, const XML_Char* /*name*/) {
    auto* d = static_cast<Decoder*>(self);
    Frame& top = d->frames_.back();
    // Store comes first because its messages name the element by path_. The reference to the top
    // frame is dead after pop_back.
    d->Store(top);
    d->path_.resize(top.parentPathLength);
    d->frames_.pop_back();
    if (d->frames_.empty() && !d->failure_) {
      // Whatever follows the root's end tag is not read.
      d->rootClosed_ = true;
      // Makes the running XML_Parse return an error, which Run recognises by rootClosed_ and
      // treats as success.
      XML_StopParser(d->parser_, XML_FALSE);
    }
  }

  // Converts and stores the text of an element that is being closed; moving it out is fine because
  // the frame is popped right after. Most strings are kept exactly as written, surrounding white
  // space included.
  void Store(Frame& f) {
    switch (f.field) {
      case Field::None:
      case Field::User:
        break;
      case Field::UserName:
        config_.Broker.Users.back().Username = std::move(f.text);
        break;
      case Field::Password:
        config_.Broker.Users.back().Password = std::move(f.text);
        break;
      case Field::Permission:
        config_.Broker.Users.back().Permission = std::move(f.text);
        break;
      case Field::MaxPacketSize:
        StoreInteger(f, config_.Broker.MaxPacketSize);
        break;
      case Field::PortsPlain:
        config_.Broker.Ports.Plain = std::move(f.text);
        break;
      case Field::PortsTls:
        config_.Broker.Ports.TLS = std::move(f.text);
        break;
      case Field::PortsMetrics:
        // Trimmed, so an element holding only white space counts as empty and the metrics are
        // served nowhere.
        config_.Broker.Ports.Metrics = std::string(Trim(f.text));
        break;
      case Field::TlsEnable:
        if (auto b = DecodeBoolean(f.text, path_, f.line)) {
          config_.Broker.TLS.Enable = *b;
        } else {
          Fail(b.failure().message);
        }
        break;
      case Field::CertPem:
        config_.Broker.TLS.CertPem = std::move(f.text);
        break;
      case Field::KeyPem:
        config_.Broker.TLS.KeyPem = std::move(f.text);
        break;
      case Field::TopicAliasMaximum:
        StoreInteger(f, config_.Broker.TopicAliasMaximum);
        break;
      case Field::TopicAliasBytes:
        StoreInteger(f, config_.Broker.TopicAliasBytes);
        break;
      case Field::HealthUploadFailureSeconds:
        StoreInteger(f, config_.Broker.HealthUploadFailureSeconds);
        break;
      case Field::LogMaxBytes:
        StoreInteger(f, config_.Broker.LogRotation.MaxBytes);
        break;
      case Field::LogKeep:
        StoreInteger(f, config_.Broker.LogRotation.Keep);
        break;
      case Field::MaxPendingClients:
        // emplace() marks the setting as present, so an empty element gives 0, while an absent one
        // stays nullopt and is derived later. The value left behind when decoding fails does not
        // matter, since the record is then dropped.
        StoreInteger(f, config_.Broker.MaxPendingClients.emplace());
        break;
      case Field::MaxPendingPerAddress:
        StoreInteger(f, config_.Broker.MaxPendingPerAddress.emplace());
        break;
      case Field::MaxRefusalsInProgress:
        StoreInteger(f, config_.Broker.MaxRefusalsInProgress.emplace());
        break;
      case Field::TrustedProxy:
        if (auto range = AddressRange::Parse(Trim(f.text))) {
          config_.Broker.TrustedProxies.push_back(*range);
        } else {
          Fail(fmt::format(
              "invalid address {} in {} on line {}: an IPv4 or IPv6 address, or a range in CIDR "
              "form such as 10.0.0.0/8",
              Quote(f.text), path_, f.line));
        }
        break;
      case Field::MaximumQos:
        StoreMaximumQos(f);
        break;
      case Field::MaxClient:
        StoreInteger(f, config_.Client.MaxClient);
        break;
      case Field::TenantId:
        config_.Connect.TenantId = std::move(f.text);
        break;
      case Field::NamespaceId:
        config_.Connect.NamespaceId = std::move(f.text);
        break;
      case Field::StreamId:
        config_.Connect.StreamId = std::move(f.text);
        break;
      case Field::ClientId:
        config_.Connect.ClientId = std::move(f.text);
        break;
      case Field::ClientSecret:
        config_.Connect.ClientSecret = std::move(f.text);
        break;
      case Field::TokenUrl:
        StoreEndpointUrl(f, config_.Connect.TokenUrl);
        break;
      case Field::Scope:
        config_.Connect.Scope = std::move(f.text);
        break;
      case Field::BaseUrl:
        StoreEndpointUrl(f, config_.Connect.BaseUrl);
        break;
      case Field::CaFile:
        config_.Connect.CaFile = std::move(f.text);
        break;
      case Field::QueueFile:
        // White space alone becomes an empty name, which leaves queued delivery off.
        config_.Connect.Queue.File = std::string(Trim(f.text));
        break;
      case Field::QueueMaxBytes:
        StorePositive(f, config_.Connect.Queue.MaxBytes);
        break;
      case Field::QueueBatchEvents:
        StorePositive(f, config_.Connect.Queue.BatchEvents);
        break;
      case Field::QueueBatchBytes:
        // The upper bound is inclusive: 28000000 is accepted, 28000001 is refused.
        StorePositive(f, config_.Connect.Queue.BatchBytes, kMaxBatchBytes);
        break;
      case Field::QueueRequestsInFlight:
        StorePositive(f, config_.Connect.Queue.RequestsInFlight);
        break;
      case Field::Compression:
        if (auto c = DecodeCompression(f.text, path_, f.line)) {
          config_.Connect.Compression = *c;
        } else {
          Fail(c.failure().message);
        }
        break;
    }
  }

  // Checks only that the text is a 64-bit integer. Zero and negative numbers are stored as they
  // are, so code that reads these settings has to expect them.
  void StoreInteger(const Frame& f, std::int64_t& out) {
    if (auto v = DecodeInteger(f.text, path_, f.line)) {
      out = *v;
    } else {
      Fail(v.failure().message);
    }
  }

  // A bound of the queue: no value at all would stop delivery for good.
  void StorePositive(const Frame& f, std::int64_t& out,
                     std::int64_t most = std::numeric_limits<std::int64_t>::max()) {
    auto v = DecodeInteger(f.text, path_, f.line);
    if (!v) return Fail(v.failure().message);
    // Also catches an element that is present but empty, because DecodeInteger turns it into 0.
    if (*v < 1) {
      return Fail(fmt::format("{} must be at least 1, not {} on line {}", path_, *v, f.line));
    }
    if (*v > most) {
      return Fail(fmt::format("{} must be at most {}, not {} on line {}", path_, most, *v, f.line));
    }
    out = *v;
  }

  // QoS 2 needs a handshake the broker does not keep; only 0 and 1 mean
  // anything.
  void StoreMaximumQos(const Frame& f) {
    auto v = DecodeInteger(f.text, path_, f.line);
    if (!v) return Fail(v.failure().message);
    // An empty element passes as 0. Whether 1 is allowed also depends on the queue file, which may
    // come later in the document, so DecodeConfig checks that once everything is read.
    if (*v != 0 && *v != 1) {
      return Fail(fmt::format("{} must be 0 or 1, not {} on line {}", path_, *v, f.line));
    }
    config_.Broker.MaximumQos = *v;
  }

  // The client secret and every payload go to these addresses. A URL that
  // does not parse is left to fail when it is used, as an empty one is.
  void StoreEndpointUrl(Frame& f, std::string& out) {
    if (auto url = ParseUrl(f.text)) {
      switch (TransportOf(*url)) {
        case Transport::kTls:
        case Transport::kPlainLoopback:
          break;
        case Transport::kPlainRemote:
          return Fail(fmt::format(
              "insecure URL {} in {} on line {}: plain http:// only to the loopback address "
              "(127.0.0.0/8, ::1, localhost); use https://",
              Quote(f.text), path_, f.line));
        case Transport::kOther:
          return Fail(
              fmt::format("unsupported URL {} in {} on line {}: the scheme must be https://",
                          Quote(f.text), path_, f.line));
      }
    }
    // Keeps the text as written, not the form that ParseUrl returned.
    out = std::move(f.text);
  }

  void Fail(std::string message) {
    // Expat may still make some callbacks after XML_StopParser, such as the end tag of an empty
    // element. Keeping the first failure stops a later one from hiding the cause.
    if (failure_) return;
    failure_ = Failure{std::move(message)};
    XML_StopParser(parser_, XML_FALSE);
  }

  XML_Parser parser_ = nullptr;
  Config config_;
  std::string path_;  // element names below the root, joined by '/'
  // The innermost open element is last; empty before the root opens and after it closes.
  std::vector<Frame> frames_;
  std::optional<Failure> failure_;
  bool rootClosed_ = false;
};

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// The checks here wait until the whole document is decoded, because elements may come in any
// order. With several bad entries, only the first one found is reported.
Result<Config> DecodeConfig(std::string_view document) {
  auto config = Decoder().Run(document);
  if (!config.ok()) return config;
  // A QoS 1 acknowledgement promises the message is on disk: only the queue
  // file can keep that promise.
  if (config->Broker.MaximumQos == 1 && config->Connect.Queue.File.empty()) {
    return Failure{
        "BrokerConfig/MaximumQos 1 needs queued delivery: set ConnectConfig/Queue/File, or "
        "MaximumQos 0"};
  }
  // A stored hash that cannot be read would otherwise be taken for a plain
  // password equal to its own text.
  for (const User& user : config->Broker.Users) {
    // Runs for each user, including one without a Password element, whose password is the empty
    // string.
    if (auto checked = CheckStoredPassword(user.Password); !checked.ok()) {
      return Failure{fmt::format("user {}: {}", Quote(user.Username), checked.failure().message)};
    }
  }
  return config;
}

Result<Config> LoadConfig(const std::filesystem::path& fileName) {
  const std::string name = fileName.string();
  // The C standard does not require fopen to set errno, so clearing it keeps a stale error out of
  // the message.
  errno = 0;
#ifdef _WIN32
  // The wide-character call takes the path in its native form, so names outside the current code
  // page can be opened. Binary mode hands expat the bytes unchanged.
  std::unique_ptr<std::FILE, FileCloser> file(_wfopen(fileName.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "rb"));
#endif
  if (!file) return Failure{fmt::format("open {}: {}", name, ErrnoText(errno))};

  std::string document;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    document.append(buffer, n);
    // A short read means either the end of the file or an error, and only ferror tells which. A
    // file of 100000 bytes is read as 65536 and 34464; one of exactly 65536 needs a second read
    // that returns 0.
    if (n < sizeof buffer) {
      if (std::ferror(file.get()))
        return Failure{fmt::format("read {}: {}", name, ErrnoText(errno))};
      break;
    }
  }
  file.reset();  // closed before decoding: the text is all in memory now

  return DecodeConfig(document);
}

}  // namespace hollenby
