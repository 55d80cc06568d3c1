// On-demand body download against real Dovecot: a copy stored from its headers is completed
// from its server message; a copy whose message has its body through another folder needs no
// server; a UID the server no longer has leaves the copy pending; failures before the fetch.
#include "sync/pending_bodies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "integration/sync/imap_account_fixture.h"
#include "store/email_attachment.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "support/held_proxy.h"
#include "sync/body_store.h"
#include "sync/download_pass.h"
#include "sync/large_messages.h"
#include "sync/sync_services.h"
#include "util/runtime_settings.h"
#include "util/text.h"

namespace kez::sync {
namespace {

using namespace testing;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PendingBodyTest : public ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    root_ = dir_ / "mail";
    std::filesystem::create_directories(root_);
    runtime::Set("kez_mail_dir", root_.string());
  }
  // A copy of `message_id` in the folder, stored from its headers only, with its content record.
  store::KezEmail HeaderOnlyCopy(const store::EmailAccount& account, const store::EmailFolder& folder,
                                 const std::string& message_id, const std::string& uid) {
    store::KezEmail copy;
    copy.EmailAccountId = account.Id;
    copy.FolderId = folder.Id;
    copy.KezUserId = static_cast<int>(kUser);
    copy.MessageId = message_id;
    copy.Identifier = "copy-" + message_id + "-" + std::to_string(folder.Id);
    copy.UniqueIdentifier = uid;
    EXPECT_TRUE(store::AddKezEmail(copy));
    if (!store::GetKezEmailDataByMessageId(account.Id, message_id)) {
      store::KezEmailData data;
      data.EmailAccountId = account.Id;
      data.MessageId = message_id;
      data.Identifier = "data-" + message_id;
      EXPECT_TRUE(store::AddKezEmailData(data));
    }
    return copy;
  }
  store::EmailFolder AddFolder(const store::EmailAccount& account, const std::string& full_name) {
    store::EmailFolder f;
    f.FullName = f.Name = full_name;
    f.FolderEmailAccountId = static_cast<int>(account.Id);
    f.KezUserId = static_cast<int>(kUser);
    EXPECT_TRUE(store::AddEmailFolder(f));
    return f;
  }
  std::filesystem::path root_;
};

TEST_F(PendingBodyTest, HeaderOnlyCopyIsFilledFromTheServer) {
  auto c = Connect(*plain_, "pl4");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Archive"));
  auto appended = c->Append("INBOX", {"\\Flagged"}, std::nullopt,
                            Message("Body please", "body@x",
                                    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
                                    "--m\r\nContent-Type: text/plain\r\n\r\nthe awaited body\r\n"
                                    "--m\r\nContent-Type: application/pdf\r\n"
                                    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--m--\r\n"));
  ASSERT_TRUE(appended);
  auto account = AddAccount(*plain_, "pl4");
  auto inbox = AddFolder(account, "INBOX");
  auto archive = AddFolder(account, "Archive");
  store::KezUser user;
  user.KezId = static_cast<int>(kUser);

  auto copy = HeaderOnlyCopy(account, inbox, "body@x", std::to_string(appended->uid));
  auto got = DownloadPendingEmailByImap(user, account, copy, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 1);
  EXPECT_EQ(got->IsFlagged, 1);
  EXPECT_EQ(got->IsRead, 0);
  auto data = store::GetKezEmailDataByMessageId(account.Id, "body@x");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->IsDownloaded, 1);
  EXPECT_EQ(data->HasAttachments, 1);
  ASSERT_FALSE(data->PlainTextMessageFileName.empty());
  EXPECT_NE(ReadFile(data->PlainTextMessageFileName).find("the awaited body"), std::string::npos);
  // Read-only: the server's message did not become \Seen.
  ASSERT_TRUE(c->Select("INBOX", true));
  auto unseen = c->UidSearch(imap::SearchCriteria().Unseen());
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->size(), 1u);

  // Another copy of the same message in another folder is marked downloaded at once, even
  // though its UID names nothing on the server.
  auto second = HeaderOnlyCopy(account, archive, "body@x", "999");
  got = DownloadPendingEmailByImap(user, account, second, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 1);
  EXPECT_EQ(store::GetKezEmailById(second.Id)->IsDownloaded, 1);

  // A UID gone from the server: nothing fetched is a failure (an opening shows no empty
  // message), and the copy stays pending.
  auto gone = HeaderOnlyCopy(account, inbox, "gone@x", "4000");
  got = DownloadPendingEmailByImap(user, account, gone, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNoBody(got.error())) << got.error().message;
  EXPECT_EQ(store::GetKezEmailById(gone.Id)->IsDownloaded, 0);
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account.Id, "gone@x")->IsDownloaded, 0);

  // Failures before the fetch: an empty folder, an account that cannot log in.
  auto empty = HeaderOnlyCopy(account, archive, "empty@x", "1");
  auto st = DownloadPendingEmailByImap(user, account, empty, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "No Message in this folder");
  auto settings = Settings(account);
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings));
  st = DownloadPendingEmailByImap(user, account, gone, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Not authenticated");
}

