// Sending end to end against the SMTP test server and a real Dovecot, driven through the send
// operations and the job bodies: delivery with its envelope, copies into Sent and Drafts, the
// signed road checked by gpg, providers that file sent mail themselves, and the faults that must
// never deliver twice or lose a message.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "crypto/pgp_key.h"
#include "jobs/kinds.h"
#include "jobs/operations.h"
#include "jobs/outgoing_kinds.h"
#include "integration/outgoing/outgoing_fixture.h"
#include "integration/smtp/smtp_fixture.h"
#include "outgoing/outbox.h"
#include "outgoing/send.h"
#include "outgoing/sync_send.h"
#include "store/folder_sync_state.h"
#include "util/ids.h"
#include "pgp/helper.h"
#include "support/earlier_store.h"
#include "support/dovecot_server.h"
#include "support/held_proxy.h"
#include "support/scripted_peer.h"
#include "support/loaded_wait.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::outgoing {
namespace {

using namespace std::chrono_literals;

// A session of the test's own, dialled afresh for each look at the server: a renumbering ends the
// sessions that had the folder selected, and a pooled connection may be one of them.
Result<std::shared_ptr<imap::Client>> FreshSession(int64_t account_id) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return Fail(account.error());
  return accounts::DialImapAccount(*account, "test");
}
using smtp::testing::SmtpServer;
using testing::kUser;
using testing::OutgoingStore;

const std::string kSmtpPassword = "smtp-Secret-4410";
const std::string kImapPassword = "imap-Secret-9921";

struct ServerCopy {
  std::vector<std::string> flags;
  std::string body;
};

class DeliveryTest : public OutgoingStore {
 protected:
  static void SetUpTestSuite() {
    OpenStore();
    auto s = testsupport::DovecotServer::Start({"ann:" + kImapPassword, "bob:" + kImapPassword});
    ASSERT_TRUE(s) << s.error().message;
    dovecot_ = std::move(*s);
    accounts::SetImapDeadlines({5s, 10s});
  }
  static void TearDownTestSuite() {
    accounts::DeleteAllImapConnectionPools();
    accounts::SetImapDeadlines({});
    dovecot_.reset();
    CloseStore();
  }
  void SetUp() override {
    ASSERT_TRUE(dovecot_) << "dovecot did not start";
    OutgoingStore::SetUp();
    smtp::Options o;
    o.connect_timeout = 2000ms;
    o.reply_timeout = 5000ms;
    SetSmtpOptions(o);
  }
  void TearDown() override {
    SetSmtpOptions({});
    OutgoingStore::TearDown();
  }

  // An account sending through `smtp` and filing into Dovecot; its server folders start empty.
  store::EmailAccount MailAccount(const SmtpServer& smtp, const std::string& provider = "") {
    return MailAccountAt(smtp.port(), provider);
  }
  // `user`: the Dovecot user whose mail the account reads.
  store::EmailAccount MailAccountAt(int smtp_port, const std::string& provider = "", const std::string& user = "ann") {
    AccountSpec spec;
    spec.address = user + "@example.org";
    spec.imap_user = user;
    spec.smtp_port = smtp_port;
    spec.imap_port = dovecot_->plain_port();
    spec.smtp_password = kSmtpPassword;
    spec.imap_password = kImapPassword;
    spec.provider = provider;
    auto account = Account(spec);
    auto conn = FreshSession(account.Id);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) return account;
    for (const char* folder : {"Sent", "Drafts"}) {
      (void)(*conn)->Delete(folder);
      EXPECT_TRUE((*conn)->Create(folder));
    }
    return account;
  }
  // A case of a table starts without messages, queued jobs or events.
  void ClearRecords() {
    ASSERT_TRUE(db::Exec("DELETE FROM email"));
    rec_.jobs.clear();
    rec_.events.clear();
  }
  static std::vector<std::string> SmtpArgs() { return {"--user", "ann@example.org", "--password", kSmtpPassword}; }

  std::vector<ServerCopy> ServerFolder(int64_t account, const std::string& folder) {
    std::vector<ServerCopy> out;
    auto conn = FreshSession(account);
    EXPECT_TRUE(conn);
    if (!conn) return out;
    auto st = (*conn)->Select(folder, true);
    EXPECT_TRUE(st);
    if (!st || st->messages == 0) return out;
    imap::SeqSet all;
    all.AddRange(1, st->messages);
    EXPECT_TRUE((*conn)->Fetch(all, {"FLAGS", "BODY.PEEK[]"}, false, [&](imap::FetchMessage&& m) -> Status {
      ServerCopy c;
      if (m.flags) {
        for (const auto& f : *m.flags) {
          if (f != "\\Recent") c.flags.push_back(f);
        }
      }
      if (auto* b = m.Section("")) c.body = *b;
      out.push_back(std::move(c));
      return Ok();
    }));
    return out;
  }

  // Sends the form and runs its delivery; gives the copy job the delivery queued (none fails the
  // test at the caller's ASSERT).
  std::optional<testing::QueuedJob> DeliverAndTakeCopyJob(const store::EmailAccount& account, const SendEmailRequest& form) {
    EXPECT_TRUE(SendEmail(account, form).ok());
    auto delivery = NextJob();
    EXPECT_TRUE(delivery);
    if (!delivery) return std::nullopt;
    EXPECT_TRUE(Run(*delivery));
    return NextJob();
  }

  static SendEmailRequest Form() {
    SendEmailRequest r;
    r.To = "bob@example.org";
    r.Cc = "carol@example.org";
    r.Bcc = "dave@example.org";
    r.Subject = "Numbers";
    r.Content = "<p>Hello <b>Bob</b></p>";
    return r;
  }

  static inline std::unique_ptr<testsupport::DovecotServer> dovecot_;
};

TEST_F(DeliveryTest, PlainMessageArrivesOnceAndItsCopyIsInSent) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto sent = SendEmail(account, Form());
  ASSERT_TRUE(sent.ok()) << sent.kind << " " << sent.error->message;
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;

  auto delivered = smtp.Messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].meta["rcpt_tos"],
            nlohmann::json({"bob@example.org", "carol@example.org", "dave@example.org"}));
  EXPECT_EQ(delivered[0].meta["mail_from"], "ann@example.org");
  EXPECT_EQ(delivered[0].eml.find("Bcc:"), std::string::npos);
  EXPECT_EQ(delivered[0].eml.find("dave@example.org"), std::string::npos);

  auto copies = ServerFolder(account.Id, "Sent");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(copies[0].body.find("dave@example.org"), std::string::npos);
  EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"EMAIL_SENT"});

  // The record is finished: the row sits in Sent as a server copy, the meta row is gone.
  auto row = *store::GetKezEmailById(
      *db::QueryTotal("SELECT id AS total FROM email WHERE email_account_id = " + std::to_string(account.Id)));
  EXPECT_EQ(row.FolderId, sent_);
  EXPECT_FALSE(row.IsLocal);
  EXPECT_EQ(row.IsDraft, 0);
  // The conversation is linked to Sent, and no longer to Drafts, which holds none of it.
  const std::string links = "SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE conversation_id = " +
                            std::to_string(row.ConversationID) + " AND folder_id = ";
  EXPECT_EQ(Total(links + std::to_string(sent_)), 1);
  EXPECT_EQ(Total(links + std::to_string(drafts_)), 0);
  // The Sent folder is read again shortly after the copy, on a thread of its own.
  EXPECT_TRUE(kez::testing::WaitForSignal([&] {
    std::lock_guard lk(rec_.mu);
    return std::find(rec_.reloads.begin(), rec_.reloads.end(), "Sent") != rec_.reloads.end();
  }));
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_meta"), 0);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM saved_email_user"), 3);
}

