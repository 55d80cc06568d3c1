// The encoded-word codec. Decoding is lenient where mail in the wild needs it (surplus base64
// padding, words left raw when malformed) and converts every charset iconv knows.
#include "mime/encoded_word.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "util/encoding.h"
#include "util/text.h"

namespace kez::mime {

namespace {

bool IsUtf8Name(std::string_view charset) { return EqualsIgnoreCase(charset, "utf-8"); }

// Length of the UTF-8 sequence starting at s[i]; 1 for a stray byte, so bad input still advances.
size_t CharLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

bool QPlain(unsigned char c) { return c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_'; }

void QEncodeByte(std::string& out, unsigned char c) {
  static const char* H = "0123456789ABCDEF";
  if (c == ' ') out += '_';
  else if (QPlain(c)) out += static_cast<char>(c);
  else {
    out += '=';
    out += H[c >> 4];
    out += H[c & 15];
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of an encoded text by its encoding letter.
Result<std::string> DecodeText(char letter, std::string_view text) {
  switch (letter) {
    case 'B':
    case 'b': {
      // Strict standard base64 with padding, as B encoding requires; surplus "=" after a whole
      // group is forgiven by a second try without the trailing "=".
      auto r = Base64DecodeStrict(text, {.padded = true});
      if (r) return r;
      size_t end = text.find_last_not_of('=');
      std::string_view trimmed = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
      return Base64DecodeStrict(trimmed, {.padded = true});
    }
    case 'Q':
    case 'q': {
      std::string out;
      for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (c == '_') out += ' ';
        else if (c == '=') {
          if (i + 2 >= text.size()) return Fail(InvalidWordError());
          int hi = HexVal(text[i + 1]), lo = HexVal(text[i + 2]);
          if (hi < 0) return Fail(Error(ErrorKind::Parse, Sprintf("mime: invalid hex byte %#02x", (unsigned char)text[i + 1])));
          if (lo < 0) return Fail(Error(ErrorKind::Parse, Sprintf("mime: invalid hex byte %#02x", (unsigned char)text[i + 2])));
          out += static_cast<char>(hi << 4 | lo);
          i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
          out += static_cast<char>(c);
        } else {
          return Fail(InvalidWordError());
        }
      }
      return out;
    }
    default:
      return Fail(InvalidWordError());
  }
}

// Names mail uses that iconv spells otherwise.
std::string IconvName(std::string charset) {
  if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  static const std::pair<const char*, const char*> aliases[] = {
      {"ks_c_5601-1987", "CP949"}, {"x-gbk", "GBK"}, {"gb2312", "GB18030"}, {"x-sjis", "SHIFT_JIS"},
      {"windows-874", "CP874"},    {"unicode-1-1-utf-7", "UTF-7"}, {"x-mac-roman", "MACINTOSH"},
  };
  for (auto [from, to] : aliases)
    if (charset == from) return to;
  return charset;
}

}  // namespace

Error InvalidWordError() { return Error(ErrorKind::Parse, "mime: invalid RFC 2047 encoded-word"); }

bool NeedsEncoding(std::string_view text) {
  for (unsigned char c : text)
    if ((c < ' ' && c != '\t') || c > '~') return true;
  return false;
}

std::vector<std::string> WordEncoder::Words(std::string_view charset, std::string_view text) const {
  std::string open = "=?" + std::string(charset) + "?" + letter_ + "?";
  std::vector<std::string> words;
  bool utf8 = IsUtf8Name(charset);
  if (letter_ == 'b' || letter_ == 'B') {
    if (!utf8 || Base64Encode(text).size() <= kMaxEncodedTextLen) {
      words.push_back(open + Base64Encode(text) + "?=");
      return words;
    }
    constexpr size_t kMaxChunk = kMaxEncodedTextLen / 4 * 3;  // 45 bytes give 60 characters
    size_t start = 0, i = 0;
    while (i < text.size()) {
      size_t n = CharLen(text, i);
      if (i + n - start > kMaxChunk) {
        words.push_back(open + Base64Encode(text.substr(start, i - start)) + "?=");
        start = i;
      }
      i += n;
    }
    words.push_back(open + Base64Encode(text.substr(start)) + "?=");
    return words;
  }
  std::string cur;
  if (!utf8) {
    for (unsigned char c : text) QEncodeByte(cur, c);
    words.push_back(open + cur + "?=");
    return words;
  }
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = CharLen(text, i);
    size_t cost = (n == 1 && QPlain(text[i])) ? 1 : 3 * n;
    if (count + cost > kMaxEncodedTextLen && count > 0) {
      words.push_back(open + cur + "?=");
      cur.clear();
      count = 0;
    }
    for (size_t k = 0; k < n; ++k) QEncodeByte(cur, text[i + k]);
    count += cost;
    i += n;
  }
  words.push_back(open + cur + "?=");
  return words;
}

std::string WordEncoder::Encode(std::string_view charset, std::string_view text) const {
  if (!NeedsEncoding(text)) return std::string(text);
  return Join(Words(charset, text), " ");
}

Result<std::string> IconvToUtf8(const std::string& charset, std::string_view bytes) {
  std::string name = IconvName(ToLower(charset));
  // iconv reads an empty name as the process's locale and "//" suffixes as conversion flags;
  // neither may come from a mail header.
  bool plain_name = !name.empty() && name.find('/') == std::string::npos;
  iconv_t cd = plain_name ? iconv_open("UTF-8", name.c_str()) : reinterpret_cast<iconv_t>(-1);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ErrorKind::Unsupported, "mime: unhandled charset " + Quote(charset));
  std::string out;
  std::string in(bytes);
  char* inp = in.data();
  size_t inleft = in.size();
  char chunk[4096];
  for (;;) {
    char* outp = chunk;
    size_t outleft = sizeof chunk;
    size_t r = inleft ? iconv(cd, &inp, &inleft, &outp, &outleft) : iconv(cd, nullptr, nullptr, &outp, &outleft);
    int err = errno;
    out.append(chunk, outp - chunk);
    if (r != static_cast<size_t>(-1)) {
      if (inleft == 0) {
        // Flush the shift state of stateful charsets (ISO-2022-JP) once the input is used up.
        outp = chunk;
        outleft = sizeof chunk;
        iconv(cd, nullptr, nullptr, &outp, &outleft);
        out.append(chunk, outp - chunk);
        break;
      }
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte the charset does not define
      ++inp;
      --inleft;
      if (inleft == 0) break;
      continue;
    }
    iconv_close(cd);
    return Fail(ErrorKind::Parse, "mime: charset conversion failed: " + std::string(std::strerror(err)));
  }
  iconv_close(cd);
  return out;
}

Result<std::string> WordDecoder::Convert(std::string_view charset, std::string_view bytes) const {
  if (IsUtf8Name(charset)) return std::string(bytes);
  if (EqualsIgnoreCase(charset, "us-ascii")) {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
    }
    return out;
  }
  if (charset_reader) return charset_reader(ToLower(charset), bytes);
  auto r = IconvToUtf8(std::string(charset), bytes);
  if (!r && r.error().kind == ErrorKind::Unsupported)
    return Fail(ErrorKind::Unsupported, "mime: unhandled charset " + Quote(charset));
  return r;
}

