// The multipart/form-data reader: parts from the body or the upload file, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "http/multipart.h"

namespace kez::http {
namespace {

// Leaves body_file unset, so the form is read from the body; a test of the upload file sets
// body_file on the result itself.
Request Form(const std::string& content_type, const std::string& body) {
  Request r;
  r.headers = {{"Content-Type", content_type}};
  r.body = body;
  return r;
}

// The file's data holds a line that starts like a delimiter, CRLF and two dashes, but lacks the
// boundary XyZ. A reader that stopped at the dashes alone would cut the part after "line one".
const std::string kBody =
    "--XyZ\r\nContent-Disposition: form-data; name=\"passphrase\"\r\n\r\nsecret words\r\n"
    "--XyZ\r\nContent-Disposition: form-data; name=\"pgp_file\"; filename=\"k.asc\"\r\n"
    "Content-Type: application/pgp-keys\r\n\r\nline one\r\n--not the end\r\nline two\r\n--XyZ--\r\n";

TEST(Multipart, ReadsEveryPartFromTheBodyOrTheUploadFile) {
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "body");
    Request r = Form("multipart/form-data; boundary=\"XyZ\"", kBody);
    const auto path = std::filesystem::temp_directory_path() / ("kez-multipart-" + std::to_string(::getpid()));
    if (from_file) {
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before ReadMultipart opens it.
      std::ofstream(path, std::ios::binary) << kBody;
      r.body.clear();
      r.body_file = path.string();
    }
    auto parts = ReadMultipart(r, 1024);
    // Removed before the assertions, because a failing ASSERT leaves the test at once. In the body
    // round there is no file, and remove then just returns false.
    std::filesystem::remove(path);
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ(FindPart(*parts, "passphrase")->data, "secret words");
    const MultipartPart* file = FindPart(*parts, "pgp_file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "k.asc");
    EXPECT_EQ(file->content_type, "application/pgp-keys");
    // The CRLF ahead of the closing delimiter belongs to the delimiter, so the data ends at "two".
    EXPECT_EQ(file->data, "line one\r\n--not the end\r\nline two");
    EXPECT_EQ(FindPart(*parts, "other"), nullptr);
  }
}

TEST(Multipart, RefusesWhatIsNotAWholeFormOrTooLarge) {
  struct Case {
    std::string name, content_type, body;
    // Limits each part's data, not the form: under 20 the 12 bytes of "secret words" pass and the
    // 33 bytes of pgp_file are refused.
    size_t cap;
    std::string error;
    ErrorKind kind;  // Invalid only for a part over the cap, which callers answer apart
  };
  const std::vector<Case> cases = {
      {"not multipart", "application/x-www-form-urlencoded", "a=b", 100, "isn't multipart", ErrorKind::Parse},
      {"no boundary", "multipart/form-data", kBody, 100, "isn't multipart", ErrorKind::Parse},
      {"unterminated", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", 100, "unexpected end", ErrorKind::Parse},
      {"part over the cap", "multipart/form-data; boundary=XyZ", kBody, 20, "\"pgp_file\" is larger than 20 bytes",
       ErrorKind::Invalid},
      {"endless part over the cap", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(5000, 'a'), 100,
       "\"big\" is larger than 100 bytes", ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ReadMultipart(Form(c.content_type, c.body), c.cap);
    ASSERT_FALSE(parts);
    EXPECT_NE(parts.error().message.find(c.error), std::string::npos) << parts.error().message;
    EXPECT_EQ(parts.error().kind, c.kind);
  }
}

// A part read from the upload file across many chunks: the cap holds to the byte, and a
// delimiter split between two chunks is still found.
TEST(Multipart, CapIsExactForAPartReadInChunks) {
  const auto path = std::filesystem::temp_directory_path() / ("kez-multipart-big-" + std::to_string(::getpid()));
  const size_t cap = 300000;
  // The first three sizes straddle the cap: 299999 and 300000 bytes are accepted, 300001 is
  // refused.
  for (size_t size : {cap - 1, cap, cap + 1, size_t{16384 - 60}, size_t{16384 * 3 - 90}}) {
    SCOPED_TRACE(size);
    std::string data(size, 'x');
    // A varying letter every 997 bytes ('a' at 0, 'j' at 997) makes lost or moved chunks show in
    // the comparison, which plain x would hide.
    for (size_t i = 0; i < size; i += 997) data[i] = static_cast<char>('a' + i % 26);
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" + data +
                             "\r\n--B\r\nContent-Disposition: form-data; name=\"inline\"\r\n\r\n1\r\n--B--\r\n";
    std::ofstream(path, std::ios::binary) << body;
    Request r = Form("multipart/form-data; boundary=B", "");
    r.body_file = path.string();
    auto parts = ReadMultipart(r, cap);
    if (size > cap) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().kind, ErrorKind::Invalid);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_NE(FindPart(*parts, "file"), nullptr);
    // Compared inside EXPECT_TRUE so that a failure doesn't print up to 300000 bytes twice.
    EXPECT_TRUE(FindPart(*parts, "file")->data == data);
    // The small part after the big one shows that reading went on at the right byte past the
    // delimiter.
    ASSERT_NE(FindPart(*parts, "inline"), nullptr);
    EXPECT_EQ(FindPart(*parts, "inline")->data, "1");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kez::http
