// Content sniffing on the first bytes: signatures, markup after blanks, text against binary.
#include "util/sniff.h"

#include <gtest/gtest.h>

namespace kez {
namespace {

TEST(Sniff, TypesFromTheFirstBytes) {
  struct Case {
    // Rows with NUL bytes pass their length, because a string built from a bare literal stops at
    // the first NUL: the RIFF rows would shrink from 16 bytes to 4 and lose the part that tells
    // WEBP from WAVE.
    std::string data;
    const char* want;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), "application/octet-stream"},
      {"BM......", "image/bmp"},
      {"%PDF-1.7", "application/pdf"},
      {" \n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<br>text", "text/html; charset=utf-8"},
      {"<brown fox>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"plain words\r\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03\x04", 4), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // The 512 letters fill indexes 0 to 511, so the \x01 lands at index 512, the first one outside
  // the window. Control bytes at the front give application/octet-stream in the table above.
  std::string text(512, 'a');
  EXPECT_EQ(SniffContentType(text + std::string("\x01", 1)), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kez
