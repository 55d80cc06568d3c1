// Renderings of outgoing messages, read back with GMime: structure, decoded content, header
// safety and the exact bytes a signature covers.
#include "mime/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "mime/encoded_word.h"
#include "mime_tree.h"
#include "support/attach_bytes.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace kez::mime {
namespace {

using testing::ParseWithGmime;

// The header block of a rendering (up to the first empty line).
std::string HeaderBlock(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

void ExpectLinesWithin(const std::string& bytes, size_t limit) {
  for (const auto& line : Split(bytes, "\r\n")) EXPECT_LE(line.size(), limit) << line.substr(0, 80);
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1) << "bare LF";
}

Message SampleMessage() {
  Message m = NewMixedMessage();
  m.From = {"Zoë \"Z\" Åström", "zoe@example.org"};
  m.To = {"a@example.org", "b@example.org"};
  m.Subject = "Grüße — 日本語の件名 that is quite long and has to be split into several encoded words";
  m.TextBody = QuotedPrintableEncode("Hello Zoë,\nline two with = sign\n");
  m.Body = "<p>" + std::string(1200, 'x') + " Grüße</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "abc_123@example.org";
  m.HardcodedSentTime = "Sun, 13 Dec 2026 10:59:10 +0100";
  return m;
}

TEST(MessageTest, PlainWithoutAttachmentsIsAnAlternativeOfTwoParts) {
  Message m = SampleMessage();
  m.Cc = {"c@example.org"};
  m.Bcc = {"hidden@example.org"};
  m.ReplyToMessageId = "parent@example.org";
  std::string bytes = m.Bytes();
  auto p = ParseWithGmime(bytes);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tree, "multipart/alternative[text/plain,text/html]");
  EXPECT_EQ(p.subject, m.Subject);
  EXPECT_NE(p.from.find("Zoë \"Z\" Åström"), std::string::npos) << p.from;
  ASSERT_EQ(p.leaves.size(), 2u);
  EXPECT_EQ(ReplaceAll(p.leaves[0].content, "\r\n", "\n"), "Hello Zoë,\nline two with = sign\n");
  EXPECT_EQ(p.leaves[1].content, m.Body);
  EXPECT_EQ(p.leaves[1].encoding, "quoted-printable");  // long line and non-ASCII
  std::string head = HeaderBlock(bytes);
  EXPECT_NE(head.find("To: a@example.org,b@example.org\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cc: c@example.org\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Bcc:"), std::string::npos);  // only drafts carry Bcc
  EXPECT_NE(head.find("In-Reply-To: <parent@example.org>\r\n"), std::string::npos);
  EXPECT_NE(head.find("Date: Sun, 13 Dec 2026 10:59:10 +0100\r\n"), std::string::npos);
  ExpectLinesWithin(bytes, 998);
  // Every encoded word of the subject fits the 75-character limit.
  std::regex word(R"(=\?[^?]+\?[bBqQ]\?[^?]*\?=)");
  for (auto it = std::sregex_iterator(head.begin(), head.end(), word); it != std::sregex_iterator(); ++it)
    EXPECT_LE(it->str().size(), kMaxEncodedWordLen);

  m.IsDraft = true;
  EXPECT_NE(HeaderBlock(m.Bytes()).find("Bcc: hidden@example.org\r\n"), std::string::npos);
}

// Recipients typed with a display name outside ASCII (a draft takes them as typed) and other
// header text from outside: the header block stays 7-bit and reads back as it was given.
TEST(MessageTest, HeadersAreSevenBitWhateverTheRecipientsAndExtraHeaders) {
  struct Case {
    std::vector<std::string> to;
    std::string want_to;  // the To value decoded
  } cases[] = {
      {{"a@example.org", "b@example.org"}, "a@example.org,b@example.org"},
      {{"Jürgen Bär <b@mail.test>"}, "Jürgen Bär <b@mail.test>"},
      // A comma inside the quoted name stays in the name (written as encoded words).
      {{"\"Bär, Jürgen\" <b@mail.test>", "c@example.org"}, "Bär, Jürgen <b@mail.test>,c@example.org"},
      // Unfinished text naming no address is kept, as encoded words.
      {{"Jürgen"}, "Jürgen"},
  };
  for (const auto& c : cases) {
    Message m = SampleMessage();
    m.To = c.to;
    m.IsDraft = true;
    m.Bcc = c.to;
    m.ReplyTo = c.to.front();
    m.AdditionalHeaders["References"] = "<ä@example.org>";
    std::string head = HeaderBlock(m.Bytes());
    SCOPED_TRACE(head);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    for (const char* field : {"\r\nTo: ", "\r\nBcc: "}) {
      size_t at = head.find(field);
      ASSERT_NE(at, std::string::npos);
      at += std::string_view(field).size();
      std::string value = head.substr(at, head.find("\r\n", at) - at);
      auto decoded = WordDecoder{}.DecodeHeader(value);
      ASSERT_TRUE(decoded) << value;
      EXPECT_EQ(*decoded, c.want_to);
    }
  }
}

