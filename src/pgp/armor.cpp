// Armor writer and reader of the OpenPGP helper; also used by the password envelope.
#include "pgp/armor.h"

#include <algorithm>
#include <mutex>

#include "util/encoding.h"

namespace kez::pgp {

namespace {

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

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

uint32_t Crc24(std::string_view data) {
  uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= uint32_t(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string EncodeArmor(std::string_view data, std::string_view block_type, const ArmorHeaderList& headers,
                        bool final_newline) {
  std::string out;
  out.reserve(data.size() * 4 / 3 + data.size() / 48 + 128);
  out.append(kBegin).append(block_type).append(kDashes).push_back('\n');
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).push_back('\n');
  out.push_back('\n');
  std::string b64 = Base64Encode(data);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  uint32_t crc = Crc24(data);
  std::string crc_bytes{char((crc >> 16) & 0xFF), char((crc >> 8) & 0xFF), char(crc & 0xFF)};
  out.push_back('=');
  out.append(Base64Encode(crc_bytes));
  out.push_back('\n');
  out.append(kEnd).append(block_type).append(kDashes);
  if (final_newline) out.push_back('\n');
  return out;
}

bool IsArmorHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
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
    if (line.starts_with(kBegin) && line.ends_with(kDashes) && line.size() > kBegin.size() + kDashes.size()) {
      block.type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      found = true;
      break;
    }
  }
  if (!found) return Fail(ErrorKind::Parse, "armor: no armored block found");

  // Header lines up to the first empty line; a line without a colon starts the body.
  std::string body_text;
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
        std::string_view value = t.substr(std::min(colon + 2, t.size()));
        block.headers.emplace_back(std::string(t.substr(0, colon)), std::string(value));
        continue;
      }
      in_headers = false;
    }
    if (t.starts_with(kEnd)) {
      if (t != end_line) return Fail(ErrorKind::Parse, "armor: END line does not match the BEGIN line");
      ended = true;
      break;
    }
    if (t.starts_with("=") && t.size() == 5) {
      crc_text = std::string(t.substr(1));
      continue;
    }
    if (!crc_text.empty()) return Fail(ErrorKind::Parse, "armor: data after the checksum line");
    body_text.append(t);
  }
  if (!ended) return Fail(ErrorKind::Parse, "armor: unexpected end of armored block");
  block.end = pos;
  for (char c : body_text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return Fail(ErrorKind::Parse, "armor: invalid base64 data");
  }
  auto body = Base64Decode(body_text);
  if (!body) return Fail(ErrorKind::Parse, "armor: " + body.error().message);
  block.body = std::move(*body);
  if (!crc_text.empty()) {
    auto crc = Base64Decode(crc_text);
    if (!crc || crc->size() != 3) return Fail(ErrorKind::Parse, "armor: invalid checksum line");
    uint32_t want = (uint32_t(uint8_t((*crc)[0])) << 16) | (uint32_t(uint8_t((*crc)[1])) << 8) | uint8_t((*crc)[2]);
    if (want != Crc24(block.body)) return Fail(ErrorKind::Parse, "armor: invalid checksum");
  }
  return block;
}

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
