/*
 * Checks the process log from outside: the tests call functions in say and compare the bytes that
 * land in the log file, on standard error or on standard output. The say functions take no log
 * argument, so the open log file is state shared by the whole process, and a capture must be in
 * place before the call it is to see. LogFileCapture opens a log file in a fresh directory and
 * cuts off the time stamps, while CapturedFd redirects a standard descriptor. Tables cover exact
 * texts, escaping and cutting; the later tests cover where lines go, file mode, appending and
 * concurrent writers.
 */
#include "core/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_catalogue.h"

namespace hollenby {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they were written. A file that can't be opened reads as an empty
// string, so a caller that expects no text must know that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory and removes it with all its contents when it goes, so a member that uses
// the directory must be declared after it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hollenby-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Captures what the process writes to one of its standard descriptors.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(dup(fd)) {
    // Text still buffered in stdio belongs to the old target. Without the flush it would come out
    // after the redirection and end up in the captured file.
    std::fflush(nullptr);
    int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // After dup2 the standard descriptor keeps the file open by itself, so the extra descriptor
    // can be closed.
    dup2(file, fd_);
    ::close(file);
  }
  ~CapturedFd() { Restore(); }
  // Ends the capture before reading, so what the test writes afterwards, such as a failure
  // message, goes to the real descriptor again. A second call reads the same file once more.
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // A saved_ of -1 means already restored. The destructor runs this again after Text(), and must
    // not close the same number twice, as it could by then belong to another file.
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Members are initialised in this order: the directory must exist before path_ is formed from
  // it, and path_ is ready when the constructor's body opens the file.
  TempDir dir_;
  fs::path path_ = dir_.path() / "captured";
  int fd_;
  int saved_;
};

// Lines as they land in the log file: the time stamp cut off.
class LogFileCapture {
 public:
  LogFileCapture() : file_(LogFile::Open(path_)) {}
  bool ok() const { return file_.ok(); }
  // Gives the messages in file order. Text that doesn't fit kLine, such as a blank line or a
  // fragment without a time stamp, is skipped silently, so tests that care about stray line ends
  // also count them in Text().
  std::vector<std::string> Messages() const {
    std::string text = ReadFile(path_);
    std::vector<std::string> out;
    // The dot in kLine matches no line feed, so a match can't run over two lines; group 1 is what
    // follows the time stamp and one space.
    for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  std::string Text() const { return ReadFile(path_); }

  static inline const std::regex kLine{R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n)"};

 private:
  TempDir dir_;
  fs::path path_ = dir_.path() / "Hollenby Logs.log";
  // Declared last, so it is opened once path_ is set and destroyed before the directory is
  // removed.
  Result<LogFile> file_;
};

// The catalogue's texts are a contract: each call gives exactly these bytes.
TEST(LogCatalogue, LinesHaveTheirExactText) {
  // The call is wrapped in a function so that it runs only once the loop has opened a log file for
  // it, not while the table is built.
  struct Case {
    std::function<void()> write;
    std::string line;
  } cases[] = {
      {[] { say::RetainNotSupported(); }, "Retain Not supported  1"},
      {[] { say::ConnectedV311(); }, "Mqtt V 3.1.1 Connected  Success "},
      {[] { say::ConnectedV5(); }, "MQTT V5 Connected Success "},
      {[] { say::ExpectedConnect(3); }, "Expected CONNECT, got type: 3"},
      {[] { say::ClientIdLength(23); }, "client id len in byte 23"},
      {[] { say::ClientDisconnected(Failure{"EOF"}); }, "Client disconnected: EOF"},
      {[] { say::EmptyPayload(NetAddress{"127.0.0.1:50312"}); },
       "Empty payload received, ignoring connection from 127.0.0.1:50312"},
      {[] { say::MaxPacketSize(1024); }, "Max packet size: 1024"},
      {[] { say::RunningWithoutTls("1883"); }, " MQTT Broker running WITHOUT TLS on  1883"},
      {[] { say::RunningWithTls("8883"); }, " MQTT Broker running WITH TLS on 8883"},
      {[] { say::MappedAlias(7, "a/b"); }, "Mapped alias 7 -> a/b"},
      {[] { say::TokenRequestFailed(Failure{"timeout"}); }, "token request failed: timeout"},
      {[] { say::DisconnectReasonUnknownUser("Bad but good Username or Password", "bob"); },
       "Disconnect Reason : Bad but good Username or Password Username  bob"},
      {[] { say::ExpiryInterval(4294967295u); }, "Publication Expiry Interval: 4294967295"},
      {[] { say::AcceptErrorTls(std::make_error_code(std::errc::too_many_files_open)); },
       "Accept error (TLS): " + std::make_error_code(std::errc::too_many_files_open).message()},
      {[] { say::SentToAveva("204 No Content", R"({"a":1})"); },
       R"( Sent to AVEVA | HTTP Status: 204 No Content | Payload: {"a":1})"},
      {[] { say::TopicAliasAboveMaximum(1025, 1024); },
       " Topic Alias 1025 above the maximum of 1024"},
      {[] { say::TopicAliasQuotaExceeded(3, 70000, 65536); },
       " Topic Alias 3 would make the aliased topics 70000 bytes, over the limit of 65536"},
      {[] { say::FileLimitTooLow(1024, 5000, 64); },
       "Warning: the open file limit is 1024, below MaxClient 5000 plus 64 for the broker's own "
       "files; raise the hard limit (LimitNOFILE in the systemd unit, ulimit -Hn)"},
      {[] {
         say::FailedToSend("500 Internal Server Error", {"oops", 4}, "p");
       },
       " Failed to send to AVEVA | HTTP Status: 500 Internal Server Error | Response: oops | "
       "Payload: p"},
  };
  for (const auto& c : cases) {
    // A new file for each case: ElementsAre with one element then also proves that the call wrote
    // no second line.
    LogFileCapture log;
    ASSERT_TRUE(log.ok());
    c.write();
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre(c.line));
  }
}

