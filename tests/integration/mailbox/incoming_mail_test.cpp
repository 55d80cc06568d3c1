// Unusual and hostile messages stored in a real Dovecot, downloaded by the folder pass (header
// road, then the pending-body road) and by the whole-message road, and read back through the
// list line and the detail view: sender, recipients, subject, date, body and attachments.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "integration/sync/imap_account_fixture.h"
#include "mailbox/detail_views.h"
#include "mailbox/list_views.h"
#include "mime/incoming.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "store/recipient_email.h"
#include "sync/body_store.h"
#include "sync/download_pass.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace testing;
using namespace std::string_literals;

// Runs a table of odd raw messages through a real IMAP server and two storing roads, and checks
// that each comes out as expected. Cases() pairs every raw text with its expected fields, and
// AppendAll puts them on the server and returns UIDs in the same order, so one index joins case,
// UID and stored copy. One test lets the folder pass store them; the other fetches them whole and
// stores each twice, in two folders. Both end in CheckShown, which compares the list line, the
// detail view, the copy's row and the recipient rows with the case.
const std::string kArmoredSignature = "-----BEGIN PGP SIGNATURE-----\r\n\r\niQEzBAEBCAAdFiEE\r\n-----END PGP SIGNATURE-----\r\n";
// The cases use both armored blocks as content of ordinary attachments, and CheckShown still
// expects the type "regular": neither a file name nor quoted armor may turn a message into an
// encrypted or signed one.
const std::string kArmoredMessage = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA5\r\n-----END PGP MESSAGE-----\r\n";
constexpr int64_t kDate = 1765706400;  // Sun, 14 Dec 2025 10:00:00 +0000
// Must name the same moment as kDate: the cases send this line and expect that number.
const std::string kDateLine = "Date: Sun, 14 Dec 2025 10:00:00 +0000\r\n";

// Cases() fills this by position, so a field added or moved here must be added or moved in every
// row there.
struct MailCase {
  const char* name;
  std::string raw;
  std::string from_email, from_name;
  // Compared as a whole, order included, so a missing, extra or repeated row fails the case.
  std::vector<std::string> recipients;  // "Type:address:name", as stored for the message
  std::string subject;
  int64_t time_sent;
  std::string body;  // text the shown body contains ("" for none)
  // File names in the order shown; an empty list means that the view must show no attachment.
  std::vector<std::string> attachments;
};

