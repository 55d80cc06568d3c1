// Armor writer and reader of the OpenPGP helper; also used by the password envelope.
#include "pgp/armor.h"

#include <algorithm>
#include <mutex>

#include "util/encoding.h"

namespace kez::pgp {

namespace {

// Turns binary data into armored text and back. On the way out, EncodeArmor takes an ArmorWriter
// through construction, Write and Finish, while a checksum runs over the raw bytes. On the way in,
// Unarmor reads line by line, feeds the body lines to a streaming base64 decoder, and judges the
// decoder's flags and the checksum only after the END line. The default header lines live in one
// process-wide list, which SetArmorComment replaces and ArmorWithType reads.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::string_view kVersionHeader = "Kestrune Version 1.3.0";

ArmorHeaderList& HeaderStore() {
  static ArmorHeaderList headers{{"Version", std::string(kVersionHeader)}, {"Comment", "https://www.kestrune.com"}};
  return headers;
}

// Splits off one line (without its LF or CR LF); returns false at the end of the text.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t nl = text.find('\n', pos);
  size_t stop = nl == std::string_view::npos ? text.size() : nl;
  line = text.substr(pos, stop - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
}

// Lets BEGIN, END and body lines match even when blanks were added at their ends in transit.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The CRC-24 of each byte value, for a byte-at-a-time update.
struct Crc24Table {
  uint32_t v[256];
  constexpr Crc24Table() : v{} {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t crc = b << 16;
      for (int i = 0; i < 8; ++i) {
        crc <<= 1;
        // The polynomial includes bit 24, so the XOR also clears the bit just shifted out of the
        // 24-bit value.
        if (crc & 0x1000000) crc ^= 0x1864CFB;
      }
      v[b] = crc & 0xFFFFFF;
    }
  }
};
constexpr Crc24Table kCrc24Table;

// Base64 value of each byte: 0..63, -2 for "=", -1 for anything else.
struct Base64Table {
  int8_t v[256];
  constexpr Base64Table() : v{} {
    // The fill must come first: a slot left at zero would read as the value of "A".
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Alphabet[i])] = int8_t(i);
    v[static_cast<unsigned char>('=')] = -2;
  }
};
constexpr Base64Table kBase64Table;

// Decodes base64 lines into `out` as they come: a character outside the alphabet marks the whole
// body invalid, and one after padding, or a dangling group, marks it illegal.
struct Base64Lines {
  std::string& out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  bool invalid = false;
  bool illegal = false;
  Base64Lines(std::string& o, size_t text_size) : out(o) { out.reserve(text_size / 4 * 3 + 3); }
  void Add(std::string_view line) {
    if (invalid) return;
    for (unsigned char c : line) {
      int v = kBase64Table.v[c];
      if (v >= 0) {
        if (padded) illegal = true;
        // The accumulator is never cleared; old bits drop off the top, and only the low `bits`
        // bits are still waiting. Four characters add 24 bits and give three bytes, leaving `bits`
        // at 0.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          out.push_back(char((acc >> bits) & 0xFF));
        }
      } else if (v == -2) {
        padded = true;
      } else {
        invalid = true;
        return;
      }
    }
  }
};

}  // namespace

uint32_t Crc24Update(uint32_t crc, std::string_view data) {
  // The top byte of the old checksum, XORed with the new data byte, picks the table entry; the
  // mask drops what the shift pushed above 24 bits.
  for (unsigned char c : data) crc = ((crc << 8) ^ kCrc24Table.v[((crc >> 16) ^ c) & 0xFF]) & 0xFFFFFF;
  return crc;
}

uint32_t Crc24(std::string_view data) { return Crc24Update(kCrc24Init, data); }

ArmorWriter::ArmorWriter(std::string& out, std::string_view block_type, const ArmorHeaderList& headers,
                         size_t expected_size)
    : out_(out), type_(block_type) {
  // Every 48 bytes become 64 characters and a line feed, hence 65; the rest is room for the frame.
  // It is only an estimate, and longer headers simply make the string grow.
  out_.reserve(out_.size() + expected_size / 48 * 65 + 192 + type_.size() * 2);
  out_.append(kBegin).append(type_).append(kDashes).push_back('\n');
  for (const auto& [name, value] : headers) out_.append(name).append(": ").append(value).push_back('\n');
  out_.push_back('\n');
}

// One line of base64 for up to 48 bytes, padded when they do not fill whole groups of three.
void ArmorWriter::Line(const unsigned char* in, size_t n) {
  size_t at = out_.size();
  out_.resize(at + (n + 2) / 3 * 4 + 1);
  char* o = out_.data() + at;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One or two bytes are left here. The single byte 0x4D gives the values 19 and 16, so "TQ==".
  if (i < n) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < n) v |= uint32_t(in[i + 1]) << 8;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '\n';
}

// Between calls `pending_` holds fewer than 48 bytes, so line breaks do not depend on how the data
// is split. Writes of 30 and then 70 bytes complete a line with 18, write another 48 directly and
// keep 4.
void ArmorWriter::Write(std::string_view data) {
  crc_ = Crc24Update(crc_, data);
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  if (pending_size_ > 0) {
    size_t take = std::min(n, sizeof pending_ - pending_size_);
    std::copy(p, p + take, pending_ + pending_size_);
    pending_size_ += take;
    p += take;
    n -= take;
    // All input is used up here; going on would set `pending_size_` to zero and lose the bytes
    // just stored.
    if (pending_size_ < sizeof pending_) return;
    Line(pending_, sizeof pending_);
    pending_size_ = 0;
  }
  for (; n >= sizeof pending_; p += sizeof pending_, n -= sizeof pending_) Line(p, sizeof pending_);
  std::copy(p, p + n, pending_);
  pending_size_ = n;
}

