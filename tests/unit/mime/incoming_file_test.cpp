// A message parsed from a file reads as the same message parsed from memory, while the parts
// over the limit stay in the file until they are written out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mime/incoming.h"
#include "util/files.h"

namespace kez::mime {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

class IncomingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kez-incoming-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The text as an unnamed file, as the download writes a message it fetched in pieces.
  UnnamedFile InFile(const std::string& raw) {
    auto f = UnnamedFile::Create(dir_);
    EXPECT_TRUE(f) << f.error().Text();
    if (!f) return {};
    EXPECT_TRUE(WriteAll(f->fd(), raw, "test message"));
    return std::move(*f);
  }

  // A part's content as it reaches its file.
  std::string Written(const IncomingPart& p) {
    const fs::path out = dir_ / ("part-" + std::to_string(++written_));
    auto st = WritePartFile(p, out, false);
    EXPECT_TRUE(st) << st.error().Text();
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // What a reader of the parse can see, part contents as written.
  struct Seen {
    HeaderFields headers, raw_headers;
    std::string text, html;
    std::vector<std::tuple<std::string, std::string, PartRole, HeaderFields, std::string>> parts;
    bool operator==(const Seen&) const = default;
  };
  Seen Look(const IncomingMessage& m) {
    Seen s{m.Headers, m.RawHeaders, m.Text, m.Html, {}};
    for (const auto* list : {&m.Inlines, &m.Attachments})
      for (const auto& p : *list) s.parts.emplace_back(p.FileName, p.ContentType, p.Role, p.Headers, Written(p));
    return s;
  }

  fs::path dir_;
  int written_ = 0;
};

std::string Base64Lines(size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes * 4 / 3; ++i) {
    out += kAlphabet[(i * 7 + i / 64) % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Every kind of message the memory parse handles, the file parse handles alike: header blocks
// that need mending (lone CRs, NUL), text without a header block, protection roles, attached
// messages, related inline images, transfer encodings and charsets. Each is read with every
// part left in the file and with the program's limit.
TEST_F(IncomingFileTest, FileParseReadsAsMemoryParse) {
  const std::string armored = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n";
  const std::string signature = "-----BEGIN PGP SIGNATURE-----\r\n\r\niQEz\r\n-----END PGP SIGNATURE-----\r\n";
  // A CR-only message whose first body line ends with a CR as the last byte of the first MiB
  // the mended copy reads.
  const std::string cr_head = "From: a@x\rSubject: long CR-only\r\r";
  std::string cr_only = cr_head + std::string((1u << 20) - cr_head.size() - 1, 'c') + "\r";
  while (cr_only.size() < (5u << 19)) cr_only += std::string(99, 'd') + "\r";
  const std::string big = Base64Lines(600 << 10);
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"lone CR inside a field", "From: a@x\r\nSubject: harmless\rBcc: injected@attacker.test\r\n\r\nbody"},
      {"CR line ends only", "From: a@x\rSubject: s\rBcc: b@y\r\rbody\rmore"},
      {"CR line ends only, over a MiB", cr_only},
      {"NUL in a name", "From: Al\0ice <a@x>\r\nSubject: s\0t\r\n\r\nbody"s},
      {"NUL in the body of an attached message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822; name=fwd.eml\r\n\r\n"
       "Subject: inner\r\n\r\nbefore\0after\r\n--b--\r\n"s},
      {"no header block", "just a decrypted line\r\nand another\r\n"},
      {"an HTML page", "<html><body><p>hi</p></body></html>"},
      {"PGP/MIME",
       "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
       "--b\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" + armored +
           "--b\r\nContent-Type: application/octet-stream; name=\"message2.enc\"\r\n\r\npw\r\n--b--\r\n"},
      {"armored message as the whole body", "Subject: s\r\n\r\n" + armored},
      {"signed",
       "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=s\r\n\r\n"
       "--s\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "J=F6rg\r\n--s\r\nContent-Type: application/pgp-signature; name=signature.asc\r\n\r\n" + signature + "--s--\r\n"},
      {"signature.asc in an ordinary message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=signature.asc\r\n\r\n" +
           signature + "--b--\r\n"},
      {"multipart without a boundary", "Content-Type: multipart/mixed\r\n\r\nfirst line\r\nsecond line\r\n"},
      {"attachments, an attached message and a related image",
       "From: =?utf-8?q?J=C3=B6rg?= <j@x>\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
       "--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
       "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>see <img src=\"cid:pic@x\"></p>\r\n"
       "--r\r\nContent-Type: image/png\r\nContent-Id: <pic@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Lines(3000) + "--r--\r\n"
           "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"large.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + big +
           "--m\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment; filename*=utf-8''n%C3%B6tes.txt\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\nsoft=\r\nbreak =3D\r\n"
           "--m\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=fwd.eml\r\n\r\n"
           "From: b@y\r\nSubject: inner\r\n\r\ninner body with Subject: not this\r\n"
           "--m--\r\n"},
  };
  for (uint64_t limit : {uint64_t{0}, FileParseOptions{}.keep_in_file_above}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      auto memory = ReadEnvelopeRetry(c.raw);
      ASSERT_TRUE(memory) << memory.error().Text();
      UnnamedFile file = InFile(c.raw);
      auto parsed = ReadEnvelopeFromFile(file.fd(), dir_, {.keep_in_file_above = limit});
      ASSERT_TRUE(parsed) << parsed.error().Text();
      file = UnnamedFile();  // the parse keeps what it still needs
      EXPECT_TRUE(Look(*parsed) == Look(*memory));
      auto head = ReadHeadOfFile(InFile(c.raw).fd());
      ASSERT_TRUE(head) << head.error().Text();
      EXPECT_EQ(ExtractEmailSubject(parsed->GetHeader("Subject"), *head),
                ExtractEmailSubject(memory->GetHeader("Subject"), c.raw));
      // Only the parts over the limit stay in the file (what may be a signature is always read).
      for (const auto* list : {&parsed->Inlines, &parsed->Attachments})
        for (const auto& p : *list) {
          SCOPED_TRACE(p.FileName);
          const bool left = p.Source != nullptr;
          if (left) EXPECT_TRUE(p.Content.empty());
          if (p.ContentType == "application/pgp-signature" || p.FileName == "signature.asc") EXPECT_FALSE(left);
          if (p.FileName == "large.pdf") EXPECT_TRUE(left);
          if (limit > 0 && p.FileName != "large.pdf" && p.FileName != "fwd.eml") EXPECT_FALSE(left);
        }
    }
  }
  // Nothing is left behind in the scratch folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), written_);
}

TEST_F(IncomingFileTest, HeadOfFileEndsWithTheHeaderBlock) {
  struct Case {
    std::string raw, head;
  } cases[] = {
      {"Subject: a\r\nFrom: b\r\n\r\nbody\r\n", "Subject: a\r\nFrom: b\r\n\r\n"},
      {"Subject: a\n\nbody", "Subject: a\n\n"},
      {"Subject: a\r\rbody", "Subject: a\r\r"},
      {"Subject: only a header", "Subject: only a header"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto head = ReadHeadOfFile(InFile(c.raw).fd());
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(*head, c.head) << c.raw;
  }
  // A header block longer than the limit is cut at it.
  std::string long_head = "X-Long: " + std::string(3000, 'h') + "\r\n\r\nbody";
  auto cut = ReadHeadOfFile(InFile(long_head).fd(), 1000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, long_head.substr(0, 1000));
}

}  // namespace
}  // namespace kez::mime
