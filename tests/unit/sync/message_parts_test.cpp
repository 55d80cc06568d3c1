// Part storage on small fixture messages: the files written under the message's folder, the
// attachment records, the protection parts, unique and contained names, and a 20 MB part.
#include "sync/message_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/captured_log.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

// Each test here writes a raw message as a string literal, has it parsed and its parts stored
// under a temporary mail root, then compares the returned record with what lies on disk. The
// fixture makes the root, points the mail directory setting at it and captures the log before a
// test runs, and undoes the log and the folder afterwards. Store() is the one way into the code
// under test, while Content() and Files() read the results back from disk. The expected paths are
// built from the account and stem constants, so these have to be the same values that Store()
// passes on.
constexpr const char* kAccount = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kStem = "cst0000000000000stem";

class MessagePartsTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running side by side apart. A tree left
  // by an earlier process with the same id is removed first, because Files() walks everything
  // below the root and would count its leftovers.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kez-parts-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ASSERT_TRUE(MakePrivateDirs(root_ / kAccount));
    // ProcessEmailParts gets only the account and the stem, so the root it writes under comes from
    // this setting. Without it the path checks against root_ would fail.
    runtime::Set("kez_mail_dir", root_.string());
    log::SetConsole(false);
    // The captured log is attached under a name, and TearDown has to detach that same name so that
    // one test's lines do not reach the next test's log.
    ASSERT_TRUE(log::Attach("parts-test", log_));
  }
  void TearDown() override {
    log::Detach("parts-test");
    log::SetConsole(true);
    fs::remove_all(root_);
  }

  // Parses and stores in one step. ASSERT macros cannot be used in a function that returns a
  // value, so a parse failure is recorded with EXPECT and an empty record is returned; the calling
  // test then goes on against empty fields.
  StoredEmailParts Store(const std::string& raw) {
    auto m = mime::ParseIncomingMessage(raw);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    if (!m) return {};
    return ProcessEmailParts(*m, kAccount, kStem, "[test]");
  }
  // Attachments go into a folder named after the message's stem, while the two body files sit
  // directly in the account folder with the stem as the start of their names.
  fs::path PartFolder() const { return root_ / kAccount / "attachment" / kStem; }

  // Every regular file below the mail root, relative to it, with its content.
  std::map<std::string, std::string> Files() const {
    // Directory iteration has no fixed order. Sorting by relative path in a map lets two snapshots
    // be compared with a plain equality.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out[fs::relative(e.path(), root_).string()] = *ReadFile(e.path());
    return out;
  }

  fs::path root_;
  std::shared_ptr<kez::testing::CapturedLog> log_ = std::make_shared<kez::testing::CapturedLog>();
};

