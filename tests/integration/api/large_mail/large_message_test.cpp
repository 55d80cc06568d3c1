// A 72 MB message through the running program: it is downloaded with the account's first mail,
// its attachment reaches its file whole and downloads intact, and the program's peak memory
// grows by well under the message's size (it comes in partial FETCHes into a file, and its
// parts are decoded from there into their files).
#include <gtest/gtest.h>

#include <string>

#include "../mail_program.h"
#include "util/encoding.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::MailProgram;

class LargeMessageTest : public kez::testing::ProgramSuite<LargeMessageTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) { return p.Start({"a"}); }
};

TEST_F(LargeMessageTest, ASeventyTwoMegabyteMessageIsStoredWithoutBeingHeldWhole) {
  // 54 MB of attachment, 72 MB once base64 wrote it in lines.
  std::string data(54u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string message =
      "From: Big Sender <big@other.test>\r\nTo: " + MailProgram::Address("a") +
      "\r\nSubject: Seventy-two megabytes\r\nDate: Mon, 14 Dec 2026 11:00:00 +0000\r\n"
      "Message-ID: <large-72@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe archive is attached.\r\n"
      "--outer\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=archive.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  {
    const std::string encoded = kez::Base64Encode(data);
    message.reserve(message.size() + encoded.size() * 78 / 76 + 64);
    for (size_t at = 0; at < encoded.size(); at += 76) message.append(encoded, at, 76).append("\r\n");
    message += "--outer--\r\n";
  }
  ASSERT_GT(message.size(), 72'000'000u);
  ASSERT_TRUE(P().Seed("a", "INBOX", message));
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("x@other.test", MailProgram::Address("a"), "Small one", "hi")));

  const int64_t before = P().Run().PeakKiB();
  ASSERT_GT(before, 0);
  auto added = P().AddMailAccount("a", "", 2);
  ASSERT_EQ(added.error, "");
  const std::string where = "FROM email WHERE message_id = 'large-72@other.test'";
  ASSERT_TRUE(P().WaitUntil([&] { return P().Count("SELECT COUNT(*) " + where + " AND is_downloaded = 1") == 1; }, 180s))
      << "the large message was not downloaded";
  const int64_t after = P().Run().PeakKiB();

  // Read through the REST API: its text, and the attachment byte for byte.
  const std::string identifier = P().Text("SELECT identifier " + where);
  auto view = P().Call("GET", "/api/emails/" + identifier);
  ASSERT_EQ(view.status, 200) << view.body.substr(0, 500);
  auto v = view.Json();
  ASSERT_TRUE(v.is_object()) << view.body.substr(0, 500);
  ASSERT_TRUE(v.contains("email")) << view.body.substr(0, 500);
  const auto& detail = v["email"];
  EXPECT_EQ(detail.value("subject", ""), "Seventy-two megabytes");
  EXPECT_NE(detail.value("detailed_content", "").find("The archive is attached."), std::string::npos);
  std::string attachment_id;
  for (const auto& a : detail.value("attachments", nlohmann::json::array()))
    if (a.value("filename", "") == "archive.bin") {
      attachment_id = a.contains("id") ? a["id"].dump() : "";
      EXPECT_EQ(a.value("filesize", uint64_t{0}), data.size());
    }
  ASSERT_NE(attachment_id, "") << view.body.substr(0, 2000);
  auto got = P().Call("GET", "/api/email_attachment/" + attachment_id);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), data.size());
  EXPECT_TRUE(got.body == data) << "the attachment came back changed";

  // Held whole, the message alone would have raised the peak by its size several times over.
  std::cout << "peak resident size: " << before / 1024 << " MiB before the account, " << after / 1024
            << " MiB after its first download\n";
  EXPECT_LT(after - before, static_cast<int64_t>(message.size() / 1024 / 2))
      << "the peak grew by " << (after - before) / 1024 << " MiB for a message of " << message.size() / (1 << 20)
      << " MiB";
}

}  // namespace