TEST(MessageTest, EmptyFieldsStillGiveWellFormedHeaders) {
  Message m = NewMixedMessage();
  m.From = {"", "me@example.org"};
  std::string bytes = m.Bytes();
  std::string head = HeaderBlock(bytes);
  EXPECT_NE(head.find("From: <me@example.org>\r\n"), std::string::npos);
  EXPECT_NE(head.find("To: \r\n"), std::string::npos);
  EXPECT_NE(head.find("Subject: =?UTF-8?B??=\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(head, std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)")));
  for (const char* absent : {"Cc:", "Reply-To:", "In-Reply-To:"}) EXPECT_EQ(head.find(absent), std::string::npos);
  EXPECT_EQ(ParseWithGmime(bytes).tree, "multipart/alternative[text/plain,text/html]");
}

TEST(MessageTest, AttachmentsInlineImagesAndSignature) {
  TempPath dir(fs::temp_directory_path() / ("kez-msg-" + std::to_string(::getpid())));
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(300, '\x07');
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "logo.png", png));
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "a" / "notes.zzz", "first"));
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "b" / "notes.zzz", "second"));
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "sig.bin", "-----BEGIN PGP SIGNATURE-----\n..."));

  Message m = SampleMessage();
  ASSERT_TRUE(m.Attach((dir.path() / "logo.png").string(), "", "ii_abc_def", true));
  ASSERT_TRUE(m.Attach((dir.path() / "a" / "notes.zzz").string(), "évil\"\r\nBcc: x@y\".txt", "f_1", false));
  ASSERT_TRUE(m.Attach((dir.path() / "b" / "notes.zzz").string(), "", "", false));
  std::string long_name = "Überlange Bezeichnung für einen Anhang mit vielen Wörtern — 長い名前.pdf";
  ASSERT_TRUE(testsupport::AttachBytes(m, "long.bin", "L", false, long_name));
  ASSERT_TRUE(m.AttachDetachedSignature((dir.path() / "sig.bin").string()));
  EXPECT_FALSE(m.AttachDetachedSignature((dir.path() / "missing").string()));
  EXPECT_FALSE(m.Attach((dir.path() / "missing").string(), "x", "", false));
  // A file of the user's that happens to bear the signature's name is an attachment like any other.
  ASSERT_TRUE(m.Attach((dir.path() / "a" / "notes.zzz").string(), "signature.asc", "f_2", false));
  ASSERT_EQ(m.Attachments.size(), 6u);

  std::string bytes = m.Bytes();
  auto p = ParseWithGmime(bytes);
  EXPECT_EQ(p.tree,
            "multipart/related[multipart/alternative[text/plain,text/html],image/png,"
            "application/octet-stream,application/octet-stream,application/octet-stream,application/pgp-signature,"
            "application/octet-stream]");
  ASSERT_EQ(p.leaves.size(), 8u);
  EXPECT_EQ(p.leaves[2].content, png);
  EXPECT_EQ(p.leaves[2].disposition, "inline");
  EXPECT_EQ(p.leaves[2].content_id, "ii_abc_def");
  EXPECT_EQ(p.leaves[2].filename, "logo.png");
  // Both attachments named notes.zzz are sent; the hostile display name stays one parameter.
  EXPECT_EQ(p.leaves[3].content, "first");
  EXPECT_EQ(p.leaves[3].filename, "évil\"  Bcc: x@y\".txt");
  EXPECT_EQ(p.leaves[4].content, "second");
  EXPECT_EQ(p.leaves[4].filename, "notes.zzz");
  EXPECT_EQ(p.leaves[5].filename, long_name);
  EXPECT_EQ(p.leaves[6].filename, "signature.asc");
  EXPECT_EQ(p.leaves[6].content, "-----BEGIN PGP SIGNATURE-----\n...");
  EXPECT_EQ(p.leaves[7].filename, "signature.asc");
  EXPECT_EQ(p.leaves[7].content, "first");
  EXPECT_EQ(HeaderBlock(bytes).find("Bcc:"), std::string::npos);
  EXPECT_EQ(bytes.find("\r\nBcc:"), std::string::npos);
  ExpectLinesWithin(bytes, 998);
}

