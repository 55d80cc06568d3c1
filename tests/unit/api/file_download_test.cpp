// Download answers of stored files and the reading of upload forms: the header values a stored
// name or file content could otherwise abuse, the 404 forms, and the upload outcomes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "api/file_download.h"

namespace kez::api {
namespace {

// The quoted name drops double quotes, backslashes and control bytes, and turns each byte outside
// ASCII into an underscore, so the two UTF-8 bytes of Ü give "__". A semicolon or percent sign
// stays, since neither can end a quoted string. The extended name loses nothing: the same bytes
// are percent-encoded, as in %C3%9C for Ü.
TEST(AttachmentDisposition, QuotedNameLosesWhatCouldEndItAndTheExtendedNameCarriesEverything) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"logo.png", "attachment; filename=\"logo.png\"; filename*=UTF-8''logo.png"},
      {"my report (v2).pdf", "attachment; filename=\"my report (v2).pdf\"; filename*=UTF-8''my%20report%20%28v2%29.pdf"},
      {"a\"b.txt", "attachment; filename=\"ab.txt\"; filename*=UTF-8''a%22b.txt"},
      {"x\r\nSet-Cookie: y.txt", "attachment; filename=\"xSet-Cookie: y.txt\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y.txt"},
      {"back\\slash;%.txt", "attachment; filename=\"backslash;%.txt\"; filename*=UTF-8''back%5Cslash%3B%25.txt"},
      {"Übersicht.txt", "attachment; filename=\"__bersicht.txt\"; filename*=UTF-8''%C3%9Cbersicht.txt"},
      {std::string("n\0ul\x7f", 5), "attachment; filename=\"nul\"; filename*=UTF-8''n%00ul%7F"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(AttachmentDisposition(name), want) << name;
}

// The type is read from the content alone, with no file name to go by. HTML, also after leading
// blanks, and XML with an SVG fall back to application/octet-stream, so a browser has no markup
// type to render. The binary case passes its length, because a plain literal would end at its
// first zero byte.
TEST(DownloadContentType, MarkupIsNeverSentAsItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x89PNG\r\n\x1A\n", 8) + "rest", "image/png"},
      {"%PDF-1.4", "application/pdf"},
      {"just words", "text/plain; charset=utf-8"},
      {"  <html><script>alert(1)</script>", "application/octet-stream"},
      {"<!DOCTYPE html><p>x", "application/octet-stream"},
      {"<?xml version=\"1.0\"?><svg/>", "application/octet-stream"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DownloadContentType(data), want) << data;
}

// The cap is given in units of 1024 * 1024 bytes and may be a fraction: 0.5 gives 524288 bytes.
// The inline value is a signed number, with 0 for empty text, for words and for 99999999999, which
// does not fit a 32-bit int.
TEST(UploadValues, CapAndInlineNumbers) {
  EXPECT_EQ(UploadCapBytes(25), 25u * 1024 * 1024);
  EXPECT_EQ(UploadCapBytes(0.5), 512u * 1024);
  EXPECT_EQ(UploadCapBytes(0), 0u);
  const std::vector<std::pair<std::string, int>> inline_cases = {
      {"1", 1}, {"2", 2}, {"0", 0}, {"", 0}, {"yes", 0}, {"-3", -3}, {"99999999999", 0}};
  for (const auto& [text, want] : inline_cases) EXPECT_EQ(InlineValue(text), want) << text;
}

class FileDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's folder. It also
    // makes the folder name distinctive enough to search for in an error body.
    dir_ = std::filesystem::temp_directory_path() / ("kez-download-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed ASSERT as well, so a broken test leaves no folder behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileDownloadTest, FileIsNamedForTheServerWithTheDownloadHeaders) {
  // 8 signature bytes, 2000 zero bytes and 3 letters make 2011 bytes, the Content-Length expected
  // below. The zeros would shorten any size taken as that of a C string.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(2000, '\0') + "end";
  // The stored name has no extension, so image/png can only come from the content.
  const auto path = dir_ / "stored123456789";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is served.
  std::ofstream(path, std::ios::binary) << png;
  http::Response resp;
  // These two stand for headers set earlier on the same answer; the download has to replace them,
  // not add a second value.
  resp.SetHeader("Cache-Control", "no-cache, no-store");
  resp.SetHeader("Expires", "Mon, 01 Jan 1990 00:00:00 GMT");
  AnswerFileDownload(resp, path.string(), "logo \"1\".png");
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.done);
  // The server streams the named file; nothing of it is held in the answer.
  EXPECT_EQ(resp.file, path.string());
  EXPECT_TRUE(resp.body.empty());
  // Each header once, the no-cache values replaced.
  const std::map<std::string, std::string> want = {
      {"Cache-Control", "must-revalidate"},
      {"Expires", "0"},
      {"Content-Type", "image/png"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Description", "File Transfer"},
      {"Content-Disposition", "attachment; filename=\"logo 1.png\"; filename*=UTF-8''logo%20%221%22.png"},
      {"Pragma", "public"},
      {"Content-Length", std::to_string(png.size())},
  };
  // A map keeps one entry per name, so a repeated header would vanish here; the count compared
  // below is what reveals it.
  const std::map<std::string, std::string> got(resp.headers.begin(), resp.headers.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(resp.headers.size(), want.size());
}

// The cases fail at different steps: a missing file or an empty path cannot be opened, while on
// Linux a folder can be opened for reading and fails at the read. That is why the body may name
// either step.
TEST_F(FileDownloadTest, UnreadableFileAnswers404WithoutThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gone", (dir_ / "secret-folder" / "gone.png").string()},
      {"a folder", dir_.string()},
      {"no path", ""},
  };
  for (const auto& [label, path] : cases) {
    SCOPED_TRACE(label);
    http::Response resp;
    AnswerFileDownload(resp, path, "gone.png");
    EXPECT_EQ(resp.status, 404);
    // With exceptions turned off, bad JSON gives a discarded value that is no object, so the
    // ASSERT below reports the raw body instead of the parser throwing.
    auto body = nlohmann::json::parse(resp.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << resp.body;
    EXPECT_TRUE(body["Op"] == "open" || body["Op"] == "read") << resp.body;
    EXPECT_TRUE(body["Err"].is_number_integer() && body["Err"].get<int>() > 0) << resp.body;
    EXPECT_FALSE(body.contains("Path"));
    // Searches the whole text for the folder's name, so a path inside some other field would be
    // found too.
    EXPECT_EQ(resp.body.find(dir_.filename().string()), std::string::npos) << resp.body;
    EXPECT_EQ(resp.Header("Content-Disposition"), "");
  }
}

// The boundary is fixed to B; the parts built in the test below must start with the matching --B.
http::Request Upload(const std::string& body) {
  http::Request r;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
  r.body = body;
  return r;
}

TEST(ReadUploadForm, OutcomesOfTheFilePart) {
  // Builds one part without the closing delimiter, so parts can be chained; the caller appends
  // --B-- after the last. The line break after the data belongs to the next delimiter and does not
  // count towards the file's size.
  auto part = [](const std::string& disposition, const std::string& data) {
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
  };
  struct Case {
    std::string name;
    http::Request req;
    UploadForm::Outcome outcome;
  };
  http::Request not_multipart;
  not_multipart.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  not_multipart.body = "file=abc";
  http::Request unreadable = Upload("");
  // The body is empty and the content is named by a path that does not exist, so the outcome shows
  // that the reader turns to that file.
  unreadable.body_file = "/nonexistent/kez-upload";
  const std::vector<Case> cases = {
      {"file at the cap", Upload(part("name=\"file\"; filename=\"a.txt\"", "12345678") + "--B--\r\n"),
       UploadForm::Outcome::Ok},
      {"file one byte over", Upload(part("name=\"file\"; filename=\"a.txt\"", "123456789") + "--B--\r\n"),
       UploadForm::Outcome::TooLarge},
      {"field without a file name", Upload(part("name=\"file\"", "abc") + "--B--\r\n"), UploadForm::Outcome::Missing},
      {"other field only", Upload(part("name=\"inline\"", "1") + "--B--\r\n"), UploadForm::Outcome::Missing},
      {"not multipart", not_multipart, UploadForm::Outcome::Missing},
      {"upload file gone", unreadable, UploadForm::Outcome::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a cap of 8 bytes, "12345678" fits exactly and "123456789" is one over: the cap itself
    // is still allowed.
    UploadForm form = ReadUploadForm(c.req, 8);
    EXPECT_EQ(form.outcome, c.outcome);
    EXPECT_EQ(form.File() != nullptr, c.outcome == UploadForm::Outcome::Ok);
  }
  // Form values come from the parts first, then from the query.
  http::Request both = Upload(part("name=\"file\"; filename=\"dir/a.txt\"", "x") + part("name=\"inline\"", "2") + "--B--\r\n");
  // The query repeats inline with another value, so reading 2 proves the part wins;
  // email_account_id exists only here and proves the fallback.
  both.query = {{"inline", "1"}, {"email_account_id", "4"}};
  UploadForm form = ReadUploadForm(both, 8);
  // Must stop the test on failure, since File() is null for other outcomes and is dereferenced
  // next.
  ASSERT_EQ(form.outcome, UploadForm::Outcome::Ok);
  // The name comes back as sent, folder included; a caller that wants a bare file name has to cut
  // it.
  EXPECT_EQ(form.File()->filename, "dir/a.txt");
  EXPECT_EQ(form.Value(both, "inline"), "2");
  EXPECT_EQ(form.Value(both, "email_account_id"), "4");
  EXPECT_EQ(form.Value(both, "absent"), "");
}

}  // namespace
}  // namespace kez::api