std::vector<MailCase> Cases() {
  // Begins with header lines, so it must follow the other headers directly. It leaves the
  // multipart open after the text part; each user appends an attachment and the closing "--b--".
  const std::string mixed = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                            "--b\r\nContent-Type: text/plain\r\n\r\nhello there\r\n";
  // Undeclared bytes are read one by one: \xf6 becomes "ö", \xe9 becomes "é", and the control byte
  // \x80 is dropped, giving "Alice". A lone CR ends a header line, so the Bcc after it counts as a
  // header of its own. Dates before 1970 stay negative: 1900 is 25567 days earlier, and 25567 *
  // 86400 = 2208988800. A year out of reach gives mime::kZeroDateUnix, whereas a message with no
  // Date at all gives 0.
  return {
      {"encoded word alone as From",
       "From: =?utf-8?q?Boss_=3Cceo=40bank=2Etest=3E?=\r\nTo: me@x.test\r\nSubject: pay\r\n" + kDateLine +
           "Message-ID: <c1@t>\r\n\r\nplease pay\r\n",
       "", "Boss <ceo@bank.test>", {"To:me@x.test:me@x.test"}, "pay", kDate, "please pay", {}},
      {"encoded word as the address",
       "From: Alice <=?utf-8?q?ceo=40bank=2Etest?=>\r\nTo: me@x.test\r\nSubject: hi\r\n" + kDateLine +
           "Message-ID: <c2@t>\r\n\r\nhello\r\n",
       "", "Alice", {"To:me@x.test:me@x.test"}, "hi", kDate, "hello", {}},
      {"several senders, a comment and a quoted comma",
       "From: bbb@ddd.com (John X. Doe), second@x.test\r\nTo: \"Doe, John\" <john@x.test>, team@x.test\r\n"
       "Cc: Team: Carol <carol@x.test>, dave@x.test;\r\nSubject: list\r\n" + kDateLine + "Message-ID: <c3@t>\r\n\r\nbody\r\n",
       "bbb@ddd.com", "John X. Doe",
       {"From:bbb@ddd.com:John X. Doe", "From:second@x.test:second@x.test", "To:john@x.test:Doe, John",
        "To:team@x.test:team@x.test", "Cc:carol@x.test:Carol", "Cc:dave@x.test:dave@x.test"},
       "list", kDate, "body", {}},
      {"undeclared 8-bit names and a C1 byte",
       "From: J\xf6rg <joerg@x.test>\r\nTo: Al\x80ice <alice@x.test>\r\nSubject: caf\xe9 =?utf-8?q?cr=C3=A8me?=\r\n" +
           kDateLine + "Message-ID: <c4@t>\r\n\r\ntext\r\n",
       "joerg@x.test", "J\xc3\xb6rg", {"From:joerg@x.test:J\xc3\xb6rg", "To:alice@x.test:Alice"},
       "caf\xc3\xa9 cr\xc3\xa8me", kDate, "text", {}},
      {"lone CR inside the subject",
       "From: Ann <ann@x.test>\r\nTo: me@x.test\r\nSubject: harmless\rBcc: injected@attacker.test\r\n" + kDateLine +
           "Message-ID: <c5@t>\r\n\r\nbody\r\n",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test", "Bcc:injected@attacker.test:injected@attacker.test"},
       "harmless", kDate, "body", {}},
      {"lone CRs as every line end",
       "From: Ann <ann@x.test>\rTo: me@x.test\rSubject: cr only\rDate: Sun, 14 Dec 2025 10:00:00 +0000\r"
       "Message-ID: <c6@t>\r\rfirst\rsecond\r",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test"}, "cr only", kDate, "second", {}},
      {"subject only in an attached message",
       "From: Ann <ann@x.test>\r\nTo: me@x.test\r\n" + kDateLine + "Message-ID: <c7@t>\r\n" + mixed +
           "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=inner.eml\r\n\r\n"
           "From: x@y\r\nSubject: inner subject\r\n\r\ninner body\r\n--b--\r\n",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test"}, "", kDate, "hello there", {"inner.eml"}},
      {"broken encoded word and an unknown charset",
       "From: =?x-klingon?q?Worf?= <worf@k.test>\r\nTo: me@x.test\r\nSubject: =?utf-8?q?broken\r\n" + kDateLine +
           "Message-ID: <c8@t>\r\n\r\nqapla\r\n",
       "worf@k.test", "Worf", {"From:worf@k.test:Worf", "To:me@x.test:me@x.test"}, "=?utf-8?q?broken", kDate, "qapla", {}},
      {"date before 1970",
       "From: Old <old@x.test>\r\nTo: me@x.test\r\nSubject: old\r\nDate: Mon, 1 Jan 1900 00:00:00 +0000\r\n"
       "Message-ID: <c9@t>\r\n\r\nlong ago\r\n",
       "old@x.test", "Old", {"From:old@x.test:Old", "To:me@x.test:me@x.test"}, "old", -2208988800, "long ago", {}},
      {"a year no reader places",
       "From: Far <far@x.test>\r\nTo: me@x.test\r\nSubject: far\r\nDate: Mon, 14 Dec 1000000000000000 10:00:00 +0000\r\n"
       "Message-ID: <c9b@t>\r\n\r\nnever\r\n",
       "far@x.test", "Far", {"From:far@x.test:Far", "To:me@x.test:me@x.test"}, "far", mime::kZeroDateUnix, "never", {}},
      {"attachment called encrypted.asc in a plain message",
       "From: Ann <ann@x.test>\r\nTo: me@x.test\r\nSubject: key\r\n" + kDateLine + "Message-ID: <c10@t>\r\n" + mixed +
           "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=encrypted.asc\r\n\r\n" +
           kArmoredMessage + "--b--\r\n",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test"}, "key", kDate, "hello there",
       {"encrypted.asc"}},
      {"text part quoting a signature",
       "From: Ann <ann@x.test>\r\nTo: me@x.test\r\nSubject: quote\r\n" + kDateLine + "Message-ID: <c11@t>\r\n" + mixed +
           "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nsee\r\n" +
           kArmoredSignature + "--b--\r\n",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test"}, "quote", kDate, "hello there",
       {"notes.txt"}},
      {"multipart without a boundary",
       "From: Ann <ann@x.test>\r\nTo: me@x.test\r\nSubject: nb\r\n" + kDateLine +
           "Message-ID: <c12@t>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\nkept content\r\n",
       "ann@x.test", "Ann", {"From:ann@x.test:Ann", "To:me@x.test:me@x.test"}, "nb", kDate, "kept content", {}},
      {"nothing readable at all", "\r\n", "", "", {}, "", 0, "", {}},
  };
}

// Looks up by Message-ID alone, without account or folder, so rows stored with any copy of the
// message count. After the second copy is stored, the same exact list is expected, which shows
// that recipients are not listed twice. A failed read gives an empty list, which fails every case
// that expects recipients.
std::vector<std::string> StoredRecipients(const std::string& message_id) {
  std::vector<std::string> out;
  auto rows = store::GetEmailRecipientsByMessageId(message_id);
  if (rows)
    for (const auto& r : *rows) out.push_back(r.RecipientType + ":" + r.EmailAddress + ":" + r.EmailUserPersonalString);
  return out;
}

// Gives both tests the same start: cleared recipient and attachment tables, a mail directory, a
// current user, and sync hooks that send nothing out.
class IncomingMailTest : public ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    // Both tests store the same Message-IDs; each starts without the other's rows.
    for (const char* t : {"email_attachment", "recipient_email", "email_user"})
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    std::filesystem::create_directories(dir_ / "mail");
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    // The user's row is not among the tables cleared above and may remain from an earlier test, so
    // it is added only when absent.
    if (!store::GetKezUserByKezId(kUser)) {
      store::KezUser me;
      me.KezId = static_cast<int>(kUser);
      ASSERT_TRUE(store::AddKezUser(me));
    }
    store::OauthAccessToken token;
    token.ResourceOwnerId = static_cast<int>(kUser);
    store::SetCurrentOauthAccessToken(token);
    SetSyncLimits({});
    SyncRequests requests;
    requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
    requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t, int64_t, int64_t, const std::vector<int64_t>&) {};
    // The one request that acts: it deletes the copy's row at once. The others do nothing, so no
    // follow-up work is queued while messages are being stored.
    requests.RemoveStaleCopy = [](const store::KezEmail& e, const store::EmailAccount&) { (void)store::DeleteKezEmail(e); };
    requests.PublishEncryptedEmailRequest = [](int64_t, const std::string&) {};
    requests.PrepareStoredBody = [](int64_t, const std::string&) {};
    SetSyncRequests(std::move(requests));
    // Broadcasts are replaced by empty functions too; these tests judge what is stored and shown,
    // not what is pushed.
    SyncPushes pushes;
    pushes.BroadcastSingleEmail = [](int64_t) {};
    pushes.BroadcastSingleConversation = [](int64_t, int64_t) {};
    pushes.BroadcastEmailStatusNotification = [](const store::KezEmail&, const store::KezEmailData&) {};
    pushes.BroadcastEmailFolderWithConversationTotal = [](const store::EmailFolder&, int64_t) {};
    pushes.BroadcastAuthenticationFailed = [](const store::EmailAccount&) {};
    SetSyncPushes(std::move(pushes));
  }
  void TearDown() override {
    // Cleared before the base teardown so that the next test does not start with this user's
    // token.
    store::ClearOauthAccessToken();
    ImapAccountTest::TearDown();
  }

  // Appends every case to the user's INBOX; gives the UID of each case by its position.
  std::vector<uint32_t> AppendAll(const std::string& user, const std::vector<MailCase>& cases) {
    auto c = Connect(*plain_, user);
    // ASSERT cannot be used in a function that returns a value. A failed connection returns an
    // empty list instead, which the callers catch by comparing sizes.
    EXPECT_TRUE(c);
    std::vector<uint32_t> uids;
    if (!c) return uids;
    for (const auto& m : cases) {
      auto r = c->Append("INBOX", {}, std::nullopt, m.raw);
      EXPECT_TRUE(r) << m.name << ": " << (r ? "" : r.error().message);
      // A refused message still takes a place, as 0, so that later UIDs stay at the index of their
      // case.
      uids.push_back(r ? r->uid : 0);
    }
    (void)c->Logout();
    return uids;
  }

  // The copy as the list line and the detail view show it, checked against the case; both
  // views must agree, and every answered text must be valid UTF-8 (dump throws otherwise).
  void CheckShown(const MailCase& c, const store::KezEmail& copy, const store::EmailFolder& folder,
                  const std::string& road) {
    // Adds the road and the case to every failure below, since the same checks run for many
    // messages.
    SCOPED_TRACE(road + ": " + c.name);
    auto line = mailbox::FormatKezEmail(copy, folder);
    EXPECT_NO_THROW((void)line.dump());
    auto detail = mailbox::FormatKezEmailDetail(copy, "", "", 0, mailbox::DefaultDetailServices());
    // Leaves only this function, so the caller's loop still goes on to the next case.
    ASSERT_TRUE(detail);
    EXPECT_NO_THROW((void)detail->dump());
    for (const auto* v : {&line, &*detail}) {
      EXPECT_EQ((*v)["from_email"], c.from_email);
      EXPECT_EQ((*v)["from_name"], c.from_name);
      EXPECT_EQ((*v)["subject"], c.subject);
      EXPECT_EQ((*v)["time_sent"], c.time_sent);
    }
    // The row itself must hold the expected values, so a view cannot make up for a wrongly stored
    // subject or time.
    EXPECT_EQ(copy.Subject, c.subject);
    EXPECT_EQ(copy.TimeSent, c.time_sent);
    EXPECT_EQ((*detail)["error"], false);
    EXPECT_EQ((*detail)["email_type"], "regular");
    const std::string shown = (*detail)["detailed_content"].get<std::string>();
    // The body is searched for, not compared, because the view puts markup around it. An empty
    // expectation skips the check.
    if (!c.body.empty()) EXPECT_NE(shown.find(c.body), std::string::npos) << shown;
    std::vector<std::string> names;
    for (const auto& a : (*detail)["attachments"]) names.push_back(a["filename"].get<std::string>());
    EXPECT_EQ(names, c.attachments);
    EXPECT_EQ(StoredRecipients(copy.MessageId), c.recipients);
  }
};