TEST_F(DeliveryTest, SignedMessageVerifiesWithGpg) {
  auto pair = pgp::helper::GenerateKey(R"(["Ann <ann@example.org>"])", "key-pass", "rsa", 2048);
  ASSERT_TRUE(pair) << pair.error().message;
  auto keys = pgp::KeyPairFromMap(*pair);
  crypto::PgpKey priv;
  priv.Content = keys.PrivateKey;
  ASSERT_TRUE(crypto::AddPgpKey(priv));
  auto user = *store::GetKezUserByKezId(kUser);
  user.ActivePrivateKeyId = static_cast<int>(priv.Id);
  ASSERT_TRUE(store::UpdateKezUserById(user));

  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto form = Form();
  form.IsSigned = 1;
  form.Passphrase = "wrong";
  auto refused = SendEmail(account, form);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind, "netpgp");
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0) << "nothing stored for a wrong passphrase";

  form.Passphrase = "key-pass";
  auto sent = SendEmail(account, form);
  ASSERT_TRUE(sent.ok()) << sent.error->message;
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  auto delivered = smtp.Messages();
  ASSERT_EQ(delivered.size(), 1u);
  const std::string& eml = delivered[0].eml;

  // The signed part is the body of the text/plain part; the signature is the signature part.
  auto part_body = [&](const std::string& type) -> std::string {
    size_t at = eml.find("Content-Type: " + type);
    if (at == std::string::npos) return "";
    size_t start = eml.find("\r\n\r\n", at);
    size_t end = eml.find("\r\n--", start + 4);
    return eml.substr(start + 4, end - start - 4);
  };
  const std::string text = part_body("text/plain");
  std::string signature_b64 = part_body("application/pgp-signature");
  signature_b64 = ReplaceAll(ReplaceAll(signature_b64, "\r", ""), "\n", "");
  auto decoded = Base64Decode(signature_b64);
  ASSERT_TRUE(decoded);
  const std::string signature = *decoded;
  ASSERT_FALSE(text.empty());
  ASSERT_NE(signature.find("BEGIN PGP SIGNATURE"), std::string::npos);

  const auto gnupg = dir_ / "gnupg";
  std::filesystem::create_directories(gnupg);
  std::filesystem::permissions(gnupg, std::filesystem::perms::owner_all);
  std::ofstream(gnupg / "pub.asc") << keys.PublicKey;
  std::ofstream(gnupg / "text", std::ios::binary) << text;
  std::ofstream(gnupg / "text.asc", std::ios::binary) << signature;
  const std::string env = "GNUPGHOME=" + gnupg.string() + " ";
  ASSERT_EQ(smtp::testing::RunCommand(env + "gpg --batch --quiet --import " + (gnupg / "pub.asc").string() + " 2>&1").first, 0);
  auto verify = smtp::testing::RunCommand(env + "gpg --batch --verify " + (gnupg / "text.asc").string() + " " +
                                          (gnupg / "text").string() + " 2>&1");
  EXPECT_EQ(verify.first, 0) << verify.second;
  std::ofstream(gnupg / "text", std::ios::binary) << text << "tampered";
  auto tampered = smtp::testing::RunCommand(env + "gpg --batch --verify " + (gnupg / "text.asc").string() + " " +
                                            (gnupg / "text").string() + " 2>&1");
  EXPECT_NE(tampered.first, 0);
  (void)smtp::testing::RunCommand(env + "gpgconf --kill all 2>/dev/null");
}

// Filing a draft is IMAP's work alone: with the outgoing server gone after the save, it is
// filed all the same and nothing reports a failed send.
TEST_F(DeliveryTest, DraftLandsInDraftsAndNothingIsSent) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  for (bool smtp_gone : {false, true}) {
    SCOPED_TRACE(smtp_gone ? "outgoing server gone after the save" : "outgoing server up");
    for (const char* t : {"folder", "email", "email_meta"}) ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    rec_.jobs.clear();
    rec_.events.clear();
    auto account = MailAccount(smtp);
    auto form = Form();
    form.IsDraft = true;
    form.To = "";
    ASSERT_TRUE(SendEmail(account, form).ok());
    if (smtp_gone) {
      const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
      ::close(closed);  // nothing listens there: every connection is refused
      ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?",
                           {db::V(static_cast<int64_t>(ntohs(addr.sin_port)))}));
    }
    for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
    auto drafts = ServerFolder(account.Id, "Drafts");
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].flags, std::vector<std::string>{"\\Draft"});
    EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"DRAFT_SAVED"});
    EXPECT_TRUE(ServerFolder(account.Id, "Sent").empty());
    EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(account.Id)->IsAuthenticated, 1);
    // Filed without its UID (no pass has read Drafts), the draft is not marked as waiting: the
    // reconciliation never takes it for a second copy, since a later form names it.
    auto row = *store::GetKezEmailById(
        *db::QueryTotal("SELECT id AS total FROM email WHERE email_account_id = " + std::to_string(account.Id)));
    EXPECT_EQ(row.FolderId, drafts_);
    EXPECT_EQ(row.UniqueIdentifier, "");
    EXPECT_EQ(store::GetKezEmailWaitingRoad(row.Id).value_or(store::WaitingRoad::Unknown), std::nullopt);
  }
  EXPECT_TRUE(smtp.Messages().empty());
}

TEST_F(DeliveryTest, ProviderThatFilesSentMailGetsNoAppend) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  for (bool sent_known : {true, false}) {
    SCOPED_TRACE(sent_known ? "Sent folder known" : "no Sent folder");
    ASSERT_TRUE(db::Exec("DELETE FROM folder"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_meta"));
    auto account = MailAccount(smtp, "gmail");
    if (!sent_known) {
      ASSERT_TRUE(db::Exec("DELETE FROM folder WHERE folder_type = 'sent'"));
    }
    ASSERT_TRUE(SendEmail(account, Form()).ok());
    const auto email_id = rec_.jobs.front().email_id;
    const std::string request_file = Meta(email_id).RequestDataFilePath;
    ASSERT_TRUE(std::filesystem::exists(request_file));
    for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(ServerFolder(account.Id, "Sent").empty());
    EXPECT_FALSE(std::filesystem::exists(request_file)) << "a finished record keeps no request";
    auto row = *store::GetKezEmailById(email_id);
    if (sent_known) {
      EXPECT_EQ(row.FolderId, sent_);
      EXPECT_FALSE(store::GetKezEmailMetaByEmailId(email_id));
    } else {
      EXPECT_EQ(row.FolderId, drafts_);
      auto meta = Meta(email_id);
      EXPECT_EQ(meta.Status + "/" + meta.State, "imap/imap");
    }
  }
  EXPECT_EQ(smtp.Messages().size(), 2u);
}

TEST_F(DeliveryTest, RefusedRecipientFailsEachAttemptAndLeavesOneDraftsCopy) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto form = Form();
  form.Cc = "reject@example.org";
  ASSERT_TRUE(SendEmail(account, form).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  // Three attempts as the queue makes them; only the last one files the copy.
  for (bool last : {false, false, true}) {
    Status st = Run(*job, last);
    EXPECT_FALSE(st);
  }
  EXPECT_EQ(rec_.Count("EMAIL_SEND_FAILED"), 3);
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(smtp.Messages().empty());
  EXPECT_EQ(ServerFolder(account.Id, "Drafts").size(), 1u);
  EXPECT_EQ(Meta(job->email_id).State, "start") << "a refused message goes back to where it was";
}

TEST_F(DeliveryTest, DroppedConnectionAfterTheAcceptedMessageIsNoFailure) {
  auto args = SmtpArgs();
  args.push_back("--drop-after-data");
  SmtpServer smtp(args);
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  Status first = Run(*job);
  EXPECT_TRUE(first) << first.error().message;
  EXPECT_EQ(Meta(job->email_id).State, "smtp");
  // A second run of the same job (a retry, a double schedule) is refused by the guard.
  EXPECT_TRUE(Run(*job));
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(rec_.Count("EMAIL_SENT"), 1);
}

TEST_F(DeliveryTest, AnAttemptCutDuringDataIsNotSentAgainAfterARestart) {
  // The server stores the message but answers DATA too late: the attempt times out not knowing
  // whether the message was taken, as a killed process would after DATA. The answer comes long
  // after the test; the bound on every reply is one that the server's other answers meet on a
  // busy machine.
  auto args = SmtpArgs();
  args.insert(args.end(), {"--delay-data-reply", "600"});
  SmtpServer smtp(args);
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  smtp::Options o;
  o.reply_timeout = 3000ms;
  SetSmtpOptions(o);
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  // An attempt with others after it: the next one settles the record.
  EXPECT_FALSE(Run(*job, false));
  EXPECT_EQ(Meta(job->email_id).State, "sending");
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_TRUE(rec_.EventNames().empty()) << "neither sent nor failed is known yet";
  EXPECT_TRUE(rec_.jobs.empty()) << "no Drafts copy of a message that may have gone";

  // The restart: the sweep finds the record and queues its delivery, which does not send. That
  // holds also when its job has used up its attempts: settling it never sends.
  jobs::Task used_up;
  used_up.Topic = "UploadedEmailsTask";
  used_up.Input = "{\"EmailId\":" + std::to_string(job->email_id) + "}";
  used_up.Status = "failed";
  jobs::TaskQueue queue;
  ASSERT_TRUE(queue.Publish(used_up));
  ASSERT_TRUE(*jobs::OutgoingAttemptsUsedUp(job->email_id));
  rec_.jobs.clear();
  SetSmtpOptions({});
  auto swept = SweepOutbox(kUser);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(smtp.Messages().size(), 1u) << "exactly one delivery";
  EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"EMAIL_SENT"});
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_meta"), 0);
}

