// File names made from outside names: shortened to fit the file system on a character
// boundary with their extension, and written atomically however long the final name.
#include "util/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kez {
namespace {

// Whether `s` is well-formed UTF-8 (no character cut in two).
bool WholeUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FitFileNameTest, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
  const std::string cjk = "\xE6\x96\x87";  // one three-byte character
  const struct {
    const char* name;
    std::string in;
    std::string ext;  // what the result must end with
  } cases[] = {
      {"250 ASCII characters", Repeat("a", 246) + ".pdf", ".pdf"},
      {"88 CJK characters", Repeat(cjk, 84) + ".txt", ".txt"},
      {"CJK without extension", Repeat(cjk, 100), ""},
      {"four-byte characters", Repeat("\xF0\x9F\x98\x80", 70) + ".png", ".png"},
      {"an extension too long to keep", Repeat("b", 150) + "." + Repeat("c", 100), ""},
      {"a dot first only", "." + Repeat("d", 300), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = FitFileName(c.in);
    EXPECT_LE(out.size(), kMaxStoredFileName);
    EXPECT_GT(out.size(), kMaxStoredFileName - 4) << "cut no more than one character short";
    EXPECT_TRUE(WholeUtf8(out));
    EXPECT_TRUE(out.ends_with(c.ext));
    EXPECT_TRUE(c.in.starts_with(out.substr(0, out.size() - c.ext.size())));
  }
  // Names within the limit are kept as they are, and a smaller limit can be asked for.
  for (const std::string& kept : {std::string("report.pdf"), Repeat("x", 200), Repeat(cjk, 66) + ".z"})
    EXPECT_EQ(FitFileName(kept), kept);
  EXPECT_EQ(FitFileName("abcdefgh.txt", 8), "abcd.txt");
  EXPECT_EQ(SafeFileName("../" + Repeat(cjk, 88) + ".txt"), FitFileName(Repeat(cjk, 88) + ".txt"));
}

TEST(WriteFileAtomicTest, AFinalNameAtTheFileSystemLimitIsWritten) {
  char tmpl[] = "/tmp/kez-files-XXXXXX";
  TempPath dir(::mkdtemp(tmpl));
  // 255 bytes is the longest name the file system takes; its temporary name would pass it.
  const fs::path path = dir.path() / (std::string(251, 'n') + ".bin");
  ASSERT_TRUE(WriteFileAtomic(path, "content", false));
  EXPECT_EQ(ReadFile(path).value_or(""), "content");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace kez
