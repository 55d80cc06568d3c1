// The multipart/form-data reader: parts from the body or the upload file, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "http/multipart.h"

namespace kez::http {
namespace {

Request Form(const std::string& content_type, const std::string& body) {
  Request r;
  r.headers = {{"Content-Type", content_type}};
  r.body = body;
  return r;
}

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
      std::ofstream(path, std::ios::binary) << kBody;
      r.body.clear();
      r.body_file = path.string();
    }
    auto parts = ReadMultipart(r, 1024);
    std::filesystem::remove(path);
    ASSERT_TRUE(parts) << parts.error().message;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ(FindPart(*parts, "passphrase")->data, "secret words");
    const MultipartPart* file = FindPart(*parts, "pgp_file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, "k.asc");
    EXPECT_EQ(file->content_type, "application/pgp-keys");
    EXPECT_EQ(file->data, "line one\r\n--not the end\r\nline two");
    EXPECT_EQ(FindPart(*parts, "other"), nullptr);
  }
}

TEST(Multipart, RefusesWhatIsNotAWholeFormOrTooLarge) {
  struct Case {
    std::string name, content_type, body;
    size_t cap;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not multipart", "application/x-www-form-urlencoded", "a=b", 100, "isn't multipart"},
      {"no boundary", "multipart/form-data", kBody, 100, "isn't multipart"},
      {"unterminated", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", 100, "unexpected end"},
      {"part over the cap", "multipart/form-data; boundary=XyZ", kBody, 20, "\"pgp_file\" is larger than 20 bytes"},
      {"endless part over the cap", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(5000, 'a'), 100,
       "\"big\" is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ReadMultipart(Form(c.content_type, c.body), c.cap);
    ASSERT_FALSE(parts);
    EXPECT_NE(parts.error().message.find(c.error), std::string::npos) << parts.error().message;
  }
}

}  // namespace
}  // namespace kez::http
