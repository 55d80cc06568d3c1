// Extraction of a decrypted message's bodies and parts into the caller's private folder.
#include "sync/nested_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"

namespace kez::sync {
namespace {

// Decrypted MIME text is handed to ExtractNestedMailPartsByParser, and the tests check which
// bodies end up in the KezEmailParts record and which files appear in the folder passed along. The
// fixture only works out the paths and clears leftovers; the private folder itself is left for the
// extraction to create, so that its permissions can be checked. It lies one level below the
// temporary base, which lets a test notice anything written next to it. The base is removed again
// after each test.
class NestedPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kez-nested-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    dir_ = base_ / "private";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, dir_;
};

// The text body as the shared plain-text document holds it.
std::string Doc(const std::string& body) {
  // The document is compared byte for byte, tabs and line breaks included. The body is inserted as
  // it stands, so callers have to pass it already escaped and with its line breaks turned into
  // <br>.
  return "<html lang=\"en\">\n\t\t\t\t\t\t<head>\n\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" "
         "content=\"text/html; charset=utf-8\">\n\t\t\t\t\t\t</head>\n\t\t\t\t\t\t<body>\n\t\t\t\t\t\t" +
         body + "\n\t\t\t\t\t\t</body>\n\t\t\t\t\t</html>\n";
}

TEST_F(NestedPartsTest, BodiesTable) {
  // An empty expected value means that the message has no such body. The first case mixes three
  // kinds of line end, and "\r\n" must give one <br>, not two.
  struct Case {
    const char* name;
    std::string plaintext;
    std::string plain_html;
    std::string html;
  } cases[] = {
      {"text only", "Content-Type: text/plain\r\n\r\nline one\r\nline two\nthree\rfour",
       Doc("line one<br>line two<br>three<br>four"),
       ""},
      {"both bodies kept",
       "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
       "--A\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n--A--\r\n",
       Doc("hi"),
       "<b>hi</b>"},
      {"text that looks like markup stays text", "Content-Type: text/plain\r\n\r\nJohn <j@x> & co",
       Doc("John &lt;j@x&gt; &amp; co"), ""},
      {"html only", "Content-Type: text/html\r\n\r\n<i>x</i>", "", "<i>x</i>"},
      {"no header block: read again as a body", "bare decrypted text",
       Doc("bare decrypted text"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KezEmailParts parts;
    // The record is filled beforehand to show what the call touches: the subject must survive,
    // while the old text must go, even in the HTML-only case where an empty string replaces it.
    parts.Subject = "kept";
    parts.PlainTextMessage = "old";
    ASSERT_TRUE(ExtractNestedMailPartsByParser(parts, c.plaintext, dir_));
    EXPECT_EQ(parts.PlainTextMessage, c.plain_html);
    EXPECT_EQ(parts.HtmlMessage, c.html);
    EXPECT_EQ(parts.Subject, "kept");
    EXPECT_TRUE(parts.Attachments.empty());
  }
}

TEST_F(NestedPartsTest, PartsGoToPrivateFilesAndSignaturesAreLeftOut) {
  const std::string plaintext =
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"../../doc.pdf\"\r\n\r\nPDF\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=pic.png\r\nX-Attachment-Id: <ii_1>\r\n\r\nPNG\r\n"
      "--B\r\nContent-Type: application/pgp-signature\r\nContent-Disposition: attachment; filename=OpenPGP_signature\r\n\r\nsig\r\n"
      "--B\r\nContent-Type: application/pgp-signature\r\nContent-Disposition: inline; filename=OpenPGP_signature\r\n\r\nsig\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=openpgp_signature\r\n\r\nkept\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nnameless\r\n"
      "--B--\r\n";
  KezEmailParts parts;
  ASSERT_TRUE(ExtractNestedMailPartsByParser(parts, plaintext, dir_));
  // Seven parts go in: one is the body and two are signatures, attached and inline, which leaves
  // four. The inline picture moves ahead of the PDF, and its id loses the angle brackets. The
  // octet-stream part named "openpgp_signature" is kept.
  struct Want {
    std::string name, content, id;
    int inline_flag;
  } want[] = {
      {"pic.png", "PNG", "ii_1", 1},
      {"../../doc.pdf", "PDF", "", 0},
      {"openpgp_signature", "kept", "", 0},
      {"noname", "nameless", "", 0},
  };
  ASSERT_EQ(parts.Attachments.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& a = parts.Attachments[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.FileName, want[i].name);
    EXPECT_EQ(a.Inline, want[i].inline_flag);
    EXPECT_EQ(a.XAttachmentId, want[i].id);
    // The file must lie directly in the private folder. Had the "../../" of the PDF's name been
    // followed, the parent path would differ, although FileName still shows the name as sent.
    EXPECT_EQ(fs::path(a.AttachmentPath).parent_path(), dir_);
    EXPECT_EQ(ReadFile(a.AttachmentPath).value_or(""), want[i].content);
    struct stat st{};
    ASSERT_EQ(::stat(a.AttachmentPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing next to the private folder.
  size_t outside = 0;
  // Each comparison adds 0 or 1, so the sum is the number of entries in the base other than the
  // private folder.
  for (const auto& e : fs::directory_iterator(base_)) outside += e.path() != dir_;
  EXPECT_EQ(outside, 0u);
}

TEST_F(NestedPartsTest, PartThatCannotBeSavedEndsTheExtraction) {
  // The base is made by hand here because a file has to take the private folder's place before the
  // extraction runs.
  ASSERT_TRUE(MakePrivateDirs(base_));
  ASSERT_TRUE(WriteFileAtomic(dir_, "a file where the folder should be"));
  KezEmailParts parts;
  auto st = ExtractNestedMailPartsByParser(
      parts,
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=a.png\r\n\r\nA\r\n--B--\r\n",
      dir_);
  // The HTML body before the image needs no file, so the failure comes from saving the image. No
  // attachment may be listed then, as its path would lead nowhere.
  EXPECT_FALSE(st);
  EXPECT_TRUE(parts.Attachments.empty());
}

}  // namespace
}  // namespace kez::sync
