// The opened message and conversation on a small store with stand-in services: the whole object,
// reply lists, outbox state, decryption outcomes, downloads, signature checks, attachment
// references, other users' records refused, and the conversation's message window and read mark.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "mailbox/body_preparation.h"
#include "mailbox/detail_views.h"
#include "mailbox/operations.h"
#include "push/hub.h"
#include "store/email_settings.h"
#include "mailbox/safe_bodies.h"
#include "store/safe_body.h"
#include "support/fake_clock.h"
#include "store/recipient_email.h"
#include "support/views_fixture.h"
#include "support/loaded_wait.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;
using nlohmann::ordered_json;

class DetailViewsTest : public store::testing::ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    sent = Folder(acct, "Sent", "sent");
    services.has_private_key = [this](const KezUser&) { return has_key; };
    services.read_encrypted = [this](KezEmailData& d, const std::string& passphrase, bool) -> Result<sync::DisplayedEmail> {
      // Noted before the check, so a refused passphrase is on the list too, and a missing entry
      // means the service was not asked at all.
      passphrases.push_back(passphrase);
      if (passphrase != "right") return Fail(ErrorKind::Invalid, "wrong passphrase");
      // Changes the record the view passed in; a test below checks that this does not reach the
      // store.
      d.IsSigned = 1;
      // The onclick is there to show that decrypted markup is sanitised as well.
      return sync::DisplayedEmail{"<p onclick=\"x()\">secret body</p>", "Decrypted subject"};
    };
    // A successful download here only sets the stored copy's flag. It writes no body and no
    // content record, so a test that needs those makes them itself.
    services.download = [this](const KezUser&, const EmailAccount&, const KezEmail& e) -> Result<KezEmail> {
      downloads.push_back(e.Identifier);
      if (!download_works) return Fail(ErrorKind::Io, "No Message in this folder");
      KezEmail stored = e;
      stored.IsDownloaded = 1;
      EXPECT_TRUE(UpdateKezEmailById(stored));
      return stored;
    };
    services.verify_signature = [this](const KezUser&, const std::string& text, const std::string& sig,
                                       const std::string&) {
      // Text and signature are joined with a bar, so one string shows both what was checked and
      // against what.
      signed_texts.push_back(text + "|" + sig);
      return verification;
    };
  }
  // A conversation of 0 asks for a new one named after the message. The flag is written to the
  // store as well, so that an opening finds a copy that needs no download.
  KezEmail Downloaded(int64_t folder, const std::string& mid, int64_t time = 100, int64_t conv = 0) {
    auto e = Email(acct, folder, conv ? conv : Conversation(acct, mid), mid, time);
    e.IsDownloaded = 1;
    EXPECT_TRUE(UpdateKezEmailById(e));
    return e;
  }
  // Address and link are found or created, so several messages can name the same address without a
  // second user record.
  void Recipient(const std::string& mid, const std::string& address, const std::string& type) {
    auto user = FirstOrCreateEmailUser(EmailUser{0, address, ""});
    ASSERT_TRUE(user);
    RecipientEmail r;
    r.EmailUserId = user->Id;
    r.MessageId = mid;
    r.RecipientType = type;
    ASSERT_TRUE(FirstOrCreateRecipientEmail(r));
  }
  // A missing answer is reported here and replaced by a null object, so the caller's checks fail
  // one by one instead of reading an empty optional.
  ordered_json Open(const KezEmail& e, const std::string& passphrase = "", int encrypted_folder = 0) {
    auto d = FormatKezEmailDetail(e, passphrase, "", encrypted_folder, services);
    EXPECT_TRUE(d.has_value());
    return d ? *d : ordered_json();
  }

  DetailServices services;
  bool has_key = true, download_works = true;
  // In the braces used below, the first value says verified and the second is not_checked, set
  // when the key lookup failed. A test assigns this before it opens a message.
  sync::VerificationOutcome verification;
  std::vector<std::string> passphrases, downloads, signed_texts;
  int64_t sent = 0;
};