TEST_F(DeliveryTest, ACutSessionCountsAsSentOnlyOnceThePeerMayHoldTheMessage) {
  using Cut = kez::testing::ScriptedPeer::SmtpCut;
  // Answers everything: the attempt after the cut.
  kez::testing::ScriptedPeer whole(Cut::Never);
  ASSERT_NE(whole.port(), 0);
  struct Case {
    std::string name;
    Cut cut;
    bool large;  // a body the kernel cannot take in one go, so the cut lands while it is written
    bool first_ok;
    std::string state_after_cut;
    std::vector<std::string> events_after_cut;
    int sent_again;  // messages the whole peer takes on the next attempt
  };
  const Case cases[] = {
      {"before MAIL FROM", Cut::AtMail, false, false, "upload/start", {"EMAIL_SEND_FAILED"}, 1},
      {"after every RCPT, at DATA", Cut::AtData, false, false, "upload/start", {"EMAIL_SEND_FAILED"}, 1},
      {"during the body", Cut::InBody, true, false, "upload/start", {"EMAIL_SEND_FAILED"}, 1},
      // The whole message went out and no answer came: the peer may hold it, so it is not sent
      // again and the next attempt reports it.
      {"after the final dot, no reply", Cut::AfterEnd, false, false, "upload/sending", {}, 0},
      {"after the 250", Cut::AfterAccept, false, true, "upload/smtp", {"EMAIL_SENT"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email_meta"));
    rec_.events.clear();
    rec_.jobs.clear();
    kez::testing::ScriptedPeer peer(c.cut);
    ASSERT_NE(peer.port(), 0);
    AccountSpec spec;
    spec.smtp_port = peer.port();
    spec.imap_port = dovecot_->plain_port();
    spec.imap_password = kImapPassword;
    auto account = Account(spec);
    auto form = Form();
    if (c.large) {
      form.Content.clear();
      for (int line = 0; line < 25000; ++line) form.Content += "<p>" + std::string(72, 'x') + "</p>\n";
    }
    ASSERT_TRUE(SendEmail(account, form).ok());
    auto job = NextJob();
    ASSERT_TRUE(job);
    const int before = whole.messages_accepted();

    Status first = Run(*job, false);
    EXPECT_EQ(static_cast<bool>(first), c.first_ok) << (first ? "" : first.error().message);
    auto meta = Meta(job->email_id);
    EXPECT_EQ(meta.Status + "/" + meta.State, c.state_after_cut);
    EXPECT_EQ(rec_.EventNames(), c.events_after_cut);
    EXPECT_EQ(peer.messages_accepted(), c.cut == Cut::AfterAccept ? 1 : 0);
    if (c.cut == Cut::AfterEnd) {
      EXPECT_EQ(peer.messages_ended(), 1);
    }
    if (!c.first_ok && c.cut != Cut::AfterEnd) {
      EXPECT_EQ(peer.messages_ended(), 0) << "the message was never ended";
      EXPECT_TRUE(rec_.jobs.empty()) << "a Drafts copy only after the last attempt";
    }

    // The queue's next attempt, now against a peer that answers: a message that cannot have
    // been taken is sent as if for the first time; one the first peer may hold is not.
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ? WHERE email_account_id = ?",
                         {db::V(static_cast<int64_t>(whole.port())), db::V(account.Id)}));
    rec_.events.clear();
    Status again = Run(*job, false);
    EXPECT_TRUE(again) << again.error().message;
    EXPECT_EQ(whole.messages_accepted() - before, c.sent_again);
    meta = Meta(job->email_id);
    EXPECT_EQ(meta.Status + "/" + meta.State, "upload/smtp");
    EXPECT_EQ(rec_.EventNames(), c.cut == Cut::AfterAccept ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"EMAIL_SENT"});
  }
}

TEST_F(DeliveryTest, ARestartAfterTheAttemptsAreUsedUpSendsNothing) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  // Two records: one the server refuses three times, one whose first attempt failed and whose
  // job waits for its retry when the process stops.
  auto refused = Form();
  refused.Cc = "reject@example.org";
  ASSERT_TRUE(SendEmail(account, refused).ok());
  const int64_t failed_id = NextJob()->email_id;
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  const int64_t waiting_id = NextJob()->email_id;

  // The real queue runs the delivery jobs with their three attempts.
  jobs::TaskQueue queue;
  jobs::Operations ops;
  ops.SendEmailFromDraft = [](int64_t id, bool last) { return SendEmailFromDraft(id, last); };
  jobs::JobContext ctx;
  ctx.ops = &ops;
  ctx.queue = &queue;
  jobs::UploadedEmailsTask kind(&ctx);
  // The copy that the last failed attempt leaves in Drafts is a row of the real queue too: its
  // server is down, so it still waits when the process stops.
  Services bound = GetServices();
  bound.ScheduleCopyToImapFolderTask = [&queue](int64_t id, const std::string& folder, int update) {
    return jobs::ScheduleCopyToImapFolderTask(queue, id, folder, update);
  };
  SetServices(bound);
  ASSERT_TRUE(jobs::ScheduleUploadedEmailsTask(queue, failed_id));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto done = queue.MsgQConsume(kind);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 0);
  }
  EXPECT_EQ(rec_.Count("EMAIL_SEND_FAILED"), 3);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM task WHERE topic = 'CopyToImapFolderTask' AND status = 'pending'"), 1)
      << "the Drafts copy of the failed send waits";
  auto used_up = jobs::OutgoingAttemptsUsedUp(failed_id);
  ASSERT_TRUE(used_up);
  EXPECT_TRUE(*used_up);
  // The waiting record's one failed attempt: its server was down.
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = 1"));
  ASSERT_TRUE(jobs::ScheduleUploadedEmailsTask(queue, waiting_id));
  ASSERT_TRUE(queue.MsgQConsume(kind));
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?, is_authenticated = 1",
                       {db::V(static_cast<int64_t>(smtp.port()))}));

  // The restart: the start-up clean-up of the queue, then the sweep.
  queue.RemoveAllPendingBackgroundTasks();
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM task WHERE topic = 'CopyToImapFolderTask'"), 1)
      << "the Drafts copy survives the restart";
  rec_.jobs.clear();
  rec_.events.clear();
  auto swept = SweepOutbox(kUser);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1);
  ASSERT_EQ(rec_.jobs.size(), 1u);
  EXPECT_EQ(rec_.jobs.front().email_id, waiting_id) << "only the record with attempts left goes on";
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM task WHERE topic = 'CopyToImapFolderTask' AND status = 'pending' "
                  "AND not_before = ''"),
            1)
      << "the failed record's copy into Drafts, asked for again, is made at the next firing";
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  auto delivered = smtp.Messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].meta["rcpt_tos"].size(), 3u) << "the refused record was not sent";
  auto meta = Meta(failed_id);
  EXPECT_EQ(meta.Status + "/" + meta.State, "upload/start") << "it waits where it stopped, for its user";
  EXPECT_EQ(meta.SendFailed, 1) << "marked failed with its last attempt";

  // The user's own retry is a new job, and the sweep leaves it to the queue.
  ASSERT_TRUE(jobs::ScheduleUploadedEmailsTask(queue, failed_id));
  used_up = jobs::OutgoingAttemptsUsedUp(failed_id);
  ASSERT_TRUE(used_up);
  EXPECT_FALSE(*used_up);
}

