// RFC 2047 encoded words: the encoder that writes non-ASCII header text and the decoder that
// reads header values holding any number of encoded words, in any charset iconv knows.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez::mime {

// Longest encoded word RFC 2047 allows, and the encoded text that fits one "=?UTF-8?x?…?=" word.
inline constexpr size_t kMaxEncodedWordLen = 75;
inline constexpr size_t kMaxEncodedTextLen = 63;

class WordEncoder {
 public:
  explicit constexpr WordEncoder(char letter) : letter_(letter) {}
  char Letter() const { return letter_; }
  // The text unchanged when it needs no encoding, else one or more encoded words joined by a
  // blank. With the charset UTF-8 every word stays within 75 characters and holds whole
  // characters; other charsets are written as one word.
  std::string Encode(std::string_view charset, std::string_view text) const;
  // Always encodes (even pure ASCII or empty text) and returns the words separately, so a
  // header writer can fold between them.
  std::vector<std::string> Words(std::string_view charset, std::string_view text) const;

 private:
  char letter_;
};

inline constexpr WordEncoder BEncoding{'b'};
inline constexpr WordEncoder QEncoding{'q'};

// True when the text holds a character below the blank or above "~" (tab excepted).
bool NeedsEncoding(std::string_view text);

// Converts bytes in `charset` (lower case) to UTF-8.
using CharsetReader = std::function<Result<std::string>(const std::string& charset, std::string_view bytes)>;

// Converts with iconv; bytes invalid in the charset become U+FFFD. Unknown charsets give
// "mime: unhandled charset %q".
Result<std::string> IconvToUtf8(const std::string& charset, std::string_view bytes);

class WordDecoder {
 public:
  // Without a reader, charsets other than UTF-8 and US-ASCII are converted with iconv.
  CharsetReader charset_reader;

  // Exactly one encoded word.
  Result<std::string> Decode(std::string_view word) const;
  // A header value with encoded words among plain text. Malformed words stay as they are;
  // only a charset conversion failure fails the whole value. White space between two adjacent
  // decoded words is dropped.
  Result<std::string> DecodeHeader(std::string_view value) const;

 private:
  Result<std::string> Convert(std::string_view charset, std::string_view bytes) const;
};

// "mime: invalid RFC 2047 encoded-word"
Error InvalidWordError();

}  // namespace kez::mime
