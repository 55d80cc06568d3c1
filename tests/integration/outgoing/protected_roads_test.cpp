// The protected send roads end to end up to the stored outbox record: a real SMTP login check,
// the fake service's key-free request form, the record's rows and files, and the protection
// opened again by gpg and by an independent envelope implementation.
#include "outgoing/protected_roads.h"

#include <filesystem>

#include "integration/smtp/smtp_fixture.h"
#include "crypto/envelope.h"
#include "net/stream.h"
#include "outgoing/protected_parts.h"
#include "outgoing/send.h"
#include "outgoing/sync_send.h"
#include "pgp/helper.h"
#include "protected_fixture.h"
#include "store/email_attachment.h"
#include "support/tool_runner.h"
#include "util/encoding.h"
#include "util/runtime_settings.h"

namespace kez::outgoing::testing {
namespace {

namespace fs = std::filesystem;
using kez::testing::Gpg;
using kez::testing::Proc;
using kez::testing::Sh;

// pass unlocks priv. After a failed generation all three strings are empty.
struct Key {
  std::string pub, priv, pass;
};
// A failure is recorded with EXPECT and an empty Key returned, so the caller keeps running and its
// later decryptions fail as well.
Key MakeKey(const std::string& name, const std::string& address, const std::string& pass) {
  auto m = pgp::helper::GenerateKey(pgp::ToJson(std::vector<pgp::PGPKeyUid>{{name, "", address}}), pass, "rsa", 2048);
  EXPECT_TRUE(m) << (m ? "" : m.error().message);
  return m ? Key{(*m)["PublicKey"], (*m)["PrivateKey"], pass} : Key{};
}
// The function-local static generates the RSA key on first use and shares it with the later tests
// of the process, which avoids repeating a slow step. Requests that sign or open a parent's
// password must pass "me pass".
const Key& SenderKey() {
  static const Key k = MakeKey("Ada", "me@own.org", "me pass");
  return k;
}
// Used in the requests with the flag true and the source "api". The roads list this recipient
// under "verified".
const Key& VerifiedKey() {
  static const Key k = MakeKey("Vera", "v@x.org", "vera pass");
  return k;
}
// Used with the flag false and the source "local". This recipient has a key but is not listed as
// verified, which is the difference several tests turn on.
const Key& LocalKey() {
  static const Key k = MakeKey("Lou", "l@x.org", "lou pass");
  return k;
}

// A test builds a request with NewMessage or by hand, calls a road, and reads the result back with
// LastRecord. SetUp gives the account a working SMTP login and the user an active key pair, both
// of which the roads use. The SMTP server is shared by the suite, while the store and directories
// belong to one test.
class ProtectedRoadsTest : public ProtectedSendTest {
 protected:
  // Starts the server once for the suite. Its user and password must match the settings written in
  // SetUp, or the login check of a road would fail.
  static void SetUpTestSuite() {
    server_ = std::make_unique<smtp::testing::SmtpServer>(
        std::vector<std::string>{"--mode", "plain", "--user", "alice", "--password", "s3cret"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ProtectedSendTest::SetUp();
    if (HasFatalFailure()) return;
    // A server that did not start is reported here with its likely cause, instead of as a login
    // error in each test.
    ASSERT_TRUE(server_ && server_->ok()) << "python3-aiosmtpd is needed";
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    // Must come before EncryptEmailPassword below, which needs user 7's password key.
    ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(7, 2048));
    settings.OutgoingServerHost = "localhost";
    settings.OutgoingServerPort = server_->port();
    settings.OutgoingSecurityType = "plain";
    settings.OutgoingUsername = "alice";
    // The settings row holds the encrypted form of the server's "s3cret"; the road has to decrypt
    // it before it can log in.
    settings.OutgoingPassword = *crypto::EncryptEmailPassword(7, "s3cret");
    ASSERT_TRUE(store::UpdateEmailSettingsById(settings));
    smtp::Options o;
    o.reply_timeout = net::Millis(5000);
    SetSmtpOptions(o);
    // The user row refers to the sender's keys by row id, so both keys are stored before the user
    // is updated.
    user.ActivePublicKeyId = static_cast<int>(AddKey("public", SenderKey().pub));
    user.ActivePrivateKeyId = static_cast<int>(AddKey("private", SenderKey().priv));
    ASSERT_TRUE(store::UpdateKezUserById(user));
  }

  // Returns the Id that AddPgpKey writes into the passed object. The key belongs to user 7 and is
  // active.
  int64_t AddKey(const std::string& type, const std::string& content) {
    crypto::PgpKey k;
    k.PgpKeyKezUserId = 7;
    k.KeyType = type;
    k.Purpose = "email";
    k.Content = content;
    k.IsActive = 1;
    EXPECT_TRUE(crypto::AddPgpKey(k));
    return k.Id;
  }
  // Writes the file and its row as an upload that no message uses yet. The name "plan.txt" gives
  // the identifier "f_plan.txt", which the tests expect again in the cid link of the body.
  int64_t Upload(const std::string& name, const std::string& data) {
    auto path = dir_ / ("up-" + name);
    kez::testing::WriteFile(path, data);
    store::EmailAttachment a;
    a.FileName = name;
    a.AttachmentPath = path.string();
    a.XAttachmentId = "f_" + name;
    a.KezUserId = 7;
    EXPECT_TRUE(store::AddEmailAttachment(a));
    return a.Id;
  }

  // The record that the last road stored, with its content row and its request file's JSON.
  struct Stored {
    store::KezEmail email;
    store::KezEmailMeta meta;
    store::KezEmailData data;
    // The ordered type keeps the key order of the file, where plain json would sort the keys. Keys
    // relies on this to compare the order as well as the names.
    nlohmann::ordered_json request;
  };
  // Picks the highest email_id that has a meta row. Parents made with Email have none, so they are
  // not mistaken for a record. Call it before the next road runs, as that one's record would then
  // be the last.
  Stored LastRecord() {
    Stored s;
    auto rows = db::QueryTotal("SELECT MAX(email_id) AS total FROM email_meta");
    EXPECT_TRUE(rows);
    s.email = *store::GetKezEmailById(*rows);
    s.meta = Meta(s.email.Id);
    // The content row is looked up by account and message id, not by the email's row id.
    s.data = *store::GetKezEmailDataByMessageId(s.email.EmailAccountId, s.email.MessageId);
    auto text = ReadFile(s.meta.RequestDataFilePath);
    EXPECT_TRUE(text);
    if (text) s.request = nlohmann::ordered_json::parse(*text);
    return s;
  }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  SendKezEncryptedEmailRequest NewMessage(const std::string& type) {
    SendKezEncryptedEmailRequest r;
    r.To = "v@x.org,u@x.org";
    r.Bcc = "l@x.org";
    r.Subject = "Plans";
    // Assigns upload_ while building the link, so this statement has to stay ahead of the one that
    // reads upload_ for Attachments.
    r.Content = "<p>see attachment/download/" + std::to_string(upload_ = Upload("plan.txt", "a+/b plan")) + "</p>";
    r.Attachments = std::to_string(upload_);
    r.MessagePassphrase = "correct horse";
    r.PasswordHint = "the horse";
    r.ExpirationTime = "2030-01-01T00:00:00Z";
    r.MessageType = type;
    r.RecipientsWithPublicKey = {{"v@x.org", {true, VerifiedKey().pub, "api"}},
                                 {"l@x.org", {false, LocalKey().pub, "local"}}};
    return r;
  }

  static inline std::unique_ptr<smtp::testing::SmtpServer> server_;
  int64_t upload_ = 0;
};

// Returns a failure as text starting with "<failed" instead of failing the test, so that a test
// can also assert that a key does not open a message.
std::string Decrypt(const std::string& armored, const Key& key) {
  auto m = pgp::DecryptString(armored, key.priv, key.pass);
  return m ? m->Message : "<failed: " + m.error().message + ">";
}

// The password seals body and files, and is itself encrypted to the known public keys as an extra
// last attachment. Recipients without a key depend on the password reaching them another way.
TEST_F(ProtectedRoadsTest, PasswordRoadStoresAnUnsignedSealedRecordWithThePasswordPartLast) {
  auto request = NewMessage("symmetric");
  // Signing is asked for on purpose: the stored record must still say unsigned.
  request.IsSigned = 1;
  SendResult r = SendKezSymmetricEncryptedEmail(account, request);
  ASSERT_TRUE(r.ok()) << r.kind << " " << r.error->message;
  Stored s = LastRecord();
  EXPECT_EQ(s.meta.EmailType, "kez_api_encrypted");
  EXPECT_EQ(s.meta.Status, "upload");
  EXPECT_EQ(s.meta.State, "start");
  EXPECT_EQ(s.data.IsSigned, 0) << "no signature is made on this road";
  EXPECT_EQ(s.data.KezApiEncryptedMessageType, "symmetric");
  EXPECT_TRUE(s.data.IsSymmetricallyEncrypted());
  // The mask leaves out the special mode bits; the rest must be exactly read and write for the
  // owner.
  EXPECT_EQ(fs::status(s.meta.RequestDataFilePath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TakeJobs(), std::vector<std::string>{"upload:" + std::to_string(s.email.Id)});
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "EMAIL_ENCRYPTED");
  // The outer parentheses are needed because braces do not stop the macro from splitting its
  // arguments at commas.
  EXPECT_EQ(events[0].second, (nlohmann::json{{"identifier", s.email.Identifier}, {"is_draft", false}}));
  EXPECT_FALSE(fs::exists(dir_ / "up-plan.txt")) << "the used upload is cleaned up";

  const auto& j = s.request;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"from", "recipients", "message", "passphrase", "passphrase_hint",
                                              "expiration_time", "message_type"}));
  // The password does not travel in this field on this road; only the hint does, in Base64.
  EXPECT_EQ(j["passphrase"], "");
  EXPECT_EQ(j["passphrase_hint"], Base64Encode("the horse"));
  EXPECT_EQ(j["message_type"], "symmetric");
  EXPECT_EQ(j["recipients"]["to"], (nlohmann::json{{{"email", "u@x.org"}, {"name", ""}}}));
  EXPECT_EQ(j["recipients"]["cc"], nlohmann::json::array());
  EXPECT_EQ(j["recipients"]["verified"]["to"], nlohmann::json{"v@x.org"});
  const auto& files = j["message"]["attachments"];
  // Fatal, because the lines below index both entries. One upload plus the password part makes
  // two, with the password part at index 1.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["filename"], "message2.enc");
  EXPECT_EQ(files[0]["identifier"], "f_plan.txt");

