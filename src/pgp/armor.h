// ASCII armor (RFC 4880 section 6) written by our own code, so that the header lines of every
// armored output are exactly ours, and the reader that takes the first armored block of a text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::pgp {

inline constexpr std::string_view kPrivateKeyBlock = "PGP PRIVATE KEY BLOCK";
inline constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";
inline constexpr std::string_view kMessageBlock = "PGP MESSAGE";
inline constexpr std::string_view kSignatureBlock = "PGP SIGNATURE";

using ArmorHeaderList = std::vector<std::pair<std::string, std::string>>;

// CRC-24 of RFC 4880 (initial value 0xB704CE, polynomial 0x1864CFB).
uint32_t Crc24(std::string_view data);
inline constexpr uint32_t kCrc24Init = 0xB704CE;
// Continues a CRC-24 over more data; Crc24(a + b) == Crc24Update(Crc24(a), b).
uint32_t Crc24Update(uint32_t crc, std::string_view data);

// Writes one armored block into `out` as the data arrives, so the binary data need never be held
// whole: the BEGIN line and headers at once, base64 lines as each 48 bytes come, the checksum and
// END line at Finish.
class ArmorWriter {
 public:
  ArmorWriter(std::string& out, std::string_view block_type, const ArmorHeaderList& headers,
              size_t expected_size = 0);
  void Write(std::string_view data);
  void Finish(bool final_newline = true);

 private:
  void Line(const unsigned char* in, size_t n);
  std::string& out_;
  std::string type_;
  uint32_t crc_ = kCrc24Init;
  unsigned char pending_[48];
  size_t pending_size_ = 0;
};

// Armors `data` as `block_type`: BEGIN line, header lines, empty line, base64 in lines of 64,
// "=" checksum, END line. `final_newline` adds a line feed after the END line.
std::string EncodeArmor(std::string_view data, std::string_view block_type, const ArmorHeaderList& headers,
                        bool final_newline = true);

struct ArmorBlock {
  std::string type;
  ArmorHeaderList headers;
  std::string body;  // decoded bytes
  size_t end = 0;    // offset in the input just past the END line
};

// A "Name: value" header line: a name of visible characters other than ":", then ":" and a blank
// or the end of the line. Base64 and checksum lines never hold a colon, so this cannot take one.
bool IsArmorHeaderLine(std::string_view line);

// Reads the first armored block of any type; its checksum, when present, must match.
Result<ArmorBlock> Unarmor(std::string_view text);

// The header lines of every armored helper output: "Version" and "Comment". Set once at start-up.
void SetArmorComment(std::string comment);
const ArmorHeaderList& ArmorHeaders();

// Armors with ArmorHeaders(); the form every armored output of the helper has except public keys.
std::string ArmorWithType(std::string_view data, std::string_view block_type);

// Removes blanks and tabs at the end of every line.
std::string TrimNewlines(std::string_view text);

}  // namespace kez::pgp