// The header lines of the one attachment part of a plain rendering.
std::string AttachmentPartHeader(Message& m) {
  std::string bytes = m.Bytes();
  std::smatch b;
  EXPECT_TRUE(std::regex_search(bytes, b, std::regex("multipart/related; boundary=\"([0-9A-Xa-x]{33})\"")));
  std::string delim = "\r\n\r\n--" + b[1].str() + "\r\n";
  size_t at = bytes.rfind(delim);
  if (at == std::string::npos) return "";
  at += delim.size();
  return bytes.substr(at, bytes.find("\r\n\r\n", at) + 2 - at);
}

TEST(MessageTest, AttachmentPartHeaderLines) {
  struct Case {
    const char* filename;
    const char* display_name;
    bool inline_part;
    const char* id;
    std::string want;
    bool signature = false;  // the part the signing made
  } cases[] = {
      {"notes.zzz", "Notes", false, "",
       "Content-Type: application/octet-stream; name=\"Notes\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"Notes\"\r\n"},
      // No display name: an empty name parameter, the file name in the disposition.
      {"notes.zzz", "", false, "",
       "Content-Type: application/octet-stream; name=\"\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"notes.zzz\"\r\n"},
      {"logo.png", "", true, "ii_abc",
       "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nX-Attachment-Id: ii_abc\r\n"
       "Content-ID: <ii_abc>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"},
      {"x.txt", "Grüße.txt", false, "f_1",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\nX-Attachment-Id: f_1\r\n"
       "Content-ID: <f_1>\r\nContent-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt\r\n"},
      // A non-ASCII name of no known type: the standard form in the disposition, encoded words
      // in the type's name parameter for readers that know only that.
      {"x.zzz", "Grüße.zzz", false, "",
       "Content-Type: application/octet-stream; name=\"=?UTF-8?B?R3LDvMOfZS56eno=?=\"\r\n"
       "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe.zzz\r\n"},
      // The signature's type line wins over its extension.
      {"sig.txt", "signature.asc", false, "",
       "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"signature.asc\"\r\n",
       true},
      // The same name on a file of the user's is only its name.
      {"sig.txt", "signature.asc", false, "f_3",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\nX-Attachment-Id: f_3\r\n"
       "Content-ID: <f_3>\r\nContent-Disposition: attachment; filename=\"signature.asc\"\r\n"},
  };
  for (const auto& c : cases) {
    Message m = SampleMessage();
    ASSERT_TRUE(testsupport::AttachBytes(m, c.filename, "data", c.inline_part, c.display_name, c.id));
    m.Attachments.back().IsSignedAttachment = c.signature;
    EXPECT_EQ(AttachmentPartHeader(m), c.want) << c.filename << " / " << c.display_name;
  }
}

TEST(MessageTest, Base64LinesAreExactly76AndWholeLinesEndWithCrlf) {
  for (size_t size : {0u, 1u, 57u, 114u, 200u}) {
    Message m = SampleMessage();
    std::string data(size, '\xAB');
    ASSERT_TRUE(testsupport::AttachBytes(m, "blob.bin", data));
    std::string bytes = m.Bytes();
    auto p = ParseWithGmime(bytes);
    ASSERT_EQ(p.leaves.size(), 3u) << size;
    EXPECT_EQ(p.leaves[2].content, data) << size;
    std::string raw = p.leaves[2].raw;
    auto lines = Split(raw, "\r\n");
    for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 76u) << size;
  }
}

