// A full mail folder under the running program: the program's mail folder lies on a small file
// system of its own (a tmpfs in a mount namespace of this test and the program it starts). Mail
// whose files do not fit stays pending, with no record naming a file it does not have and no
// file without its record, earlier mail stays readable, and once there is room again the next
// pass stores the pending mail whole.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../mail_program.h"
#include "util/encoding.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::MailProgram;

constexpr int kLarge = 3;
constexpr size_t kAttachmentBytes = 300u << 10;

std::filesystem::path MailFolder(MailProgram& p) { return p.Run().Root() / "cache" / "Kestrune" / "mail"; }

std::string Sized(const std::filesystem::path& where, const char* size) {
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, (std::string("mode=0700,size=") + size).c_str()) == 0) return "";
  return std::string("mount tmpfs: ") + std::strerror(errno);
}

class FullDiskTest : public kez::testing::ProgramSuite<FullDiskTest, MailProgram> {
 public:
  static std::string StartProgram(MailProgram& p) {
    // Root may make a mount namespace: the small file system is seen by this test and the
    // program only, and goes with them.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private mounts: ") + std::strerror(errno);
    std::filesystem::create_directories(MailFolder(p));
    // Room for small bodies, not for one 300 KB attachment.
    if (auto error = Sized(MailFolder(p), "160k"); !error.empty()) return error;
    return p.Start({"a"});
  }
  static void TearDownTestSuite() {
    if (program_) {
      program_->Stop();
      ::umount2(MailFolder(*program_).c_str(), MNT_DETACH);
    }
    ProgramSuite::TearDownTestSuite();
  }

