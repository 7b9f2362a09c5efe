#include "queue/json_value.h"

#include <simdjson.h>

namespace hollenby {

namespace {

// Texts up to this size use the thread's parser; a larger one gets a parser
// of its own, gone with it.
constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

bool Parses(simdjson::dom::parser& parser, std::string_view text) {
  // The parser reads past the end of its input: it copies the text into
  // padded memory of its own.
  return parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).error() ==
         simdjson::SUCCESS;
}

}  // namespace

bool IsOneJsonValue(std::string_view text) {
  if (text.size() > kLargestJudgedJson) return false;
  // Later versions of the parser skip one; inside a batch it would be a
  // stray character.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  if (text.size() <= kKeptCapacity) {
    thread_local simdjson::dom::parser kept(kKeptCapacity);
    return Parses(kept, text);
  }
  simdjson::dom::parser once;
  return Parses(once, text);
}

}  // namespace hollenby