TEST_F(DeliveryTest, OnlyARefusedLoginMarksTheAccountUnauthenticated) {
  // A server that accepts connections and never greets: every dialogue times out.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int silent_port = ntohs(addr.sin_port);
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());

  struct Case {
    std::string name;
    int port;
    std::string password;
    int authenticated_after;
    const char* last_attempt_queues;  // the job the failed last attempt queued, "" for none
    // The silent server's bound is the one the test waits out; a server that answers gets one
    // a busy machine cannot run into before its refusal arrives.
    std::chrono::milliseconds reply_timeout;
  };
  // A server that cannot be reached took the message no more than one that refused it, so the
  // last attempt leaves it in the server's Drafts folder; so do refused credentials: the copy
  // waits for the account to be authenticated again.
  const Case cases[] = {
      {"time-out", silent_port, kSmtpPassword, 1, "copy:draft:0", 500ms},
      {"refused login (535)", smtp.port(), "wrong-password", 0, "copy:draft:0", 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email_account"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_meta"));
    rec_.jobs.clear();
    smtp::Options o;
    o.reply_timeout = c.reply_timeout;
    SetSmtpOptions(o);
    AccountSpec spec;
    spec.smtp_port = smtp.port();
    spec.smtp_password = kSmtpPassword;
    auto account = Account(spec);
    ASSERT_TRUE(SendEmail(account, Form()).ok());
    auto job = NextJob();
    ASSERT_TRUE(job);
    auto enc = crypto::EncryptEmailPassword(kUser, c.password);
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?, outgoing_password = ?",
                         {db::V(c.port), db::V(*enc)}));
    EXPECT_FALSE(Run(*job, false));
    EXPECT_FALSE(NextJob()) << "an attempt with others after it leaves no copy";
    EXPECT_FALSE(Run(*job, true));
    auto queued = NextJob();
    EXPECT_EQ(queued ? queued->topic + ":" + queued->folder + ":" + std::to_string(queued->update_status) : "",
              c.last_attempt_queues);
    EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(account.Id)->IsAuthenticated, c.authenticated_after);
    EXPECT_EQ(Meta(job->email_id).State, "start");
    // The send prologue draws the same line.
    auto again = SendEmail(*store::GetEmailAccountById(account.Id), Form());
    EXPECT_FALSE(again.ok());
  }
  ::close(silent);
  EXPECT_TRUE(smtp.Messages().empty());
}

// The account's IMAP server is reached through `port` from here on (fresh connections).
void PointImapAt(int64_t account_id, int port) {
  accounts::DeleteAllImapConnectionPools();
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET incoming_server_port = ? WHERE email_account_id = ?",
                       {db::V(static_cast<int64_t>(port)), db::V(account_id)}));
}

TEST_F(DeliveryTest, ACopyWhoseAppendAnswerWasLostIsStoredOnce) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string name;
    std::string cc;  // "reject..." makes every attempt fail
    std::string folder;
    int64_t* folder_id;
  };
  const Case cases[] = {
      {"the Drafts copy of a send failed for good", "reject@example.org", "Drafts", &drafts_},
      {"the Sent copy of a delivered message", "carol@example.org", "Sent", &sent_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email"));
    rec_.jobs.clear();
    auto account = MailAccount(smtp);
    auto form = Form();
    form.Cc = c.cc;
    ASSERT_TRUE(SendEmail(account, form).ok());
    auto delivery = NextJob();
    ASSERT_TRUE(delivery);
    (void)Run(*delivery, true);
    auto copy = NextJob();
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->topic + ":" + copy->folder, std::string("copy:") + (c.folder == "Sent" ? "sent" : "draft"));

    // The server stores the APPEND, but its answer never reaches the program: the attempt ends
    // at the read deadline, as if the connection had been lost.
    kez::testing::HeldProxy proxy(dovecot_->plain_port(), std::string(" APPEND "));
    PointImapAt(account.Id, proxy.port());
    accounts::SetImapDeadlines({2s, 2s});
    EXPECT_FALSE(Run(*copy));
    EXPECT_TRUE(proxy.holding());
    proxy.Release();
    accounts::SetImapDeadlines({5s, 10s});
    PointImapAt(account.Id, dovecot_->plain_port());
    ASSERT_EQ(ServerFolder(account.Id, c.folder).size(), 1u) << "the server stored the first APPEND";

    // The job's next attempt finds the copy and does not store it again.
    Status again = Run(*copy);
    EXPECT_TRUE(again) << again.error().message;
    EXPECT_EQ(ServerFolder(account.Id, c.folder).size(), 1u);
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 1);
    EXPECT_EQ(store::GetKezEmailById(delivery->email_id)->FolderId, *c.folder_id);
    for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  }
}

// The UIDs of the folder's live copies of the message, and the folder's UIDVALIDITY, as the
// server numbers them now.
std::pair<uint32_t, std::vector<uint32_t>> ServerUids(int64_t account_id, const std::string& folder,
                                                      const std::string& message_id) {
  auto conn = FreshSession(account_id);
  EXPECT_TRUE(conn);
  if (!conn) return {0, {}};
  auto selected = (*conn)->Select(folder, true);
  EXPECT_TRUE(selected);
  auto found = (*conn)->UidSearch(imap::SearchCriteria().Header("Message-ID", message_id).NotDeleted());
  EXPECT_TRUE(found);
  if (!selected || !found) return {0, {}};
  return {selected->uid_validity, *found};
}

// The UID of the folder's one copy of the message, and the folder's UIDVALIDITY.
std::pair<uint32_t, uint32_t> ServerUid(int64_t account_id, const std::string& folder, const std::string& message_id) {
  auto [validity, uids] = ServerUids(account_id, folder, message_id);
  EXPECT_EQ(uids.size(), 1u);
  if (uids.size() != 1u) return {0, 0};
  return {validity, uids.front()};
}

// A row of the server's copy at `uid` in the folder, as the folder's pass stores it: its identifier.
std::string StoredByThePass(int64_t account_id, int64_t folder_id, uint32_t uid, const std::string& message_id,
                            const std::string& subject, bool draft) {
  store::KezEmail e;
  e.Identifier = NewUniqueId();
  e.UniqueIdentifier = std::to_string(uid);
  e.FolderId = folder_id;
  e.EmailAccountId = account_id;
  e.KezUserId = kUser;
  e.MessageId = message_id;
  e.Subject = subject;
  e.IsRead = draft ? 0 : 1;
  e.IsDraft = draft ? 1 : 0;
  EXPECT_TRUE(store::AddKezEmail(e));
  return e.Identifier;
}

// A sent message is one row in the store's Sent whichever comes first, the Sent folder's pass of
// the new copy or the filing of the record: the filed row takes the UID the copy was stored
// under, and a row the pass stored for that copy before the filing goes. A Sent folder no pass
// has read yet leaves the row waiting for its first pass, marked for the reconciliation.
TEST_F(DeliveryTest, ASentMessageIsOneRowInSentWhateverOrderThePassAndTheFilingComeIn) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string name;
    bool sent_read = true;   // a pass of Sent has kept the folder's UIDVALIDITY
    bool pass_first = false;  // the pass stores the new copy before the record is filed
  };
  const Case cases[] = {{"the pass stores the copy before the filing", true, true},
                        {"the filing comes first", true, false},
                        {"Sent not read by a pass yet", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    ASSERT_TRUE(db::Exec("DELETE FROM folder_sync_state"));
    rec_.dropped.clear();
    auto account = MailAccount(smtp);
    auto copy = DeliverAndTakeCopyJob(account, Form());
    ASSERT_TRUE(copy);
    auto record = store::GetKezEmailById(copy->email_id);
    ASSERT_TRUE(record);
    if (c.sent_read) {
      auto conn = FreshSession(account.Id);
      ASSERT_TRUE(conn);
      auto sent = (*conn)->Select("Sent", true);
      ASSERT_TRUE(sent);
      auto state = store::GetFolderSyncState(sent_);
      ASSERT_TRUE(state);
      state->UidValidity = sent->uid_validity;
      ASSERT_TRUE(store::SaveFolderSyncState(*state));
    }

    // The copy's APPEND is held until the pass, if it comes first, has stored the server's copy
    // as the pass stores a copy it finds no row for.
    std::optional<kez::testing::HeldProxy> proxy;
    if (c.pass_first) {
      proxy.emplace(dovecot_->plain_port(), std::string(" APPEND "));
      PointImapAt(account.Id, proxy->port());
    }
    Status filed;
    std::thread job([&] { filed = Run(*copy); });
    std::string pass_row;
    if (c.pass_first) {
      EXPECT_TRUE(kez::testing::WaitForSignal([&] { return proxy->holding(); }));
      auto [validity, uid] = ServerUid(account.Id, "Sent", record->MessageId);
      ASSERT_NE(uid, 0u);
      pass_row = StoredByThePass(account.Id, sent_, uid, record->MessageId, record->Subject, false);
      proxy->Release();
    }
    job.join();
    if (proxy) PointImapAt(account.Id, dovecot_->plain_port());
    EXPECT_TRUE(filed) << filed.error().message;

    auto [validity, uid] = ServerUid(account.Id, "Sent", record->MessageId);
    ASSERT_NE(uid, 0u);
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email WHERE folder_id = " + std::to_string(sent_)), 1);
    auto row = store::GetKezEmailById(copy->email_id);
    ASSERT_TRUE(row) << "the record's row stays: its identifier is the one the page was told";
    EXPECT_EQ(row->FolderId, sent_);
    EXPECT_FALSE(store::GetKezEmailMetaByEmailId(copy->email_id)) << "the record is finished";
    EXPECT_EQ(rec_.dropped, pass_row.empty() ? std::vector<std::string>{} : std::vector<std::string>{pass_row});
    if (c.sent_read) {
      EXPECT_EQ(row->UniqueIdentifier, std::to_string(uid));
      // A pass after the filing finds the row by the copy's UID and stores no second one.
      auto by_uid = store::GetKezEmailByUquieuId(account.Id, std::to_string(uid), sent_);
      ASSERT_TRUE(by_uid);
      EXPECT_EQ(by_uid->Id, copy->email_id);
    } else {
      EXPECT_EQ(row->UniqueIdentifier, "") << "the first pass of Sent reads its numbering and matches the row";
      auto marked = store::GetKezEmailWaitingRoad(copy->email_id);
      ASSERT_TRUE(marked);
      EXPECT_EQ(*marked, store::WaitingRoad::Filed) << "a second row stored by a pass meanwhile would take its place at the reconciliation";
    }
  }
}

