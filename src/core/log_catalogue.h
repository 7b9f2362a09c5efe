// Every text the gateway writes to its log, its console and standard error,
// with its exact bytes. Operators and their tools parse these lines, so a
// text here is a contract: spaces, odd spellings and line ends included.
//
// Destinations: Log (the log file; standard error until it opens), LogToFile
// (only while the log file is open), Console (standard output, as it stands).
// A log line without its own line end gets one.
//
// Text from outside the process (payloads, topics, user names, cloud answers,
// peer error texts) enters a line only as Untrusted, or cut as CutText or
// CutBody.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "core/log.h"

namespace hollenby::say {

// A cloud answer's body as a line shows it: a body longer than kBodyInLine
// bytes is cut there (at a character boundary) and marked with its whole
// length, so that a proxy's error page or a hostile endpoint cannot flood
// the log.
inline constexpr std::size_t kBodyInLine = 300;

struct CutBody {
  std::string_view kept;  // what the client kept of the body
  std::uint64_t length;   // the body's whole length, at least kept.size()
};

// A short piece of outside text as a line shows it (a user name, a topic and
// the stream named after it, an HTTP reason phrase): cut at kTextInLine bytes
// and marked as bodies are, so that a CONNECT with a 60,000-byte user name
// makes a short line. Payloads are not such text: their lines show them whole.
inline constexpr std::size_t kTextInLine = 256;

struct CutText {
  std::string_view text;
};

// How often each client address did one thing, as a summary line names
// them: the named ones, then how often all the others did.
struct AddressCount {
  NetAddress address;
  std::uint64_t count = 0;
};
struct AddressCounts {
  std::span<const AddressCount> named;
  std::uint64_t others = 0;
};

}  // namespace hollenby::say

namespace hollenby::logdetail {

// "first `limit` bytes... [N bytes in all]" when the text's whole length is
// above `limit`; a shorter text as it is. Escaped as Untrusted.
inline fmt::format_context::iterator FormatCut(std::string_view text, std::uint64_t length,
                                               std::size_t limit, fmt::format_context& ctx) {
  fmt::formatter<Untrusted> escaped;
  length = std::max<std::uint64_t>(length, text.size());
  if (length <= limit) return escaped.format(Untrusted{text}, ctx);
  // Not inside a UTF-8 sequence: back off over the continuation bytes.
  std::size_t end = std::min(limit, text.size());
  for (int i = 0; i < 3 && end > 0 && end < text.size() &&
                  (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++i) {
    --end;
  }
  auto out = escaped.format(Untrusted{text.substr(0, end)}, ctx);
  return fmt::format_to(out, "... [{} bytes in all]", length);
}

}  // namespace hollenby::logdetail

// "192.0.2.7 (1979), [2001:db8::1] (3), other addresses (17)".
template <>
struct fmt::formatter<hollenby::say::AddressCounts> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const hollenby::say::AddressCounts& counts, format_context& ctx) const {
    auto out = ctx.out();
    const char* separator = "";
    for (const auto& named : counts.named) {
      out = fmt::format_to(out, "{}{} ({})", separator, named.address, named.count);
      separator = ", ";
    }
    if (counts.others > 0)
      out = fmt::format_to(out, "{}other addresses ({})", separator, counts.others);
    return out;
  }
};

// "first kBodyInLine bytes... [N bytes in all]"; a shorter body as it is.
template <>
struct fmt::formatter<hollenby::say::CutBody> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const hollenby::say::CutBody& body, format_context& ctx) const {
    return hollenby::logdetail::FormatCut(body.kept, body.length, hollenby::say::kBodyInLine, ctx);
  }
};

template <>
struct fmt::formatter<hollenby::say::CutText> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const hollenby::say::CutText& cut, format_context& ctx) const {
    return hollenby::logdetail::FormatCut(cut.text, cut.text.size(), hollenby::say::kTextInLine,
                                          ctx);
  }
};

