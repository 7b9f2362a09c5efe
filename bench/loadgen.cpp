// hollenby-loadgen: the benchmark's MQTT load. Opens N connections (plain or
// TLS, MQTT 3.1.1 or 5) with a user name and password, then either publishes
// M QoS 0 messages on each, at full speed or at a total rate, or holds the
// connections idle until it is stopped. It records the wall-clock send time of
// every message so that the benchmark can match it with the sink's arrival log.
// With --qos1 N the messages go at QoS 1, at most N unacknowledged on each
// connection, and the time from each PUBLISH to its PUBACK is measured.
//
// One thread: on the benchmark's two cores the broker and the sink need the
// rest, and batching keeps full-speed publishing cheap.
//
// Output on stdout, one "key value" pair per line, for the benchmark script:
//   connected <n> failed <n>      once every connection has its CONNACK (or failed)
//   start_ns <ns>                 wall clock when publishing began
//   sent <n>                      messages written
//   end_ns <ns>                   every connection has sent and been closed by the broker
//   lost <n>                      connections that ended early
//   acked <n>                     --qos1: PUBACKs received
//   acked_per_s <r>               --qos1: PUBACKs per second, first send to last PUBACK
//   puback_p50_us <us>            --qos1: PUBLISH-to-PUBACK time, median
//   puback_p99_us <us>            --qos1: and 99th percentile
// Exit status: 0 all went well, 1 a connection failed or ended early, 2 bad
// usage, 3 the deadline passed.

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Completions return their error code as the first element of a tuple instead of throwing, so the
// detached coroutines can test it and still reach their own cleanup and countdown.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// main owns the one instance; Run and PublishBuilder keep references to it, so it must outlive the
// event loop.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "1883";
  bool tls = false;
  std::string ca;  // verify the broker against this PEM; empty: no verification
  std::string user;
  std::string password;
  int level = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
  std::size_t connections = 1;
  std::size_t messages = 1000;  // per connection
  double rate = 0;              // messages per second over all connections; 0: full speed
  std::size_t payloadSize = 64;
  std::string payload;     // fixed payload; empty: generated, carrying its sequence and send time
  bool telemetry = false;  // generated as a plant's telemetry event instead, about 200 bytes
  std::string topic = "bench";
  bool seqTopic = false;  // topic <topic>/<conn>/<seq> instead of <topic>/<conn>
  std::string timesFile;  // "conn seq send_ns" per message
  bool idle = false;
  double hold = 60;  // idle: seconds to hold the connections at most
  // Sent as a 16-bit field, hence the limit in ParseOptions. With 0 the idle connections send no
  // pings.
  unsigned keepAlive = 60;
  std::size_t connectConcurrency = 128;
  std::size_t batch = 64;  // full speed: messages per write
  double deadline = 300;   // seconds for the whole run
  std::size_t qos1 = 0;    // QoS 1 with this many in flight per connection; 0: QoS 0
  std::string acksFile;    // --qos1: "conn seq" per acknowledged message
};

// Goes to stderr, because the benchmark script parses stdout.
void Usage() {
  std::fputs(
      "usage: hollenby-loadgen [options]\n"
      "  --host H              broker address (127.0.0.1)\n"
      "  --port P              broker port (1883)\n"
      "  --tls                 connect with TLS\n"
      "  --ca FILE             verify the broker's certificate against FILE\n"
      "  --user U --password P credentials for CONNECT\n"
      "  --mqtt 3.1.1|5        protocol version (3.1.1)\n"
      "  --connections N       connections (1)\n"
      "  --messages M          QoS 0 messages per connection (1000)\n"
      "  --rate R              total messages per second; 0 = full speed (0)\n"
      "  --payload-size B      generated payload of B bytes (64)\n"
      "  --payload TEXT        fixed payload instead\n"
      "  --telemetry           generated telemetry events instead (about 200 bytes: time stamps,\n"
      "                        a value, a quality flag, a unit, a source name; --payload-size "
      "unused)\n"
      "  --topic T             topic prefix (bench): T/<conn>\n"
      "  --seq-topic           topic T/<conn>/<seq>, so the sink sees each message's number\n"
      "  --times FILE          write \"conn seq send_ns\" for every message\n"
      "  --idle                connect and hold, publish nothing\n"
      "  --hold S              idle: hold at most S seconds (60); SIGTERM ends it sooner\n"
      "  --keepalive S         CONNECT keep-alive (60); idle connections ping at half of it\n"
      "  --connect-concurrency K  connection attempts in flight (128)\n"
      "  --batch K             full speed: messages per write (64)\n"
      "  --deadline S          give up after S seconds (300)\n"
      "  --qos1 N              QoS 1, at most N unacknowledged per connection\n"
      "  --acks FILE           with --qos1: write \"conn seq\" for every acknowledged message\n",
      stderr);
}

// The whole text must be a number, so "64k" fails. The floating-point branch copies the text
// because strtod needs a terminator, and its last test turns away negative values and NaN. On
// failure out may already have changed, which does no harm as ParseOptions then drops the whole
// result.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    char* end = nullptr;
    const std::string copy(text);
    out = std::strtod(copy.c_str(), &end);
    return end != copy.c_str() && *end == '\0' && out >= 0;
  } else {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
  }
}

