// RFC 2047 and RFC 2231 decoding for names and file names, with iconv for charsets.
#include "imap/words.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "util/encoding.h"
#include "util/text.h"

namespace kez::imap {
namespace {

// Turns encoded mail text into UTF-8 along two paths that meet in ToUtf8. DecodeEncodedWords scans
// free text from left to right and asks EncodedWordAt whether a whole encoded word starts at the
// current position; the payload is unpacked as Base64 or by QDecode and then converted from its
// charset. ResolveParams groups parameter pieces under their base name, joins their bytes and
// converts the joined value once. Neither path reports an error to its caller, and no state is
// kept between calls.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape needs both hex digits: "%41" gives "A", while "%4" at the end or "%zz" is copied as it
// stands. The result is bytes in the sender's charset, not yet UTF-8.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty name counts as UTF-8, so a parameter value without a charset prefix never reaches
// iconv.
bool IsUtf8Name(std::string_view cs) {
  std::string l = ToLower(cs);
  return l == "utf-8" || l == "utf8" || l == "us-ascii" || l == "ascii" || l.empty();
}

// Q encoding of RFC 2047: "_" is a blank, "=XX" a byte.
std::string QDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      out += ' ';
    } else if (s[i] == '=' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One encoded word starting at `pos`; its decoded text and end, or nothing.
bool EncodedWordAt(std::string_view t, size_t pos, std::string& decoded, size_t& end) {
  // `pos` must not lie beyond the end of `t`, or compare throws. A lone "=" as the last character
  // simply fails to match.
  if (t.compare(pos, 2, "=?") != 0) return false;
  size_t q1 = t.find('?', pos + 2);
  if (q1 == std::string_view::npos) return false;
  size_t q2 = t.find('?', q1 + 1);
  // Exactly one character may stand for the encoding: in "=?utf-8?Q?a?=" q1 is 7 and q2 is 9.
  if (q2 == std::string_view::npos || q2 != q1 + 2) return false;
  // The search begins behind q2; otherwise the "?=" at the start of "?=41?=" would be taken for
  // the end of the word.
  size_t close = t.find("?=", q2 + 1);
  if (close == std::string_view::npos) return false;
  std::string_view charset = t.substr(pos + 2, q1 - pos - 2);
  if (auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);  // RFC 2231 language
  char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(t[q1 + 1])));
  std::string_view payload = t.substr(q2 + 1, close - q2 - 1);
  if (payload.find(' ') != std::string_view::npos) return false;
  std::string bytes;
  if (enc == 'B') {
    // Left-out padding is put back before decoding: "QUI" becomes "QUI=", a multiple of four.
    std::string padded(payload);
    while (padded.size() % 4 != 0) padded += '=';
    auto b = Base64Decode(padded);
    if (!b) return false;
    bytes = std::move(*b);
  } else if (enc == 'Q') {
    bytes = QDecode(payload);
  } else {
    return false;
  }
  decoded = ToUtf8(bytes, charset);
  end = close + 2;
  return true;
}

}  // namespace

std::string ToUtf8(std::string_view bytes, std::string_view charset) {
  if (IsUtf8Name(charset)) return std::string(bytes);
  std::string cs(charset);
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out;
  // iconv wants a non-const pointer and moves it forward, so it works on a copy.
  std::string in(bytes);
  char* inp = in.data();
  size_t inleft = in.size();
  char buf[1024];
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    // Output is appended before the result is examined, because a failing call may still have
    // converted part of the input. After E2BIG the next pass goes on from the advanced inp with an
    // empty buffer.
    size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: mark it and move on.
      out += "\xEF\xBF\xBD";
      // iconv leaves inp at the start of the bad sequence, so skipping one byte guarantees that
      // the loop ends.
      ++inp;
      --inleft;
    }
  }
  iconv_close(cd);
  return out;
}