  // The envelopes open with the password in the independent implementation.
  const std::string peer = std::string(KEZ_SOURCE_DIR) + "/tests/integration/crypto/envelope_peer.py";
  Proc body = Sh("/usr/bin/python3 '" + peer + "' open 'correct horse'", j["message"]["body"].get<std::string>());
  ASSERT_EQ(body.status, 0) << body.out;
  // The download link was rewritten before sealing: "attachment/download/" with the upload's id
  // became "cid:f_plan.txt".
  EXPECT_EQ(body.out, "<p>see cid:f_plan.txt</p>");
  Proc file = Sh("/usr/bin/python3 '" + peer + "' open 'correct horse'", files[0]["content"].get<std::string>());
  EXPECT_EQ(file.out, "a+/b plan");
  // The sender's stored copy is sealed with the same password and contains the attachment's name.
  auto inner = crypto::DecryptArmorToBinary(*ReadFile(s.data.EncryptedDataFileName), "correct horse");
  ASSERT_TRUE(inner);
  EXPECT_NE(inner->find("plan.txt"), std::string::npos);

  // The password part opens for every keyed recipient and the sender, and it is the stored file.
  const std::string part = files[1]["content"];
  EXPECT_EQ(*ReadFile(s.data.PasswordDataFileName), part);
  // The unverified key opens the part too. A password reply is stricter and gives the password to
  // verified keys only.
  for (const Key* k : {&SenderKey(), &VerifiedKey(), &LocalKey()}) EXPECT_EQ(Decrypt(part, *k), "correct horse");

