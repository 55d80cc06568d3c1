// Byte encodings and digests: base64 (standard and URL-safe), hexadecimal, quoted-printable,
// MD5/SHA-1/SHA-256, HMAC-SHA256 (and HMAC-SHA1) and the secure random source.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez {

std::string Base64Encode(std::string_view data, bool pad = true);
std::string Base64UrlEncode(std::string_view data, bool pad = false);
// Standard base64 with padding in which each "+/" pair is written "-_" (a lone "+" or "/"
// stays): the form the service takes file contents in.
std::string UrlSafeBase64Encode(std::string_view bytes);
// Lenient: accepts standard or URL-safe alphabets, with or without padding, ignoring CR/LF and
// blanks. For text that crossed mail and HTTP, where line breaks and either alphabet turn up.
Result<std::string> Base64Decode(std::string_view text);
// The strict forms, standard alphabet only and no white space.
struct Base64Form {
  // true: groups of four, the last one ended by one or two "="; false: no "=" at all and no
  // group of a single character.
  bool padded = true;
  // Refuse a text whose unused bits after the last byte are not zero (one byte string, one text).
  bool zero_tail_bits = false;
};
// Fails with "illegal base64 data at input byte N", N the offset of the first character that
// breaks the form.
Result<std::string> Base64DecodeStrict(std::string_view text, Base64Form form);
// Base64 split into lines of at most `width` characters, each ended by CRLF.
std::string Base64EncodeLines(std::string_view data, size_t width = 76);

std::string HexEncode(std::string_view data, bool upper = false);
Result<std::string> HexDecode(std::string_view text);

// Quoted-printable of RFC 2045: CRLF line ends, soft breaks so no line exceeds 76 characters.
std::string QuotedPrintableEncode(std::string_view data);
std::string QuotedPrintableDecode(std::string_view text);

std::string Md5(std::string_view data);     // raw 16 bytes
std::string Sha1(std::string_view data);    // raw 20 bytes
std::string Sha256(std::string_view data);  // raw 32 bytes
std::string HmacSha256(std::string_view key, std::string_view data);
// HMAC-SHA1, raw 20 bytes: only for the OAuth 1.0a signatures that still require it.
std::string HmacSha1(std::string_view key, std::string_view data);
std::string Md5Hex(std::string_view data, bool upper = false);

// Cryptographically secure random bytes (OpenSSL). Fails (kind Crypto, "secure random source
// failed") only when the system's source does.
Result<std::string> RandomBytes(size_t n);
// Random text of `n` characters drawn from `alphabet` with the secure source, without bias.
Result<std::string> RandomText(size_t n, std::string_view alphabet);

}  // namespace kez