TEST_F(DeliveryTest, ASendFailedForGoodAndDeliveredLaterLeavesNothingInDrafts) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  // The server cannot be reached on the last attempt: the message is left in the server's Drafts.
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = 1"));
  EXPECT_FALSE(Run(*job, true));
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  ASSERT_EQ(ServerFolder(account.Id, "Drafts").size(), 1u);

  // Later the same record is delivered after all: the user asks for it again (as the resumption
  // of a record the service already holds does), which clears its failed mark.
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?", {db::V(static_cast<int64_t>(smtp.port()))}));
  EXPECT_EQ(Meta(job->email_id).SendFailed, 1);
  ASSERT_TRUE(ClearSendFailed(Meta(job->email_id).Id));
  rec_.events.clear();
  ASSERT_TRUE(GetServices().ScheduleUploadedEmailsTask(job->email_id));
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"EMAIL_SENT"});
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
  EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty()) << "the sent message is no draft on the server";
  auto row = *store::GetKezEmailById(job->email_id);
  EXPECT_EQ(row.FolderId, sent_);
  EXPECT_EQ(row.UniqueIdentifier, "") << "the Sent folder's next pass gives the row its UID there";
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email WHERE folder_id = " + std::to_string(drafts_)), 0);
}

TEST_F(DeliveryTest, ASendByHandRightAfterTheLastFailureTakesTheDraftsCopyAlong) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string name;
    bool copy_made_first;  // the Drafts copy was stored before the user sent the message again
  };
  const Case cases[] = {{"Drafts copy stored, no UID yet", true}, {"Drafts copy still queued", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email"));
    rec_.jobs.clear();
    auto account = MailAccount(smtp);
    const size_t delivered_before = smtp.Messages().size();
    ASSERT_TRUE(SendEmail(account, Form()).ok());
    auto job = NextJob();
    ASSERT_TRUE(job);
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = 1"));
    EXPECT_FALSE(Run(*job, true));
    if (c.copy_made_first) {
      for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
      ASSERT_EQ(ServerFolder(account.Id, "Drafts").size(), 1u);
    }
    const std::string failed = store::GetKezEmailById(job->email_id)->Identifier;

    // The user sends the failed message again, in its place.
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?", {db::V(static_cast<int64_t>(smtp.port()))}));
    auto form = Form();
    form.DraftEmailIdentifier = failed;
    ASSERT_TRUE(SendEmail(*store::GetEmailAccountById(account.Id), form).ok());
    EXPECT_FALSE(store::GetKezEmailById(job->email_id)) << "the failed record is gone";
    for (int guard = 0; guard < 10; ++guard) {
      auto next = NextJob();
      if (!next) break;
      (void)Run(*next);  // the failed record's queued copy finds no record
    }
    EXPECT_EQ(smtp.Messages().size() - delivered_before, 1u);
    EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty()) << "no copy comes back as a draft";
    EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 1);
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email WHERE folder_id = " + std::to_string(sent_)), 1);
  }
}

// A draft's removal owed across an outage (IMAP away at the send) is done at the Sent filing. A row
// gone proves nothing: only where Drafts was renumbered since the draft's UID was read is the
// draft looked for by its Message-ID, on the server, and taken only where it is the one copy
// carrying it; the row a pass stored for it under the new numbering goes with it. The removal is
// not lost while the pass of the new numbering has dropped the row and not stored it again. Where
// nobody renumbered, another client's later version that replaced the draft (same Message-ID, the
// draft expunged) is that client's and stays. A removal done at the send is owed no more. Where
// Drafts was renumbered and the one copy carrying the Message-ID is a message the user moved into
// Drafts (no \Draft flag), it is no draft and stays.
TEST_F(DeliveryTest, AnOwedDraftRemovalFindsTheDraftAPassStoredAgain) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  enum class Renumbered { No, ReadByItsPass, RowsDroppedByItsPass };
  struct Case {
    std::string name;
    bool removed_at_send;  // the server was there when the message was sent
    bool replaced;         // another client saved a later version and expunged the draft
    bool beside;           // another client's version with the same Message-ID lies beside the draft
    Renumbered renumbered;
    int left;              // copies carrying the Message-ID left, on the server and in the store
    bool moved_in;         // the copy left in the draft's place is a message the user moved into
                           // Drafts under the same Message-ID: it carries no \Draft flag
    bool elsewhere;        // the draft was begun in the user's other account, and the sending
                           // account's Drafts holds a draft with the same Message-ID, which stays
    bool earlier_note = false;  // the removal was noted by an earlier version (no numbering kept)
  };
  const Case cases[] = {
      {"renumbered, stored again while its removal was owed", false, false, false, Renumbered::ReadByItsPass, 0, false,
       false},
      {"renumbered, stored again beside another client's version", false, false, true, Renumbered::ReadByItsPass, 2,
       false, false},
      {"renumbered, its row dropped by a pass that has not stored it again", false, false, false,
       Renumbered::RowsDroppedByItsPass, 0, false, false},
      {"removed at the send, renumbered with another version stored since", true, true, false,
       Renumbered::ReadByItsPass, 1, false, false},
      {"replaced by another client, not renumbered", false, true, false, Renumbered::No, 1, false, false},
      {"renumbered, the one copy left carrying the Message-ID a message moved into Drafts", false, true, false,
       Renumbered::ReadByItsPass, 1, true, false},
      {"begun in another account whose Drafts was renumbered, a draft of its Message-ID in the sender's Drafts",
       false, false, false, Renumbered::ReadByItsPass, 0, false, true},
      {"noted by an earlier version, renumbered, stored again while its removal was owed", false, false, false,
       Renumbered::ReadByItsPass, 0, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecords();
    ++n;
    auto account = MailAccount(smtp);
    // The account the draft was begun in; drafts_ is its Drafts folder from here.
    const std::string user = c.elsewhere ? "bob" : "ann";
    auto own = c.elsewhere ? MailAccountAt(smtp.port(), "", user) : account;
    const std::string message_id = "owed-" + std::to_string(n) + "@example.org";
    // A version of the draft saved on the server, as a client files drafts.
    auto save = [&](const std::string& subject, bool draft = true, int64_t in = 0) {
      auto conn = FreshSession(in ? in : own.Id);
      ASSERT_TRUE(conn);
      const std::string raw = "Message-ID: <" + message_id + ">\r\nFrom: ann@example.org\r\nSubject: " + subject +
                              "\r\n\r\n" + subject + "\r\n";
      ASSERT_TRUE((*conn)->Append("Drafts", draft ? std::vector<std::string>{"\\Draft"} : std::vector<std::string>{},
                                  std::nullopt, raw));
    };
    auto renumber = [&](const std::string& who, uint32_t validity) {
      const std::string command = "doveadm -c '" + dovecot_->dir() + "/dovecot.conf' mailbox update -u " + who +
                                  " --uid-validity " + std::to_string(validity) + " Drafts";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    // A pass of Drafts: its rows dropped, then, done, the numbering the server gives now kept and
    // every live copy of the message stored under its UID.
    std::vector<std::string> stored;
    bool moved_in_now = false;  // the folder's copies are the moved-in message alone
    auto pass = [&](bool done) {
      for (const auto& identifier : stored) {
        if (auto row = store::GetKezEmailByIdentifier(identifier)) (void)store::DeleteKezEmailCopy(row->Id);
      }
      stored.clear();
      if (!done) return;
      auto [validity, uids] = ServerUids(own.Id, "Drafts", message_id);
      store::FolderSyncState state;
      state.FolderId = drafts_;
      state.UidValidity = validity;
      ASSERT_TRUE(store::SaveFolderSyncState(state));
      for (uint32_t uid : uids) {
        stored.push_back(StoredByThePass(own.Id, drafts_, uid, message_id, "Owed", !moved_in_now));
      }
    };
    ASSERT_NO_FATAL_FAILURE(save("first"));
    if (c.beside) {
      ASSERT_NO_FATAL_FAILURE(save("elsewhere"));
    }
    ASSERT_NO_FATAL_FAILURE(pass(true));
    ASSERT_FALSE(stored.empty());
    const std::string named = stored.front();
    if (c.elsewhere) {
      ASSERT_NO_FATAL_FAILURE(save("in the sender's Drafts", true, account.Id));
      // The two accounts' Drafts are numbered apart, as another server's folder mostly is.
      ASSERT_NO_FATAL_FAILURE(renumber("ann", ServerUids(own.Id, "Drafts", message_id).first + 500));
    }

    rec_.removal_fails = !c.removed_at_send;
    auto form = Form();
    form.DraftEmailIdentifier = named;
    auto copy = DeliverAndTakeCopyJob(account, form);
    rec_.removal_fails = false;
    ASSERT_TRUE(copy);
    if (c.earlier_note) {
      ASSERT_NO_FATAL_FAILURE(kez::testing::AsTwoVersionsBackWroteIt());
    }
    if (c.replaced) {
      auto [validity, uids] = ServerUids(own.Id, "Drafts", message_id);
      ASSERT_EQ(uids.size(), 1u);
      ASSERT_NO_FATAL_FAILURE(save("second", !c.moved_in));
      moved_in_now = c.moved_in;
      auto conn = FreshSession(own.Id);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->Select("Drafts", false));
      ASSERT_TRUE((*conn)->UidStore(imap::SeqSet{uids.front()}, imap::StoreOp::Add, {"\\Deleted"}, true));
      ASSERT_TRUE((*conn)->ExpungeMarked(imap::SeqSet{uids.front()}));
      ASSERT_NO_FATAL_FAILURE(pass(true));
    }
    if (c.renumbered != Renumbered::No) {
      ASSERT_NO_FATAL_FAILURE(renumber(user, ServerUids(own.Id, "Drafts", message_id).first + 1000));
      ASSERT_NO_FATAL_FAILURE(pass(c.renumbered == Renumbered::ReadByItsPass));
    }
    rec_.removed.clear();
    rec_.dropped.clear();
    ASSERT_TRUE(Run(*copy)) << "the Sent filing";
    EXPECT_EQ(rec_.removed, std::vector<std::string>{}) << "no stored row is taken for the draft";
    EXPECT_EQ(ServerUids(own.Id, "Drafts", message_id).second.size(), static_cast<size_t>(c.left));
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email WHERE folder_id = " + std::to_string(drafts_) +
                    " AND message_id = '" + message_id + "'"),
              c.left);
    if (c.elsewhere) {
      EXPECT_EQ(ServerUids(account.Id, "Drafts", message_id).second.size(), 1u) << "the sender's draft stays";
    }
  }
}