// An unreadable file gives a marker text instead of an empty result, so a failed comparison shows
// that the file was absent and not merely empty.
std::string Content(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// The HTML body and the PDF sit three levels deep: related, then alternative, then mixed. Both
// bodies must be found across these levels, and the image belonging to the outermost level must
// still be recorded.
TEST_F(MessagePartsTest, NestedRelatedAlternativeMixed) {
  const std::string raw =
      "From: a@example.com\nSubject: nested\nMIME-Version: 1.0\n"
      "Content-Type: multipart/related; boundary=R\n\n"
      "--R\nContent-Type: multipart/alternative; boundary=A\n\n"
      "--A\nContent-Type: text/plain; charset=utf-8\n\nplain body\n"
      "--A\nContent-Type: multipart/mixed; boundary=M\n\n"
      "--M\nContent-Type: text/html; charset=utf-8\n\n<p>html <img src=\"cid:img1@x\"></p>\n"
      "--M\nContent-Type: application/pdf; name=report.pdf\nContent-Disposition: attachment; filename=report.pdf\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQ=\n"
      "--M--\n--A--\n"
      "--R\nContent-Type: image/png; name=logo.png\nContent-ID: <img1@x>\nContent-Transfer-Encoding: base64\n\n"
      "iVBORw0KGgo=\n"
      "--R--\n";
  auto s = Store(raw);
  EXPECT_EQ(s.PlainText, "plain body");
  EXPECT_EQ(s.HtmlText, "<p>html <img src=\"cid:img1@x\"></p>");
  EXPECT_EQ(Content(s.TextFilePath), "plain body");
  EXPECT_EQ(Content(s.HtmlFilePath), s.HtmlText);
  EXPECT_EQ(s.TextFilePath, (root_ / kAccount / (std::string(kStem) + ".text.txt")).string());
  EXPECT_EQ(s.HtmlFilePath, (root_ / kAccount / (std::string(kStem) + ".html.txt")).string());
  // The PDF stands before the image in the raw message, so the order checked below comes from
  // sorting inline parts to the front, not from the order of the parts.
  ASSERT_EQ(s.Attachments.size(), 2u);
  // Inline parts come first.
  EXPECT_EQ(s.Attachments[0].FileName, "logo.png");
  // The image has no Content-Disposition, only a Content-ID, and still counts as inline. Its id is
  // kept without the angle brackets, which is the form the cid: address in the HTML uses.
  EXPECT_EQ(s.Attachments[0].Inline, 1);
  EXPECT_EQ(s.Attachments[0].XAttachmentId, "img1@x");
  // Twelve base64 characters with one pad decode to eight bytes, so this shows that the decoded
  // bytes are stored and not their encoding.
  EXPECT_EQ(Content(s.Attachments[0].AttachmentPath), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(s.Attachments[1].FileName, "report.pdf");
  EXPECT_EQ(s.Attachments[1].Inline, 0);
  EXPECT_EQ(s.Attachments[1].XAttachmentId, "");
  EXPECT_EQ(s.Attachments[1].AttachmentPath, (PartFolder() / "report.pdf").string());
  EXPECT_EQ(Content(s.Attachments[1].AttachmentPath), "%PDF-1.4");
  EXPECT_TRUE(s.EncryptedFilePath.empty() && s.PasswordFilePath.empty() && s.SignatureFilePath.empty());
  // Records only describe; ids are the caller's.
  EXPECT_EQ(s.Attachments[1].Id, 0);
  EXPECT_EQ(s.Attachments[1].MessageId, "");
}

// A part carries two names: the one from the header, kept for display, and the one used on disk,
// which must be unique in the folder and must not lead out of it. Ten parts go in; the first is
// the body, which leaves nine attachments.
TEST_F(MessagePartsTest, NamesAreUniqueContainedAndKeptForDisplay) {
  const std::string raw =
      "Subject: names\nContent-Type: multipart/mixed; boundary=B\n\n"
      "--B\nContent-Type: text/plain\n\nbody\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nfirst\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nsecond\n"
      "--B\nContent-Type: application/octet-stream\n\nnameless one\n"
      "--B\nContent-Type: application/octet-stream\n\nnameless two\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"../../evil.txt\"\n\nup\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"a\\\\b.txt\"\n\nback\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"..\"\n\ndots\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"x\x01y.txt\"\n\nctl\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename*=utf-8''%2E%2E%2Fz.txt\n\nencoded\n"
      "--B--\n";
  auto s = Store(raw);
  // A repeated name gets a number before its extension, so the second a.txt becomes "a (2).txt",
  // and "noname", having no extension, becomes "noname (2)". Anything up to the last slash or
  // backslash is dropped for the disk, as in "../../evil.txt" to "evil.txt". The name ".." leaves
  // nothing usable and is stored as "file". The percent-encoded name is decoded before this
  // happens, so an encoded "../" is cut as well.
  struct Want {
    std::string file_name, stored_as, content;
  } want[] = {
      {"a.txt", "a.txt", "first"},
      {"a.txt", "a (2).txt", "second"},
      {"noname", "noname", "nameless one"},
      {"noname", "noname (2)", "nameless two"},
      {"../../evil.txt", "evil.txt", "up"},
      {"a\\b.txt", "b.txt", "back"},
      {"..", "file", "dots"},
      {"xy.txt", "xy.txt", "ctl"},  // a control character is never shown
      {"../z.txt", "z.txt", "encoded"},
  };
  // The loop indexes the attachments by the table's length, so a differing count has to stop the
  // test here.
  ASSERT_EQ(s.Attachments.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].file_name);
    EXPECT_EQ(s.Attachments[i].FileName, want[i].file_name);
    EXPECT_EQ(s.Attachments[i].AttachmentPath, (PartFolder() / want[i].stored_as).string());
    EXPECT_EQ(Content(s.Attachments[i].AttachmentPath), want[i].content);
  }
  // Nothing was written outside the account's folder, and every part has a file of its own.
  std::set<std::string> paths;
  for (const auto& a : s.Attachments) paths.insert(a.AttachmentPath);
  // The set drops equal paths, so equal sizes mean that no two parts share a file.
  EXPECT_EQ(paths.size(), s.Attachments.size());
  for (const auto& [rel, content] : Files()) EXPECT_TRUE(rel.starts_with(kAccount)) << rel;
  // Taken from the account folder, "../../evil.txt" would land beside the mail root. Files() does
  // not look there, so that place is checked on its own.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "evil.txt"));
  // Files are private; so are the folders made for them.
  struct stat st{};
  ASSERT_EQ(::stat(s.Attachments[0].AttachmentPath.c_str(), &st), 0);
  // The mask removes the file type bits that stat puts in the same field, leaving the permissions
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(PartFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(s.TextFilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessagePartsTest, ProtectionPartsTable) {
  // The line break before a boundary belongs to the boundary, not to the part.
  const std::string sig = "-----BEGIN PGP SIGNATURE-----\n\nwsBzBAABCAAnFiEE\n-----END PGP SIGNATURE-----";
  // The structure makes the protection: the payload and password file of a multipart/encrypted
  // and the signature of a multipart/signed.
  const std::string protected_raw =
      "Subject: protected\nContent-Type: multipart/mixed; boundary=B\n\n"
      "--B\nContent-Type: text/html\n\n<p>only html</p>\n"
      "--B\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=E\n\n"
      "--E\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
      "--E\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=encrypted.asc\n\nattached enc\n"
      "--E\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=message2.enc\n\npassword\n"
      "--E--\n"
      "--B\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=S\n\n"
      "--S\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=Encrypted.ASC\n\nplain file\n"
      "--S\nContent-Type: application/pgp-signature\n\n" + sig + "\n--S--\n"
      "\n--B--\n";
  // Six leaf parts go in and one comes out as an attachment. The HTML is the body, the version
  // part is recorded nowhere, and the payload, the password and the signature go to their own path
  // fields. "Encrypted.ASC" stays an attachment because it is the signed content, whatever its
  // name suggests.
  auto s = Store(protected_raw);
  EXPECT_EQ(Content(s.EncryptedFilePath), "attached enc");
  EXPECT_EQ(Content(s.PasswordFilePath), "password");
  EXPECT_EQ(Content(s.SignatureFilePath), sig);
  // The signature is given twice, as a file and as text in the record, and both must match the
  // part exactly, without the line break before the boundary.
  EXPECT_EQ(s.SignatureText, sig);
  ASSERT_EQ(s.Attachments.size(), 1u);
  EXPECT_EQ(s.Attachments[0].FileName, "Encrypted.ASC");
  EXPECT_EQ(Content(s.Attachments[0].AttachmentPath), "plain file");
  // Only an HTML body: no text file, and the absence is logged.
  EXPECT_TRUE(s.TextFilePath.empty());
  EXPECT_EQ(Content(s.HtmlFilePath), "<p>only html</p>");
  // The "[test]" in the expected line is the log prefix that Store() hands to ProcessEmailParts.
  EXPECT_TRUE(log_->Has("[W] [test] mail.TextHeader text/plain is missing"));

  // The same names in an ordinary message, and a text part quoting a signature, are attachments.
  const std::string plain_raw =
      "Subject: plain\nContent-Type: multipart/mixed; boundary=B\n\n"
      "--B\nContent-Type: text/plain\n\nhello\n"
      "--B\nContent-Type: application/octet-stream\nContent-Disposition: inline; filename=encrypted.asc\n\ninline enc\n"
      "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=message2.enc\n\npassword\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=quote.txt\n\n" + sig +
      "\n--B--\n";
  auto p = Store(plain_raw);
  EXPECT_TRUE(p.EncryptedFilePath.empty() && p.PasswordFilePath.empty() && p.SignatureFilePath.empty());
  std::vector<std::string> names;
  for (const auto& a : p.Attachments) names.push_back(a.FileName);
  // Comparing the whole list checks the names, their number and their order at once. The text part
  // with the quoted signature is listed because its disposition makes it an attachment, so "hello"
  // remains the body.
  EXPECT_EQ(names, (std::vector<std::string>{"encrypted.asc", "message2.enc", "quote.txt"}));
  EXPECT_EQ(Content(p.TextFilePath), "hello");
}

TEST_F(MessagePartsTest, OddPartsTable) {
  // The stored content is checked for a substring only. In the broken base64 case the characters
  // before the first invalid one decode to "foobar", and the check leaves open what becomes of the
  // valid group further down. In the continuation case the first piece is percent-encoded with a
  // charset and the other two are plain, and they join to one name.
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    std::string attachment_name;
    std::string content_contains;
  } cases[] = {
      {"RFC 2231 continuations",
       "Subject: c\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nt\n"
       "--B\nContent-Type: application/octet-stream\nContent-Disposition: attachment;\n"
       " filename*0*=utf-8''%C3%A9t%C3%A9;\n filename*1=\"-report\";\n filename*2=\".txt\"\n\nsummer\n--B--\n",
       "t", "été-report.txt", "summer"},
      {"attached message",
       "Subject: outer\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nsee attached\n"
       "--B\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=fwd.eml\n\n"
       "Subject: inner subject\nFrom: x@example.com\n\ninner body\n--B--\n",
       "see attached", "fwd.eml", "inner subject"},
      {"part without Content-Type is text",
       "Subject: n\nContent-Type: multipart/mixed; boundary=B\n\n--B\n\nno type here\n"
       "--B\nContent-Type: image/gif\nContent-Disposition: attachment; filename=x.gif\n\nGIF\n--B--\n",
       "no type here", "x.gif", "GIF"},
      {"broken base64 decodes what it can",
       "Subject: b\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nt\n"
       "--B\nContent-Type: application/octet-stream; name=bad.bin\nContent-Transfer-Encoding: base64\n\n"
       "Zm9vYmFy!!**\n%%%\n=====\nYmF6\n--B--\n",
       "t", "bad.bin", "foobar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Store(c.raw);
    EXPECT_EQ(s.PlainText, c.text);
    // ASSERT leaves the whole test, not just this round of the loop, so the cases after a failing
    // one do not run.
    ASSERT_EQ(s.Attachments.size(), 1u);
    EXPECT_EQ(s.Attachments[0].FileName, c.attachment_name);
    EXPECT_NE(Content(s.Attachments[0].AttachmentPath).find(c.content_contains), std::string::npos);
  }
}

TEST_F(MessagePartsTest, TwentyMegabyteAttachmentRoundTrips) {
  std::string data(20u << 20, '\0');
  // A fixed start value gives the same bytes in each run. It must not be zero, since shifting and
  // xoring zero gives zero forever and the data would be uniform.
  uint32_t x = 2463534242u;
  for (auto& ch : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  std::string b64 = Base64Encode(data);
  std::string body;
  // The base64 text is cut into lines of 76 characters, the longest MIME allows. The 20,971,520
  // bytes become 27,962,028 characters, so the last line has 32, and substr shortens it without a
  // special case.
  for (size_t i = 0; i < b64.size(); i += 76) body += b64.substr(i, 76) + "\r\n";
  std::string raw = "Subject: big\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
                    "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" + body + "--B--\r\n";
  auto s = Store(raw);
  ASSERT_EQ(s.Attachments.size(), 1u);
  auto stored = ReadFile(s.Attachments[0].AttachmentPath);
  ASSERT_TRUE(stored);
  // The size is compared first so that a truncated file can be told from one with altered bytes.
  EXPECT_EQ(stored->size(), data.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 20 MB strings, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(*stored == data);
}

TEST_F(MessagePartsTest, UnwritablePartLeavesTheWholeMessageUnnamed) {
  // A folder where the first part's file should go makes that write fail: the message is not
  // stored in part (its record would name a body without its attachment), and the caller, not
  // each part, says so.
  ASSERT_TRUE(MakePrivateDirs(PartFolder() / "blocked.txt"));
  // The blocked part comes before ok.txt, which could be written without trouble. The record must
  // still list no attachment at all, not just leave out the blocked one.
  auto s = Store(
      "Subject: w\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nt\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=blocked.txt\n\nx\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=ok.txt\n\ny\n--B--\n");
  ASSERT_TRUE(s.WriteError);
  EXPECT_TRUE(s.Attachments.empty());
  EXPECT_TRUE(s.TextFilePath.empty());
  EXPECT_TRUE(s.HtmlFilePath.empty());
  // The parsed text stays in the record although no path is given, so the failure concerns the
  // files and not the parsing.
  EXPECT_EQ(s.PlainText, "t");
  for (const auto& l : log_->Lines()) EXPECT_FALSE(l.starts_with("[E] [test] Attachment write error")) << l;
}

TEST_F(MessagePartsTest, SecondStoreOfTheSameMessageRewritesTheSameFiles) {
  const std::string raw =
      "Subject: again\nContent-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain\n\nt\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\n1\n"
      "--B\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\n2\n--B--\n";
  auto first = Store(raw);
  // The snapshot has to be taken between the two stores, as the second one writes over the same
  // files.
  auto files = Files();
  auto second = Store(raw);
  ASSERT_EQ(second.Attachments.size(), 2u);
  // Names are made unique within one message, not against files already on disk. Otherwise the
  // second a.txt, stored as "a (2).txt" the first time, would get a new number on each store.
  EXPECT_EQ(second.Attachments[1].AttachmentPath, first.Attachments[1].AttachmentPath);
  // Comparing the full tree also catches extra files that the second store might leave behind.
  EXPECT_EQ(Files(), files);
}

}  // namespace
}  // namespace kez::sync