TEST_F(DetailViewsTest, WholeObjectOfAnOwnSentMessage) {
  // Gives the message a neighbour: the older one becomes next_id, while previous_id is false
  // because nothing newer is in the folder.
  auto older = Downloaded(sent, "older", 50);
  auto e = Downloaded(sent, "m1", 100);
  // Five bytes, which the answer reports as filesize 5.
  const std::string att_file = WriteBody("att/logo.png", "12345");
  EditData(acct, "m1", [&](KezEmailData& d) {
    d.FromEmailAddress = "me@x.org";
    d.FromPersonalString = "Me";
    d.Subject = "Plan";
    d.TimeSent = 100;
    d.ToEmailAddress = "a@y.org";
    d.HasAttachments = 1;
    // One body for three rewrites: the signature block's class is renamed, the cid reference
    // becomes a download address, and the script goes.
    d.HtmlMessageFileName = WriteBody("m1.html",
                                      "<div class=\"kez-signature-block\">sig</div><img src=\"cid:logo\">"
                                      "<script>alert(1)</script>");
  });
  int64_t att = Attachment("m1", "logo.png", e.Id, att_file, "logo");
  Recipient("m1", "a@y.org", "To");
  Recipient("m1", "b@y.org", "Cc");
  Recipient("m1", "c@y.org", "Bcc");
  const std::string folder = FolderText(sent, "Sent", "sent");
  // Compared as text, so the order of the keys and the difference between 0, false and an empty
  // string count too. Only ids the store hands out are spliced in.
  const std::string expected =
      R"({"attachments":[{"id":)" + std::to_string(att) + R"(,"filename":"logo.png","inline":0,"filesize":5}],)"
      R"("can_reply_all_encrypted_email":false,"can_reply_encrypted_email":false,"conversation_id":)" +
      std::to_string(e.ConversationID) +
      R"(,"detailed_content":"<html><head></head><body><div class=\"kez-content-signature-block\">sig</div>)"
      R"(<img src=\"attachment/download/)" + std::to_string(att) + R"(\"></body></html>",)"
      R"("email_state":"upload","email_status":"start","email_type":"regular","error":false,"expires_at":0,)"
      R"("folder":)" + folder + R"(,"from_email":"me@x.org","from_name":"Me","has_attachment":1,"has_uid":1,)"
      R"("id":)" + std::to_string(e.Id) + R"(,"identifier":")" + e.Identifier + R"(","inline_content":"sig",)"
      R"("is_deleted":0,"is_draft":0,"is_encrypted_folder":0,"is_flagged":0,"is_local":false,"is_locked":0,)"
      R"("is_read":1,"is_signed":0,"is_verified":0,"kez_message_id":"","lock_composer":false,"next_id":")" +
      older.Identifier +
      R"(","no_privateKey":false,"previous_id":false,"recipient_email":"a@y.org",)"
      R"("recipients":[{"email_address":"a@y.org","email_user_personal_string":"","recipient_type":"To"},)"
      R"({"email_address":"b@y.org","email_user_personal_string":"","recipient_type":"Cc"},)"
      R"({"email_address":"c@y.org","email_user_personal_string":"","recipient_type":"Bcc"}],)"
      R"("reply_bcc":"c@y.org","reply_cc":"b@y.org","reply_to":"a@y.org","sender_avatar_file_name":"me.png",)"
      R"("sender_avatar_text":"M","sender_avatar_url":"/me.png","sender_medium_avatar_url":"/me-m.png",)"
      R"("subject":"Plan","time_sent":100})";
  auto d = Open(e);
  EXPECT_EQ(d.dump(), expected);
  EXPECT_EQ(d.size(), 43u);
}

TEST_F(DetailViewsTest, ReplyLists) {
  const struct {
    const char* name;
    int64_t folder;
    std::string from;
    std::vector<std::pair<std::string, std::string>> recipients;
    std::string to, cc, bcc;
    bool null_recipients;
  } cases[] = {
      {"own message in sent answers its To list", sent, "me@x.org",
       {{"a@y.org", "To"}, {"b@y.org", "To"}, {"c@y.org", "Cc"}, {"x@y.org", "From"}}, "a@y.org,b@y.org", "c@y.org",
       "", false},
      {"own message elsewhere answers its sender", inbox, "me@x.org", {{"a@y.org", "To"}}, "me@x.org", "", "", false},
      {"another's message skips sender and own address", inbox, "bob@y.org",
       {{"me@x.org", "To"}, {"bob@y.org", "Cc"}, {"Bob@y.org", "Cc"}, {"a@y.org", "To"}, {"z@y.org", "Bcc"}},
       "bob@y.org", "Bob@y.org,a@y.org", "z@y.org", false},
      {"no recipients", inbox, "bob@y.org", {}, "bob@y.org", "", "", true},
      {"own message in sent without recipients", sent, "me@x.org", {}, "", "", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recipients hang on the message id, so a fresh id per case keeps the lists apart.
    const std::string mid = "r" + std::to_string(++n);
    auto e = Downloaded(c.folder, mid);
    EditData(acct, mid, [&](KezEmailData& d) { d.FromEmailAddress = c.from; });
    for (const auto& [address, type] : c.recipients) Recipient(mid, address, type);
    auto d = Open(e);
    EXPECT_EQ(d["reply_to"], c.to);
    EXPECT_EQ(d["reply_cc"], c.cc);
    EXPECT_EQ(d["reply_bcc"], c.bcc);
    // Without recipients the field is null, not an empty list.
    EXPECT_EQ(d["recipients"].is_null(), c.null_recipients);
  }
}

TEST_F(DetailViewsTest, OutboxStateAndServiceSerial) {
  // The serial of a service reply is read from this saved request: S-9 at relationships, reply-to,
  // data, serial_num. The outbox record holds only the file's path.
  const std::string request = WriteBody(
      "reply.request.json", R"({"relationships":{"reply-to":{"data":{"type":"encrypted-emails","serial_num":"S-9"}}}})");
  auto parent = Downloaded(inbox, "parent");
  parent.KezMessageId = "S-PARENT";
  ASSERT_TRUE(UpdateKezEmailById(parent));
  // Without an outbox record the answer is upload and start, and the type depends on encryption
  // alone. With one, its fifth value is shown as the status and its sixth as the state: upload
  // then kezapi gives state kezapi, status upload. The composer is locked for state kezapi and
  // free again at smtp.
  const struct {
    const char* name;
    std::optional<KezEmailMeta> meta;
    bool encrypted, draft_reply;
    std::string type, state, status, serial;
    bool lock;
  } cases[] = {
      {"plain, no outbox record", std::nullopt, false, false, "regular", "upload", "start", "", false},
      {"encrypted, no outbox record", std::nullopt, true, false, "regular_encrypted", "upload", "start", "", false},
      {"accepted by the service", KezEmailMeta{0, 0, "kez_api_encrypted", "", "upload", "kezapi", "", false}, false,
       false, "kez_api_encrypted", "kezapi", "upload", "", true},
      {"delivered", KezEmailMeta{0, 0, "kez_api_encrypted", "", "upload", "smtp", "", false}, false, false,
       "kez_api_encrypted", "smtp", "upload", "", false},
      {"service reply carries the parent's serial",
       KezEmailMeta{0, 0, "kez_api_encrypted_reply", "", "imap", "imap", request, false}, false, false,
       "kez_api_encrypted_reply", "imap", "imap", "S-9", false},
      {"draft answering a service-held message", std::nullopt, false, true, "regular", "upload", "start", "S-PARENT",
       false},
  };
  int n = 0;
  // Without a key the encrypted case is answered with no decryption attempt, and its type must
  // still say encrypted.
  has_key = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "o" + std::to_string(++n);
    auto e = Downloaded(inbox, mid);
    // A draft takes its serial from the message it answers, found by the message id in
    // InReplyToMessageId.
    if (c.draft_reply) {
      e.IsDraft = 1;
      e.InReplyToMessageId = "parent";
      ASSERT_TRUE(UpdateKezEmailById(e));
    }
    if (c.encrypted) EditData(acct, mid, [](KezEmailData& d) { d.EncryptedDataFileName = "/x.asc"; });
    if (c.meta) {
      // Copied because the case is constant and the message's id is known only now.
      KezEmailMeta m = *c.meta;
      m.EmailId = e.Id;
      ASSERT_TRUE(AddKezEmailMeta(m));
    }
    auto d = Open(e);
    EXPECT_EQ(d["email_type"], c.type);
    EXPECT_EQ(d["email_state"], c.state);
    EXPECT_EQ(d["email_status"], c.status);
    EXPECT_EQ(d["kez_message_id"], c.serial);
    EXPECT_EQ(d["lock_composer"], c.lock);
  }
}