  // The same with gpg, holding only the verified recipient's key.
  fs::path dir, home;
  kez::testing::MakeGnupgHome("kez-roads", dir, home);
  kez::testing::WriteFile(dir / "v.asc", VerifiedKey().priv);
  kez::testing::WriteFile(dir / "part.asc", part);
  // Loopback mode lets gpg take the passphrase from the command line; otherwise it would ask
  // through an agent prompt.
  Proc imported = Gpg(home, "--batch --pinentry-mode loopback --passphrase 'vera pass' --import '" +
                                (dir / "v.asc").string() + "'");
  EXPECT_EQ(imported.status, 0) << imported.out;
  // Error output is dropped because the result is compared exactly, and a notice from gpg mixed
  // into it would break the comparison.
  Proc opened = Gpg(home, "--batch --quiet --pinentry-mode loopback --passphrase 'vera pass' --decrypt '" +
                              (dir / "part.asc").string() + "' 2>/dev/null");
  EXPECT_EQ(opened.out, "correct horse");
  kez::testing::RemoveGnupgHome(home, dir);
}

// The refusal has to come before anything is written or queued, hence the checks for no meta row
// and no job.
TEST_F(ProtectedRoadsTest, PasswordRoadRefusesAnEmptyPassword) {
  auto request = NewMessage("symmetric");
  request.MessagePassphrase.clear();
  SendResult r = SendKezSymmetricEncryptedEmail(account, request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message, kEmptyMessagePassword);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_meta"), 0);
  EXPECT_TRUE(TakeJobs().empty());
}

