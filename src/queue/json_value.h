// Which payloads may share a request: a batch joins its payloads with ","
// inside "[" and "]", which keeps each one an event of its own only when each
// is exactly one whole JSON value. Any other payload (a fragment, several
// values, nothing) would merge with its neighbours, so it goes alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace hollenby {

// Larger texts are not judged: they exceed the default request size, and
// the parser would take some 15 times their size.
inline constexpr std::size_t kLargestJudgedJson = std::size_t{1} << 20;

// Whether `text` is one complete JSON value, white space around it allowed:
// strictly by the grammar, with well-formed UTF-8 throughout, no byte order
// mark, comment or anything after it, nested at most 1,024 deep, its numbers
// within 64 bits or a double; and at most kLargestJudgedJson bytes. When in
// doubt the answer is no, which is always safe. Each thread that calls it
// keeps a parser, grown to a few times the largest text it has judged up to
// 64 KiB.
bool IsOneJsonValue(std::string_view text);

}  // namespace hollenby
