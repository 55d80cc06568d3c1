// Byte encodings and digests: base64 (standard and URL-safe), hexadecimal, quoted-printable,
// MD5/SHA-1/SHA-256, HMAC-SHA256 and the secure random source.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez {

std::string Base64Encode(std::string_view data);
std::string Base64UrlEncode(std::string_view data, bool pad = false);
// Accepts standard or URL-safe alphabets, with or without padding, ignoring CR/LF and blanks.
Result<std::string> Base64Decode(std::string_view text);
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
std::string Md5Hex(std::string_view data, bool upper = false);

// Cryptographically secure random bytes (OpenSSL).
std::string RandomBytes(size_t n);
// Random text of `n` characters drawn from `alphabet` with the secure source, without bias.
std::string RandomText(size_t n, std::string_view alphabet);
uint64_t RandomUint64();

}  // namespace kez