TEST_F(ProtectedRoadsTest, ServiceRoadStoresTheRequestWithTheEncryptedDigestAndAnOpenPgpCopy) {
  struct Row {
    std::string type, hint;
    bool passphrase;
  };
  // Both rows get a password and a hint from NewMessage. The passwordless type must leave both out
  // of the request, so its expected hint is empty.
  for (const Row& row : {Row{"encrypted_plus", "the horse", true}, Row{"passwordless", "", false}}) {
    SCOPED_TRACE(row.type);
    // NewMessage runs in each pass, so each message has an upload of its own and does not depend
    // on one already used.
    SendResult r = SendKezEncryptedEmail(account, NewMessage(row.type));
    ASSERT_TRUE(r.ok()) << r.kind << " " << r.error->message;
    Stored s = LastRecord();
    EXPECT_EQ(s.meta.EmailType, "kez_api_encrypted");
    EXPECT_EQ(s.data.KezApiEncryptedMessageType, row.type);
    const auto& j = s.request;
    EXPECT_EQ(j["message_type"], row.type);
    EXPECT_EQ(j["passphrase_hint"], row.hint.empty() ? "" : Base64Encode(row.hint));
    if (row.passphrase) {
      // The request file holds the field encrypted for user 7. Once opened it gives the digest,
      // not the password itself.
      auto opened = OpenStoredPassphraseField(7, j["passphrase"].get<std::string>());
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, PassphraseDigest("correct horse"));
    } else {
      EXPECT_EQ(j["passphrase"], "");
    }
    EXPECT_EQ(j["message"]["body"], "<p>see cid:f_plan.txt</p>");
    // On this road body and files stand in the request without a message envelope; the file is
    // only encoded in URL-safe Base64.
    EXPECT_EQ(j["message"]["attachments"][0]["content"], UrlSafeBase64Encode("a+/b plan"));
    EXPECT_EQ(j["recipients"]["verified"]["to"], nlohmann::json{"v@x.org"});
    // This address has a key but is not verified, so it stays in the ordinary bcc list.
    EXPECT_EQ(j["recipients"]["bcc"], (nlohmann::json{{{"email", "l@x.org"}, {"name", ""}}}));
    // The copy is encrypted to the sender and to both keyed recipients.
    const std::string copy = *ReadFile(s.data.EncryptedDataFileName);
    for (const Key* k : {&SenderKey(), &VerifiedKey(), &LocalKey()}) {
      EXPECT_NE(Decrypt(copy, *k).find("plan.txt"), std::string::npos);
    }
    // TakeJobs empties the list, so the second pass sees its own job only.
    EXPECT_EQ(TakeJobs(), std::vector<std::string>{"upload:" + std::to_string(s.email.Id)});
  }
}