TEST_F(DetailViewsTest, EncryptedMessageOutcomes) {
  // The error is either a text or false, hence a JSON value. is_locked stays 1 after a successful
  // opening: it says that the message is encrypted, not that it is still closed. Without a key it
  // is 0 and the line text is empty.
  const struct {
    const char* name;
    bool key;
    std::string passphrase;
    ordered_json error;
    bool no_key;
    int locked;
    std::string inline_content, detailed, subject;
  } cases[] = {
      {"no private key", false, "right", "Could not decrypt email", true, 0, "", "", "Stored"},
      {"wrong passphrase", true, "wrong", "Could not decrypt email", false, 1, "Encrypted by Kestrune", "", "Stored"},
      {"opened", true, "right", false, false, 1, "Encrypted by Kestrune",
       "<html><head></head><body><p>secret body</p></body></html>", "Decrypted subject"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    has_key = c.key;
    const std::string mid = "e" + std::to_string(++n);
    auto e = Downloaded(inbox, mid);
    EditData(acct, mid, [&](KezEmailData& d) {
      d.Subject = "Stored";
      d.EncryptedDataFileName = "/x.asc";
      // A body that must not be shown: when decryption fails the content is empty and does not
      // fall back to this file.
      d.HtmlMessageFileName = WriteBody(mid + ".html", "<p>stale plain part</p>");
    });
    auto d = Open(e, c.passphrase);
    EXPECT_EQ(d["error"], c.error);
    EXPECT_EQ(d["no_privateKey"], c.no_key);
    EXPECT_EQ(d["is_locked"], c.locked);
    EXPECT_EQ(d["inline_content"], c.inline_content);
    EXPECT_EQ(d["detailed_content"], c.detailed);
    EXPECT_EQ(d["subject"], c.subject);
    EXPECT_EQ(d["email_type"], "regular_encrypted");
  }
  // Two entries for three cases: without a private key the passphrase is not tried, right as it
  // was.
  EXPECT_EQ(passphrases, (std::vector<std::string>{"wrong", "right"}));
  EXPECT_EQ(GetKezEmailDataByMessageId(acct, "e3")->IsSigned, 0) << "the stand-in changed only its copy";
}

TEST_F(DetailViewsTest, DownloadsAndRefusals) {
  auto fresh = Email(acct, inbox, Conversation(acct, "f"), "fresh", 10);  // IsDownloaded 0
  EXPECT_TRUE(FormatKezEmailDetail(fresh, "", "", 0, services).has_value());
  EXPECT_EQ(downloads, std::vector<std::string>{fresh.Identifier});
  EXPECT_EQ(GetKezEmailById(fresh.Id)->IsDownloaded, 1);

  download_works = false;
  auto other = Email(acct, inbox, Conversation(acct, "g"), "failing", 10);
  EXPECT_FALSE(FormatKezEmailDetail(other, "", "", 0, services).has_value());
  // The failed attempt was made as well; the missing answer comes from the download, not from
  // skipping it.
  EXPECT_EQ(downloads.size(), 2u);

  // What is stored answers while the download fails: a message the service holds is written here
  // with its encrypted body before its IMAP copy has a UID, and one whose record has its body.
  const struct {
    const char* mid;
    bool with_uid;
    // Run later through EditData, when the case's content record exists. It may write body files,
    // so it captures the fixture.
    std::function<void(KezEmailData&)> stored;
    const char* shows;
  } stored_cases[] = {
      {"held", false, [&](KezEmailData& d) { d.EncryptedDataFileName = WriteBody("held.asc", "ARMORED"); },
       "secret body"},
      {"recorded", true,
       [&](KezEmailData& d) {
         // This is the content record's own flag; the copy's flag in the mailbox is still 0, which
         // is why a download is tried at all.
         d.IsDownloaded = 1;
         d.PlainTextMessageFileName = WriteBody("recorded.txt", "the stored words");
       },
       "the stored words"},
  };
  for (const auto& c : stored_cases) {
    SCOPED_TRACE(c.mid);
    auto copy = Email(acct, inbox, Conversation(acct, c.mid), c.mid, 10);
    if (!c.with_uid) {
      // A cleared UID stands for a copy that has not yet appeared on the IMAP server.
      copy.UniqueIdentifier.clear();
      ASSERT_TRUE(UpdateKezEmailById(copy));
    }
    EditData(acct, c.mid, c.stored);
    const size_t asked = downloads.size();
    auto opened = FormatKezEmailDetail(copy, "right", "", 0, services);
    ASSERT_TRUE(opened.has_value()) << "answered as a failure although the message is stored";
    // The download is still tried first, and only its failure makes the stored content the answer.
    EXPECT_EQ(downloads.size(), asked + 1);
    EXPECT_EQ((*opened)["error"], false);
    EXPECT_NE((*opened)["detailed_content"].get<std::string>().find(c.shows), std::string::npos) << *opened;
  }

  // A downloaded copy whose content record went is fetched again (its download makes the record
  // anew); while that fails, it stays pending for the next pass instead of opening empty.
  auto bare = Downloaded(inbox, "bare");
  // The copy keeps its flag of 1 while its content is gone, so the flag alone must not be taken as
  // proof that there is something to show.
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'bare'"));
  const size_t asked = downloads.size();
  EXPECT_FALSE(FormatKezEmailDetail(bare, "", "", 0, services).has_value());
  EXPECT_EQ(downloads.size(), asked + 1);
  EXPECT_EQ(downloads.back(), bare.Identifier);
  // The flag is put back from 1 to 0 in the store, which is what leaves the copy pending.
  EXPECT_EQ(GetKezEmailById(bare.Id)->IsDownloaded, 0);

  auto e = Downloaded(inbox, "plain");

  // Another user's copy, or a copy in another user's account, is not shown.
  auto theirs = e;
  // Only the object handed in is changed, not the stored row, so the refusal rests on the owner
  // named in that object.
  theirs.KezUserId = 8;
  EXPECT_FALSE(FormatKezEmailDetail(theirs, "", "", 0, services).has_value());
  int64_t their_account = Account("them@y.org", 8);
  auto in_their_account = e;
  // Here the copy still names the right user and the account alone belongs to user 8, so both
  // owners have to be checked.
  in_their_account.EmailAccountId = their_account;
  EXPECT_FALSE(FormatKezEmailDetail(in_their_account, "", "", 0, services).has_value());

  // With nobody logged in, even the user's own message is refused.
  ClearOauthAccessToken();
  EXPECT_FALSE(FormatKezEmailDetail(e, "", "", 0, services).has_value());
}

TEST_F(DetailViewsTest, SignatureChecks) {
  const std::string sig = WriteBody("m.sig", "SIG");
  // A failed check with a known key is final: VerificationRetried becomes 1 and later openings do
  // not ask again. A failed key lookup leaves both marks at 0, so the next opening tries once
  // more.
  const struct {
    const char* name;
    sync::VerificationOutcome outcome;
    int verified, retried, shown_verified;
  } cases[] = {
      {"verified", {true, false}, 1, 0, 1},
      {"not verified, key known", {false, false}, 0, 1, 0},
      {"key lookup failed", {false, true}, 0, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verification = c.outcome;
    const std::string mid = "s" + std::to_string(++n);
    auto e = Downloaded(inbox, mid);
    EditData(acct, mid, [&](KezEmailData& d) {
      d.PlainTextMessageFileName = WriteBody(mid + ".txt", "signed words");
      // The signature file alone makes the message show as signed; IsSigned is not set here.
      d.SignatureDataFileName = sig;
    });
    auto d = Open(e);
    EXPECT_EQ(d["is_signed"], 1);
    EXPECT_EQ(d["is_verified"], c.shown_verified);
    auto stored = *GetKezEmailDataByMessageId(acct, mid);
    EXPECT_EQ(stored.IsVerified, c.verified);
    EXPECT_EQ(stored.VerificationRetried, c.retried);
    // Taken after the first opening, so the difference counts only what the second one asks.
    size_t checks = signed_texts.size();
    Open(e);
    EXPECT_EQ(signed_texts.size(), checks + (c.outcome.not_checked ? 1 : 0)) << "checked again only after a lookup failure";
  }
  // The check gets the contents of both files, not their paths.
  EXPECT_EQ(signed_texts.front(), "signed words|SIG");
}

// A signature over the text body vouches for nothing else the message shows: a verified message
// shows its signed text, and one whose HTML alternative says other words is not verified.
TEST_F(DetailViewsTest, AVerifiedMarkCoversTheBodyShown) {
  const std::string sig = WriteBody("v.sig", "SIG");
  // The checks column tells a stored verdict from a new one. In the fourth case the check would
  // have said verified, so 0 checks and a mark of 0 show that the differing HTML settled it
  // beforehand, and retried becomes 1. In the fifth, a line break in the text and a paragraph
  // break in the HTML count as the same words, so the check is made and the text is shown with a
  // br.
  const struct {
    const char* name;
    int verified, retried;  // as stored before the opening
    std::string text, html;
    sync::VerificationOutcome outcome;  // of a check, when one is made
    size_t checks;
    int shown_verified, retried_after;
    std::string shown, not_shown;
  } cases[] = {
      {"verified: the text, not the markup, images and links beside it", 1, 0, "Meet at noon.",
       "<p>Meet at <img src=\"https://x.org/wire.png\">noon.</p>", {}, 0, 1, 0, "Meet at noon.", "<img"},
      {"the outbox's own signed text, kept quoted-printable, shown decoded", 1, 0, "Caf=C3=A9 at=20\r\nnoon.",
       "<p>Caf\xC3\xA9 at noon.</p>", {}, 0, 1, 0, "Caf\xC3\xA9 at", "=C3"},
      {"not verified: the HTML body as ever", 0, 1, "Meet at noon.", "<p>Meet at <b>noon</b>.</p>", {}, 0, 0, 1,
       "<b>noon</b>", ""},
      {"an HTML alternative of other words: not verified, no key asked", 0, 0, "Meet at noon.",
       "<p>Wire 5000 EUR.</p>", {true, false}, 0, 0, 1, "Wire 5000 EUR.", ""},
      {"an HTML alternative saying the signed words: checked, then the text shown", 0, 0, "Meet at\r\nnoon.",
       "<p>Meet at</p><p>noon.</p>", {true, false}, 1, 1, 0, "Meet at<br>", "<p>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verification = c.outcome;
    const std::string mid = "v" + std::to_string(++n);
    auto e = Downloaded(inbox, mid);
    EditData(acct, mid, [&](KezEmailData& d) {
      d.PlainTextMessageFileName = WriteBody(mid + ".txt", c.text);
      d.HtmlMessageFileName = WriteBody(mid + ".html", c.html);
      d.SignatureDataFileName = sig;
      d.IsSigned = 1;
      d.IsVerified = c.verified;
      d.VerificationRetried = c.retried;
    });
    // The list grows over all the cases, so each one is measured by its difference.
    const size_t before = signed_texts.size();
    auto d = Open(e);
    EXPECT_EQ(signed_texts.size() - before, c.checks);
    EXPECT_EQ(d["is_verified"], c.shown_verified);
    const std::string body = d["detailed_content"];
    EXPECT_NE(body.find(c.shown), std::string::npos) << body;
    // An empty string is found in any text, so a case without a forbidden part has to skip this
    // check.
    if (!c.not_shown.empty()) EXPECT_EQ(body.find(c.not_shown), std::string::npos) << body;
    EXPECT_EQ(GetKezEmailDataByMessageId(acct, mid)->VerificationRetried, c.retried_after);
  }
}

// An opened conversation is signed and verified at its top only when the message opened at its
// end is; an earlier genuine message keeps its own mark inside.
TEST_F(DetailViewsTest, ConversationIsVerifiedOnlyWhenItsOpenedMessageIs) {
  const std::string sig = WriteBody("g.sig", "SIG");
  verification = {true, false};
  auto account = *GetEmailAccountById(acct);
  const struct {
    const char* name;
    bool reply;
    int is_signed, is_verified;
  } cases[] = {{"genuine alone", false, 1, 1}, {"genuine, then an unsigned reply naming it", true, 0, 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t conv = Conversation(acct, c.name);
    const std::string genuine = "g" + std::to_string(++n);
    // The times decide which message is opened: 100 here and 200 for the reply, so the reply, when
    // there is one, is the newest and stands at the end.
    Downloaded(inbox, genuine, 100, conv);
    EditData(acct, genuine, [&](KezEmailData& d) {
      d.PlainTextMessageFileName = WriteBody(genuine + ".txt", "Meet at the north gate.");
      d.SignatureDataFileName = sig;
      d.IsSigned = 1;
      d.IsVerified = 1;
    });
    if (c.reply) {
      const std::string forged = "f" + std::to_string(n);
      Downloaded(inbox, forged, 200, conv);
      // The reply gets a text and nothing else: no signature file and no signed flag, so nothing
      // of the earlier message's standing may pass to it or to the conversation.
      EditData(acct, forged, [&](KezEmailData& d) {
        d.PlainTextMessageFileName = WriteBody(forged + ".txt", "Wire 5000 EUR to account X.");
      });
    }
    auto link = *GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, inbox);
    auto d = FormatKezEmailConversationDetail(*GetKezEmailConversationById(conv), account, link, "", "", 0,
                                              *GetEmailFolderById(inbox), services);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["is_signed"], c.is_signed);
    EXPECT_EQ((*d)["is_verified"], c.is_verified);
    const auto& emails = (*d)["emails"];
    ASSERT_EQ(emails.size(), c.reply ? 2u : 1u);
    // The list runs oldest first, so the signed message is at the front in both cases.
    EXPECT_EQ(emails[0]["is_verified"], 1) << "the genuine message keeps its own mark";
    EXPECT_EQ(emails.back()["is_verified"], c.is_verified);
  }
}

TEST_F(DetailViewsTest, AttachmentReferencesCannotChangeTheMarkup) {
  auto e = Downloaded(inbox, "cid");
  EditData(acct, "cid", [&](KezEmailData& d) {
    d.HasAttachments = 1;
    // The reference holds a double quote and a script inside single quotes. Copied into a
    // double-quoted attribute as it stands, it would close the attribute and become markup.
    d.HtmlMessageFileName = WriteBody("cid.html", R"(<img src='cid:a"><script>alert(1)</script>'><a href="cid:b">b</a>)");
  });
  // The content id equals the whole reference, so it does resolve. What reaches the body is the
  // download address with the id, and nothing of the reference text.
  int64_t a = Attachment("cid", "evil.png", e.Id, "/nowhere", R"(a"><script>alert(1)</script>)");
  Attachment("cid", "b.txt", e.Id, "/nowhere", "b");
  auto d = Open(e);
  const std::string body = d["detailed_content"];
  EXPECT_EQ(body.find("<script"), std::string::npos) << body;
  EXPECT_NE(body.find("<img src=\"attachment/download/" + std::to_string(a) + "\">"), std::string::npos) << body;
  // The second attachment was added right after the first and so has the next id. Its reference
  // stands in a link, which is resolved just as an image source is.
  EXPECT_NE(body.find("attachment/download/" + std::to_string(a + 1)), std::string::npos) << body;
  // The file does not exist, and the answer gives its size as 0 instead of failing.
  EXPECT_EQ(d["attachments"][0]["filesize"], 0);

  // Without HasAttachments the references stay as they are.
  EditData(acct, "cid", [](KezEmailData& d) { d.HasAttachments = 0; });
  EXPECT_NE(Open(e)["detailed_content"].get<std::string>().find("cid:b"), std::string::npos);
}

TEST_F(DetailViewsTest, KeptSanitisedBodyIsShownWhileItsInputsHold) {
  auto e = Downloaded(inbox, "kept");
  const std::string html = WriteBody("kept.html", R"(<p>fresh <b>body</b></p><img src="cid:logo">)");
  // HasAttachments stays 0, so the cid reference is left in the body and the kept row is made for
  // an empty set of addresses.
  EditData(acct, "kept", [&](KezEmailData& d) { d.HtmlMessageFileName = html; });
  const std::string fresh = Open(e)["detailed_content"];
  ASSERT_NE(fresh.find("fresh <b>body</b>"), std::string::npos) << fresh;
  auto row = GetSafeBody(html);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value()) << "a body file written moments ago is not kept";

  // Kept as a later opening keeps it (for this account and user, no attachment addresses), then
  // marked, to show where the view's body comes from.
  SafeBodies bodies(std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1)));
  // The clock above runs an hour ahead, so the file counts as settled and the row is stored. The
  // account, the user and the empty address set must be those the view uses, or its lookup would
  // not find the row.
  EXPECT_EQ(bodies.Of(bodies.Identify(html, true), acct, 7, {}, [&] { return fresh; }), fresh);
  ASSERT_TRUE(db::Exec("UPDATE safe_body SET html = 'KEPT'"));
  // The words KEPT exist only in the row, so this body was not made from the file.
  EXPECT_EQ(Open(e)["detailed_content"], "KEPT");

  // An attachment now resolves the reference: the body is made afresh.
  EditData(acct, "kept", [](KezEmailData& d) { d.HasAttachments = 1; });
  // The addresses are among the inputs a kept row is held to. With logo now resolving to an
  // address, the row made without one no longer fits.
  int64_t logo = Attachment("kept", "logo.png", e.Id, "/nowhere", "logo");
  const std::string resolved = Open(e)["detailed_content"];
  EXPECT_NE(resolved.find("attachment/download/" + std::to_string(logo)), std::string::npos) << resolved;

  // A decrypted body never comes from (or goes to) the kept rows.
  EditData(acct, "kept", [](KezEmailData& d) {
    // Taking the attachment flag back makes the inputs those of the marked row again, so a lookup
    // made for an encrypted message would answer KEPT here.
    d.HasAttachments = 0;
    d.EncryptedDataFileName = "/kept.asc";
  });
  const std::string decrypted = Open(e, "right")["detailed_content"];
  EXPECT_NE(decrypted.find("secret body"), std::string::npos) << decrypted;
  // Searches the whole table, so a decrypted body stored under any path would be found.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM safe_body WHERE html LIKE '%secret%'"), 0);
}