// What the user was told lasts on the record: a logout deletes every job row, and neither the
// login's sweep nor a job attempt left over may send the message after it failed for good. Only
// the user's new send does, once.
TEST_F(DeliveryTest, AFailedSendStaysFailedThroughALogoutUntilTheUserSendsItAgain) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = 1"));
  for (bool last : {false, false, true}) EXPECT_FALSE(Run(*job, last));
  EXPECT_EQ(rec_.Count("EMAIL_SEND_FAILED"), 3);
  EXPECT_EQ(Meta(job->email_id).SendFailed, 1);

  // Logout and login: the job rows go, the server takes mail again.
  jobs::TaskQueue queue;
  queue.RemoveAllBackgroundTasks();
  ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
  LogIn(kUser);
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?", {db::V(static_cast<int64_t>(smtp.port()))}));
  rec_.events.clear();
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;  // the Drafts copy
  auto swept = SweepOutbox(kUser);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 0) << "the login's sweep leaves the failed send to its user";
  EXPECT_TRUE(Run(*job, true)) << "a left-over attempt succeeds without work";
  EXPECT_TRUE(smtp.Messages().empty());
  EXPECT_FALSE(rec_.Count("EMAIL_SENT"));
  EXPECT_EQ(ServerFolder(account.Id, "Drafts").size(), 1u);

  auto form = Form();
  form.DraftEmailIdentifier = store::GetKezEmailById(job->email_id)->Identifier;
  ASSERT_TRUE(SendEmail(*store::GetEmailAccountById(account.Id), form).ok());
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(rec_.Count("EMAIL_SENT"), 1);
  EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty());
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
}

// The user sends a message again in place of a record whose delivery attempt is still under
// way. Before the end of the message that attempt gives way to the new send; after it the
// server may hold the message, and the new send is refused instead of going out a second time.
TEST_F(DeliveryTest, ASendByHandWhileAnAttemptIsUnderWayDeliversOnce) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string name;
    std::string held_at;  // what the client has sent when the server's answer is held back
    bool new_send_accepted;
  };
  const Case cases[] = {{"attempt waiting for its DATA answer", "DATA\r\n", true},
                        {"attempt waiting for the answer to its whole message", "\r\n.\r\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ClearRecords());
    const size_t delivered_before = smtp.Messages().size();
    auto account = MailAccount(smtp);
    ASSERT_TRUE(SendEmail(account, Form()).ok());
    auto job = NextJob();
    ASSERT_TRUE(job);
    const std::string first = store::GetKezEmailById(job->email_id)->Identifier;
    kez::testing::HeldProxy proxy(static_cast<uint16_t>(smtp.port()), c.held_at);
    ASSERT_TRUE(db::Exec("UPDATE email_settings SET outgoing_server_port = ?", {db::V(static_cast<int64_t>(proxy.port()))}));
    Status attempt = Ok();
    std::thread running([&] { attempt = Run(*job, false); });
    ASSERT_TRUE(kez::testing::WaitForSignal([&] { return proxy.holding(); }));

    auto form = Form();
    form.DraftEmailIdentifier = first;
    SendResult again = SendEmail(*store::GetEmailAccountById(account.Id), form);
    proxy.Release();
    running.join();
    EXPECT_EQ(again.ok(), c.new_send_accepted) << (again.ok() ? "" : again.error->message);
    for (const auto& st : RunAll()) (void)st;
    EXPECT_EQ(smtp.Messages().size() - delivered_before, 1u) << "delivered once";
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 1) << "one record is left";
    if (c.new_send_accepted) {
      EXPECT_FALSE(attempt);
      EXPECT_FALSE(store::GetKezEmailById(job->email_id)) << "the replaced record is gone";
      EXPECT_EQ(rec_.Count("EMAIL_SEND_FAILED"), 0) << "the replaced attempt is no failed send";
    } else {
      EXPECT_TRUE(attempt) << attempt.error().message;
      EXPECT_TRUE(store::GetKezEmailById(job->email_id)) << "the record being sent stays";
    }
    EXPECT_EQ(rec_.Count("EMAIL_SENT"), 1);
  }
}

TEST_F(DeliveryTest, ALastAttemptWithoutAnAnswerAfterTheMessageIsSettledAtOnce) {
  kez::testing::ScriptedPeer peer(kez::testing::ScriptedPeer::SmtpCut::AfterEnd);
  ASSERT_NE(peer.port(), 0);
  auto account = MailAccountAt(peer.port());
  ASSERT_TRUE(SendEmail(account, Form()).ok());
  auto job = NextJob();
  ASSERT_TRUE(job);
  // No attempt follows to settle it: the message may have gone, so it is reported as sent and
  // filed in Sent, never left "sending" unreported nor copied into Drafts.
  Status last = Run(*job, true);
  EXPECT_TRUE(last) << last.error().message;
  EXPECT_EQ(peer.messages_ended(), 1);
  auto meta = Meta(job->email_id);
  EXPECT_EQ(meta.Status + "/" + meta.State, "upload/smtp");
  EXPECT_EQ(rec_.EventNames(), std::vector<std::string>{"EMAIL_SENT"});
  for (const auto& st : RunAll()) EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
  EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty());
  EXPECT_EQ(store::GetKezEmailById(job->email_id)->FolderId, sent_);
  // A further run of its delivery (a retry, a schedule by hand) sends nothing.
  (void)Run(*job, true);
  EXPECT_EQ(peer.messages_ended(), 1);
}

}  // namespace
}  // namespace kez::outgoing

