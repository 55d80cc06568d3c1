// Modified UTF-7 mailbox names: printable ASCII stands for itself, "&" is "&-", everything
// else is UTF-16BE in a base64 variant ("," for "/") between "&" and "-".
#include "imap/mutf7.h"

#include <cstdint>
#include <vector>

#include "util/text.h"

namespace kez::imap {
namespace {

// Converts mailbox names between UTF-8 and their wire form, both ways in a single pass and with no
// state kept between calls. Encoding gathers neighbouring characters outside printable ASCII as
// UTF-16 units and writes them as one shifted run when a printable character or the end of the
// name comes. Decoding unpacks each run into units, checks them and joins surrogate pairs before
// appending UTF-8. Either direction returns an error at the first bad input, so a caller never
// gets a partial name.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Units go in high byte first and leave six bits at a time. For U+00E9 the bits 000000 001110 1001
// give "A", "O" and, padded with two zeros, "k", so the run is "&AOk-".
void FlushShifted(std::string& out, const std::vector<uint16_t>& units) {
  out += '&';
  uint32_t bits = 0;
  int nbits = 0;
  for (uint16_t u : units) {
    for (int half = 0; half < 2; ++half) {
      // Bits already written are never cleared; they shift out at the top, and the 0x3F mask hides
      // them.
      bits = (bits << 8) | (half == 0 ? (u >> 8) : (u & 0xFF));
      nbits += 8;
      while (nbits >= 6) {
        nbits -= 6;
        out += kAlphabet[(bits >> nbits) & 0x3F];
      }
    }
  }
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3F];
  out += '-';
}

}  // namespace

Result<std::string> EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<uint16_t> pending;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    // This call is also what moves i forward; the loop has no other step.
    if (!NextUtf8CodePoint(utf8, i, cp)) return Fail(ErrorKind::Invalid, "mailbox name is not valid UTF-8");
    if (cp >= 0x20 && cp <= 0x7E) {
      if (!pending.empty()) {
        FlushShifted(out, pending);
        pending.clear();
      }
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
      continue;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which becomes D83D and
    // DE00.
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      pending.push_back(static_cast<uint16_t>(0xD800 | (v >> 10)));
      pending.push_back(static_cast<uint16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      pending.push_back(static_cast<uint16_t>(cp));
    }
  }
  // A name ending in a shifted run still needs its closing "-".
  if (!pending.empty()) FlushShifted(out, pending);
  return out;
}

Result<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  size_t i = 0;
  while (i < wire.size()) {
    char c = wire[i];
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc > 0x7E) return Fail(ErrorKind::Parse, "mailbox name holds a byte outside printable ASCII");
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // "-" is not in the alphabet, so the first one found ends the run.
    size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return Fail(ErrorKind::Parse, "mailbox name has an unterminated shifted run");
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    std::vector<uint16_t> units;
    for (size_t k = i + 1; k < end; ++k) {
      int v = AlphabetIndex(wire[k]);
      if (v < 0) return Fail(ErrorKind::Parse, "mailbox name has a bad character in a shifted run");
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      // Three digits bring 18 bits, one unit and 2 spare; a fourth leaves 8, which the padding
      // check refuses.
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    // Leftover bits must be zero padding shorter than one base64 digit's worth past a unit.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0)
      return Fail(ErrorKind::Parse, "mailbox name has a badly padded shifted run");
    for (size_t k = 0; k < units.size(); ++k) {
      uint32_t u = units[k];
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
          return Fail(ErrorKind::Parse, "mailbox name has a lone surrogate");
        u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return Fail(ErrorKind::Parse, "mailbox name has a lone surrogate");
      } else if (u >= 0x20 && u <= 0x7E) {
        // "&AGE-" would be a second spelling of "a", so it is refused.
        return Fail(ErrorKind::Parse, "mailbox name encodes printable ASCII in a shifted run");
      }
      AppendUtf8(out, u);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace kez::imap