std::string DecodeEncodedWords(std::string_view t) {
  std::string out;
  size_t i = 0;
  bool last_was_word = false;
  std::string pending_blank;
  while (i < t.size()) {
    std::string decoded;
    size_t end = 0;
    if (EncodedWordAt(t, i, decoded, end)) {
      // Blanks leave last_was_word unchanged, so in "=?utf-8?Q?a?= =?utf-8?Q?b?=" the held blank
      // is dropped and the result is "ab". After ordinary text the blank is written out.
      if (!last_was_word) out += pending_blank;
      pending_blank.clear();
      out += decoded;
      i = end;
      last_was_word = true;
      continue;
    }
    if (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n') {
      // Line breaks vanish but the blank after them stays, so a folded "a\r\n b" becomes "a b".
      pending_blank += t[i] == '\r' || t[i] == '\n' ? std::string() : std::string(1, t[i]);
      ++i;
      continue;
    }
    out += pending_blank;
    pending_blank.clear();
    out += t[i++];
    last_was_word = false;
  }
  out += pending_blank;
  return out;
}

std::vector<std::pair<std::string, std::string>> ResolveParams(const std::vector<std::pair<std::string, std::string>>& raw) {
  struct Pieces {
    std::map<int, std::pair<std::string, bool>> parts;  // index -> (value, percent-encoded)
    std::string plain;
    bool has_plain = false;
  };
  std::vector<std::string> order;
  std::map<std::string, Pieces> by_name;
  for (const auto& [key, value] : raw) {
    std::string k = ToLower(key);
    std::string base = k;
    int index = -1;
    bool extended = false;
    size_t star = k.find('*');
    if (star != std::string::npos) {
      base = k.substr(0, star);
      std::string rest = k.substr(star + 1);
      if (!rest.empty() && rest.back() == '*') {
        extended = true;
        rest.pop_back();
      } else if (rest.empty()) {
        extended = true;  // "name*" alone
      }
      if (!rest.empty()) {
        // At most four digits are accepted, which keeps std::stoi within range.
        bool digits = !rest.empty() && rest.size() < 5 && std::all_of(rest.begin(), rest.end(), ::isdigit);
        if (!digits) {
          base = k;  // not a form we know: keep as an ordinary name
          extended = false;
        } else {
          index = std::stoi(rest);
        }
      } else {
        index = 0;
      }
    }
    if (!by_name.count(base)) order.push_back(base);
    Pieces& p = by_name[base];
    if (index < 0) {
      // The first of several equal names wins, here and for numbered pieces below.
      if (!p.has_plain) p.plain = value;
      p.has_plain = true;
    } else if (!p.parts.count(index)) {
      p.parts[index] = {value, extended};
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : order) {
    const Pieces& p = by_name[name];
    // A name with pieces ignores its plain value, wherever that stood in the input.
    if (p.parts.empty()) {
      out.emplace_back(name, p.plain);
      continue;
    }
    // The charset comes from the first piece: charset'language'value.
    std::string charset;
    std::string bytes;
    int expect = 0;
    // The map yields pieces by number, whatever their order of arrival. Numbers 0, 1 and 3 give
    // the first two; without a 0 the value is empty.
    for (const auto& [idx, piece] : p.parts) {
      if (idx != expect) break;  // a gap ends the value
      ++expect;
      std::string_view v = piece.first;
      if (piece.second) {
        if (idx == 0) {
          size_t a = v.find('\'');
          // Nothing is cut off unless both quotes are there. "utf-8'en'a%20b" sets the charset to
          // "utf-8", drops the language and leaves "a%20b".
          size_t b = a == std::string_view::npos ? a : v.find('\'', a + 1);
          if (b != std::string_view::npos) {
            charset = std::string(v.substr(0, a));
            v = v.substr(b + 1);
          }
        }
        bytes += PercentDecode(v);
      } else {
        bytes += v;
      }
    }
    // Conversion waits until the pieces are joined, since a multi-byte character may be split
    // between two of them.
    out.emplace_back(name, ToUtf8(bytes, charset));
  }
  return out;
}

}  // namespace kez::imap