Result<std::string> WordDecoder::Decode(std::string_view word) const {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return Fail(InvalidWordError());
  size_t marks = 0;
  for (char c : word) marks += c == '?';
  if (marks != 4) return Fail(InvalidWordError());
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  if (q1 == 0 || q1 == std::string_view::npos) return Fail(InvalidWordError());
  size_t q2 = inner.find('?', q1 + 1);
  if (q2 != q1 + 2) return Fail(InvalidWordError());
  auto content = DecodeText(inner[q1 + 1], inner.substr(q2 + 1));
  if (!content) return Fail(content.error());
  return Convert(inner.substr(0, q1), *content);
}

Result<std::string> WordDecoder::DecodeHeader(std::string_view header) const {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header.remove_prefix(first);
  bool between_words = false;
  for (;;) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;
    char letter = header[cur];
    ++cur;
    if (header[cur] != '?') break;
    ++cur;
    size_t end_mark = header.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    auto content = DecodeText(letter, text);
    if (!content) {
      between_words = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    if (start > 0) {
      std::string_view gap = header.substr(0, start);
      bool only_space = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
      if (!between_words || !only_space) out.append(gap);
    }
    auto converted = Convert(charset, *content);
    if (!converted) return Fail(converted.error());
    out += *converted;
    header.remove_prefix(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

}  // namespace kez::mime
