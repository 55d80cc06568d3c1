// Decoding of the encoded texts found in body structures and envelopes: RFC 2047 encoded
// words and RFC 2231 parameter values (continuations, charset and percent escapes).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::imap {

// Text in `charset` converted to UTF-8; bytes that do not convert become U+FFFD. An unknown
// charset leaves the bytes as they are.
std::string ToUtf8(std::string_view bytes, std::string_view charset);
// Every "=?charset?B|Q?text?=" word replaced by its UTF-8 text; blanks between two adjacent
// encoded words are dropped; anything malformed stays as written.
std::string DecodeEncodedWords(std::string_view text);
// Joins "name*0", "name*1*" ... and decodes "name*" forms into one UTF-8 value per name;
// names come back in lower case, in the order of their first appearance.
std::vector<std::pair<std::string, std::string>> ResolveParams(const std::vector<std::pair<std::string, std::string>>& raw);

}  // namespace kez::imap