 protected:
  static std::string Attachment(int n) {
    std::string data(kAttachmentBytes, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(n);
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return data;
  }
  static std::string WithAttachment(int n) {
    std::string m = "From: Sender <s@other.test>\r\nTo: " + MailProgram::Address("a") + "\r\nSubject: Large " +
                    std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 11:0" + std::to_string(n) +
                    ":00 +0000\r\nMessage-ID: <full-" + std::to_string(n) +
                    "@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                    "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the attachment " + std::to_string(n) +
                    ".\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                    "filename=part" + std::to_string(n) + ".bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = kez::Base64Encode(Attachment(n));
    for (size_t at = 0; at < encoded.size(); at += 76) m.append(encoded, at, 76).append("\r\n");
    return m + "--B--\r\n";
  }
  static std::string Where(int n) { return "FROM email WHERE message_id = 'full-" + std::to_string(n) + "@other.test'"; }

  // What tests/e2e/mail_files.py finds wrong between the message files and the rows.
  std::string FilesAgainstRows() {
    const std::string out = (P().Run().Root() / "mail_files.txt").string();
    const std::string cmd = "/usr/bin/python3 '" KEZ_SOURCE_DIR "/tests/e2e/mail_files.py' '" +
                            P().Run().Database().string() + "' '" + MailFolder(P()).string() + "' > '" + out + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return status == 0 ? "" : text.str() + " (exit " + std::to_string(status) + ")";
  }
  int64_t LinesWith(const std::string& needle) {
    std::ifstream in(P().Run().LogFile());
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Whether a pass over the inbox that asked the server for bodies is over: the inbox's passes
  // take turns, so its end is the first "Done!" after it reports the bodies the server returned.
  bool BodyPassOver() {
    std::ifstream in(P().Run().LogFile());
    bool asked = false;
    for (std::string line; std::getline(in, line);) {
      if (line.find("folder: [INBOX]->") == std::string::npos) continue;
      if (line.find("messages with body") != std::string::npos) asked = true;
      if (asked && line.find("folder: [INBOX]->  Done!") != std::string::npos) return true;
    }
    return false;
  }
  // The program's lines about its passes over the inbox, shown when a check on them fails.
  std::string InboxPasses() {
    std::ifstream in(P().Run().LogFile());
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("[INBOX]->") != std::string::npos || line.find("SyncEmails.Execute for") != std::string::npos)
        out += line + "\n";
    return out;
  }
};

TEST_F(FullDiskTest, MailThatDoesNotFitStaysPendingAndIsStoredWholeOnceThereIsRoom) {
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("x@other.test", MailProgram::Address("a"), "Small", "fits")));
  for (int n = 1; n <= kLarge; ++n) ASSERT_TRUE(P().Seed("a", "INBOX", WithAttachment(n)));
  auto added = P().AddMailAccount("a", "", 1 + kLarge);
  ASSERT_EQ(added.error, "");

  // A pass that asked for the bodies stored the mail that fits and is over (it says so once
  // done). A pass over headers alone (the check of every account the start makes) may come first
  // and be over before any body is asked for: its end tells nothing of the bodies.
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        return P().Count("SELECT COUNT(*) FROM email WHERE subject = 'Small' AND is_downloaded = 1") == 1 &&
               BodyPassOver();
      }))
      << InboxPasses();
  for (int n = 1; n <= kLarge; ++n) {
    EXPECT_EQ(P().Count("SELECT is_downloaded " + Where(n)), 0) << "message " << n << " was marked downloaded";
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM kez_email_data WHERE message_id = 'full-" + std::to_string(n) +
                        "@other.test' AND is_downloaded = 0 AND COALESCE(plain_text_message_file_name, '') = ''"),
              1)
        << "message " << n << "'s record names files";
    EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email_attachment WHERE message_id = 'full-" + std::to_string(n) +
                        "@other.test' AND COALESCE(attachment_path, '') <> ''"),
              0);
  }
  // Said once per pass for all of them, never once per part or per message.
  const std::string pending_line = "message(s) left pending, their files could not be written";
  EXPECT_GT(LinesWith(pending_line), 0) << InboxPasses();
  EXPECT_EQ(LinesWith("Attachment write error"), 0);
  EXPECT_EQ(LinesWith(pending_line), LinesWith(std::to_string(kLarge) + " " + pending_line));
  // Another pass (the watcher's catch-up) may be trying them again: files and rows agree once its
  // writes are settled.
  std::string mismatch;
  EXPECT_TRUE(P().WaitUntil([&] { return (mismatch = FilesAgainstRows()).empty(); })) << mismatch;
  // The mail stored before stays readable.
  auto small = P().Call("GET", "/api/emails/" + P().Text("SELECT identifier FROM email WHERE subject = 'Small'"));
  ASSERT_EQ(small.status, 200) << small.body.substr(0, 300);
  EXPECT_NE(small.body.find("fits"), std::string::npos) << small.body.substr(0, 300);

  // Room again; the next pass (here the one new mail starts) fetches the pending mail again.
  ASSERT_EQ(::mount(nullptr, MailFolder(P()).c_str(), nullptr, MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("x@other.test", MailProgram::Address("a"), "Later", "room")));
  ASSERT_TRUE(P().WaitUntil(
      [&] { return P().Count("SELECT COUNT(*) FROM email WHERE message_id LIKE 'full-%' AND is_downloaded = 1") == kLarge; }))
      << "the pending mail was not stored once there was room";
  for (int n = 1; n <= kLarge; ++n) {
    auto view = P().Call("GET", "/api/emails/" + P().Text("SELECT identifier " + Where(n)));
    ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
    auto v = view.Json();
    std::string attachment_id;
    for (const auto& a : v["email"].value("attachments", nlohmann::json::array()))
      if (a.value("filename", "") == "part" + std::to_string(n) + ".bin") attachment_id = a["id"].dump();
    ASSERT_NE(attachment_id, "") << view.body.substr(0, 1000);
    auto got = P().Call("GET", "/api/email_attachment/" + attachment_id);
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == Attachment(n)) << "attachment " << n << " came back changed";
  }
  // Files and rows agree once the pass's last writes are committed.
  std::string last;
  EXPECT_TRUE(P().WaitUntil([&] { return (last = FilesAgainstRows()).empty(); })) << last;
}