namespace kez::outgoing {
namespace {

class SyncSendTest : public DeliveryTest {
 protected:
  // A key pair in the pgp table; with `active`, the user's active public and private key.
  pgp::PGPKeyPair Key(const std::string& uid, bool active) {
    auto pair = pgp::helper::GenerateKey("[\"" + uid + "\"]", "pp", "rsa", 2048);
    EXPECT_TRUE(pair);
    auto keys = pgp::KeyPairFromMap(*pair);
    if (active) {
      crypto::PgpKey pub, priv;
      pub.Content = keys.PublicKey;
      priv.Content = keys.PrivateKey;
      EXPECT_TRUE(crypto::AddPgpKey(pub));
      EXPECT_TRUE(crypto::AddPgpKey(priv));
      auto user = *store::GetKezUserByKezId(kUser);
      user.ActivePublicKeyId = static_cast<int>(pub.Id);
      user.ActivePrivateKeyId = static_cast<int>(priv.Id);
      EXPECT_TRUE(store::UpdateKezUserById(user));
    }
    return keys;
  }
};

TEST_F(SyncSendTest, SendsAtOnceAndFilesTheSentCopyWithoutAnOutboxRecord) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto sent = SendEmailBackup(account, Form());
  ASSERT_TRUE(sent.ok()) << sent.kind << " " << sent.error->message;
  ASSERT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(smtp.Messages()[0].eml.find("dave@example.org"), std::string::npos);
  auto copies = ServerFolder(account.Id, "Sent");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email"), 0);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM email_meta"), 0);
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM saved_email_user"), 3);
  EXPECT_TRUE(rec_.jobs.empty());

  // A refused recipient: nothing delivered, nothing filed, nothing stored.
  auto form = Form();
  form.To = "reject@example.org";
  auto refused = SendEmailBackup(account, form);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind, "mail");
  EXPECT_EQ(smtp.Messages().size(), 1u);
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);

  // A draft goes to Drafts only.
  form = Form();
  form.IsDraft = true;
  ASSERT_TRUE(SendEmailBackup(account, form).ok());
  auto drafts = ServerFolder(account.Id, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].flags, std::vector<std::string>{"\\Draft"});
  EXPECT_EQ(smtp.Messages().size(), 1u);
}

TEST_F(SyncSendTest, EncryptsToTheSenderAndEveryRecipient) {
  auto sender = Key("Ann <ann@example.org>", true);
  auto bob = Key("Bob <bob@example.org>", false);
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto form = Form();
  form.Cc = "";
  form.Bcc = "";
  form.IsEncrypted = 1;
  auto missing = SendEmailBackup(account, form);
  ASSERT_FALSE(missing.ok()) << "a recipient without a key cannot read the message";
  EXPECT_EQ(missing.kind, "netpgp");
  EXPECT_TRUE(smtp.Messages().empty());

  form.RecipientsWithPublicKey["bob@example.org"] = {true, bob.PublicKey, "directory"};
  auto sent = SendEmailBackup(account, form);
  ASSERT_TRUE(sent.ok()) << sent.kind << " " << sent.error->message;
  ASSERT_EQ(smtp.Messages().size(), 1u);
  const std::string eml = smtp.Messages()[0].eml;
  EXPECT_NE(eml.find("multipart/encrypted"), std::string::npos);
  EXPECT_EQ(eml.find("Hello"), std::string::npos);
  const size_t begin = eml.find("-----BEGIN PGP MESSAGE-----");
  const size_t end = eml.find("-----END PGP MESSAGE-----");
  ASSERT_NE(begin, std::string::npos);
  const std::string armored = eml.substr(begin, end + 25 - begin);
  for (const auto* reader : {&sender, &bob}) {
    auto plain = pgp::DecryptString(armored, reader->PrivateKey, "pp");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_NE(plain->Message.find("Hello"), std::string::npos);
  }
  auto copies = ServerFolder(account.Id, "Sent");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].flags, std::vector<std::string>{"\\Seen"});
}

}  // namespace
}  // namespace kez::outgoing

namespace kez::outgoing {
namespace {

// A delivered message reaches the server's Sent folder and the store's Sent whatever became of
// its copy's jobs while the IMAP server was away: what it needs is read from its record.
TEST_F(DeliveryTest, ADeliveredMessageIsFiledOnceTheServerIsBackWhateverItsJobRowsSay) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    std::string name;
    std::string left_row;  // the status of the copy's row the outage left; empty: none (a logout)
  };
  const Case cases[] = {{"every job row deleted", ""}, {"a copy row failed for good", "failed"},
                        {"a copy row waiting out its pause", "retry"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM email"));
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    rec_.jobs.clear();
    auto account = MailAccount(smtp);
    const size_t delivered_before = smtp.Messages().size();
    auto copy = DeliverAndTakeCopyJob(account, Form());
    ASSERT_TRUE(copy);
    // The IMAP server is away: the copy fails.
    PointImapAt(account.Id, 1);
    EXPECT_FALSE(Run(*copy));
    PointImapAt(account.Id, dovecot_->plain_port());
    if (!c.left_row.empty()) {
      jobs::CopyToImapFolderTask job;
      job.EmailId = copy->email_id;
      job.Folder = "sent";
      job.UpdateStatus = 1;
      jobs::TaskQueue queue;
      ASSERT_TRUE(queue.MsgQPublishWithRetry(job, 900000ms, 3));
      ASSERT_TRUE(db::Exec("UPDATE task SET status = ?, not_before = '2999-01-01 00:00:00.000'",
                           {db::V(c.left_row)}));
    }
    auto used_up = jobs::OutgoingAttemptsUsedUp(copy->email_id);
    ASSERT_TRUE(used_up);
    EXPECT_FALSE(*used_up) << "a copy uses up nothing";

    // The server answers again (as the sweep at start and login asks too).
    auto asked = QueueServerCopies(kUser, account.Id);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, 1);
    auto again = NextJob();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->topic + ":" + again->folder + ":" + std::to_string(again->update_status), "copy:sent:1");
    ASSERT_TRUE(Run(*again));
    EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
    EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty());
    auto row = store::GetKezEmailById(copy->email_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->FolderId, sent_);
    EXPECT_FALSE(store::GetKezEmailMetaByEmailId(copy->email_id)) << "the record is finished";
    EXPECT_EQ(smtp.Messages().size() - delivered_before, 1u);
    // Nothing is left to copy.
    auto none = QueueServerCopies(kUser, account.Id);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0);
  }
}

// The record is read again after its copy is stored: a database that cannot answer is no proof
// that the record went, and the copy stays for the next attempt to find.
TEST_F(DeliveryTest, AnUnreadableRecordAfterTheAppendKeepsTheCopy) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  auto account = MailAccount(smtp);
  auto copy = DeliverAndTakeCopyJob(account, Form());
  ASSERT_TRUE(copy);

  // The APPEND's answer is held while the message table cannot be read.
  kez::testing::HeldProxy proxy(dovecot_->plain_port(), std::string(" APPEND "));
  PointImapAt(account.Id, proxy.port());
  accounts::SetImapDeadlines({5s, 30s});
  Status first;
  std::thread job([&] { first = Run(*copy); });
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return proxy.holding(); }));
  ASSERT_TRUE(db::Exec("ALTER TABLE email RENAME TO email_unreadable"));
  proxy.Release();
  job.join();
  ASSERT_TRUE(db::Exec("ALTER TABLE email_unreadable RENAME TO email"));
  accounts::SetImapDeadlines({5s, 10s});
  PointImapAt(account.Id, dovecot_->plain_port());
  EXPECT_FALSE(first) << "the attempt cannot tell whether its record is there";
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u) << "the stored copy stays";

  // The next attempt finds the copy and files the record.
  Status second = Run(*copy);
  EXPECT_TRUE(second) << second.error().message;
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u);
  EXPECT_EQ(store::GetKezEmailById(copy->email_id)->FolderId, sent_);
}