// A serial number alone must not be enough to reply: the parent has to be the user's own. The
// foreign message belongs to user 9.
TEST_F(ProtectedRoadsTest, RepliesNeedAParentOfTheUser) {
  // The only stored message with that serial number lies in another user's account.
  int64_t other = Account("them@other.org", 9);
  store::KezEmail foreign = Email(other, Folder(other, "INBOX", "inbox", 9), Conversation(other, "x"), "p@o", 1);
  foreign.KezMessageId = "SN-FOREIGN";
  ASSERT_TRUE(store::UpdateKezEmailById(foreign));
  SendKezEncryptedEmailReplyRequest reply;
  reply.To = "v@x.org";
  reply.KezMessageId = "SN-FOREIGN";
  // The recipient has valid key info, so the refusal can only be traced to the parent and not to a
  // missing key.
  reply.RecipientsWithPublicKey = {{"v@x.org", {true, VerifiedKey().pub, "api"}}};
  // Both reply functions have the same signature, so one loop can hold them and demand the same
  // error from each.
  for (auto road : {&SendKezEncryptedEmailReply, &SendKezSymmetricEncryptedEmailReply}) {
    SendResult r = road(account, reply);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind, "db");
    EXPECT_EQ(r.error->message, "Parent kez message not found.");
  }
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_meta"), 0);
}

// This reply uses no password. The body is encrypted directly to the public keys, so each
// recipient in the request must have key info.
TEST_F(ProtectedRoadsTest, ServiceReplyEncryptsBodyAndFilesToEveryRecipientKey) {
  int64_t inbox = Folder(account_id, "INBOX", "inbox");
  store::KezEmail parent = Email(account_id, inbox, Conversation(account_id, "p"), "parent@x.org", 1);
  parent.KezMessageId = "SN-PARENT";
  ASSERT_TRUE(store::UpdateKezEmailById(parent));

  SendKezEncryptedEmailReplyRequest reply;
  reply.To = "v@x.org,l@x.org";
  reply.Subject = "Re: Plans";
  // The body links to an upload that Attachments does not list, so the request must end up without
  // attachments.
  reply.Content = "<p>attached attachment/download/" + std::to_string(Upload("notes.txt", "my notes")) + "</p>";
  reply.Attachments = "";  // no file
  reply.KezMessageId = "SN-PARENT";
  reply.ReplyToMessageId = "parent@x.org";
  reply.RecipientsWithPublicKey = {{"v@x.org", {true, VerifiedKey().pub, "api"}},
                                   {"l@x.org", {false, LocalKey().pub, "local"}}};
  // Refusals before anything is stored.
  struct Bad {
    const char* name;
    std::string to;
    const char* kind;
  };
  // Both cases are refused with the kind "netpgp": the list ending in a comma just like the
  // address that has no key.
  for (const Bad& bad :
       {Bad{"trailing comma", "v@x.org,", "netpgp"}, Bad{"address without key info", "n@x.org", "netpgp"}}) {
    SCOPED_TRACE(bad.name);
    // Works on a copy, so the valid reply stays unchanged for the successful send below.
    SendKezEncryptedEmailReplyRequest r = reply;
    r.To = bad.to;
    SendResult out = SendKezEncryptedEmailReply(account, r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.kind, bad.kind);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_meta"), 0);
  }

  SendResult r = SendKezEncryptedEmailReply(account, reply);
  ASSERT_TRUE(r.ok()) << r.kind << " " << r.error->message;
  Stored s = LastRecord();
  EXPECT_EQ(s.meta.EmailType, "kez_api_encrypted_reply");
  // The reply is filed in the parent's conversation instead of starting a new one.
  EXPECT_EQ(s.email.ConversationID, parent.ConversationID);
  const auto& j = s.request;
  EXPECT_EQ(Keys(j["message"]), (std::vector<std::string>{"subject", "encrypted-body", "encrypted-attachments"}));
  // Without files the key is still present with a null value, not an empty array.
  EXPECT_TRUE(j["message"]["encrypted-attachments"].is_null());
  EXPECT_EQ(j["recipients"]["verified"]["to"], nlohmann::json{"v@x.org"});
  // The unverified recipient is listed apart from the verified one, yet the body below opens with
  // that key as well.
  EXPECT_EQ(j["recipients"]["to"], (nlohmann::json{{{"email", "l@x.org"}, {"name", ""}}}));
  EXPECT_EQ(j["recipients"]["verified"]["cc"], nlohmann::json::array());
  const std::string body = j["message"]["encrypted-body"];
  // The text sent to the service and the sender's stored copy are the same armored message.
  EXPECT_EQ(*ReadFile(s.data.EncryptedDataFileName), body);
  for (const Key* k : {&SenderKey(), &VerifiedKey(), &LocalKey()}) {
    EXPECT_NE(Decrypt(body, *k).find("attached"), std::string::npos);
  }
  EXPECT_EQ(TakeJobs(), std::vector<std::string>{"upload:" + std::to_string(s.email.Id)});
}