// Text from outside can neither split a line nor forge one: control bytes are
// escaped, everything else is written as it came.
TEST(LogCatalogue, OutsideTextIsEscapedIntoOneLine) {
  using namespace std::string_literals;
  // The text is a std::string because one case holds a zero byte: "a\0b"s has three bytes, while a
  // plain C string would end after the "a".
  struct Case {
    std::string text, logged;
  } cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"a\nb", R"(a\nb)"},
      {"a\rb", R"(a\rb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"a\0b"s, R"(a\x00b)"},
      {"\x1b[31mred", R"(\x1b[31mred)"},
      {"del\x7f", R"(del\x7f)"},
      {"tab\tstays", "tab\tstays"},
      {R"(back\slash "quoted")", R"(back\slash "quoted")"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"\x01\x1f", R"(\x01\x1f)"},
      {"{\"a\":1}\n2026/12/15 13:00:00.000000  Sent to AVEVA | HTTP Status: 204 No Content | "
       "Payload: FORGED",
       R"({"a":1}\n2026/12/15 13:00:00.000000  Sent to AVEVA | HTTP Status: 204 No Content | )"
       "Payload: FORGED"},
  };
  for (const auto& c : cases) {
    LogFileCapture log;
    ASSERT_TRUE(log.ok());
    say::SentToAveva("204 No Content", c.text);
    // The same text is tried at the end of a payload line and of a topic line, so both kinds of
    // argument are shown to be escaped.
    say::MappedAlias(1, c.text);
    EXPECT_THAT(log.Messages(),
                ::testing::ElementsAre(
                    " Sent to AVEVA | HTTP Status: 204 No Content | Payload: " + c.logged,
                    "Mapped alias 1 -> " + c.logged));
    const std::string text = log.Text();
    // Two calls may leave exactly two line feeds in the raw file. This also counts those that
    // Messages() would pass over.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

// The UTF-8 form of a code point below U+10000.
std::string Utf8(char32_t c) {
  // Worked through: U+0085 takes two bytes, 0xC0 | 2 and 0x80 | 5, which is C2 85. U+2028 takes
  // three, 0xE0 | 2, 0x80 | 0 and 0x80 | 0x28, which is E2 80 A8.
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  if (c < 0x800) return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

// Controls that make a terminal or an editor show other text than was sent
// (a C1 CSI, a line separator, a right-to-left override) are escaped as \u and
// four hex digits; their neighbours and text that is not UTF-8 are not.
TEST(LogCatalogue, UnicodeControlsAreEscaped) {
  struct Case {
    std::string text, logged;
  };
  std::vector<Case> cases;
  // Both ends of each range are included, which makes 32 + 7 + 4 = 43 generated cases. The letters
  // around each character show that the escape takes neither too few nor too many bytes.
  const std::pair<char32_t, char32_t> escaped[] = {
      {0x80, 0x9F}, {0x2028, 0x202E}, {0x2066, 0x2069}};
  for (auto [first, last] : escaped) {
    for (char32_t c = first; c <= last; ++c) {
      // Built by appending: g++ 12 warns, wrongly, of an overlap in "a" + text.
      std::string text = "a";
      text.append(Utf8(c)).append("b");
      cases.push_back({text, fmt::format("a\\u{:04x}b", static_cast<int>(c))});
    }
  }
  // Some literals below are split before a letter because a hex escape takes in every hex digit
  // that follows: "\xc2A" would be read as one escape, not as the byte C2 and an "A".
  const std::vector<Case> fixed = {
      {"\xc2\x85", R"(\u0085)"},
      {"\xc2\x9b[2J", R"(\u009b[2J)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xae", R"(\u202e)"},
      {"\xe2\x81\xa9", R"(\u2069)"},
      // Neighbours of the escaped ranges stay as they are.
      {"\xc2\xa0 \xc2\xbf \xc3\x80", "\xc2\xa0 \xc2\xbf \xc3\x80"},      // U+00A0, U+00BF, U+00C0
      {"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},          // U+2027, U+202F
      {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},          // U+2065, U+206A
      {"\xe2\x82\xac \xe2\x80\x93", "\xe2\x82\xac \xe2\x80\x93"},        // euro sign, en dash
      {"\xef\xbb\xbf\xf0\x9f\x98\x80", "\xef\xbb\xbf\xf0\x9f\x98\x80"},  // BOM, emoji
      // Not UTF-8: kept byte for byte.
      {"\x85\x9b", "\x85\x9b"},  // C1 values as lone bytes
      {"\xc2", "\xc2"},          // a lead byte at the end
      {"\xc2"
       "A",
       "\xc2"
       "A"},                     // a lead byte without its continuation
      {"\xe2\x80", "\xe2\x80"},  // cut off after two of three bytes
      {"\xe2\x80"
       "A",
       "\xe2\x80"
       "A"},
      {"\xc1\x85 \xe0\x82\x85", "\xc1\x85 \xe0\x82\x85"},  // U+0045 and U+0085, overlong
      {"\xe2\xc2\x85", "\xe2\\u0085"},                     // a lone lead byte, then a C1 control
      // Mixed with the ASCII controls and ordinary text.
      {"evil\xe2\x80\xaegnp.exe", R"(evil\u202egnp.exe)"},
      {"x\n\xc2\x85y\x1b\xe2\x80\xa9z\x7f\xe2\x81\xa6"
       "caf\xc3\xa9\t",
       "x\\n\\u0085y\\x1b\\u2029z\\x7f\\u2066caf\xc3\xa9\t"},
  };
  cases.insert(cases.end(), fixed.begin(), fixed.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Formats the wrapper directly, without a log file, so a failure here points at the escaping
    // and not at the way a line is written.
    EXPECT_EQ(fmt::format("{}", Untrusted{c.text}), c.logged);
  }
  // Through a line, as a payload would come.
  LogFileCapture log;
  ASSERT_TRUE(log.ok());
  say::SentToAveva("204 No Content", "{\"v\":\"\xe2\x80\xa8\xc2\x85\"}");
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre(R"( Sent to AVEVA | HTTP Status: 204 No Content | Payload: )"
                                     R"({"v":"\u2028\u0085"})"));
}

// User names, topics, the streams named after them and reason phrases are
// cut at 256 bytes and marked with their whole length; payloads are not.
TEST(LogCatalogue, ClientTextIsCutAt256Bytes) {
  // Most cases place a character across or right up to byte 256. With 255 letters, a two-byte
  // character and "tail", the whole is 255 + 2 + 4 = 261 bytes, and the cut backs off to 255. With
  // 254 letters the character ends exactly at 256 and is kept, out of 260. In the case with
  // controls, the first 6 raw bytes leave room for 250 of the 300 letters, although the escaped
  // text is longer than 256.
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"Short", "sensor-7", "sensor-7"},
      {"OneBelowTheLimit", a255, a255},
      {"AtTheLimit", a256, a256},
      {"OneOver", a256 + "b", a256 + "... [257 bytes in all]"},
      {"AHugeUserName", std::string(60000, 'a'), a256 + "... [60000 bytes in all]"},
      // "é" is C3 A9: the cut would fall between its two bytes.
      {"NotInsideATwoByteCharacter", a255 + "\xc3\xa9" + "tail", a255 + "... [261 bytes in all]"},
      {"AfterAWholeTwoByteCharacter", a255.substr(1) + "\xc3\xa9" + "tail",
       a255.substr(1) + "\xc3\xa9... [260 bytes in all]"},
      {"NotInsideAThreeByteCharacter", a255 + "\xe2\x82\xac", a255 + "... [258 bytes in all]"},
      {"NotInsideAFourByteCharacter", std::string(254, 'a') + "\xf0\x9f\x98\x80",
       std::string(254, 'a') + "... [258 bytes in all]"},
      // The cut counts the bytes as they came; the kept part is escaped.
      {"ControlsInsideAreEscaped", "a\nb\x1b\xc2\x85" + std::string(300, 'c'),
       "a\\nb\\x1b\\u0085" + std::string(250, 'c') + "... [306 bytes in all]"},
      {"AControlInsideTheLimitIsKept", a255.substr(2) + "\xe2\x80\xae", a255.substr(2) + "\\u202e"},
      // Half a line separator is never left raw: the cut backs off over it.
      {"AControlAcrossTheCutGoesWhole", a255 + "\xe2\x80\xa8z", a255 + "... [259 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFileCapture log;
    ASSERT_TRUE(log.ok());
    // Each call puts the text where a user name, topic, stream or status goes, so the limit is
    // shown to hold for each of these places. AlreadyStored takes it twice, and both are cut
    // separately.
    say::DisconnectReasonUnknownUser("Bad but good Username or Password", c.text);
    say::MappedAlias(1, c.text);
    say::ResolvedAlias(1, c.text);
    say::DeliveryWillRetry(2, c.text, "HTTP Status: 503", 1.0);
    say::AlreadyStored(2, c.text, c.text);
    say::TokenEndpointReturned(c.text, {"b", 1});
    say::SentToAveva(c.text, "p");
    EXPECT_THAT(log.Messages(),
                ::testing::ElementsAre(
                    "Disconnect Reason : Bad but good Username or Password Username  " + c.shown,
                    "Mapped alias 1 -> " + c.shown, " Resolved alias 1 -> " + c.shown,
                    " Delivery of a batch of 2 to stream " + c.shown +
                        " failed: HTTP Status: 503; next try in 1.0 s",
                    " A batch of 2 to stream " + c.shown +
                        " was stored by an earlier request that got no answer | HTTP Status: " +
                        c.shown + " | counted as delivered",
                    "token endpoint returned " + c.shown + ": b",
                    " Sent to AVEVA | HTTP Status: " + c.shown + " | Payload: p"));
  }
  // A payload's line shows it whole, by contract.
  LogFileCapture log;
  ASSERT_TRUE(log.ok());
  // Well over the 256 bytes at which the other texts are cut, so a limit applied to payloads by
  // mistake would show.
  const std::string payload(1000, 'p');
  say::SentToAveva("204 No Content", payload);
  EXPECT_THAT(
      log.Messages(),
      ::testing::ElementsAre(" Sent to AVEVA | HTTP Status: 204 No Content | Payload: " + payload));
}

TEST(LogCatalogue, AnAnswerBodyWithLineFeedsIsOneLine) {
  LogFileCapture log;
  ASSERT_TRUE(log.ok());
  // The line feed that ends the body must be escaped as well, or the rest of the line, with the
  // payload, would start a new one.
  const std::string body = "<html>\r\n<body>oops</body>\r\n</html>\n";
  say::FailedToSend("500 Internal Server Error", {body, body.size()}, "{}");
  EXPECT_THAT(
      log.Messages(),
      ::testing::ElementsAre(
          R"( Failed to send to AVEVA | HTTP Status: 500 Internal Server Error | Response: <html>\r\n<body>oops</body>\r\n</html>\n | Payload: {})"));
}

// Every line that shows a cloud answer's body cuts a long one at the same
// place, with the same marker.
TEST(LogCatalogue, BodiesOfCloudAnswersAreCut) {
  const std::string a299(299, 'a');
  const std::string a300(300, 'a');
  // A body comes as the part that was kept and the length of the whole answer, which can be far
  // larger. The marker shows the larger of the two: 302 kept bytes with a stated length of 0 are
  // reported as 302. The cut is at 300 bytes and backs off to a character's start, so 298 letters
  // and a four-byte character, which would end at 302, keep only the 298.
  struct Case {
    const char* name;
    std::string kept;
    std::uint64_t length;
    std::string shown;
  } cases[] = {
      {"Short", "no such stream", 14, "no such stream"},
      {"AtTheLimit", a300, 300, a300},
      {"OneOver", a300 + "b", 301, a300 + "... [301 bytes in all]"},
      {"KeptPartOfAHugeBody", std::string(65536, 'a'), 16777216,
       a300 + "... [16777216 bytes in all]"},
      {"LengthBelowWhatWasKeptCountsWhatWasKept", a300 + "bc", 0, a300 + "... [302 bytes in all]"},
      // "é" is C3 A9: a cut between the two would leave half a character.
      {"NotInsideACharacter", a299 + "\xc3\xa9" + "tail", 305, a299 + "... [305 bytes in all]"},
      {"AfterAWholeCharacter", a299.substr(1) + "\xc3\xa9" + "tail", 304,
       a299.substr(1) + "\xc3\xa9... [304 bytes in all]"},
      {"NotInsideAFourByteCharacter", std::string(298, 'a') + "\xf0\x9f\x98\x80z", 303,
       std::string(298, 'a') + "... [303 bytes in all]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const say::CutBody body{c.kept, c.length};
    LogFileCapture log;
    ASSERT_TRUE(log.ok());
    say::TokenEndpointReturned("502 Bad Gateway", body);
    say::FailedToSend("502 Bad Gateway", body, "p");
    say::StreamNotFound("t", "n", "s", "404 Not Found", body, "p");
    EXPECT_THAT(log.Messages(),
                ::testing::ElementsAre(
                    "token endpoint returned 502 Bad Gateway: " + c.shown,
                    " Failed to send to AVEVA | HTTP Status: 502 Bad Gateway | Response: " +
                        c.shown + " | Payload: p",
                    " Stream not found: t/n/s | HTTP Status: 404 Not Found | Response: " + c.shown +
                        " | Payload: p"));
  }
}

TEST(LogCatalogue, AnUnmappedAliasIsWrittenTwiceToTheFileAndOnceBefore) {
  {
    LogFileCapture log;
    ASSERT_TRUE(log.ok());
    say::AliasNotMapped(9);
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre(" Topic Alias 9 not mapped yet",
                                                       " Topic Alias 9 not mapped yet"));
  }
  // The log file above was closed with its scope, so from here the line goes to standard error.
  // Were it still open, this capture would not see the line.
  CapturedFd err(2);
  say::AliasNotMapped(9);
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" Topic Alias 9 not mapped yet\n"));
}

