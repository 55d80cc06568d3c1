// The sniffing table: exact signatures first, then markup after leading blanks, then the text
// test on the bytes that are never in text.
#include "util/sniff.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kez {
namespace {

// Guesses a MIME type from the first 512 bytes at most; the first test that matches decides.
// Signatures must stand at the very start, markup may follow blanks, and the remainder is split
// into binary or text by its control bytes. Empty input matches nothing and comes out as UTF-8
// text.
bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

bool IsBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A markup signature matches case-insensitively and must be followed by a blank or ">" (so
// "<br>" is markup and "<brown" is not).
bool MarkupAt(std::string_view data, std::string_view tag) {
  // Also refuses an equal length, since the byte after the tag is read below: "<br" at the end of
  // the data is not markup.
  if (data.size() <= tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    // Just the data is upper-cased, so the tags in the table must be written in capitals.
    if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  }
  unsigned char after = static_cast<unsigned char>(data[tag.size()]);
  return after == ' ' || after == '>';
}

bool IsBinaryByte(unsigned char c) {
  // Leaves out tab, line feed, form feed, carriage return and escape (0x1B). Bytes from 0x80 up
  // count as text, so UTF-8 passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  // Prefixes holding a zero byte need their explicit length: without it the icon entries would be
  // empty and match every input.
  static constexpr std::array<Exact, 14> kExact{{
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
  }};
  for (const auto& e : kExact) {
    if (StartsWith(data, e.prefix)) return e.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped; the length check keeps substr(8, 6)
  // within the data.
  if (data.size() >= 14 && StartsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";

  size_t start = 0;
  while (start < data.size() && IsBlank(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view rest = data.substr(start);
  static constexpr std::array<std::string_view, 17> kMarkup{"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                           "<H1",            "<DIV",  "<FONT", "<TABLE",  "<A",
                                                           "<STYLE",         "<TITLE", "<B",   "<BODY",   "<BR",
                                                           "<P",             "<!--"};
  // Order does not matter among the tags: "<B" cannot claim "<BODY>", as the byte after it is "O".
  for (auto tag : kMarkup) {
    if (MarkupAt(rest, tag)) return "text/html; charset=utf-8";
  }
  if (StartsWith(rest, "<?xml")) return "text/xml; charset=utf-8";

  bool binary = std::any_of(data.begin(), data.end(), [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace kez