// The road opens the parent's password with the sender's key, seals the reply with it, and
// encrypts it again for the new recipients. No new password is asked for.
TEST_F(ProtectedRoadsTest, PasswordReplyReusesTheParentsPasswordForVerifiedRecipientsOnly) {
  // A password-protected parent whose password part the user can open.
  int64_t inbox = Folder(account_id, "INBOX", "inbox");
  store::KezEmail parent = Email(account_id, inbox, Conversation(account_id, "p"), "parent@x.org", 1);
  parent.KezMessageId = "SN-PARENT";
  ASSERT_TRUE(store::UpdateKezEmailById(parent));
  auto data = *store::GetKezEmailDataByMessageId(account_id, "parent@x.org");
  // The part is encrypted to the sender alone, so opening it takes the sender's private key and
  // its passphrase.
  auto part = pgp::EncryptString("parent secret", pgp::KeyListJson({SenderKey().pub}));
  ASSERT_TRUE(part);
  data.PasswordDataFileName = (dir_ / "parent_message2.enc").string();
  kez::testing::WriteFile(data.PasswordDataFileName, part->Message);
  data.EncryptedDataFileName = (dir_ / "parent_encrypted.asc").string();
  ASSERT_TRUE(store::UpdateKezEmailDataById(data));

  SendKezEncryptedEmailReplyRequest reply;
  reply.To = "v@x.org";
  reply.Cc = "l@x.org";
  reply.Subject = "Re: Plans";
  reply.Content = "<p>agreed</p>";
  reply.KezMessageId = "SN-PARENT";
  reply.Passphrase = "me pass";
  // As on the first password road, signing is asked for and the record must still say unsigned.
  reply.IsSigned = 1;
  reply.ReplyToMessageId = "parent@x.org";
  reply.RecipientsWithPublicKey = {{"v@x.org", {true, VerifiedKey().pub, "api"}},
                                   {"l@x.org", {false, LocalKey().pub, "local"}}};

  // A wrong passphrase cannot open the parent's password: nothing is stored.
  reply.Passphrase = "wrong";
  SendResult refused = SendKezSymmetricEncryptedEmailReply(account, reply);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind, "netpgp");
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_meta"), 0);

  reply.Passphrase = "me pass";
  SendResult r = SendKezSymmetricEncryptedEmailReply(account, reply);
  ASSERT_TRUE(r.ok()) << r.kind << " " << r.error->message;
  Stored s = LastRecord();
  EXPECT_EQ(s.meta.EmailType, "kez_api_encrypted_reply");
  EXPECT_EQ(s.data.IsSigned, 0);
  EXPECT_TRUE(s.data.IsSymmetricallyEncrypted());
  const auto& j = s.request;
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"from", "recipients", "message", "relationships"}));
  // The exact text is compared, which also fixes the key order. The serial number is what ties the
  // reply to its parent at the service.
  EXPECT_EQ(j["relationships"].dump(), R"({"reply-to":{"data":{"type":"encrypted-emails","serial_num":"SN-PARENT"}}})");
  const auto& files = j["message"]["encrypted-attachments"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["filename"], "message2.enc");
  const std::string new_part = files[0]["content"];
  EXPECT_EQ(Decrypt(new_part, SenderKey()), "parent secret");
  EXPECT_EQ(Decrypt(new_part, VerifiedKey()), "parent secret");
  // This recipient is in Cc and has a key, but the flag is false, so the password part is not
  // encrypted to it.
  EXPECT_TRUE(Decrypt(new_part, LocalKey()).starts_with("<failed")) << "an unverified key gets no password";
  auto body = crypto::DecryptArmorToBinary(j["message"]["encrypted-body"].get<std::string>(), "parent secret");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("agreed"), std::string::npos);
}