TEST(MessageTest, QuotedPrintableTextBodyGoesOutAsTheSignedBytes) {
  Message m = SampleMessage();
  // What the builders hand over: already quoted-printable, with LF line ends.
  m.TextBody = "Gr=C3=BC=C3=9Fe,\nsigned text with a soft=\n break\n";
  auto p = ParseWithGmime(m.Bytes());
  ASSERT_GE(p.leaves.size(), 1u);
  EXPECT_EQ(p.leaves[0].encoding, "quoted-printable");
  EXPECT_EQ(p.leaves[0].raw, ReplaceAll(m.TextBody, "\n", "\r\n"));
  EXPECT_EQ(p.leaves[0].content, "Grüße,\r\nsigned text with a soft break\r\n");
}

TEST(MessageTest, HeaderValuesCannotInjectLines) {
  Message m = SampleMessage();
  m.To = {"a@example.org\r\nBcc: evil@example.org"};
  m.AdditionalHeaders["References"] = "<x@y>\r\nX-Evil: 1";
  m.AdditionalHeaders["Bad Name"] = "dropped";
  m.ReplyTo = "r@example.org\nX-Evil: 2";
  std::string head = HeaderBlock(m.Bytes());
  for (const char* bad : {"\r\nBcc:", "\r\nX-Evil:", "Bad Name"}) EXPECT_EQ(head.find(bad), std::string::npos) << bad;
  EXPECT_NE(head.find("References: <x@y>  X-Evil: 1\r\n"), std::string::npos) << head;
}

TEST(MessageTest, LongHeadersAreFolded) {
  Message m = SampleMessage();
  std::vector<std::string> refs;
  for (int i = 0; i < 60; ++i) refs.push_back("<" + std::to_string(i) + "-reference-id@example.org>");
  m.AdditionalHeaders["References"] = Join(refs, " ");
  for (int i = 0; i < 60; ++i) m.To.push_back("recipient" + std::to_string(i) + "@example.org");
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "Müller-Lüdenscheidt ";
  long_name += "GmbH";
  m.From = {long_name, "office@example.org"};
  std::string bytes = m.Bytes();
  ExpectLinesWithin(HeaderBlock(bytes), 998);
  auto p = ParseWithGmime(bytes);
  EXPECT_NE(p.to.find("recipient59@example.org"), std::string::npos);
  EXPECT_NE(p.from.find(long_name), std::string::npos) << p.from.substr(0, 200);
}

TEST(MessageTest, EncryptedRenderingNormalisesAndStoresLineEnds) {
  Message m = SampleMessage();
  m.IsEncrypted = true;
  m.ReplyTo = "r@example.org";
  m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nabc\r\ndef\n-----END PGP MESSAGE-----";
  std::string bytes = m.Render();
  EXPECT_EQ(m.EncryptedParts, "-----BEGIN PGP MESSAGE-----\r\n\r\nabc\r\ndef\r\n-----END PGP MESSAGE-----");
  auto p = ParseWithGmime(bytes);
  EXPECT_EQ(p.tree, "multipart/encrypted[application/pgp-encrypted,application/octet-stream]");
  ASSERT_EQ(p.leaves.size(), 2u);
  EXPECT_EQ(Trim(p.leaves[0].content), "Version: 1");
  EXPECT_EQ(Trim(p.leaves[1].content), m.EncryptedParts);
  EXPECT_EQ(p.leaves[1].filename, "encrypted.asc");
  EXPECT_EQ(HeaderBlock(bytes).find("Reply-To:"), std::string::npos);
  EXPECT_NE(bytes.find("Content-Type: multipart/encrypted;\r\n protocol=\"application/pgp-encrypted\";\r\n boundary="),
            std::string::npos);
  std::smatch b;
  ASSERT_TRUE(std::regex_search(bytes, b, std::regex(" boundary=([0-9A-Xa-x]{33})\r\n")));
  const std::string B = b[1].str();
  EXPECT_NE(bytes.find("\r\n\r\nThis is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n--" + B +
                       "\r\nContent-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version "
                       "identification\r\n\r\nVersion: 1\r\n\r\n--" + B +
                       "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                       "Content-Description: OpenPGP encrypted message\r\n"
                       "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n" + m.EncryptedParts +
                       "\r\n\r\n--" + B + "--"),
            std::string::npos)
      << bytes;
}

