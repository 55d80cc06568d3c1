// Text helpers and the format-verb formatter used by logs and error texts.
#include "util/text.h"

#include <charconv>

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace kez {

// Turns typed values and raw bytes into text: GoFormat and JoinValues render FmtArg values, and
// the other helpers quote, re-encode, split, change and parse strings. The UTF-8 helpers that read
// text build on NextUtf8CodePoint, which moves the caller's index only on success, so each caller
// decides how to go on after a bad byte. Nothing is kept between calls; results depend on the
// arguments and, for the character class calls, on the C locale.
std::string FmtArg::Text() const {
  switch (k) {
    case K::Str: return s;
    case K::Int: return std::to_string(i);
    case K::Uint: return std::to_string(u);
    case K::Dbl: return fmt::format("{}", d);
    case K::Bool: return b ? "true" : "false";
  }
  return {};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the c
  // < 0x20 test and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Two digits are always written, so byte 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The lead byte holds the length marker and the top bits, each later byte six more bits. U+20AC
// takes the third branch: 0x20AC >> 12 gives E2, the middle six bits give 82 and the last six AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The byte at i is read before any check, so the caller must keep i below s.size().
bool NextUtf8CodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length. A continuation byte (10xxxxxx) or a byte from
  // 0xF8 up gives 0 and is refused.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  uint32_t v = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    v = (v << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. C0 80 has length 2 but decodes to
  // 0, below 0x80, so it is refused as overlong.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  // Both outputs are set only after every check has passed; Utf8OrLatin1 relies on i being unmoved
  // when it reads the bad byte again.
  cp = v;
  i += len;
  return true;
}

bool IsValidUtf8(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0; i < s.size();)
    if (!NextUtf8CodePoint(s, i, cp)) return false;
  return true;
}