// Has no fraction after the seconds, unlike the stamp of lines in the file.
const std::regex kStderrLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(ProcessLog, BeforeTheFileOpensLinesGoToStandardErrorWithoutMicroseconds) {
  CapturedFd err(2);
  say::FailedToInitLog(Failure{"open x: permission denied"});
  say::MaxPacketSize(1);  // only ever written to the file
  std::string text = err.Text();
  std::smatch m;
  // regex_match needs the whole text to fit, and the dot matches no line feed, so this passes only
  // if exactly one line was written. That also proves that MaxPacketSize left nothing on standard
  // error.
  ASSERT_TRUE(std::regex_match(text, m, kStderrLine)) << text;
  EXPECT_EQ(m[1], "Failed to init log: open x: permission denied");
}

TEST(ProcessLog, FileLinesCarryMicrosecondsAndOneLineEnd) {
  LogFileCapture log;
  ASSERT_TRUE(log.ok());
  say::TopicAliasInvalid(0);  // brings its own line end
  say::MaxPacketSize(100);
  say::RetainNotSupported();
  EXPECT_THAT(log.Messages(),
              ::testing::ElementsAre(" Topic Alias invalid: 0", "Max packet size: 100",
                                     "Retain Not supported  1"));
  std::string text = log.Text();
  // Three calls, three line feeds. A doubled line end would make a blank line, which Messages()
  // skips, so only this count would notice it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(ProcessLog, FileIsCreatedWith0644AndAppendedTo) {
  TempDir dir;
  auto file = dir.path() / "Hollenby Logs.log";
  // With the mask cleared, the mode seen below is the one that the log asked for. Under a mask of
  // 022 a request for 0666 would also come out as 0644 and pass.
  mode_t old = umask(0);
  {
    auto opened = LogFile::Open(file);
    // Put back before the assertion, which returns from the test on failure and would leave the
    // mask cleared for the tests that follow.
    umask(old);
    ASSERT_TRUE(opened.ok());
    say::TlsCompletedAndConnected();
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    // The first LogFile is closed by now. Finding both lines in order below shows that a second
    // open continues the file and doesn't truncate it.
    auto again = LogFile::Open(file);
    ASSERT_TRUE(again.ok());
    say::TooManyClients();
  }
  EXPECT_THAT(ReadFile(file),
              ::testing::ContainsRegex("TLS Completed and Connected\n.*Server Unavailable"));
}