// Stops at the first bad option and returns nothing, which main turns into the usage text and exit
// status 2. An option given twice keeps its last value.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    // Advances i past the value, so the main loop resumes at the next option. The value is taken
    // as it stands, even if it begins with dashes.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    auto text = [&](std::string& out) {
      auto v = value();
      if (v) out = *v;
      return v.has_value();
    };
    auto number = [&](auto& out) {
      auto v = value();
      return v && ParseNumber(*v, out);
    };
    bool ok = true;
    if (key == "--host") {
      ok = text(o.host);
    } else if (key == "--port") {
      ok = text(o.port);
    } else if (key == "--tls") {
      o.tls = true;
    } else if (key == "--ca") {
      ok = text(o.ca);
    } else if (key == "--user") {
      ok = text(o.user);
    } else if (key == "--password") {
      ok = text(o.password);
    } else if (key == "--mqtt") {
      std::string v;
      ok = text(v);
      // A missing value leaves v empty, which ends in the last branch and fails like an unknown
      // version.
      if (v == "3.1.1" || v == "4") {
        o.level = 4;
      } else if (v == "5") {
        o.level = 5;
      } else {
        ok = false;
      }
    } else if (key == "--connections") {
      ok = number(o.connections) && o.connections > 0;
    } else if (key == "--messages") {
      ok = number(o.messages);
    } else if (key == "--rate") {
      ok = number(o.rate);
    } else if (key == "--payload-size") {
      ok = number(o.payloadSize);
    } else if (key == "--payload") {
      ok = text(o.payload);
    } else if (key == "--telemetry") {
      o.telemetry = true;
    } else if (key == "--topic") {
      ok = text(o.topic) && !o.topic.empty();
    } else if (key == "--seq-topic") {
      o.seqTopic = true;
    } else if (key == "--times") {
      ok = text(o.timesFile);
    } else if (key == "--idle") {
      o.idle = true;
    } else if (key == "--hold") {
      ok = number(o.hold);
    } else if (key == "--keepalive") {
      ok = number(o.keepAlive) && o.keepAlive <= 65535;
    } else if (key == "--connect-concurrency") {
      ok = number(o.connectConcurrency) && o.connectConcurrency > 0;
    } else if (key == "--batch") {
      ok = number(o.batch) && o.batch > 0;
    } else if (key == "--acks") {
      ok = text(o.acksFile);
    } else if (key == "--qos1") {
      // PacketId repeats after 65535 messages. Keeping the window below that means no two messages
      // in flight share an id.
      ok = number(o.qos1) && o.qos1 > 0 && o.qos1 < 65535;
    } else if (key == "--deadline") {
      ok = number(o.deadline) && o.deadline > 0;
    } else if (key == "--help" || key == "-h") {
      // Asking for help is handled as a failure, so it too prints the usage and exits with 2.
      ok = false;
    } else {
      std::fprintf(stderr, "hollenby-loadgen: unknown option %s\n", argv[i]);
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return o;
}

// Wall clock rather than steady clock, because the times are compared with a log written by
// another process. Pacing uses the steady clock instead.
std::int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// High byte first, as MQTT wants it: 1883 becomes 0x07 0x5B. Higher bits than the low 16 are
// dropped.
void PutU16(std::string& out, std::size_t n) {
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}