TEST(MessageTest, PasswordRenderingAddsThePasswordPart) {
  Message m = SampleMessage();
  m.IsSymmetricEncrypted = true;
  m.EncryptedParts = "-----BEGIN KEZ MESSAGE-----\nxyz\n-----END KEZ MESSAGE-----\n";
  EXPECT_EQ(ParseWithGmime(m.Render()).tree,
            "multipart/encrypted[application/pgp-encrypted,application/octet-stream]");
  Attachment pw;
  pw.Filename = "message2.enc";
  pw.DisplayName = "message2.enc";
  pw.Data = "-----BEGIN PGP MESSAGE-----\nsecret\n-----END PGP MESSAGE-----\n";
  m.PasswordAttachment = pw;
  auto p = ParseWithGmime(m.Render());
  EXPECT_EQ(p.tree, "multipart/encrypted[application/pgp-encrypted,application/octet-stream,application/octet-stream]");
  ASSERT_EQ(p.leaves.size(), 3u);
  EXPECT_EQ(p.leaves[2].filename, "message2.enc");
  EXPECT_EQ(Trim(ReplaceAll(p.leaves[2].content, "\r\n", "\n")), Trim(pw.Data));
}

TEST(MessageTest, EncryptMessageInnerEntityHasBodyAndEachAttachment) {
  Message m = SampleMessage();
  ASSERT_TRUE(testsupport::AttachBytes(m, "a.pdf", "PDFDATA", false, "a.pdf"));
  ASSERT_TRUE(testsupport::AttachBytes(m, "b.unknownext", std::string(100, '\0'), true, "b", "ii_x_y"));
  std::string inner = EncryptMessage(m);
  EXPECT_TRUE(inner.starts_with("Version: GnuPG v1\r\nContent-Type: multipart/alternative;boundary=\""));
  // Parse as a message: the inner entity's header block doubles as one.
  auto p = ParseWithGmime(inner);
  EXPECT_EQ(p.tree, "multipart/alternative[text/html,application/pdf,application/octet-stream]");
  ASSERT_EQ(p.leaves.size(), 3u);
  // The layout puts blank lines after the body before the next delimiter.
  EXPECT_EQ(p.leaves[0].content, m.Body + "\r\n\r\n");
  EXPECT_EQ(p.leaves[1].content, "PDFDATA");
  EXPECT_EQ(p.leaves[2].content, std::string(100, '\0'));
  EXPECT_EQ(p.leaves[2].content_id, "ii_x_y");
}

TEST(MessageTest, AddressFormatting) {
  struct Case {
    MailAddress in;
    std::string want;
  } cases[] = {
      {{"", "a@b.org"}, "<a@b.org>"},
      {{"Ann Lee", "a@b.org"}, "\"Ann Lee\" <a@b.org>"},
      {{"Ann \"Q\" Lee", "a@b.org"}, "\"Ann \\\"Q\\\" Lee\" <a@b.org>"},
      {{"Zoë", "z@b.org"}, "=?UTF-8?q?Zo=C3=AB?= <z@b.org>"},
      {{"Zoë, Ann", "z@b.org"}, "=?UTF-8?b?Wm/DqywgQW5u?= <z@b.org>"},
      {{"", "john doe@b.org"}, "<\"john doe\"@b.org>"},
      {{"", "a..b@b.org"}, "<\"a..b\"@b.org>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.in), c.want) << c.in.Name << " " << c.in.Address;
}

TEST(MessageTest, MediaTypes) {
  EXPECT_EQ(MediaTypeByFileName("Report.PDF"), "application/pdf");
  EXPECT_EQ(MediaTypeByFileName("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(MediaTypeByFileName("noext"), "");
  EXPECT_EQ(MediaTypeByFileName("x.weird"), "");
}

TEST(MessageTest, SignMessageReturnsTheSignersResultOrError) {
  DetachedSigner ok = [](const std::string& key, const std::string& pass, const std::string& body) -> Result<std::string> {
    return "SIG(" + key + "," + pass + "," + body + ")";
  };
  EXPECT_EQ(*SignMessage("body", "key", "pw", ok), "SIG(key,pw,body)");
  DetachedSigner bad = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
    return Fail(ErrorKind::Crypto, "wrong passphrase");
  };
  auto r = SignMessage("body", "key", "pw", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "wrong passphrase");
}

}  // namespace
}  // namespace kez::mime