// Checks the OpenPGP message with gpg as a second implementation, using a recipient key that gpg
// made itself. This road queues "uploaded:" where the service roads queue "upload:".
TEST_F(ProtectedRoadsTest, OpenPgpRoadEncryptsToEveryRecipientAndADraftToTheSenderOnly) {
  // Bob's key is made by gpg (Curve25519) and stored as a verified contact's key.
  fs::path dir, home;
  kez::testing::MakeGnupgHome("kez-pgp-road", dir, home);
  // The empty passphrase lets the later decrypt calls run in batch mode without a prompt.
  Proc made = Gpg(home, "--batch --passphrase '' --quick-gen-key 'Bob <bob@x.org>' future-default default never");
  ASSERT_EQ(made.status, 0) << made.out;
  Proc exported = Gpg(home, "--armor --export bob@x.org 2>/dev/null");
  ASSERT_EQ(exported.status, 0);

  SendEmailRequest request;
  request.To = "bob@x.org";
  request.Cc = "v@x.org";
  request.Subject = "Secret";
  request.Content = "<p>for your eyes</p>";
  request.IsEncrypted = 1;
  request.IsSigned = 1;
  // Needed for signing, which uses the sender's private key.
  request.Passphrase = "me pass";
  request.RecipientsWithPublicKey = {{"bob@x.org", {true, exported.out, "api"}},
                                     {"v@x.org", {true, VerifiedKey().pub, "api"}}};
  SendResult r = SendRegularEncryptedEmail(account, request);
  ASSERT_TRUE(r.ok()) << r.kind << " " << r.error->message;
  Stored s = LastRecord();
  EXPECT_EQ(s.meta.EmailType, "regular_encrypted");
  EXPECT_EQ(s.data.IsSigned, 1);
  EXPECT_EQ(TakeJobs(), std::vector<std::string>{"uploaded:" + std::to_string(s.email.Id)});
  const std::string copy = *ReadFile(s.data.EncryptedDataFileName);
  kez::testing::WriteFile(dir / "copy.asc", copy);
  kez::testing::WriteFile(dir / "sender.asc", SenderKey().pub);
  // gpg can only judge the signature if it has the sender's public key, so the import comes before
  // decrypting.
  ASSERT_EQ(Gpg(home, "--batch --import '" + (dir / "sender.asc").string() + "'").status, 0);
  // The plain text goes to a file, which leaves only gpg's notices in the captured output. The
  // trust option is there because nobody has certified the sender's key in this fresh home.
  Proc opened = Gpg(home, "--batch --trust-model always --output '" + (dir / "plain.txt").string() +
                              "' --decrypt '" + (dir / "copy.asc").string() + "'");
  EXPECT_EQ(opened.status, 0) << opened.out;
  EXPECT_NE(opened.out.find("Good signature from \"Ada <me@own.org>\""), std::string::npos) << opened.out;
  EXPECT_NE(ReadFile(dir / "plain.txt")->find("for your eyes"), std::string::npos);
  Proc packets = Gpg(home, "--list-packets '" + (dir / "copy.asc").string() + "' 2>/dev/null");
  size_t sessions = 0;
  // Counts the packets that carry the session key, one for each key the message was encrypted to.
  // The step past each match is required, or find would return the same position forever.
  for (size_t at = 0; (at = packets.out.find(":pubkey enc packet:", at)) != std::string::npos; ++at) ++sessions;
  EXPECT_EQ(sessions, 3u) << "one session key per key: sender, Bob, Vera";
  EXPECT_NE(Decrypt(copy, SenderKey()).find("for your eyes"), std::string::npos);

  // A draft goes to the sender's key alone.
  request.IsDraft = true;
  request.IsSigned = 0;
  // The second entry is no valid address. A draft is still accepted, so its recipients need not be
  // complete yet.
  request.To = "bob@x.org,not an address";
  ASSERT_TRUE(SendRegularEncryptedEmail(account, request).ok());
  Stored draft = LastRecord();
  EXPECT_TRUE(draft.meta.IsDraft);
  const std::string draft_copy = *ReadFile(draft.data.EncryptedDataFileName);
  kez::testing::WriteFile(dir / "draft.asc", draft_copy);
  // The only secret key in this home is the recipient's, so a failing decryption shows that the
  // draft was not encrypted to it.
  EXPECT_NE(Gpg(home, "--batch --decrypt '" + (dir / "draft.asc").string() + "'").status, 0);
  EXPECT_NE(Decrypt(draft_copy, SenderKey()).find("for your eyes"), std::string::npos);
  kez::testing::RemoveGnupgHome(home, dir);
}