// A stored UID names the copy's message only under the numbering it was read under, and a fetched
// message joins the copy's record only where it is the copy's. Each row a folder of its own, whose
// first message the folder's pass read (its numbering kept) and whose copy waits for its body. A
// refusal fetches or writes nothing: the record stays as its headers left it. Once the pass of a
// renumbered folder has run, its messages open with their own words. A message whose Message-ID
// fields are unusual (two of them, an empty one first, encoded words, raw 8-bit bytes, a first
// header line that is not a field) is stored by the folder's pass from its headers, and opens
// with its words, fetched whole or alone into a file. So does one whose size the server restated
// after that pass. Each message that opens was fetched once.
TEST_F(PendingBodyTest, ACopyOpensOnlyWithItsOwnMessage) {
  std::vector<std::string> read_again;
  SyncRequests requests;
  requests.ReadFolderAgain = [&](int64_t, const std::string& folder) { read_again.push_back(folder); };
  requests.RemoveStaleCopy = [](const store::KezEmail& e, const store::EmailAccount&) { (void)store::DeleteKezEmail(e); };
  SetSyncRequests(std::move(requests));
  auto c = Connect(*plain_, "pl5");
  ASSERT_TRUE(c);
  // The account reaches the server through a relay that, while `restating`, answers every size 37
  // bytes larger than the message is, as a server that gives an estimate until it has built the
  // message's MIME form; it counts the messages it carried whole (a first piece for a file).
  std::atomic<bool> restating{false};
  std::atomic<int> carried_whole{0};
  kez::testing::HeldProxy relay(plain_->plain_port(), kez::testing::HeldProxy::LineRewrite(), [&](std::string line) {
    static const std::regex whole(R"(BODY\[\](<0>)? \{)"), size(R"(RFC822\.SIZE (\d+))");
    if (std::regex_search(line, whole)) ++carried_whole;
    if (!restating) return line;
    std::smatch m;
    if (!std::regex_search(line, m, size)) return line;
    return m.prefix().str() + "RFC822.SIZE " + std::to_string(std::stoull(m[1].str()) + 37) + m.suffix().str();
  });
  auto account = AddAccount(*plain_, "pl5");
  {
    auto settings = Settings(account);
    settings.IncomingServerPort = relay.port();
    ASSERT_TRUE(store::UpdateEmailSettingsById(settings));
  }
  store::KezUser user;
  user.KezId = static_cast<int>(kUser);
  struct Case {
    const char* name;
    bool made_again;      // another client deleted the folder after its pass and made it anew with mail of its own
    bool another_at_uid;  // the copy's UID holds another message under the numbering kept
    const char* refusal;  // nullptr: the copy opens with its own words
    // The message's header block, ended by its MIME lines; nullptr: the plain test message. With
    // one, the copy is the one the folder's pass stores from the message's headers.
    const char* header = nullptr;
    bool alone = false;  // the message comes alone into a file, as a large one does
    bool restated = false;  // the server restates the message's size after the folder's pass
  };
  constexpr const char* kFields = "From: Ann <ann@example.org>\r\nSubject: Mine\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n";
  const std::string two = std::string(kFields) + "Message-ID: <first@x>\r\nMessage-ID: <second@x>\r\n";
  const std::string empty_first = std::string(kFields) + "Message-ID:\r\nMessage-ID: <real@x>\r\n";
  const std::string encoded = std::string(kFields) + "Message-ID: =?utf-8?q?enc=C3=A9@x?=\r\n";
  const std::string encoded_inside = std::string(kFields) + "Message-ID: <=?utf-8?q?in?=@x>\r\n";
  const std::string encoded_between = std::string(kFields) + "Message-ID: <a@x> =?utf-8?q?mid?= <b@x>\r\n";
  const std::string eight_bit = std::string(kFields) + "Message-ID: <raw\xe9@x>\r\n";
  const std::string not_a_field = "Garbage line here\r\n" + std::string(kFields) + "Message-ID: <g@x>\r\n";
  const std::string plain = std::string(kFields) + "Message-ID: <sized@x>\r\n";
  const Case cases[] = {
      {"unchanged", false, false, nullptr},
      {"made again by another client", true, false, store::kFolderRenumbered},
      {"another message at the copy's UID", false, true, kNotTheCopysMessage.data()},
      {"two Message-ID fields", false, false, nullptr, two.c_str()},
      {"two Message-ID fields, alone into a file", false, false, nullptr, two.c_str(), true},
      {"an empty Message-ID field first", false, false, nullptr, empty_first.c_str()},
      {"an empty Message-ID field first, alone into a file", false, false, nullptr, empty_first.c_str(), true},
      {"a Message-ID as an encoded word", false, false, nullptr, encoded.c_str()},
      {"an encoded word inside the brackets", false, false, nullptr, encoded_inside.c_str()},
      {"an encoded word between Message-IDs", false, false, nullptr, encoded_between.c_str(), true},
      {"raw 8-bit bytes in the Message-ID", false, false, nullptr, eight_bit.c_str()},
      {"raw 8-bit bytes in the Message-ID, alone into a file", false, false, nullptr, eight_bit.c_str(), true},
      {"a first header line that is not a field", false, false, nullptr, not_a_field.c_str()},
      {"a first header line that is not a field, alone into a file", false, false, nullptr, not_a_field.c_str(), true},
      {"the size restated after the pass", false, false, nullptr, plain.c_str(), false, true},
      {"the size restated after the pass, alone into a file", false, false, nullptr, plain.c_str(), true, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string box = "Work" + std::to_string(++n);
    const std::string mine = "mine" + std::to_string(n) + "@x", theirs = "theirs" + std::to_string(n) + "@x";
    // Each row's Message-IDs of its own: no row finds another's message stored.
    const auto mine_text =
        k.header ? ReplaceAll(k.header, "@x", std::to_string(n) + "@x") +
                       "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nmy own words\r\n"
                 : Message("Mine", mine, "Content-Type: text/plain\r\n\r\nmy own words\r\n");
    const auto theirs_text = Message("Theirs", theirs, "Content-Type: text/plain\r\n\r\ntheir words\r\n");
    ASSERT_TRUE(c->Create(box));
    auto first = c->Append(box, {}, std::nullopt, k.another_at_uid ? theirs_text : mine_text);
    ASSERT_TRUE(first);
    auto folder = AddFolder(account, box);
    std::optional<store::KezEmail> stored;
    if (k.header) {
      restating = k.restated;
      ASSERT_TRUE(SyncEmails(account, Settings(account), {folder}, 0, 0, false, true, false));
      WaitForBackgroundWork();
      restating = false;
      auto row = store::GetKezEmailByUquieuId(account.Id, std::to_string(first->uid), folder.Id);
      ASSERT_TRUE(row) << "the pass stores the message from its headers";
      ASSERT_EQ(row->IsDownloaded, 0);
      stored = *row;
    } else {
      KeepNumbering(folder.Id, first->uid_validity);
    }
    if (k.made_again) {
      auto again = MakeAgain(*c, box, theirs_text);
      ASSERT_TRUE(again);
      ASSERT_EQ(again->uid, first->uid);
      ASSERT_NE(again->uid_validity, first->uid_validity);
    }
    auto copy = stored ? *stored : HeaderOnlyCopy(account, folder, mine, std::to_string(first->uid));
    LargeMessageOptions alone;
    alone.fetch_alone_above = 1;
    if (k.alone) SetLargeMessageOptions(alone);
    carried_whole = 0;
    auto got = DownloadPendingEmailByImap(user, account, copy, false);
    SetLargeMessageOptions({});
    auto record = store::GetKezEmailDataByMessageId(account.Id, copy.MessageId);
    ASSERT_TRUE(record);
    if (!k.refusal) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->IsDownloaded, 1);
      EXPECT_NE(ReadFile(record->PlainTextMessageFileName).find("my own words"), std::string::npos);
      EXPECT_TRUE(read_again.empty());
      EXPECT_EQ(carried_whole, 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, k.refusal);
    EXPECT_EQ(store::GetKezEmailById(copy.Id)->IsDownloaded, 0);
    EXPECT_EQ(record->IsDownloaded, 0);
    EXPECT_EQ(record->PlainTextMessageFileName, "");
    EXPECT_EQ(record->FromEmailAddress, "") << "the other message's sender is not the copy's";
    if (!k.made_again) continue;
    EXPECT_EQ(read_again, std::vector<std::string>{box});
    read_again.clear();
    // The folder's pass, as asked for: the copy read under the old numbering goes, and the new
    // folder's message is stored under its UID and opens with its own words.
    ASSERT_TRUE(SyncEmails(account, Settings(account), {folder}, 0, 0, false, false, false));
    WaitForBackgroundWork();
    EXPECT_FALSE(store::GetKezEmailById(copy.Id));
    auto now = store::GetKezEmailByUquieuId(account.Id, std::to_string(first->uid), folder.Id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->MessageId, theirs);
    auto opened = DownloadPendingEmailByImap(user, account, *now, false);
    ASSERT_TRUE(opened) << opened.error().message;
    auto their_record = store::GetKezEmailDataByMessageId(account.Id, theirs);
    ASSERT_TRUE(their_record);
    EXPECT_NE(ReadFile(their_record->PlainTextMessageFileName).find("their words"), std::string::npos);
  }
}