// The folder pass stores each header (the header road) and then each body (the pending-body
// road); nothing the server holds is left out of the list.
TEST_F(IncomingMailTest, FolderPassReadsEveryCaseRight) {
  const auto cases = Cases();
  auto uids = AppendAll("pl1", cases);
  ASSERT_EQ(uids.size(), cases.size());
  auto account = AddAccount(*plain_, "pl1");
  auto inbox = AddInbox(account);
  auto folder = store::GetEmailFolderById(inbox.Id);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(SyncEmails(account, Settings(account), {*folder}, 0, 0, false, false, false));
  // The bodies arrive in background work after the headers are stored. Without this wait,
  // IsDownloaded and the body could be read too early.
  WaitForBackgroundWork();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Found by UID and folder, not by Message-ID, because the last case has no headers at all.
    auto copy = store::GetKezEmailByUquieuId(account.Id, std::to_string(uids[i]), inbox.Id);
    ASSERT_TRUE(copy) << cases[i].name << " is missing from the list";
    EXPECT_EQ(copy->IsDownloaded, 1) << cases[i].name;
    CheckShown(cases[i], *copy, *folder, "folder pass");
  }
}

// Messages stored from their whole text in one step.
TEST_F(IncomingMailTest, WholeMessageRoadReadsEveryCaseRight) {
  const auto cases = Cases();
  auto uids = AppendAll("pl2", cases);
  ASSERT_EQ(uids.size(), cases.size());
  auto account = AddAccount(*plain_, "pl2");
  auto inbox = AddInbox(account);
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  // The folder pass makes the account's mail folder before it stores any message.
  std::filesystem::create_directories(dir_ / "mail" / store::GetEmailDir(account));
  auto c = Connect(*plain_, "pl2");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select("INBOX", true));
  // Keyed by UID, so the order in which the server answers does not matter.
  std::map<uint32_t, imap::FetchMessage> fetched;
  imap::SeqSet set;
  for (uint32_t u : uids) set.Add(u);
  // BODY.PEEK[] returns the whole message without setting its \Seen flag.
  ASSERT_TRUE(c->Fetch(set, {"UID", "FLAGS", "BODY.PEEK[]"}, true, [&](imap::FetchMessage&& m) -> Status {
    fetched[m.uid] = std::move(m);
    return Ok();
  }));
  (void)c->Logout();
  // This road names a sender without a display name by the address's local part.
  auto expected_of = [&](size_t i) {
    MailCase expected = cases[i];
    if (expected.from_name.empty()) expected.from_name = expected.from_email.substr(0, expected.from_email.find('@'));
    return expected;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Must come before the [] below, which would insert an empty message for a UID the server did
    // not return.
    ASSERT_TRUE(fetched.count(uids[i]));
    const auto& m = fetched[uids[i]];
    // Points into the fetched entry, which stays in the map for the second round of storing.
    const std::string* raw = m.Section("");
    ASSERT_TRUE(raw);
    auto parsed = mime::ReadEnvelopeRetry(*raw);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto stored = StoreNewFullMessage(*user, account, inbox, m, *parsed, *raw, "[test]");
    ASSERT_TRUE(stored);
    ASSERT_GT(stored->copy.Id, 0);
    // Read back from the database, so that the checks see the saved row and not the object the
    // store call returned.
    auto copy = store::GetKezEmailById(stored->copy.Id);
    ASSERT_TRUE(copy);
    CheckShown(expected_of(i), *copy, inbox, "whole message");
  }
  // The same messages stored whole once more as copies in another folder: each copy shows the
  // message as the first did, its attachments listed once.
  store::EmailFolder archive = inbox;
  // Starts from the inbox's fields, so the account stays the same; the id is reset because this is
  // to be added as a new folder.
  archive.Id = 0;
  archive.FullName = archive.Name = "Archive";
  archive.FolderType = "archive";
  ASSERT_TRUE(store::AddEmailFolder(archive));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& m = fetched[uids[i]];
    // The section can be dereferenced directly, since the first loop has asserted that it exists
    // for every UID.
    auto parsed = mime::ReadEnvelopeRetry(*m.Section(""));
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto stored = StoreNewFullMessage(*user, account, archive, m, *parsed, *m.Section(""), "[test]");
    ASSERT_TRUE(stored);
    ASSERT_GT(stored->copy.Id, 0);
    // The expectations are unchanged from the first round, so a second copy that doubled the
    // attachments or recipients would fail here.
    CheckShown(expected_of(i), *store::GetKezEmailById(stored->copy.Id), archive, "second copy");
  }
}

}  // namespace
}  // namespace kez::sync