std::string Utf8OrLatin1(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // A byte that fails to decode is 0x80 or above and grows to two bytes, so twice the input is the
  // upper bound.
  out.reserve(s.size() * 2);
  uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (NextUtf8CodePoint(s, i, cp)) {
      out.append(s, start, i - start);
    } else {
      // A Latin-1 byte equals its code point: a lone E9 becomes C3 A9. Moving on by one byte only
      // lets a valid sequence right after a broken one still be found.
      AppendUtf8(out, static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

std::string ShownText(std::string_view s) {
  const std::string text = Utf8OrLatin1(s);
  std::string out;
  out.reserve(text.size());
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (!NextUtf8CodePoint(text, i, cp)) {  // cannot happen: the text was made valid above
      ++i;
      continue;
    }
    // The tests look at code points, not bytes, because 0x80 to 0x9F also occur as continuation
    // bytes inside ordinary characters.
    if (cp == '\t' || cp == '\r' || cp == '\n') out += ' ';
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    else out.append(text, start, i - start);
  }
  return out;
}

std::string QuotedString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Two digits per byte, high half first: "Hi" gives 4869.
static std::string HexText(const std::string& s, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) { o += d[c >> 4]; o += d[c & 15]; }
  return o;
}

// Scans the format once. Each verb except %% takes the next argument in order, and surplus
// arguments are ignored.
std::string GoFormat(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') { out += c; continue; }
    if (i + 1 < f.size() && f[i + 1] == '%') { out += '%'; ++i; continue; }
    // flags and width
    size_t j = i + 1;
    // Flags may come in any order. A leading 0 is taken here as a flag, so %02d leaves 2 as the
    // width.
    bool alt = false, zero = false, minus = false, plus = false;
    for (; j < f.size(); ++j) {
      if (f[j] == '#') alt = true;
      else if (f[j] == '0') zero = true;
      else if (f[j] == '-') minus = true;
      else if (f[j] == '+') plus = true;
      else break;
    }
    int width = 0;
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) width = width * 10 + (f[j++] - '0');
    // A format that ends inside a verb is copied from its percent sign on, so "50%" stays "50%".
    if (j >= f.size()) { out.append(f.substr(i)); break; }
    char verb = f[j];
    // Leaves i on the verb; the loop's ++i then steps past it.
    i = j;
    // A verb without an argument stays visible in the output: %d becomes %!d(MISSING).
    if (ai >= args.size()) { out += "%!"; out += verb; out += "(MISSING)"; continue; }
    const FmtArg& a = args[ai++];
    std::string piece;
    switch (verb) {
      case 'd':
        if (a.k == FmtArg::K::Int) piece = std::to_string(a.i);
        else if (a.k == FmtArg::K::Uint) piece = std::to_string(a.u);
        else if (a.k == FmtArg::K::Dbl) piece = std::to_string(static_cast<long long>(a.d));
        else piece = a.Text();
        // The sign is added before padding, so it counts towards the width and the zero padding
        // below can find it.
        if (plus && !piece.empty() && piece[0] != '-') piece = "+" + piece;
        break;
      case 'x': case 'X': {
        if (a.k == FmtArg::K::Str) {
          piece = HexText(a.s, verb == 'X');
        } else {
          uint64_t v = a.k == FmtArg::K::Int ? static_cast<uint64_t>(a.i) : a.u;
          piece = verb == 'x' ? fmt::format("{:x}", v) : fmt::format("{:X}", v);
        }
        // Zeros are added before the prefix, so the width counts digits only: 5 under %#02x gives
        // 0x05.
        if (zero && static_cast<int>(piece.size()) < width) piece = std::string(width - piece.size(), '0') + piece;
        if (alt) piece = (verb == 'x' ? "0x" : "0X") + piece;
        zero = false;
        break;
      }
      case 'q': piece = Quote(a.Text()); break;
      case 'c': piece = std::string(1, static_cast<char>(a.k == FmtArg::K::Int ? a.i : a.u)); break;
      case 'f': piece = fmt::format("{:f}", a.k == FmtArg::K::Dbl ? a.d : a.k == FmtArg::K::Int ? double(a.i) : double(a.u)); break;
      default: piece = a.Text(); break;  // s, v, w and anything else
    }
    // Width is counted in bytes and is a minimum; a longer piece is not cut. The minus flag
    // overrides zero padding.
    if (static_cast<int>(piece.size()) < width) {
      std::string pad(width - piece.size(), zero && !minus ? '0' : ' ');
      // With -5 under %04d, pad is "00" and the result is -005 rather than 00-5.
      if (zero && !minus && !piece.empty() && (piece[0] == '-' || piece[0] == '+')) {
        piece = piece[0] + pad + piece.substr(1);  // zeros go after the sign
      } else {
        piece = minus ? piece + pad : pad + piece;
      }
    }
    out += piece;
  }
  return out;
}

std::string JoinValues(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i].Text();
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string o(s);
  // The cast is needed because std::tolower is undefined for negative values other than EOF, which
  // a plain char may hold.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
std::string ToUpper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool StartsWithIgnoreCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && EqualsIgnoreCase(s.substr(0, p.size()), p);
}
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at pos without moving it, and the loop below would not end.
  if (sep.empty()) { out.emplace_back(s); return out; }
  size_t pos = 0;
  while (true) {
    size_t n = s.find(sep, pos);
    // The rest after the last separator is always a part: "a..b" split at "." gives "a", "" and
    // "b", and an empty text gives one empty part.
    if (n == std::string_view::npos) { out.emplace_back(s.substr(pos)); break; }
    out.emplace_back(s.substr(pos, n - pos));
    pos = n + sep.size();
  }
  return out;
}
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so replacing "a" with "aa" ends.
    pos += to.size();
  }
  return s;
}
std::string SnakeCase(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (std::isupper(c)) {
      // Each capital starts its own word, so "UserID" becomes "user_i_d".
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check is what refuses "12x"; a number
  // beyond 64 bits is refused through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kez