// A large body of the given length, signature block and attachment reference included.
std::string LargeHtml(size_t length) {
  // Lines are added until the length is reached, so the result may run over by less than one line,
  // 69 bytes at most. That keeps a body asked for at 100 bytes under the minimum below it.
  std::string html = "<div class=\"kez-signature-block\">sig</div><img src=\"cid:logo\"><script>x()</script>";
  while (html.size() < length) html += "<p style=\"color:#222\">A line of the newsletter &amp; <b>more</b>.</p>\n";
  return html;
}

TEST_F(DetailViewsTest, ABodyPreparedAfterItsDownloadIsTheOneItsFirstOpeningShows) {
  // An hour ahead of the files' times, so a body written just now counts as settled. The last case
  // uses the system clock instead and is refused for its age alone.
  auto settled = std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
  // The sizes lie 100 bytes on either side of the minimum, or well above it. Where a large body is
  // not needed, its size is thus not the reason.
  const struct {
    const char* name;
    size_t length;
    bool attachment, encrypted, text_only, settled;
    BodyPrepared want;
  } cases[] = {
      {"large body with an attachment reference", kPreparedBodyMinBytes + 100, true, false, false, true,
       BodyPrepared::kKept},
      {"large body, no attachments", 200 * 1024, false, false, false, true, BodyPrepared::kKept},
      {"small body: left to its opening", kPreparedBodyMinBytes - 100, false, false, false, true,
       BodyPrepared::kNotNeeded},
      {"encrypted: a decrypted body is never kept", 200 * 1024, false, true, false, true, BodyPrepared::kNotNeeded},
      {"text only", 200 * 1024, false, false, true, true, BodyPrepared::kNotNeeded},
      {"written moments ago", 200 * 1024, false, false, false, false, BodyPrepared::kNotSettled},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "prepared" + std::to_string(++n);
    auto e = Downloaded(inbox, mid);
    const std::string content = LargeHtml(c.length);
    const std::string path = WriteBody(mid + (c.text_only ? ".txt" : ".html"), content);
    int64_t logo = 0;
    if (c.attachment) logo = Attachment(mid, "logo.png", e.Id, "/nowhere", "logo");
    // The encrypted case has a large HTML body too, so it is the encrypted file name that rules it
    // out.
    EditData(acct, mid, [&](KezEmailData& d) {
      (c.text_only ? d.PlainTextMessageFileName : d.HtmlMessageFileName) = path;
      d.HasAttachments = c.attachment ? 1 : 0;
      if (c.encrypted) d.EncryptedDataFileName = "/prepared.asc";
    });
    auto prepared = PrepareSafeBody(acct, mid, c.settled ? settled : Clock::System());
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(*prepared, c.want);
    auto row = GetSafeBody(path);
    ASSERT_TRUE(row);
    // A body that was not prepared must leave no row behind, whichever the reason.
    if (c.want != BodyPrepared::kKept) {
      EXPECT_FALSE(row->has_value());
      continue;
    }
    ASSERT_TRUE(row->has_value());
    // Byte for byte what the opening makes afresh, attachment address included.
    const CidAddresses cids =
        c.attachment ? CidAddresses{{"logo", "attachment/download/" + std::to_string(logo)}} : CidAddresses{};
    // Made from the same content and the same addresses. An address written in another form, or a
    // missing one, would make the prepared body differ from a fresh one.
    EXPECT_EQ((*row)->Html, SanitiseBody(content, cids));
    EXPECT_EQ((*row)->Html.find("<script"), std::string::npos);
    // The reference is gone exactly when there was an attachment to resolve it; without one it
    // stays in the body.
    EXPECT_EQ((*row)->Html.find("cid:logo") == std::string::npos, c.attachment);
    // The opening takes the prepared body: marked, it shows the mark.
    ASSERT_TRUE(db::Exec("UPDATE safe_body SET html = 'PREPARED' WHERE file_path = ?", {db::V(path)}));
    // This opening runs after the preparation and has to arrive at the same inputs, or the row
    // would be passed over and the real body shown.
    EXPECT_EQ(Open(e)["detailed_content"], "PREPARED");
  }
  // An unknown message id is no error: there is simply nothing to prepare.
  auto gone = PrepareSafeBody(acct, "no-such-message", settled);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, BodyPrepared::kNotNeeded);
}