// Seven bits per byte, lowest first, with the top bit set while more follow. 321 is 2 * 128 + 65,
// so it becomes 0xC1 0x02. The loop tests at its end so that 0 still writes one byte.
void PutVarInt(std::string& out, std::size_t n) {
  do {
    auto digit = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
}

// The 24 characters hold the 20 digits of the largest 64-bit number, so the conversion cannot run
// out of room.
void PutNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The body is built first because the fixed header carries its length. After the client id, user
// name and password must follow in this order, and each must be present exactly when its flag is
// set.
std::string ConnectPacket(const Options& o, std::size_t index) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back(static_cast<char>(o.level));
  // With both a user name and a password the flags become 0xC2.
  unsigned char flags = 0x02;  // clean session
  if (!o.user.empty()) flags |= 0x80;
  if (!o.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  PutU16(body, o.keepAlive);
  if (o.level == 5) body.push_back('\0');  // no properties
  std::string clientId = "loadgen-";
  // The process id keeps two generators on one host apart; a broker closes the older connection
  // when a client id is used again.
  PutNumber(clientId, static_cast<std::uint64_t>(getpid()));
  clientId.push_back('-');
  PutNumber(clientId, index);
  PutString(body, clientId);
  if (!o.user.empty()) PutString(body, o.user);
  if (!o.password.empty()) PutString(body, o.password);
  std::string packet(1, '\x10');
  PutVarInt(packet, body.size());
  packet.append(body);
  return packet;
}

// Builds one message's topic and payload and appends its PUBLISH (QoS 0).
class PublishBuilder {
 public:
  // Builds once what stays the same for every message of the connection: the topic prefix and the
  // start of the generated payload. Keeps a reference to the options.
  PublishBuilder(const Options& o, std::size_t conn)
      : options_(o), conn_(conn), value_(20.0 + static_cast<double>(conn % 50)) {
    prefix_ = o.topic;
    prefix_.push_back('/');
    PutNumber(prefix_, conn);
    if (o.payload.empty()) {
      payloadHead_ = "{\"c\":";
      PutNumber(payloadHead_, conn);
      payloadHead_.append(",\"seq\":");
    }
  }

  // A QoS 1 PUBLISH carries `packetId`; 0: QoS 0.
  void Append(std::string& out, std::uint64_t seq, std::int64_t sendNs,
              std::uint16_t packetId = 0) {
    // The topic and payload strings are members so that their memory is reused from message to
    // message.
    topic_ = prefix_;
    if (options_.seqTopic) {
      topic_.push_back('/');
      PutNumber(topic_, seq);
    }
    std::string_view payload = options_.payload;
    // Telemetry takes precedence over a fixed payload, and a fixed payload over the generated one.
    if (options_.telemetry) {
      Telemetry(seq, sendNs);
      payload = payload_;
    } else if (options_.payload.empty()) {
      payload_ = payloadHead_;
      PutNumber(payload_, seq);
      payload_.append(",\"t\":");
      PutNumber(payload_, static_cast<std::uint64_t>(sendNs));
      payload_.append(",\"p\":\"");
      // Pad to the requested size; a size below the fixed part gives no padding.
      if (payload_.size() + 2 < options_.payloadSize)
        payload_.append(options_.payloadSize - payload_.size() - 2, 'x');
      // These are the two bytes the padding left room for. For connection 0, message 0 and a
      // 19-digit time the text before the padding is 44 bytes, so a size of 64 gets 18 fill
      // characters: 44 + 18 + 2.
      payload_.append("\"}");
      payload = payload_;
    }
    // Has to equal the number of bytes appended after the length field, or the broker loses the
    // packet boundaries. Topic "bench/0" with 64 payload bytes at QoS 0 and MQTT 3.1.1 gives 2 + 7
    // + 64 = 73. QoS 1 adds two bytes for the packet id, MQTT 5 one for the empty property list.
    const std::size_t length =
        2 + topic_.size() + (packetId ? 2 : 0) + (options_.level == 5 ? 1 : 0) + payload.size();
    // 0x30 is PUBLISH at QoS 0, 0x32 at QoS 1. MQTT forbids packet id 0, which leaves it free to
    // mean QoS 0 here.
    out.push_back(packetId ? '\x32' : '\x30');
    PutVarInt(out, length);
    PutString(out, topic_);
    if (packetId) PutU16(out, packetId);
    if (options_.level == 5) out.push_back('\0');  // no properties
    out.append(payload);
  }

 private:
  // A plant's event as a historian exports it: what repeats from one to the
  // next (keys, units, flags, names) and what does not (times, values,
  // numbers), so that compression meets what it would meet in the field.
  void Telemetry(std::uint64_t seq, std::int64_t sendNs) {
    // The two arrays go together: one index picks a unit and the quantity it measures, so their
    // order must match.
    static constexpr const char* kUnits[] = {"bar", "degC", "m3/h", "kW", "rpm", "%"};
    static constexpr const char* kKinds[] = {"pressure", "temperature", "flow",
                                             "power",    "speed",       "level"};
    // A linear congruential step. Every connection starts from the same state, and adding its
    // number makes the sequences part; a repeated run gets the same values. The next line takes
    // the high bits, since the low ones of such a generator repeat after short periods.
    rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL + conn_;
    const unsigned r = static_cast<unsigned>(rng_ >> 33);
    // A random walk: each step lies between -0.25 and +0.25, so successive values resemble each
    // other as real readings do.
    value_ += (static_cast<double>(r % 2001) - 1000.0) / 4000.0;
    // About one event in 97 is Bad and one in 23 of the others Uncertain. The order matters for
    // numbers divisible by both.
    const char* quality = r % 97 == 0 ? "Bad" : r % 23 == 0 ? "Uncertain" : "Good";
    // Each connection rotates through three neighbouring kinds. Connection 4 sends kinds 4, 5 and
    // 0 for messages 0, 1 and 2.
    const std::size_t kind = (conn_ + seq % 3) % 6;
    const std::time_t secs = static_cast<std::time_t>(sendNs / 1000000000);
    const long micros = static_cast<long>((sendNs / 1000) % 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char text[320];
    const int n = std::snprintf(
        text, sizeof text,
        "{\"Timestamp\":\"%s.%06ldZ\",\"SourceTimestamp\":\"%s.%03ldZ\",\"Value\":%.4f,"
        "\"Quality\":\"%s\",\"Unit\":\"%s\",\"Source\":\"plant-07/line-%zu/unit-%02zu/%s\","
        "\"Client\":%zu,\"Seq\":%llu}",
        stamp, micros, stamp, micros / 1000, value_, quality, kUnits[kind], conn_ % 8, conn_ % 40,
        kKinds[kind], conn_, static_cast<unsigned long long>(seq));
    // A negative result from a failed format gives an empty payload instead of a huge length.
    payload_.assign(text, static_cast<std::size_t>(std::max(0, n)));
  }

  const Options& options_;
  std::size_t conn_;
  double value_;
  std::uint64_t rng_ = 88172645463325252ULL;
  std::string prefix_;
  std::string payloadHead_;
  std::string topic_;
  std::string payload_;
};

// One connection's stream and bookkeeping, shared by the coroutines that write, read and ping on
// it. They all run on the one event loop thread, so the fields need no locks; values can still
// change across a co_await.
template <class Stream>
struct Conn {
  Conn(Stream s, std::size_t i, asio::any_io_executor ex)
      : stream(std::move(s)), index(i), pingTimer(ex), room(ex) {}

  tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream;
    } else {
      return stream.next_layer();
    }
  }

  // Reset rather than FIN: thousands of closes leave no TIME_WAIT behind.
  void Abort() {
    std::error_code ec;
    pingTimer.cancel();
    // Several paths may abort the same connection, such as Stop and then EndSession; the later
    // calls return here.
    if (!Socket().is_open()) return;
    Socket().set_option(asio::socket_base::linger(true, 0), ec);
    // Closing also completes pending reads and writes with an error, which is how the coroutines
    // on this connection learn that they should end.
    Socket().close(ec);
  }

  Stream stream;
  std::size_t index;
  asio::steady_timer pingTimer;
  // Indexed by message number and sized in PublishAll before any publisher starts. An entry is set
  // when its message is built.
  std::vector<std::int64_t> sendNs;
  // Grows after a write has completed, so during a write it is behind issued. The reports go by
  // this count.
  std::size_t sent = 0;
  bool ready = false;
  // --qos1: the PUBACK reader's side.
  asio::steady_timer room;  // cancelled when a PUBACK frees a place, or the stream ends
  std::vector<std::int64_t> ackNs;
  // Raised by the publisher before it writes, lowered by ReadPubacks.
  std::size_t inFlight = 0;
  std::size_t issued = 0;  // messages built, written or on their way
  std::size_t acked = 0;
  bool ended = false;  // the broker closed the stream

  // Maps message 0 to id 1 and message 65534 to 65535, then message 65535 to 1 again, so the
  // forbidden id 0 does not occur.
  static std::uint16_t PacketId(std::size_t seq) {
    return static_cast<std::uint16_t>(seq % 65535 + 1);
  }

  // The timer serves as a condition variable: it does not expire and returns when cancelled.
  // Callers must test their condition again in a loop. No wake-up is lost between the test and the
  // wait, because nothing else runs on this thread until the coroutine suspends. Setting the
  // expiry cancels an earlier wait, so there can be one waiter per connection.
  asio::awaitable<void> WaitRoom() {
    room.expires_at(asio::steady_timer::time_point::max());
    co_await room.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

// Wakes its waiter once the count reaches zero.
class Latch {
 public:
  // The expiry lies at the end of time, so the cancel in CountDown is what wakes the waiter.
  Latch(asio::any_io_executor ex, std::size_t count) : timer_(ex), count_(count) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void CountDown() {
    // The first test keeps a surplus call from wrapping the unsigned count.
    if (count_ > 0 && --count_ == 0) timer_.cancel();
  }
  // Returns at once when the count is already zero, which covers a latch made for no workers or
  // workers that finished before the wait.
  asio::awaitable<void> Wait() {
    while (count_ > 0) co_await timer_.async_wait(kTuple);
  }

 private:
  asio::steady_timer timer_;
  std::size_t count_;
};

// Main drives the run: resolve, connect, then hold or publish, then report and cancel the timers.
// The other coroutines are started detached and report back through latches, the counters here and
// the fields of their Conn.
template <class Stream>
class Run {
 public:
  // The TLS context is null for plain TCP, where MakeStream does not touch it.
  Run(asio::io_context& io, const Options& o, asio::ssl::context* tls)
      : io_(io), options_(o), tls_(tls), signals_(io, SIGINT, SIGTERM), deadline_(io), hold_(io) {}

  int exitCode = 0;

  asio::awaitable<void> Main() {
    // Started before the name lookup, so the limit covers the whole run, connecting included.
    deadline_.expires_after(Seconds(options_.deadline));
    deadline_.async_wait([this](std::error_code ec) {
      // An error here means that Finish cancelled the timer, which is the normal case.
      if (ec) return;
      std::fputs("hollenby-loadgen: deadline passed\n", stderr);
      exitCode = 3;
      Stop();
      // Makes io.run() return even though coroutines are still suspended.
      io_.stop();
    });
    signals_.async_wait([this](std::error_code ec, int) {
      if (ec) return;
      // While holding, a signal ends the wait and Main goes on to its report, so the exit status
      // can be 0. At other times it interrupts the run and gives at least 1.
      if (holding_) {
        hold_.cancel();  // the normal end of an idle run
      } else {
        exitCode = std::max(exitCode, 1);
        Stop();
        io_.stop();
      }
    });

    tcp::resolver resolver(io_);
    auto [rec, endpoints] = co_await resolver.async_resolve(options_.host, options_.port, kTuple);
    if (rec) {
      std::fprintf(stderr, "hollenby-loadgen: resolve %s: %s\n", options_.host.c_str(),
                   rec.message().c_str());
      exitCode = 1;
      Finish();
      co_return;
    }
    endpoints_ = endpoints;

    co_await ConnectAll();
    std::printf("connected %zu failed %zu\n", connected_, failed_);
    std::fflush(stdout);
    if (failed_ > 0) exitCode = 1;

    if (options_.idle) {
      co_await Hold();
    } else if (connected_ > 0) {
      co_await PublishAll();
      // Runs after PublishAll has waited for every publisher, so the counts and times no longer
      // change.
      WriteTimes();
    }
    std::printf("lost %zu\n", lost_);
    std::fflush(stdout);
    if (lost_ > 0) exitCode = std::max(exitCode, 1);
    Finish();
  }

 private:
  // Keeps fractions of a second: 0.5 becomes 500,000,000 ns.
  static std::chrono::nanoseconds Seconds(double s) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
  }

  Stream MakeStream() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return tcp::socket(io_);
    } else {
      return TlsStream(io_, *tls_);
    }
  }

  void Stop() {
    // Set before the sockets close, so that coroutines woken by the close do not count their
    // connection as lost.
    stopping_ = true;
    for (auto& c : conns_) c->Abort();
  }

  // Outstanding waits would keep io.run() busy; cancelling them lets it run out of work and
  // return.
  void Finish() {
    std::error_code ec;
    deadline_.cancel();
    signals_.cancel(ec);
    hold_.cancel();
  }

  asio::awaitable<void> ConnectAll() {
    // All connections are created before the first worker starts. From then on the list does not
    // grow, so workers can walk it by index.
    conns_.reserve(options_.connections);
    for (std::size_t i = 0; i < options_.connections; ++i) {
      conns_.push_back(std::make_unique<Conn<Stream>>(MakeStream(), i, io_.get_executor()));
    }
    const std::size_t workers = std::min(options_.connectConcurrency, options_.connections);
    // The workers hold a reference to this latch, which lives in the coroutine's frame; it stays
    // valid because the frame waits for all of them.
    Latch done(io_.get_executor(), workers);
    for (std::size_t w = 0; w < workers; ++w) {
      asio::co_spawn(io_, ConnectWorker(done), asio::detached);
    }
    co_await done.Wait();
  }

  asio::awaitable<void> ConnectWorker(Latch& done) {
    while (next_ < conns_.size() && !stopping_) {
      // Test and increment happen without a suspension between them, so each connection goes to
      // one worker. A worker takes the next one as soon as its last attempt is over, which keeps
      // the number of attempts in flight at the limit.
      Conn<Stream>& c = *conns_[next_++];
      if (auto error = co_await Open(c)) {
        // Prints the first failure alone; the rest, often with the same cause, show up in the
        // count.
        if (failed_ == 0 && !stopping_) {
          std::fprintf(stderr, "hollenby-loadgen: connection %zu: %s\n", c.index, error->c_str());
        }
        ++failed_;
        c.Abort();
      } else {
        c.ready = true;
        ++connected_;
      }
    }
    done.CountDown();
  }

  // Connects, shakes hands and exchanges CONNECT/CONNACK; the reason on failure.
  asio::awaitable<std::optional<std::string>> Open(Conn<Stream>& c) {
    auto [cec, endpoint] = co_await asio::async_connect(c.Socket(), endpoints_, kTuple);
    if (cec) co_return "connect: " + cec.message();
    std::error_code ec;
    // Turns off Nagle's algorithm so that small packets are not held back, which would distort the
    // measured times. A failure to set it is ignored.
    c.Socket().set_option(tcp::no_delay(true), ec);
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // The server name goes out in the first handshake message, so it has to be set before the
      // handshake.
      SSL_set_tlsext_host_name(c.stream.native_handle(), options_.host.c_str());
      // The host name is checked when a CA file is given; without one, main has turned
      // verification off.
      if (!options_.ca.empty()) {
        c.stream.set_verify_callback(asio::ssl::host_name_verification(options_.host));
      }
      auto [hec] = co_await c.stream.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return "TLS handshake: " + hec.message();
    }
    const std::string connect = ConnectPacket(options_, c.index);
    auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(connect), kTuple);
    if (wec) co_return "write CONNECT: " + wec.message();
    // CONNACK: 0x20, a one-byte remaining length, flags, return/reason code, (v5) properties.
    unsigned char head[2];
    auto [rec, rn] = co_await asio::async_read(c.stream, asio::buffer(head), kTuple);
    if (rec) co_return "read CONNACK: " + rec.message();
    // The body needs at least two bytes, the flags and the code. A length above 127 would take a
    // second length byte, which this reader does not parse, so it is refused.
    if (head[0] != 0x20 || head[1] < 2 || head[1] > 127) co_return "not a CONNACK";
    std::string body(head[1], '\0');
    auto [bec, bn] = co_await asio::async_read(c.stream, asio::buffer(body), kTuple);
    if (bec) co_return "read CONNACK: " + bec.message();
    // Byte 0 holds the session flags, byte 1 the result; 0 means accepted.
    if (body[1] != 0)
      co_return "refused, code " + std::to_string(static_cast<unsigned char>(body[1]));
    co_return std::nullopt;
  }

  asio::awaitable<void> Hold() {
    for (auto& c : conns_) {
      if (!c->ready) continue;
      asio::co_spawn(io_, Watch(*c), asio::detached);
      // In idle mode this is the connection's one writer and Watch its one reader, so operations
      // in the same direction do not overlap on the stream.
      if (options_.keepAlive > 0) asio::co_spawn(io_, Ping(*c), asio::detached);
    }
    hold_.expires_after(Seconds(options_.hold));
    holding_ = true;
    // The result is ignored because expiry and a signal both end the hold in the same way. Stop
    // then closes the sockets, which ends the Watch and Ping coroutines.
    co_await hold_.async_wait(kTuple);
    Stop();
  }

  // Reads whatever the broker sends; an error before the stop means it let go.
  asio::awaitable<void> Watch(Conn<Stream>& c) {
    char buffer[256];
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(buffer), kTuple);
      // What arrives, such as ping replies, is dropped. The read stays pending so that a close by
      // the broker is noticed.
      if (ec) break;
    }
    if (!stopping_) {
      ++lost_;
      // Also cancels the ping timer, so that Ping ends with the connection.
      c.Abort();
    }
  }

  asio::awaitable<void> Ping(Conn<Stream>& c) {
    static constexpr char kPingReq[] = {'\xC0', '\x00'};
    // Half the keep-alive leaves a margin before the broker's limit: 60 gives a ping every 30 s.
    const auto period = Seconds(options_.keepAlive / 2.0);
    for (;;) {
      c.pingTimer.expires_after(period);
      auto [tec] = co_await c.pingTimer.async_wait(kTuple);
      if (tec || stopping_) co_return;
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kPingReq), kTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> PublishAll() {
    std::size_t active = 0;
    for (auto& c : conns_) {
      c->sendNs.assign(options_.messages, 0);
      if (c->ready) ++active;
    }
    // Counts just the connections that are ready, the same ones that get a publisher below. A
    // higher count would leave the wait hanging until the deadline, a lower one would end it
    // early.
    Latch done(io_.get_executor(), active);
    // One common origin for all paced publishers, so that their offsets interleave.
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("start_ns %lld\n", static_cast<long long>(WallNs()));
    std::fflush(stdout);
    for (auto& c : conns_) {
      if (!c->ready) continue;
      if (options_.qos1) {
        // Must be sized before the reader runs, as it stores by message number.
        c->ackNs.assign(options_.messages, 0);
        asio::co_spawn(io_, ReadPubacks(*c), asio::detached);
      }
      if (options_.rate > 0) {
        asio::co_spawn(io_, PublishPaced(*c, t0, done), asio::detached);
      } else {
        asio::co_spawn(io_, PublishFull(*c, done), asio::detached);
      }
    }
    co_await done.Wait();
    std::size_t sent = 0;
    for (auto& c : conns_) sent += c->sent;
    std::printf("sent %zu\nend_ns %lld\n", sent, static_cast<long long>(WallNs()));
    if (options_.qos1) {
      PrintAcks();
      WriteAcks();
    }
    std::fflush(stdout);
  }

  void WriteAcks() {
    if (options_.acksFile.empty()) return;
    std::FILE* f = std::fopen(options_.acksFile.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "hollenby-loadgen: cannot write %s\n", options_.acksFile.c_str());
      exitCode = std::max(exitCode, 1);
      return;
    }
    std::string line;
    for (auto& c : conns_) {
      for (std::size_t seq = 0; seq < c->ackNs.size(); ++seq) {
        // Zero marks a message without a recorded PUBACK. Connections that were not ready have an
        // empty list and add no lines.
        if (c->ackNs[seq] == 0) continue;
        line.clear();
        PutNumber(line, c->index);
        line.push_back(' ');
        PutNumber(line, seq);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), f);
      }
    }
    // Buffered data may reach the disk only now, so a full disk can show up here first.
    if (std::fclose(f) != 0) exitCode = std::max(exitCode, 1);
  }

  void PrintAcks() {
    std::vector<std::int64_t> waits;
    std::size_t acked = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    for (auto& c : conns_) {
      acked += c->acked;
      for (std::size_t seq = 0; seq < c->sent; ++seq) {
        // Finds the earliest send time over all connections; 0 stands for none found yet.
        if (c->sendNs[seq] != 0 && (first == 0 || c->sendNs[seq] < first)) first = c->sendNs[seq];
        if (c->ackNs[seq] == 0) continue;
        // The send time is taken when a batch is built, so the wait includes the time spent
        // writing it.
        waits.push_back(c->ackNs[seq] - c->sendNs[seq]);
        last = std::max(last, c->ackNs[seq]);
      }
    }
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) -> double {
      if (waits.empty()) return 0;
      // Picks the element at or below the quantile's position without interpolating. For 1000
      // waits the median is index 499 and the 99th percentile index 989.
      const auto i = static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1));
      return static_cast<double>(waits[i]) / 1e3;
    };
    // Without any PUBACK the span is not positive, and the print below gives a rate of 0.
    const double span = static_cast<double>(last - first) / 1e9;
    std::printf("acked %zu\nacked_per_s %.1f\npuback_p50_us %.0f\npuback_p99_us %.0f\n", acked,
                span > 0 ? static_cast<double>(acked) / span : 0.0, at(0.5), at(0.99));
  }

  // --qos1: takes the broker's PUBACKs (and skips anything else) until the
  // stream ends.
  asio::awaitable<void> ReadPubacks(Conn<Stream>& c) {
    // Works on a byte stream: one read may carry many packets or end inside one, so whole packets
    // are taken from the front and the rest waits for the next read.
    std::vector<unsigned char> buffer(16384);
    std::size_t have = 0;
    for (;;) {
      auto [ec, n] = co_await c.stream.async_read_some(
          asio::buffer(buffer.data() + have, buffer.size() - have), kTuple);
      if (ec) break;
      have += n;
      const std::int64_t now = WallNs();
      std::size_t at = 0;
      for (;;) {
        // Fixed header: the type, then a variable byte integer.
        std::size_t length = 0;
        std::size_t i = at + 1;
        int shift = 0;
        bool complete = false;
        // A length has at most four bytes, with shifts of 0, 7, 14 and 21. 0xC1 0x02 gives 65 + (2
        // << 7) = 321.
        while (i < have && shift <= 21) {
          length |= static_cast<std::size_t>(buffer[i] & 0x7F) << shift;
          shift += 7;
          if ((buffer[i++] & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        // The packet is not fully here yet; its start stays in the buffer.
        if (!complete || i + length > have) break;
        // Type 4 is PUBACK. In MQTT 5 a reason code and properties may follow the id, so a longer
        // body is accepted and skipped by its length.
        if ((buffer[at] >> 4) == 4 && length >= 2) {
          const std::uint16_t id = static_cast<std::uint16_t>(buffer[i] << 8 | buffer[i + 1]);
          // The oldest in flight with this id: ids repeat only after 65535.
          const std::size_t oldest = c.issued - std::min(c.inFlight, c.issued);
          // With 100 issued and 10 in flight this looks at messages 90 to 99. It relies on PUBACKs
          // coming in the order of the PUBLISHes, as MQTT requires.
          for (std::size_t seq = oldest; seq < c.issued; ++seq) {
            if (Conn<Stream>::PacketId(seq) == id && c.ackNs[seq] == 0) {
              c.ackNs[seq] = now;
              break;
            }
          }
          ++c.acked;
          if (c.inFlight > 0) --c.inFlight;
          // Wakes the publisher if it is in WaitRoom; it then checks for itself whether there is
          // enough room.
          c.room.cancel();
        }
        at = i + length;
      }
      // Moves the incomplete packet to the front. The two ranges may overlap, hence memmove.
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
      if (have == buffer.size()) break;  // no packet that large comes from a broker
    }
    c.ended = true;
    // Without this wake a publisher waiting for room or for the close would stay suspended until
    // the deadline.
    c.room.cancel();
  }

  asio::awaitable<void> PublishFull(Conn<Stream>& c, Latch& done) {
    PublishBuilder builder(options_, c.index);
    std::string buffer;
    bool ok = true;
    while (c.sent < options_.messages) {
      while (options_.qos1 && c.inFlight >= options_.qos1 && !c.ended) co_await c.WaitRoom();
      // ReadPubacks sets this, so it applies to QoS 1. At QoS 0 a closed connection shows up as a
      // write error instead.
      if (c.ended) {
        ok = false;
        break;
      }
      buffer.clear();
      // One clock reading serves the whole batch, so its messages share a send time.
      const std::int64_t now = WallNs();
      // The last batch takes what is left: 1000 messages at 64 per write are 15 full batches and
      // one of 40.
      std::size_t n = std::min(options_.batch, options_.messages - c.sent);
      // Fills the free part of the window: with a limit of 20 and 15 in flight, 5 messages go out.
      // The wait above ensures at least one place.
      if (options_.qos1) n = std::min(n, options_.qos1 - c.inFlight);
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t seq = c.sent + i;
        builder.Append(buffer, seq, now, options_.qos1 ? Conn<Stream>::PacketId(seq) : 0);
        c.sendNs[seq] = now;
      }
      // Both counts must rise before the write, because PUBACKs can arrive while it is suspended
      // and ReadPubacks uses the counts to find their messages.
      c.inFlight += options_.qos1 ? n : 0;
      c.issued += n;
      auto [ec, written] = co_await asio::async_write(c.stream, asio::buffer(buffer), kTuple);
      // The failed batch is not added to sent, so its messages stay out of the totals and the
      // times file.
      if (ec) {
        ok = false;
        break;
      }
      c.sent += n;
    }
    co_await EndSession(c, ok);
    // Comes after EndSession on every path, so end_ns is taken once each connection is finished.
    done.CountDown();
  }

  asio::awaitable<void> PublishPaced(Conn<Stream>& c, std::chrono::steady_clock::time_point t0,
                                     Latch& done) {
    PublishBuilder builder(options_, c.index);
    // Connection i sends at t0 + i/R + k*N/R: one message every 1/R overall.
    const double rate = options_.rate;
    // With 4 connections and 100 messages per second, connection 2 starts at 20 ms and repeats
    // every 40 ms: 20, 60, 100.
    const auto offset = Seconds(static_cast<double>(c.index) / rate);
    // Uses the requested number of connections, so those that failed leave gaps and the others
    // keep their pace.
    const double interval = static_cast<double>(options_.connections) / rate;
    asio::steady_timer timer(io_);
    std::string buffer;
    bool ok = true;
    while (c.sent < options_.messages) {
      // Each time is computed from t0 and not from the previous send, so delays do not add up. A
      // message that is already due goes out at once.
      timer.expires_at(t0 + offset + Seconds(interval * static_cast<double>(c.sent)));
      co_await timer.async_wait(kTuple);
      while (options_.qos1 && c.inFlight >= options_.qos1 && !c.ended) co_await c.WaitRoom();
      if (c.ended) {
        ok = false;
        break;
      }
      buffer.clear();
      // Read after both waits, so it records the real send time and not the planned one.
      const std::int64_t now = WallNs();
      builder.Append(buffer, c.sent, now, options_.qos1 ? Conn<Stream>::PacketId(c.sent) : 0);
      c.sendNs[c.sent] = now;
      c.inFlight += options_.qos1 ? 1 : 0;
      c.issued += 1;
      auto [ec, written] = co_await asio::async_write(c.stream, asio::buffer(buffer), kTuple);
      if (ec) {
        ok = false;
        break;
      }
      ++c.sent;
    }
    co_await EndSession(c, ok);
    done.CountDown();
  }

  // DISCONNECT, then wait for the broker to close: it reads in order, so by
  // then it has taken every message this connection sent.
  asio::awaitable<void> EndSession(Conn<Stream>& c, bool ok) {
    // At QoS 1 ReadPubacks owns the read side, and a second read must not run beside it. This
    // branch therefore waits for the reader to report the close.
    if (options_.qos1) {
      // Every PUBACK first; the reader then sees the broker's close.
      while (ok && c.inFlight > 0 && !c.ended) co_await c.WaitRoom();
      if (ok && !c.ended) {
        static constexpr char kDisconnect[] = {'\xE0', '\x00'};
        auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kDisconnect), kTuple);
        while (!wec && !c.ended) co_await c.WaitRoom();
      }
      // An early close by the broker leaves messages in flight, which counts as lost even if all
      // writes succeeded.
      if ((!ok || c.inFlight > 0) && !stopping_) ++lost_;
      c.Abort();
      co_return;
    }
    if (ok) {
      static constexpr char kDisconnect[] = {'\xE0', '\x00'};
      auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kDisconnect), kTuple);
      ok = !wec;
    }
    if (ok) {
      char buffer[64];
      for (;;) {
        auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(buffer), kTuple);
        // The broker's close arrives as an error and is the expected end, so it does not count as
        // a loss.
        if (ec) break;
      }
    } else if (!stopping_) {
      ++lost_;
    }
    c.Abort();
  }

  void WriteTimes() {
    if (options_.timesFile.empty()) return;
    std::FILE* f = std::fopen(options_.timesFile.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "hollenby-loadgen: cannot write %s\n", options_.timesFile.c_str());
      exitCode = std::max(exitCode, 1);
      return;
    }
    std::string line;
    for (auto& c : conns_) {
      // Goes by the completed writes; times stamped for a batch whose write failed are left out.
      for (std::size_t seq = 0; seq < c->sent; ++seq) {
        line.clear();
        PutNumber(line, c->index);
        line.push_back(' ');
        PutNumber(line, seq);
        line.push_back(' ');
        PutNumber(line, static_cast<std::uint64_t>(c->sendNs[seq]));
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), f);
      }
    }
    if (std::fclose(f) != 0) exitCode = std::max(exitCode, 1);
  }

  asio::io_context& io_;
  const Options& options_;
  asio::ssl::context* tls_;
  asio::signal_set signals_;
  asio::steady_timer deadline_;
  asio::steady_timer hold_;
  tcp::resolver::results_type endpoints_;
  // Held by pointer so that each Conn keeps its address while coroutines refer to it.
  std::vector<std::unique_ptr<Conn<Stream>>> conns_;
  // Shared by the connect workers: the next connection nobody has taken.
  std::size_t next_ = 0;
  std::size_t connected_ = 0;
  std::size_t failed_ = 0;
  std::size_t lost_ = 0;
  bool stopping_ = false;
  bool holding_ = false;
};

// Main's coroutine makes progress once io.run() is called. That call returns when no work is left
// or a handler stops the loop, and by then exitCode is final.
template <class Stream>
int Execute(const Options& o, asio::ssl::context* tls) {
  asio::io_context io(1);
  Run<Stream> run(io, o, tls);
  asio::co_spawn(io, run.Main(), asio::detached);
  io.run();
  return run.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  // Plain and TLS runs are separate instantiations, so the stream type is fixed at compile time
  // and no check per write is needed.
  if (!options->tls) return Execute<tcp::socket>(*options, nullptr);

  // Lives until Execute returns, as every TLS stream is built from it.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (options->ca.empty()) {
    tls.set_verify_mode(asio::ssl::verify_none);
  } else {
    std::error_code ec;
    tls.load_verify_file(options->ca, ec);
    // An unreadable CA file ends the program before any connection is tried, with the same status
    // as bad usage.
    if (ec) {
      std::fprintf(stderr, "hollenby-loadgen: CA file %s: %s\n", options->ca.c_str(),
                   ec.message().c_str());
      return 2;
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
  }
  return Execute<TlsStream>(*options, &tls);
}
