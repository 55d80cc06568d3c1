// Byte encodings and digests on OpenSSL.
#include "util/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kez {
namespace {
// Turns byte strings into text and back, and computes digests, HMACs and random data through
// OpenSSL. The base64 encoders share one routine that takes the alphabet and padding, and the two
// base64 decoders share one character lookup: the lenient one skips white space, the strict one
// reports where the text breaks. Base64 and hex decoding return a Result and hand out no partial
// bytes on failure, while quoted-printable decoding accepts any input. Digests and HMACs come back
// as raw bytes, and nothing here keeps state between calls.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become a 24-bit number, read out as four 6-bit indexes into `alpha`. The uint8_t
// casts keep bytes above 0x7f from sign-extending into their neighbours' bits.
std::string B64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alpha[v >> 18 & 63]; out += alpha[v >> 12 & 63]; out += alpha[v >> 6 & 63]; out += alpha[v & 63];
  }
  // One byte left gives two characters: 0x41 makes v = 0x410000, indexes 16 and 16, so "QQ", or
  // "QQ==" with padding. Empty input and whole groups match neither branch.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alpha[v >> 18 & 63]; out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alpha[v >> 18 & 63]; out += alpha[v >> 12 & 63]; out += alpha[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// Value of a base64 character in the standard alphabet (and, with `url_too`, the URL-safe one),
// or -1.
int Base64Value(char c, bool url_too) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (url_too && c == '-')) return 62;
  if (c == '/' || (url_too && c == '_')) return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view d, bool pad) { return B64(d, kB64, pad); }
std::string Base64UrlEncode(std::string_view d, bool pad) { return B64(d, kB64Url, pad); }

std::string UrlSafeBase64Encode(std::string_view bytes) {
  std::string s = Base64Encode(bytes), out;
  out.reserve(s.size());
  // Both characters of a pair are consumed at once, so "+//" becomes "-_/".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && i + 1 < s.size() && s[i + 1] == '/') {
      out += "-_";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64EncodeLines(std::string_view data, size_t width) {
  std::string b = Base64Encode(data), out;
  // `width` must not be zero, since i advances by it. Empty data gives an empty result, without
  // even a CRLF.
  for (size_t i = 0; i < b.size(); i += width) {
    out += b.substr(i, width);
    out += "\r\n";
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool ended = false;
  for (char c : text) {
    if (c == '=') { ended = true; continue; }
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int v = Base64Value(c, true);
    if (v < 0 || ended) return Fail(ErrorKind::Parse, "illegal base64 data");
    // acc is never cleared: old bits shift out at the top, and only the low `bits` bits, at most
    // 12, still matter.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Five characters hold 30 bits, which is three bytes and 6 bits over, so a lone last character
  // cannot make a byte. Leftovers of 2 or 4 bits are dropped unchecked.
  if (bits >= 6) return Fail(ErrorKind::Parse, "illegal base64 data");
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view text, Base64Form form) {
  auto illegal = [](size_t at) {
    return Fail(ErrorKind::Parse, "illegal base64 data at input byte " + std::to_string(at));
  };
  size_t end = text.size();
  if (form.padded) {
    if (end % 4 != 0) return illegal(end - end % 4);
    // At most two "=" are taken off; a third stays in range and the loop below refuses it as an
    // illegal character.
    for (int pads = 0; pads < 2 && end > 0 && text[end - 1] == '='; ++pads) --end;
  }
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = Base64Value(text[i], false);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Can hold only for the unpadded form: a multiple of four less up to two "=" leaves a remainder
  // of 0, 2 or 3.
  if (end % 4 == 1) return illegal(end - 1);
  // For "QR==" the byte is 0x41 and the 4 bits left are 0001, so it is refused at offset 1, while
  // "QQ==" leaves zeros and passes.
  if (form.zero_tail_bits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return illegal(end - 1);
  return out;
}

std::string HexEncode(std::string_view d, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) { out += digits[c >> 4]; out += digits[c & 15]; }
  return out;
}

Result<std::string> HexDecode(std::string_view t) {
  if (t.size() % 2) return Fail(ErrorKind::Parse, "odd length hex string");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int a = nib(t[i]), b = nib(t[i + 1]);
    if (a < 0 || b < 0) return Fail(ErrorKind::Parse, "invalid byte in hex string");
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

std::string QuotedPrintableEncode(std::string_view in) {
  static const char* H = "0123456789ABCDEF";
  std::string out;
  size_t col = 0;
  // Tokens go out whole, so an "=XX" escape is never split across lines. The limit of 75 leaves
  // the 76th column for the "=" of a soft break.
  auto put = [&](const std::string& tok) {
    if (col + tok.size() > 75) { out += "=\r\n"; col = 0; }
    out += tok;
    col += tok.size();
  };
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') { out += "\r\n"; col = 0; ++i; continue; }
    if (c == '\n') { out += "\r\n"; col = 0; continue; }
    // A blank before a line end or the end of input is written as =20 or =09, because mail
    // transport may strip trailing blanks.
    bool at_eol = (i + 1 == in.size()) || in[i + 1] == '\n' || (in[i + 1] == '\r');
    if ((c == ' ' || c == '\t') && !at_eol) { put(std::string(1, c)); continue; }
    if (c >= 33 && c <= 126 && c != '=') { put(std::string(1, c)); continue; }
    put(std::string{'=', H[c >> 4], H[c & 15]});
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view in) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '=') { out += c; continue; }
    if (i + 1 < in.size() && in[i + 1] == '\n') { i += 1; continue; }
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') { i += 2; continue; }
    if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) << 4 | hex(in[i + 2]));
      i += 2;
      continue;
    }
    out += c;  // a lone "=" is kept as it stands
  }
  return out;
}

std::string Md5(std::string_view d) { return Digest(EVP_md5(), d); }
std::string Sha1(std::string_view d) { return Digest(EVP_sha1(), d); }
std::string Sha256(std::string_view d) { return Digest(EVP_sha256(), d); }
std::string Md5Hex(std::string_view d, bool upper) { return HexEncode(Md5(d), upper); }

namespace {
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}
}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(ErrorKind::Crypto, "secure random source failed");
  }
  return out;
}

Result<std::string> RandomText(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  const size_t m = alphabet.size();
  // With 62 characters, 256 % 62 is 8, so the limit is 248 and bytes 248 to 255 are thrown away,
  // leaving exactly four byte values for each character. The alphabet must hold 1 to 256
  // characters.
  const unsigned limit = 256 - 256 % m;  // reject bytes that would bias the choice
  while (out.size() < n) {
    // The eight spare bytes make up for rejected ones; if still too few pass, the loop draws again
    // for what is missing.
    std::string b = KEZ_TRY(RandomBytes(n - out.size() + 8));
    for (unsigned char c : b) {
      if (c >= limit) continue;
      out += alphabet[c % m];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace kez