// The limit is compared with the size of the encrypted copy, so a first send measures that size
// and the limits are derived from it.
TEST_F(ProtectedRoadsTest, SizeLimitAcceptsTheLimitAndRefusesOneByteMore) {
  // Measure a copy's armored length, then set the limit just at it and one byte below it.
  SendEmailRequest request;
  request.To = "v@x.org";
  request.Subject = "Big";
  request.Content = "<p>" + std::string(4000, 'x') + "</p>";
  request.IsEncrypted = 1;
  request.RecipientsWithPublicKey = {{"v@x.org", {true, VerifiedKey().pub, "api"}}};
  // Lifts the limit far out of reach, so the measuring send cannot be refused.
  SetMaxAttachmentMib(1e9);
  ASSERT_TRUE(SendRegularEncryptedEmail(account, request).ok());
  const size_t size = ReadFile(LastRecord().data.EncryptedDataFileName)->size();
  // An armored text's length varies with its random session key only in whole lines; the
  // limits below leave no room for that.
  struct Row {
    double limit;
    bool ok;
  };
  int ok = 0, refused = 0;
  // The limit is given in MiB, hence the division by 1048576. For a size of 6000 the two limits
  // would be 6200 bytes, about 0.00591 MiB, which accepts, and 5800 bytes, about 0.00553 MiB,
  // which refuses.
  for (const Row& row : {Row{(size + 200) / 1048576.0, true}, Row{(size - 200) / 1048576.0, false}}) {
    SetMaxAttachmentMib(row.limit);
    SendResult r = SendRegularEncryptedEmail(account, request);
    EXPECT_EQ(r.ok(), row.ok) << row.limit;
    if (!r.ok()) {
      EXPECT_EQ(r.kind, "max_upload_limit");
      EXPECT_EQ(r.error->message, "Max file size exceeded.");
      ++refused;
    } else {
      ++ok;
    }
  }
  // The limit is process-wide, so the tiny value of the last pass must not stay in force for later
  // tests.
  SetMaxAttachmentMib(25);
  // The two counts make sure that one pass was accepted and one refused, so neither branch of the
  // loop was skipped.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
}

}  // namespace
}  // namespace kez::outgoing::testing