// Dovecots that store no message over 100,000 bytes: the suite's, and one that advertises it.
class RefusedSentCopyTest : public DeliveryTest {
 protected:
  static void SetUpTestSuite() {
    OpenStore();
    for (bool advertised : {false, true}) {
      auto s = testsupport::DovecotServer::StartWithMaxMailSize({"ann:" + kImapPassword}, 100000, advertised);
      ASSERT_TRUE(s) << s.error().message;
      (advertised ? advertising_ : dovecot_) = std::move(*s);
    }
    accounts::SetImapDeadlines({5s, 10s});
  }
  static void TearDownTestSuite() {
    advertising_.reset();
    DeliveryTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<testsupport::DovecotServer> advertising_;
};

// A delivered message whose copy the Sent folder will never take (over the size the server
// names): the copy ends at once and is not offered again; the message is listed in Sent from this
// computer alone (no UID, its finished outbox record kept, so that it can be deleted without the
// server), and the user is told why.
TEST_F(RefusedSentCopyTest, ACopyRefusedForGoodEndsAndTheMessageIsListedInSent) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  struct Case {
    const char* name;
    bool advertised;
    const char* reason;
    bool refused_for_now_first;  // a refusal that may pass came before, and was told
  };
  const Case cases[] = {
      {"the server refuses the message's size", false, "[LIMIT] ", false},
      {"the server advertises its limit", true, "[TOOBIG] the message (", false},
      {"after a refusal that may pass", false, "[LIMIT] ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ClearRecords());
    const size_t delivered_before = smtp.Messages().size();
    auto account = MailAccount(smtp);
    auto form = Form();
    std::string text;
    while (text.size() < 150000) text += "<p>" + std::to_string(text.size()) + " of the minutes</p>";
    form.Content = text;
    auto copy = DeliverAndTakeCopyJob(account, form);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->folder, "sent");
    if (c.refused_for_now_first) {
      kez::testing::ScriptedPeer peer(kez::testing::ScriptedPeer::Mode::ImapRefusingAppend);
      PointImapAt(account.Id, peer.port());
      EXPECT_FALSE(Run(*copy)) << "a refusal that may pass";
      PointImapAt(account.Id, dovecot_->plain_port());
    }
    if (c.advertised) PointImapAt(account.Id, advertising_->plain_port());

    Status ended = Run(*copy);
    EXPECT_TRUE(ended) << ended.error().message;
    // The answer is known: later runs of the job (a left-over row, a sweep) offer nothing.
    EXPECT_TRUE(Run(*copy));
    auto meta = Meta(copy->email_id);
    EXPECT_EQ(meta.Status + "/" + meta.State, "imap/imap");
    auto refusal = db::QueryRaw("SELECT reason, times FROM sent_copy_refusal WHERE email_id = ?", {db::V(copy->email_id)});
    ASSERT_TRUE(refusal && refusal->rows.size() == 1);
    const std::string reason = db::ToText(refusal->rows[0][0]);
    EXPECT_EQ(db::ToInt(refusal->rows[0][1]), 1);
    EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    EXPECT_EQ(reason.find("secs"), std::string::npos) << reason;

    auto row = store::GetKezEmailById(copy->email_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->FolderId, sent_);
    EXPECT_TRUE(row->UniqueIdentifier.empty());
    EXPECT_TRUE(row->IsLocal);
    EXPECT_EQ(row->IsDraft, 0);
    EXPECT_EQ(smtp.Messages().size(), delivered_before + 1) << "delivered once";
    EXPECT_TRUE(ServerFolder(account.Id, "Sent").empty());
    PointImapAt(account.Id, dovecot_->plain_port());
    std::lock_guard lk(rec_.mu);
    std::vector<nlohmann::json> told;
    for (const auto& [name, data] : rec_.events)
      if (name == "SENT_COPY_REFUSED") told.push_back(data);
    ASSERT_EQ(told.size(), 1u) << "told once";
    EXPECT_EQ(told[0]["identifier"], row->Identifier);
    if (c.refused_for_now_first) EXPECT_TRUE(std::string(told[0]["reason"]).starts_with("Refused by the site's policy")) << told[0];
    else EXPECT_EQ(told[0]["reason"], reason);
  }
}

// A refusal that may pass (here the same NO without a code, again and again) keeps the copy: each
// try fails and is tried again, the delivered message waits listed in Sent with its outbox record
// whole, the user is told once; once the server takes it, the copy is filed once and the row
// becomes the server's copy.
TEST_F(RefusedSentCopyTest, ARefusalThatMayPassKeepsTheCopyUntilTheServerTakesIt) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  ASSERT_NO_FATAL_FAILURE(ClearRecords());
  auto account = MailAccount(smtp);
  auto copy = DeliverAndTakeCopyJob(account, Form());
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->folder, "sent");
  auto told = [&] {
    std::lock_guard lk(rec_.mu);
    std::vector<nlohmann::json> out;
    for (const auto& [name, data] : rec_.events)
      if (name == "SENT_COPY_REFUSED") out.push_back(data);
    return out;
  };
  {
    kez::testing::ScriptedPeer peer(kez::testing::ScriptedPeer::Mode::ImapRefusingAppend);
    PointImapAt(account.Id, peer.port());
    constexpr int kTries = 4;
    for (int i = 0; i < kTries; ++i) EXPECT_FALSE(Run(*copy)) << "try " << i << ": a refusal that may pass";
    int appends = 0;
    for (const auto& cmd : peer.commands()) appends += cmd.rfind("APPEND", 0) == 0 ? 1 : 0;
    EXPECT_EQ(appends, kTries);
  }
  auto meta = Meta(copy->email_id);
  EXPECT_EQ(meta.Status + "/" + meta.State, "upload/smtp") << "the copy still waits";
  EXPECT_FALSE(meta.RequestDataFilePath.empty());
  EXPECT_TRUE(std::filesystem::exists(meta.RequestDataFilePath)) << "the copy is rebuilt from it";
  auto waiting = store::GetKezEmailById(copy->email_id);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->FolderId, sent_) << "listed in Sent while it waits";
  EXPECT_EQ(waiting->IsDraft, 0);
  ASSERT_EQ(told().size(), 1u) << "told once";
  EXPECT_EQ(told()[0]["identifier"], waiting->Identifier);
  EXPECT_TRUE(std::string(told()[0]["reason"]).starts_with("Refused by the site's policy")) << told()[0];

  PointImapAt(account.Id, dovecot_->plain_port());
  Status filed = Run(*copy);
  EXPECT_TRUE(filed) << filed.error().message;
  EXPECT_TRUE(Run(*copy)) << "a later run finds it filed";
  EXPECT_EQ(ServerFolder(account.Id, "Sent").size(), 1u) << "filed once";
  EXPECT_FALSE(store::GetKezEmailMetaByEmailId(copy->email_id)) << "the record is finished";
  auto row = store::GetKezEmailById(copy->email_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FolderId, sent_);
  EXPECT_FALSE(row->IsLocal) << "it is the server's copy now";
  EXPECT_EQ(smtp.Messages().size(), 1u) << "delivered once";
  EXPECT_EQ(told().size(), 1u);
}

// A Drafts copy the server will never take for its size ends too, the user told once: a saved
// draft stays in Drafts from this computer alone, and the copy a failed send leaves is not offered
// again when a start or a login queues it anew.
TEST_F(RefusedSentCopyTest, ADraftsCopyRefusedForItsSizeEndsAndIsNotOfferedAgain) {
  SmtpServer smtp(SmtpArgs());
  ASSERT_TRUE(smtp.ok());
  for (bool saved_draft : {true, false}) {
    SCOPED_TRACE(saved_draft ? "a saved draft" : "the copy of a failed send");
    ASSERT_NO_FATAL_FAILURE(ClearRecords());
    auto account = MailAccount(smtp);
    auto form = Form();
    while (form.Content.size() < 150000) form.Content += "<p>" + std::to_string(form.Content.size()) + " of the minutes</p>";
    if (saved_draft) {
      form.IsDraft = true;
      form.To = "";
    } else {
      form.Cc = "reject@example.org";
    }
    ASSERT_TRUE(SendEmail(account, form).ok());
    auto first = NextJob();
    ASSERT_TRUE(first);
    const int64_t email_id = first->email_id;
    if (saved_draft) {
      ASSERT_TRUE(Run(*first));
    } else {
      for (bool last : {false, false, true}) EXPECT_FALSE(Run(*first, last));
    }
    auto copy = NextJob();
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->folder, "draft");
    ASSERT_EQ(copy->update_status, saved_draft ? 1 : 0);
    Status ended = Run(*copy);
    EXPECT_TRUE(ended) << ended.error().message;
    EXPECT_TRUE(Run(*copy)) << "queued again";
    EXPECT_TRUE(ServerFolder(account.Id, "Drafts").empty());
    EXPECT_EQ(Total("SELECT times AS total FROM sent_copy_refusal WHERE email_id = " + std::to_string(email_id)), 1)
        << "one refused APPEND";
    EXPECT_EQ(rec_.Count("SENT_COPY_REFUSED"), 1);
    auto row = store::GetKezEmailById(email_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->FolderId, drafts_);
    EXPECT_TRUE(row->IsLocal);
    auto meta = Meta(email_id);
    EXPECT_EQ(meta.Status + "/" + meta.State, saved_draft ? "imap/imap" : "upload/start");
  }
  EXPECT_TRUE(smtp.Messages().empty());
}

}  // namespace
}  // namespace kez::outgoing