// Call it once, after the last Write: the short last line may carry padding, and nothing may
// follow the checksum.
void ArmorWriter::Finish(bool final_newline) {
  if (pending_size_ > 0) Line(pending_, pending_size_);
  pending_size_ = 0;
  const unsigned char crc_bytes[3] = {uint8_t((crc_ >> 16) & 0xFF), uint8_t((crc_ >> 8) & 0xFF), uint8_t(crc_ & 0xFF)};
  out_.push_back('=');
  // Three bytes make exactly four characters without padding, and Line's own line feed puts END on
  // a new line.
  Line(crc_bytes, 3);
  out_.append(kEnd).append(type_).append(kDashes);
  if (final_newline) out_.push_back('\n');
}

std::string EncodeArmor(std::string_view data, std::string_view block_type, const ArmorHeaderList& headers,
                        bool final_newline) {
  std::string out;
  ArmorWriter w(out, block_type, headers, data.size());
  w.Write(data);
  w.Finish(final_newline);
  return out;
}

bool IsArmorHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  // Bytes above 127 fail whether char is signed or not: they are either negative or greater than
  // "~".
  for (char c : line.substr(0, colon))
    if (c <= ' ' || c > '~') return false;
  return colon + 1 == line.size() || line[colon + 1] == ' ';
}

Result<ArmorBlock> Unarmor(std::string_view text) {
  size_t pos = 0;
  std::string_view line;
  ArmorBlock block;
  // Find the BEGIN line.
  bool found = false;
  while (NextLine(text, pos, line)) {
    line = TrimRight(line);
    // The length test demands a non-empty type and keeps the subtraction below from wrapping
    // around when the two markers overlap or touch.
    if (line.starts_with(kBegin) && line.ends_with(kDashes) && line.size() > kBegin.size() + kDashes.size()) {
      block.type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      found = true;
      break;
    }
  }
  if (!found) return Fail(ErrorKind::Parse, "armor: no armored block found");

  // Header lines up to the first empty line; a line without a colon starts the body, which is
  // decoded line by line as it is read.
  Base64Lines body(block.body, text.size() - pos);
  bool in_headers = true;
  std::string crc_text;
  bool ended = false;
  std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
  while (NextLine(text, pos, line)) {
    std::string_view t = TrimRight(line);
    if (in_headers) {
      if (t.empty()) {
        in_headers = false;
        continue;
      }
      if (IsArmorHeaderLine(t)) {
        size_t colon = t.find(':');
        // For "Comment:" the colon is at 7 and the size is 8, so the start is held to 8 and the
        // value is empty; substr would throw at 9.
        std::string_view value = t.substr(std::min(colon + 2, t.size()));
        block.headers.emplace_back(std::string(t.substr(0, colon)), std::string(value));
        continue;
      }
      // No `continue` here: the line that ended the headers is itself the first body, checksum or
      // END line.
      in_headers = false;
    }
    if (t.starts_with(kEnd)) {
      if (t != end_line) return Fail(ErrorKind::Parse, "armor: END line does not match the BEGIN line");
      ended = true;
      break;
    }
    // Base64 data cannot start with "=", so this form marks the checksum; shorter runs of "=" go
    // to the decoder as padding.
    if (t.starts_with("=") && t.size() == 5) {
      crc_text = std::string(t.substr(1));
      continue;
    }
    // Even an empty line is refused between the checksum and END.
    if (!crc_text.empty()) return Fail(ErrorKind::Parse, "armor: data after the checksum line");
    body.Add(t);
  }
  if (!ended) return Fail(ErrorKind::Parse, "armor: unexpected end of armored block");
  block.end = pos;
  if (body.invalid) return Fail(ErrorKind::Parse, "armor: invalid base64 data");
  // Six bits left over mean a group of one character, too few for a byte. Groups of two or three
  // leave 4 or 2 bits and pass even without padding.
  if (body.illegal || body.bits >= 6) return Fail(ErrorKind::Parse, "armor: illegal base64 data");
  if (!crc_text.empty()) {
    auto crc = Base64Decode(crc_text);
    if (!crc || crc->size() != 3) return Fail(ErrorKind::Parse, "armor: invalid checksum line");
    // The casts to uint8_t keep bytes above 127 from being sign-extended into the higher bits.
    uint32_t want = (uint32_t(uint8_t((*crc)[0])) << 16) | (uint32_t(uint8_t((*crc)[1])) << 8) | uint8_t((*crc)[2]);
    if (want != Crc24(block.body)) return Fail(ErrorKind::Parse, "armor: invalid checksum");
  }
  return block;
}

// The list has no lock and ArmorHeaders hands out a reference to it, so call this before other
// threads write armor.
void SetArmorComment(std::string comment) {
  // A build without a product address writes no Comment line rather than one with no value.
  ArmorHeaderList& headers = HeaderStore();
  headers = {{"Version", std::string(kVersionHeader)}};
  if (!comment.empty()) headers.emplace_back("Comment", std::move(comment));
}

const ArmorHeaderList& ArmorHeaders() { return HeaderStore(); }

std::string ArmorWithType(std::string_view data, std::string_view block_type) {
  return EncodeArmor(data, block_type, ArmorHeaders());
}

// Only LF ends a line, and each LF is kept, so "a \nb" becomes "a\nb". A CR counts as text, so
// blanks before CR LF stay.
std::string TrimNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace kez::pgp