TEST_F(FullDiskTest, AMessageWhoseParseCannotCopyItIsFetchedAgainOnceThereIsRoom) {
  // A message over the size that comes alone into a file, whose header block needs mending (a
  // lone CR in a field): its parse reads it through a mended copy written beside it in the mail
  // folder. There is room for the message's file, not for that copy.
  std::string m = "From: Sender <s@other.test>\r\nTo: " + MailProgram::Address("a") +
                  "\r\nSubject: Scratch\r\nX-Note: one\rtwo\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n"
                  "Message-ID: <scratch-1@other.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                  "boundary=B\r\n\r\n--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe archive is attached."
                  "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                  "filename=archive.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  std::string data;
  for (int n = 10; data.size() < (7u << 20); ++n) data += Attachment(n);
  const std::string encoded = kez::Base64Encode(data);
  for (size_t at = 0; at < encoded.size(); at += 76) m.append(encoded, at, 76).append("\r\n");
  m += "--B--\r\n";
  ASSERT_GT(m.size(), (8u << 20) + (64u << 10)) << "the message would not come alone into a file";
  struct statvfs fs_now {};
  ASSERT_EQ(::statvfs(MailFolder(P()).c_str(), &fs_now), 0);
  const uint64_t used = static_cast<uint64_t>(fs_now.f_blocks - fs_now.f_bfree) * fs_now.f_frsize;
  const std::string room = "size=" + std::to_string(used + m.size() + (1u << 20));
  ASSERT_EQ(::mount(nullptr, MailFolder(P()).c_str(), nullptr, MS_REMOUNT, room.c_str()), 0) << std::strerror(errno);

  const std::string pending_line = "1 message(s) left pending, their files could not be written";
  const int64_t pending_before = LinesWith(pending_line);
  const int64_t parser_failed_before = LinesWith("mime parser failed");
  ASSERT_TRUE(P().Seed("a", "INBOX", m));
  ASSERT_TRUE(P().WaitUntil([&] { return LinesWith(pending_line) > pending_before; }))
      << "the message was not left pending for a later pass";
  const std::string where = "FROM email WHERE message_id = 'scratch-1@other.test'";
  EXPECT_EQ(P().Count("SELECT is_downloaded " + where), 0);
  EXPECT_EQ(LinesWith("mime parser failed"), parser_failed_before) << "taken for a message the parser cannot read";
  // It is on the folder's list of messages to fetch again.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM folder_sync_state s JOIN email e ON e.folder_id = s.folder_id WHERE "
                      "e.message_id = 'scratch-1@other.test' AND (',' || s.retry_uids || ',') LIKE "
                      "('%,' || e.unique_identifier || ',%')"),
            1);
  EXPECT_EQ(FilesAgainstRows(), "");

  // Room again; the next pass (for one new small message) fetches it again and stores it whole.
  ASSERT_EQ(::mount(nullptr, MailFolder(P()).c_str(), nullptr, MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("x@other.test", MailProgram::Address("a"), "After", "room")));
  ASSERT_TRUE(P().WaitUntil([&] { return P().Count("SELECT is_downloaded " + where) == 1; }))
      << "the message was not fetched again once there was room";
  auto view = P().Call("GET", "/api/emails/" + P().Text("SELECT identifier " + where));
  ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
  std::string attachment_id;
  for (const auto& a : view.Json()["email"].value("attachments", nlohmann::json::array()))
    if (a.value("filename", "") == "archive.bin") attachment_id = a["id"].dump();
  ASSERT_NE(attachment_id, "") << view.body.substr(0, 1000);
  auto got = P().Call("GET", "/api/email_attachment/" + attachment_id);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == data) << "the attachment came back changed";
  std::string last;
  EXPECT_TRUE(P().WaitUntil([&] { return (last = FilesAgainstRows()).empty(); })) << last;
}

}  // namespace