// Attachment names longer than the file system takes (255 bytes, less the temporary name's
// additions) are stored under a shortened name with their extension; the row keeps the name
// whole. Two names alike in their first 200 bytes are both kept.
TEST_F(PendingBodyTest, AttachmentsWithNamesPastTheFileSystemLimitAreKept) {
  std::string cjk;
  for (int i = 0; i < 88; ++i) cjk += "\xE6\x96\x87";  // 88 three-byte characters
  std::string cjk_encoded;                              // the same name as RFC 2231 writes it
  for (int i = 0; i < 88; ++i) cjk_encoded += "%E6%96%87";
  const std::string ascii = std::string(246, 'a') + ".pdf";
  const std::string ascii_twin = std::string(246, 'a') + "b.pdf";
  const std::string cjk_name = cjk + ".txt";
  auto part = [](const std::string& disposition, const std::string& content) {
    return "--m\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; " + disposition +
           "\r\n\r\n" + content + "\r\n";
  };
  const std::string mime = "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
                           "--m\r\nContent-Type: text/plain\r\n\r\nlong names\r\n" +
                           part("filename=\"" + ascii + "\"", "first") +
                           part("filename=\"" + ascii_twin + "\"", "second") +
                           part("filename*=utf-8''" + cjk_encoded + ".txt", "third") + "--m--\r\n";
  auto c = Connect(*plain_, "pl3");
  ASSERT_TRUE(c);
  auto appended = c->Append("INBOX", {}, std::nullopt, Message("Long names", "names@x", mime));
  ASSERT_TRUE(appended);
  auto account = AddAccount(*plain_, "pl3");
  auto inbox = AddFolder(account, "INBOX");
  store::KezUser user;
  user.KezId = static_cast<int>(kUser);
  auto copy = HeaderOnlyCopy(account, inbox, "names@x", std::to_string(appended->uid));
  auto got = DownloadPendingEmailByImap(user, account, copy, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 1);

  auto rows = store::GetEmailAttachmentsOfMessage(account.Id, "names@x");
  ASSERT_TRUE(rows);
  std::map<std::string, store::EmailAttachment> by_name;
  for (const auto& r : *rows) by_name[r.FileName] = r;
  const struct {
    std::string name, content, ext;
  } want[] = {{ascii, "first", ".pdf"}, {ascii_twin, "second", ".pdf"}, {cjk_name, "third", ".txt"}};
  std::set<std::string> paths;
  for (const auto& w : want) {
    SCOPED_TRACE(w.content);
    auto row = by_name.find(w.name);
    ASSERT_NE(row, by_name.end()) << "the row keeps the whole name";
    const std::filesystem::path path = row->second.AttachmentPath;
    EXPECT_EQ(ReadFile(path.string()), w.content);
    const std::string stored = path.filename().string();
    EXPECT_LE(stored.size(), 210u);
    EXPECT_TRUE(stored.ends_with(w.ext)) << stored;
    EXPECT_TRUE(paths.insert(path.string()).second) << "two attachments in one file";
  }
  // The CJK name is cut between characters: its stem is whole characters of the original.
  const std::string cjk_stored = std::filesystem::path(by_name[cjk_name].AttachmentPath).filename().string();
  const std::string stem = cjk_stored.substr(0, cjk_stored.size() - 4);
  EXPECT_EQ(stem.size() % 3, 0u);
  EXPECT_TRUE(cjk.starts_with(stem));
}

}  // namespace
}  // namespace kez::sync