TEST(ProcessLog, AFailedOpenNamesTheFileAndLinesGoToStandardErrorAfterTheFileCloses) {
  TempDir dir;
  // The parent directory doesn't exist, and Open is expected to fail and not to create it.
  auto failed = LogFile::Open(dir.path() / "missing" / "x.log");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.failure().message, ::testing::HasSubstr("missing/x.log"));

  // The opened file below is a temporary, closed again at the end of its statement. It leaves an
  // empty file behind, so the last check can tell whether a later line was still written to it.
  auto file = dir.path() / "log";
  { ASSERT_TRUE(LogFile::Open(file).ok()); }
  CapturedFd err(2);
  say::TooManyClients();
  say::MaxPacketSize(5);  // dropped: no file
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" Server Unavailable. Too many clients.\n"));
  EXPECT_EQ(ReadFile(file), "");
}

TEST(ProcessLog, ConcurrentLinesNeverInterleave) {
  LogFileCapture log;
  ASSERT_TRUE(log.ok());
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length: thread 0 writes 100 times "a", thread 7 writes
      // 100 + 7 * 37 = 359 times "h". The thread's number in front of the body tells the reader
      // which one to expect.
      std::string body(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) say::ConnectionTaskFailed(std::to_string(t) + " " + body);
    });
  }
  // All writers must be done before the file is read, or the count at the end could fall short.
  for (auto& th : threads) th.join();
  std::istringstream in(log.Text());
  std::string line;
  int count = 0;
  // One digit and the letters a to h are enough for 8 threads; with a larger kThreads both parts
  // have to grow. Two lines run together don't fit this shape.
  const std::regex shape(R"(\S+ \S+ Connection task failed: (\d) ([a-h]+))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    // The shape alone would accept a body mixed from several threads' letters, so letter and
    // length are compared with what this thread wrote.
    EXPECT_EQ(m[2].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    ++count;
  }
  // All 8 * 500 = 4000 lines must be there; the checks in the loop can't notice a line that was
  // lost whole.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Console, LinesAreWrittenWholeAndAtOnce) {
  // Nothing flushes stdio between the calls and Text(), so a line still waiting in a buffer would
  // be missing from the captured text.
  CapturedFd out(1);
  say::ClientSentDisconnectV311();
  say::ClientSentDisconnectV5();
  const std::uint8_t packet[] = {224, 38, 135};
  say::DisconnectPacket(packet);
  // An empty packet still gets a line of its own, a bare pair of brackets; bytes are written in
  // decimal with one space between them.
  say::DisconnectPacket({});
  EXPECT_EQ(out.Text(),
            " Client sent DISCONNECT (MQTT 3.1.1)\n Client sent DISCONNECT, reason codes)\n[224 38 "
            "135]\n[]\n");
}

TEST(StandardError, ListenFailuresAreWrittenAsTheyStand) {
  CapturedFd err(2);
  say::ListenFailed(Failure{"listen tcp :1883: bind: Address already in use"});
  // Compared whole, not by its ending, so a time stamp in front of the message would fail the
  // test.
  EXPECT_EQ(err.Text(), "listen tcp :1883: bind: Address already in use\n");
}

}  // namespace
}  // namespace hollenby