namespace hollenby::say {

// --- start-up and run modes ----------------------------------------------

inline void CannotGetExecutablePath(const Failure& f) { Log("Cannot get executable path: {}", f); }
inline void FailedToInitLog(const Failure& f) { Log("Failed to init log: {}", f); }
// Once per spell of failures; the line goes into the file that stays open.
inline void FailedToRotateLog(const Failure& f) {
  LogAndStandardError("Failed to rotate log: {}; writing on to the current file", f);
}
inline void FailedToDetermineTerminal(const Failure& f) {
  LogAndStandardError("Failed to determine if running in terminal: {}", f);
}
inline void RunningAsConsoleApp() { Console("Running as console app...\n"); }
inline void ServiceFailed(const Failure& f) { LogAndStandardError("Service failed: {}", f); }
// Also on standard error, where a console user or the journal sees it.
inline void FailedToLoadConfig(const Failure& f) {
  LogAndStandardError("Failed to load config: {}", f);
}
// A reload of config.xml: one line for its result, and one before it for
// each element whose new value waits for a restart.
inline void ConfigReloaded() { Log("Config reloaded"); }
inline void ConfigReloadFailed(const Failure& f) {
  LogAndStandardError("Config reload failed: {}; the running configuration stays", f);
}
inline void NeedsRestart(std::string_view element) {
  Log("Config reload: {} changed: takes effect after a restart", element);
}
inline void MaxPacketSize(std::int64_t size) { LogToFile("Max packet size: {}", size); }
inline void EmptyPassword(std::string_view username) {
  Log("Warning: user \"{}\" has an empty password: anyone who knows the name can log in", username);
}
// `scheme` is the value's first field, letters, digits and '-' only.
inline void ForeignPasswordHash(std::string_view username, std::string_view scheme) {
  Log("Warning: user \"{}\" has a password in the form of a ${}$ hash, which is not read here: "
      "only $7$ hashes are, so it is compared as plain text",
      username, scheme);
}
inline void TlsDisabled() { LogToFile("TLS disabled in config, skipping TLS listener"); }
// A port that cannot be listened on: standard error only, no time stamp.
inline void ListenFailed(const Failure& f) { WriteStandardError(fmt::format("{}\n", f.message)); }
inline void FailedToLoadCertKeyPair(const Failure& f) {
  LogAndStandardError("failed to load cert/key pair: {}", f);
}
// The two spaces before the port are the line's own.
inline void RunningWithoutTls(std::string_view port) {
  LogToFile(" MQTT Broker running WITHOUT TLS on  {}", port);
}
inline void RunningWithTls(std::string_view port) {
  Log(" MQTT Broker running WITH TLS on {}", port);
}
inline void ServingMetrics(std::string_view address) {
  LogToFile("Metrics on http://{}/metrics, health on http://{}/health", address, address);
}
// Connections past the open file limit fail at accept.
inline void FileLimitTooLow(std::uint64_t limit, std::int64_t maxClient, std::int64_t reserve) {
  Log("Warning: the open file limit is {}, below MaxClient {} plus {} for the broker's own files; "
      "raise the hard limit (LimitNOFILE in the systemd unit, ulimit -Hn)",
      limit, maxClient, reserve);
}

// --- listeners and admission ---------------------------------------------

inline void AcceptErrorTcp(const std::error_code& ec) { LogToFile("Accept error (TCP): {}", ec); }
inline void AcceptErrorTls(const std::error_code& ec) { Log("Accept error (TLS): {}", ec); }
// Written when a TLS connection is accepted, before its handshake has run.
inline void TlsCompletedAndConnected() { Log("TLS Completed and Connected"); }
inline void TooManyClients() { Log("Server Unavailable. Too many clients."); }
// At most once a second, in place of a line for each connection closed
// unanswered while too many refusals were being written.
inline void ClosedUnanswered(std::uint64_t count) {
  Log("Too many refusals in progress; connections closed unanswered: {}", count);
}
// A connection from a trusted proxy closed for its PROXY header: the first of
// a burst from the proxy; the rest is summed up once a second.
inline void ProxyHeaderRefused(const NetAddress& from, std::string_view why) {
  Log("PROXY header refused from trusted proxy {} ({}): connection closed", from, why);
}
inline void ProxyHeadersRefusedSummed(std::uint64_t count, AddressCounts from) {
  Log("PROXY headers refused, connections closed: {} from {}", count, from);
}
// At start, when ProxyProtocol names trusted proxies.
inline void ExpectingProxyHeaders(std::string_view ranges) {
  Log("PROXY protocol header expected from {}", ranges);
}
// A stop with the monitoring endpoint on: /ready fails first, so that a
// balancer stops sending before the listeners close.
inline void StopDraining(std::int64_t milliseconds) {
  Log("Stopping: /ready answers 503, the listeners close in {} ms", milliseconds);
}
inline void ConnectionTaskFailed(std::string_view what) {
  Log("Connection task failed: {}", Untrusted{what});
}

// --- the CONNECT handshake -----------------------------------------------

inline void FailedToReadPacket(const Failure& f) {
  Log("Failed to read packet: {}", Untrusted{f.message});
}
inline void EmptyPayload(const NetAddress& from) {
  Log("Empty payload received, ignoring connection from {}", from);
}
inline void ExpectedConnect(std::uint8_t type) { Log("Expected CONNECT, got type: {}", type); }
inline void ClientIdLength(std::size_t length) { Log("client id len in byte {}", length); }
inline void ShortUsernameLength() { Log(" Payload too short for username length"); }
inline void ShortUsernameData() { Log(" Payload too short for username data"); }
inline void ShortPasswordLength() { Log(" Payload too short for password length"); }
inline void ShortPasswordData() { Log(" Payload too short for password data"); }
inline void DisconnectReason(std::string_view reason) { Log("Disconnect Reason : {}", reason); }
inline void DisconnectReasonUnknownUser(std::string_view reason, std::string_view username) {
  Log("Disconnect Reason : {} Username  {}", reason, CutText{username});
}
// MQTT 5 refusals that carry a Reason String echo the packet to the console.
inline void DisconnectPacket(std::span<const std::uint8_t> packet) {
  Console("{}\n", ByteList{packet});
}
// A login answered "server unavailable" without its password checked, and
// one dropped unanswered: each the first of a burst from its address; the
// rest of the burst is summed up once a second (below).
inline void LoginChecksBusy(const NetAddress& from) {
  Log("Server Unavailable. No password check free for a login from {}", from);
}
inline void LoginThrottled(const NetAddress& from) {
  Log("Server Unavailable. Too many failed logins from {}: login refused unchecked", from);
}
inline void LoginDropped(const NetAddress& from) {
  Log("Login from {} dropped before its password check: the client closed the connection", from);
}
// At most once a second for each kind, in place of the lines of refusals
// repeated from the same addresses.
inline void RefusalsSummed(std::uint64_t count, AddressCounts from) {
  Log("Refusals not logged one by one: {} from {}", count, from);
}
inline void LoginChecksBusySummed(std::uint64_t count, AddressCounts from) {
  Log("Server Unavailable. No password check free for logins: {} from {}", count, from);
}
inline void LoginsThrottledSummed(std::uint64_t count, AddressCounts from) {
  Log("Server Unavailable. Too many failed logins: {} logins refused unchecked from {}", count,
      from);
}
inline void LoginsDroppedSummed(std::uint64_t count, AddressCounts from) {
  Log("Logins dropped before their password check, their clients gone: {} from {}", count, from);
}
inline void ConnectedV5() { Log("MQTT V5 Connected Success "); }
inline void ConnectedV311() { Log("Mqtt V 3.1.1 Connected  Success "); }

// --- the connection loop -------------------------------------------------

inline void RetainNotSupported() { Log("Retain Not supported  1"); }
inline void ClientDisconnected(const Failure& f) {
  Log("Client disconnected: {}", Untrusted{f.message});
}
// The unbalanced parenthesis is the line's own.
inline void ClientSentDisconnectV5() { Console(" Client sent DISCONNECT, reason codes)\n"); }
inline void ClientSentDisconnectV311() { Console(" Client sent DISCONNECT (MQTT 3.1.1)\n"); }
inline void InvalidExpiryLength() { Log(" Invalid Publication Expiry Interval length"); }
inline void ExpiryInterval(std::uint32_t seconds) {
  Log("Publication Expiry Interval: {}", seconds);
}
inline void InvalidTopicAliasLength() { Log(" Invalid Topic Alias length"); }
inline void TopicAliasInvalid(std::uint16_t alias) { Log(" Topic Alias invalid: {}\n", alias); }
inline void MappedAlias(std::uint16_t alias, std::string_view topic) {
  Log("Mapped alias {} -> {}\n", alias, CutText{topic});
}
inline void ResolvedAlias(std::uint16_t alias, std::string_view topic) {
  Log(" Resolved alias {} -> {}\n", alias, CutText{topic});
}
// The bounds of one connection's alias table (BrokerConfig/TopicAliasMaximum
// and BrokerConfig/TopicAliasBytes).
inline void TopicAliasAboveMaximum(std::uint16_t alias, std::uint16_t maximum) {
  Log(" Topic Alias {} above the maximum of {}", alias, maximum);
}
inline void TopicAliasQuotaExceeded(std::uint16_t alias, std::size_t bytes, std::size_t limit) {
  Log(" Topic Alias {} would make the aliased topics {} bytes, over the limit of {}", alias, bytes,
      limit);
}
// Kept on purpose: an unmapped alias is written twice while the log file is
// open, and once (to standard error) before.
inline void AliasNotMapped(std::uint16_t alias) {
  Log(" Topic Alias {} not mapped yet\n", alias);
  LogToFile(" Topic Alias {} not mapped yet\n", alias);
}

// --- the cloud -----------------------------------------------------------

inline void CreateTokenRequestFailed(const Failure& f) { Log("create token request: {}", f); }
inline void TokenRequestFailed(const Failure& f) {
  Log("token request failed: {}", Untrusted{f.message});
}
inline void TokenEndpointReturned(std::string_view status, CutBody body) {
  Log("token endpoint returned {}: {}", CutText{status}, body);
}
inline void DecodeTokenResponseFailed(const Failure& f) {
  Log("decode token response: {}", Untrusted{f.message});
}
inline void FailedToGetToken(const Failure& f) {
  Log(" Failed to get token: {}", Untrusted{f.message});
}
inline void ErrorCreatingRequest(const Failure& f) { Log("Error creating request: {}", f); }
inline void ErrorSendingToAveva(const Failure& f) {
  Log("Error sending to AVEVA: {}", Untrusted{f.message});
}
inline void SentToAveva(std::string_view status, std::string_view payload) {
  LogToFile(" Sent to AVEVA | HTTP Status: {} | Payload: {}\n", CutText{status},
            Untrusted{payload});
}
inline void Unauthorized(std::string_view status, std::string_view payload) {
  LogToFile("Unauthorized. Check client credentials or token. HTTP Status: {} | Payload: {}\n",
            CutText{status}, Untrusted{payload});
}
// Names the configured stream, whichever stream the topic named.
inline void StreamNotFound(std::string_view tenant, std::string_view ns, std::string_view stream,
                           std::string_view status, CutBody response, std::string_view payload) {
  LogToFile(" Stream not found: {}/{}/{} | HTTP Status: {} | Response: {} | Payload: {}\n", tenant,
            ns, stream, CutText{status}, response, Untrusted{payload});
}
inline void FailedToSend(std::string_view status, CutBody response, std::string_view payload) {
  LogToFile(" Failed to send to AVEVA | HTTP Status: {} | Response: {} | Payload: {}\n",
            CutText{status}, response, Untrusted{payload});
}

// --- queued delivery -----------------------------------------------------

// Also on standard error: the broker does not start without its queue.
inline void FailedToOpenQueue(const Failure& f) {
  LogAndStandardError("Failed to open the queue file: {}", f);
}
inline void QueuedDelivery(std::string_view file, std::int64_t events, std::int64_t bytes,
                           std::int64_t deadLetters) {
  Log("Queued delivery from {}: {} waiting ({} bytes), {} dead letters", file, events, bytes,
      deadLetters);
}
inline void QueueFull(std::int64_t queued, std::int64_t limit) {
  Log(" Queue full ({} of {} bytes): reading from clients paused", queued, limit);
}
inline void QueueRoomAgain(double seconds) {
  Log(" Queue has room again: reading from clients resumed after {:.1f} s", seconds);
}
inline void QueueFileError(const Failure& f) { Log(" Queue file error: {}", f); }
// Once when the writes start failing (the error itself is the line before),
// and once when one goes through again.
inline void QueueFileFailing() {
  Log(" Queue file cannot be written: reading from clients paused");
}
inline void QueueFileWritten(double seconds) {
  Log(" Queue file written again: reading from clients resumed after {:.1f} s", seconds);
}
// Once per transaction that drops some.
inline void DeadLettersDropped(std::int64_t letters, std::int64_t bytes, std::int64_t limit) {
  Log(" Dropped the {} oldest dead letters ({} bytes) to keep the queue within {} bytes", letters,
      bytes, limit);
}
inline void Qos1Taken(unsigned receiveMaximum) {
  Log("QoS 1 taken: each message acknowledged once the queue file holds it (Receive Maximum {})",
      receiveMaximum);
}
inline void PubacksLostAtStop() {
  Log(" Some QoS 1 messages written to the queue file could not be acknowledged before the stop");
}
inline void QueueLostAtStop(std::size_t events) {
  Log(" {} accepted messages could not be written to the queue file before the stop", events);
}
// `failure` is made of escaped text already.
inline void DeliveryWillRetry(std::size_t events, std::string_view stream, std::string_view failure,
                              double seconds) {
  Log(" Delivery of a batch of {} to stream {} failed: {}; next try in {:.1f} s", events,
      CutText{stream}, failure, seconds);
}
inline void AlreadyStored(std::size_t events, std::string_view stream, std::string_view status) {
  Log(" A batch of {} to stream {} was stored by an earlier request that got no answer | HTTP "
      "Status: {} | counted as delivered",
      events, CutText{stream}, CutText{status});
}
// A QoS 1 message with DUP set, refused on its own as a duplicate.
inline void ResentAlreadyStored(std::string_view stream, std::string_view status) {
  Log(" A message to stream {} that its publisher sent again was stored already | HTTP Status: "
      "{} | counted as delivered",
      CutText{stream}, CutText{status});
}

// --- hollenby-passwd (standard error) -----------------------------------

inline void PasswdUsage() {
  WriteStandardError("usage: hollenby-passwd [-i ITERATIONS] < password\n");
}
inline void PasswdBadIterations() {
  WriteStandardError("hollenby-passwd: iterations must be 1 to 10000000\n");
}
inline void PasswdNoPassword() {
  WriteStandardError("hollenby-passwd: no password on standard input\n");
}
inline void PasswdEmpty() {
  WriteStandardError("hollenby-passwd: the password is empty; nothing is hashed\n");
}
inline void PasswdCannotHide(const Failure& f) {
  WriteStandardError(
      fmt::format("hollenby-passwd: cannot turn off the terminal's echo: {}\n", f.message));
}
// On the terminal, which shows nothing as the password is typed.
inline void PasswdPrompt() { WriteStandardError("Password: "); }
inline void PasswdPromptAgain() { WriteStandardError("Password again: "); }
inline void PasswdTyped() { WriteStandardError("\n"); }
inline void PasswdMismatch() {
  WriteStandardError("hollenby-passwd: the two passwords differ; nothing is hashed\n");
}

}  // namespace hollenby::say