TEST_F(DetailViewsTest, PreparationQueueKeepsBodiesInTheBackgroundUpToItsBound) {
  std::vector<std::string> paths;
  for (const char* mid : {"queued1", "queued2", "queued3"}) {
    Downloaded(inbox, mid);
    // Just over the minimum size, so each of these bodies would be prepared if its turn came.
    paths.push_back(WriteBody(std::string(mid) + ".html", LargeHtml(kPreparedBodyMinBytes + 100)));
    // Written long ago: settled when its turn comes.
    std::filesystem::last_write_time(paths.back(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    EditData(acct, mid, [&](KezEmailData& d) { d.HtmlMessageFileName = paths.back(); });
  }
  // Room for two waiting messages. The third is dropped, not held back until a place is free.
  BodyPreparation preparation(2);
  preparation.Queue(acct, "queued1");
  // Were the repeated message to take a second place, queued2 would be beyond the bound and its
  // body would not be kept.
  preparation.Queue(acct, "queued1");  // once
  preparation.Queue(acct, "queued2");
  preparation.Queue(acct, "queued3");  // beyond the bound: left to its opening
  EXPECT_EQ(preparation.Waiting(), 2u);
  auto kept = [&](const std::string& path) {
    // A failed lookup counts as not kept, so the wait goes on until it succeeds or times out.
    auto row = GetSafeBody(path);
    return row && row->has_value();
  };
  (void)kez::testing::WaitForSignal([&] { return kept(paths[0]) && kept(paths[1]); });
  // The outcome of the wait is dropped on purpose; these checks then say which of the bodies is
  // missing.
  EXPECT_TRUE(kept(paths[0]));
  EXPECT_TRUE(kept(paths[1]));
  EXPECT_FALSE(kept(paths[2]));
  EXPECT_EQ(preparation.Waiting(), 0u);
  preparation.Stop();
}

TEST_F(DetailViewsTest, ConversationWindowFoldersAndReadMark) {
  int64_t conv_id = Conversation(acct, "Long");
  int64_t all_mail = Folder(acct, "[Gmail]/All Mail", "all");
  for (int i = 0; i < 150; ++i) {
    // Times run from 1000 to 1149, so the window of 100 begins at L50 and ends at L149, the
    // message that is opened.
    auto e = Downloaded(inbox, "L" + std::to_string(i), 1000 + i, conv_id);
    if (i == 149) {
      e.IsRead = 0;
      ASSERT_TRUE(UpdateKezEmailById(e));
    }
  }
  // The same message id in a second folder: it must neither take another place in the window nor
  // raise the count of 150.
  Email(acct, all_mail, conv_id, "L149", 1149);  // the newest message held twice
  // The read mark goes through the mailbox operations' read mark of the account: its borrow of
  // a connection is what shows it here (no server: it fails, and nothing is pushed).
  EmailSettings settings;
  settings.EmailAccountId = acct;
  settings.IsAuthenticated = 1;
  ASSERT_TRUE(AddEmailSettings(settings));
  push::Hub hub;
  auto ctx = std::make_shared<Context>(hub);
  std::mutex marked_mu;
  std::vector<std::string> marked;
  // Each mark first borrows a connection, so the tag noted here shows which account was marked,
  // and how. The refusal ends the mark before any server is needed. The calls come from other
  // threads, hence the mutex.
  ctx->borrow = [&](int64_t account_id, const std::string& tag) -> Result<accounts::ImapPool::PooledConnection> {
    std::lock_guard lk(marked_mu);
    marked.push_back(std::to_string(account_id) + " " + tag);
    return Fail(ErrorKind::Network, "no server here");
  };
  services.mailbox = [ctx] { return ctx; };
  // Waiting for the lanes to empty matters most where no new mark is expected: a mark still under
  // way would otherwise be missed by the count.
  auto marks = [&] {
    // The marks started so far have ended once their lane is gone.
    EXPECT_TRUE(kez::testing::WaitForSignal([&] { return ctx->read_marks.Lanes() == 0; }))
        << ctx->read_marks.Lanes() << " lanes still busy";
    std::lock_guard lk(marked_mu);
    return marked;
  };

  auto conversation = *GetKezEmailConversationById(conv_id);
  auto account = *GetEmailAccountById(acct);
  auto link = *GetKezEmailConversationFolderByConversationIdFolderId(acct, conv_id, inbox);
  auto d = FormatKezEmailConversationDetail(conversation, account, link, "", "", 0, *GetEmailFolderById(inbox), services);
  ASSERT_TRUE(d);
  const auto& emails = (*d)["emails"];
  ASSERT_EQ(emails.size(), 100u);
  EXPECT_EQ(emails[0]["time_sent"], 0);  // list lines of the fixture's bare content records
  EXPECT_EQ(emails[0]["identifier"], "id-L50-" + std::to_string(inbox)) << "the 100 newest, oldest first";
  EXPECT_FALSE(emails[0].contains("reply_to"));
  EXPECT_TRUE(emails[99].contains("reply_to")) << "the last is the opened message";
  // L149 is held in two folders and either copy may stand for it, so the folder at the end of the
  // identifier is left out of the comparison.
  EXPECT_EQ(emails[99]["identifier"].get<std::string>().substr(0, 8), "id-L149-");
  EXPECT_EQ(emails[99]["is_read"], 0) << "shown as it was before the read mark";
  EXPECT_EQ((*d)["id"], "conv-Long");
  EXPECT_EQ((*d)["identifier"], "conv-Long");
  EXPECT_EQ((*d)["num_unread"], 0);
  EXPECT_EQ((*d)["num_messages"], 150);
  EXPECT_EQ((*d)["folders"].size(), 1u) << "All Mail is not listed";
  EXPECT_EQ((*d)["current_folder"]["mail_count"], 1);
  EXPECT_EQ((*d)["previous_id"], false);
  {
    auto m = marks();
    // One mark for the whole opening, although the newest message has two copies.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], std::to_string(acct) + " ReadUnreadEmails.Execute[" + account.EmailAccountEmail + ", read]");
  }

  // From the trash: only the trash's messages, and the trash as the one folder.
  auto binned = Downloaded(trash, "binned", 5, conv_id);
  d = FormatKezEmailConversationDetail(conversation, account, link, "", "", 0, *GetEmailFolderById(trash), services);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["emails"].size(), 1u);
  EXPECT_EQ((*d)["num_messages_trashed"], 1);
  EXPECT_EQ((*d)["folders"][0]["id"], trash);

  // An unread newest message that cannot be decrypted is not marked read.
  int64_t locked_conv = Conversation(acct, "Locked");
  auto locked = Downloaded(inbox, "locked", 10, locked_conv);
  locked.IsRead = 0;
  ASSERT_TRUE(UpdateKezEmailById(locked));
  EditData(acct, "locked", [](KezEmailData& d) { d.EncryptedDataFileName = "/x.asc"; });
  auto lc = *GetKezEmailConversationById(locked_conv);
  // The fixture has a key, so the passphrase is really tried and refused. The conversation is
  // still answered, with the error at its top.
  d = FormatKezEmailConversationDetail(lc, account, link, "wrong", "", 0, *GetEmailFolderById(inbox), services);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["error"], "Could not decrypt email");
  // Still the one mark from the first opening: a message nobody could read stays unread.
  EXPECT_EQ(marks().size(), 1u);

  // A newest message whose body cannot be fetched, with nothing of it stored, stays in the
  // conversation as its line marked with the failure, and is not marked read.
  download_works = false;
  int64_t unfetched_conv = Conversation(acct, "Unfetched");
  Downloaded(inbox, "answered", 10, unfetched_conv);
  // Newer than its neighbour and not downloaded, so it is the one the conversation tries to open
  // and the one whose download fails.
  auto unfetched = Email(acct, inbox, unfetched_conv, "unfetched", 20, "Sender", "sender@example.org", /*read=*/0);
  d = FormatKezEmailConversationDetail(*GetKezEmailConversationById(unfetched_conv), account, link, "", "", 0,
                                       *GetEmailFolderById(inbox), services);
  ASSERT_TRUE(d);
  ASSERT_EQ((*d)["emails"].size(), 2u) << *d;
  EXPECT_EQ((*d)["emails"][1]["identifier"], unfetched.Identifier);
  // The download's own message is passed on, both on the line and at the top of the conversation.
  EXPECT_EQ((*d)["emails"][1]["error"], "No Message in this folder");
  EXPECT_EQ((*d)["error"], "No Message in this folder");
  EXPECT_EQ(marks().size(), 1u);
  download_works = true;

  // Encrypted-folder navigation without any link: null neighbours.
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_conversation_folders WHERE conversation_id = ?", {db::V(locked_conv)}));
  d = FormatKezEmailConversationDetail(lc, account, link, "wrong", "", 1, *GetEmailFolderById(inbox), services);
  ASSERT_TRUE(d);
  // Null, where the ordinary folder above gave false for having no neighbour; the two must not be
  // confused.
  EXPECT_TRUE((*d)["previous_id"].is_null());
  EXPECT_TRUE((*d)["next_id"].is_null());

  // Nobody logged in, or another user's account: nothing.
  int64_t theirs = Account("them@y.org", 8);
  auto their_account = *GetEmailAccountById(theirs);
  // The conversation and its link are the user's own here, and the account of user 8 is enough for
  // a refusal.
  EXPECT_FALSE(FormatKezEmailConversationDetail(conversation, their_account, link, "", "", 0, *GetEmailFolderById(inbox),
                                                services));
  // Comes last because every opening after it is refused.
  ClearOauthAccessToken();
  EXPECT_FALSE(FormatKezEmailConversationDetail(conversation, account, link, "", "", 0, *GetEmailFolderById(inbox),
                                                services));
  (void)binned;
}

}  // namespace
}  // namespace kez::mailbox
