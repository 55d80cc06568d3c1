// The outbox record on a real SQLite file: rows, files, stored request and meta for each road
// type, the all-or-nothing store, upload clean-up, the draft lookup by Message-ID, upload names
// and signature images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "integration/outgoing/outgoing_fixture.h"
#include "outgoing/assembly.h"
#include "outgoing/compose_upload.h"
#include "outgoing/outbox.h"
#include "outgoing/saved_email_user.h"
#include "outgoing/signature_attachment.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/kez_email_conversation.h"
#include "store/recipient_email.h"
#include "support/attach_bytes.h"
#include "util/files.h"

namespace kez::outgoing {
namespace {

using testing::OutgoingStore;
using testing::kUser;

// Reads a whole file for comparison. A file that can't be read comes back as "<missing>", so a
// lost file shows up as a readable mismatch instead of a dereferenced error. Two lost files would
// still compare equal, so a check of one file against another also needs a check against
// "<missing>".
std::string FileText(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// The Message-ID is fixed, and the store accepts one content row per Message-ID and account. A
// test that stores several of these for one account must therefore set a new MessageId each time.
// The "Re:" subject, the Bcc and the angle brackets are relied on by checks on the conversation
// subject, the envelope and the stored id.
mime::Message PlainMessage() {
  mime::Message m = mime::NewMixedMessage();
  m.Subject = "Re: Quarterly numbers";
  m.Body = "<p>Hello</p>";
  m.TextBody = "Hello";
  m.From = {"Ann Lee", "ann@example.org"};
  m.To = {"bob@example.org"};
  m.Cc = {"carol@example.org"};
  m.Bcc = {"dave@example.org"};
  m.MessageId = "<abc.123@example.org>";
  return m;
}

// Adds nothing to the fixture; the subclass gives these tests a suite name of their own.
// Account(), Folder(), Meta(), Total(), drafts_, sent_ and dir_ are inherited.
class OutboxTest : public OutgoingStore {};

// Stores one message per case through SaveEmailAsLocalDraft, then reads back what it left: the
// email row, the meta row, the request file, the content row, the attachment rows and the
// recipients. The cases share one account, so the address count at the end also shows that
// repeated recipients add no rows.
TEST_F(OutboxTest, RecordOfEachRoadType) {
  auto account = Account({});
  // One stored message: the road type, the flags put in the request, and whether a password part
  // or an earlier draft's identifier goes with it.
  struct Case {
    std::string type;
    int encrypted;
    int is_signed;
    bool symmetric;
    bool draft;
  };
  // The signed case is also the draft case, and the fourth one alone carries a password part. The
  // two Kez API types are the ones that hand over a service request below.
  const Case cases[] = {
      {kTypeRegular, 0, 0, false, false},
      {kTypeRegular, 0, 1, false, true},
      {kTypeRegularEncrypted, 1, 0, false, false},
      {kTypeKezApiEncrypted, 1, 0, true, false},
      {kTypeKezApiEncryptedReply, 1, 0, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " signed=" + std::to_string(c.is_signed));
    SendEmailRequest req;
    req.To = "bob@example.org";
    req.Cc = "carol@example.org";
    req.Bcc = "dave@example.org";
    req.Subject = "Re: Quarterly numbers";
    // The body and the passphrase are marker texts: the request file is searched for both further
    // down, so they must not occur in any other field of the request.
    req.Content = "<p>secret body</p>";
    req.Passphrase = "my-passphrase";
    req.IsEncrypted = c.encrypted;
    req.IsSigned = c.is_signed;
    req.IsDraft = c.draft;
    req.DraftEmailIdentifier = c.draft ? "earlier-draft" : "";
    mime::Message m = PlainMessage();
    // A new id per round, because a second message with the same id for this account would be
    // refused.
    m.MessageId = "<id-" + std::to_string(++n) + "@example.org>";
    // Each case gets an attachment, so the encrypted ones prove that no row is written for it and
    // the plain ones prove that one row is.
    ASSERT_TRUE(testsupport::AttachBytes(m, "report.pdf", "PDFDATA"));
    if (c.is_signed) m.AddDetachedSignature("-----BEGIN PGP SIGNATURE-----");
    // Body and TextBody keep their plain text beside the encrypted part. The empty
    // HtmlMessageFileName checked later thus shows that the plain body was passed over, not that
    // there was none.
    if (c.encrypted) m.EncryptedParts = "-----BEGIN PGP MESSAGE-----";
    if (c.symmetric) {
      m.IsSymmetricEncrypted = true;
      mime::Attachment pw;
      pw.Filename = "message2.enc";
      pw.Data = "PASSWORD-PART";
      m.PasswordAttachment = pw;
    }
    std::optional<std::string> service;
    // With a service request the request file holds this text unchanged. Without one it holds the
    // SendEmailRequest as JSON, with its secrets blanked.
    if (c.type == kTypeKezApiEncrypted || c.type == kTypeKezApiEncryptedReply) service = R"({"from":"ann@example.org"})";
    auto stored = SaveEmailAsLocalDraft(account, req, c.type, m, service);
    ASSERT_TRUE(stored) << stored.error().message;

    auto email = *store::GetKezEmailById(stored->Id);
    EXPECT_EQ(email.FolderId, drafts_);
    // Set for sends as well as for drafts: the first case has draft = false and still expects 1
    // here. What the user asked for is told by meta.IsDraft below.
    EXPECT_EQ(email.IsDraft, 1);
    EXPECT_TRUE(email.IsLocal);
    EXPECT_EQ(email.MessageId, "id-" + std::to_string(n) + "@example.org") << "stored without brackets";
    EXPECT_EQ(email.KezUserId, kUser);
    // Nothing has been uploaded yet, so the row has no server identifier; together with IsLocal
    // this marks mail that exists on this computer alone.
    EXPECT_TRUE(email.UniqueIdentifier.empty());

    auto meta = Meta(stored->Id);
    EXPECT_EQ(meta.EmailType, c.type);
    EXPECT_EQ(meta.Status, "upload");
    EXPECT_EQ(meta.State, "start");
    EXPECT_EQ(meta.IsDraft, c.draft);
    EXPECT_EQ(meta.DraftEmailIdentifier, req.DraftEmailIdentifier);
    struct stat st{};
    ASSERT_EQ(::stat(meta.RequestDataFilePath.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the request file is the owner's only";
    const std::string request_text = FileText(meta.RequestDataFilePath);
    if (service) {
      EXPECT_EQ(request_text, *service);
    } else {
      // Content and Passphrase stay in the JSON as empty strings rather than being left out.
      // RecipientsWithPublicKey was never filled in and is written as null.
      auto j = nlohmann::json::parse(request_text);
      EXPECT_EQ(j["Content"], "");
      EXPECT_EQ(j["Passphrase"], "");
      EXPECT_EQ(j["To"], "bob@example.org");
      EXPECT_TRUE(j["RecipientsWithPublicKey"].is_null());
      // Searching the raw text also catches a copy of the secret under some other key, which the
      // two field checks above would miss.
      EXPECT_EQ(request_text.find("secret body"), std::string::npos);
      EXPECT_EQ(request_text.find("my-passphrase"), std::string::npos);
    }

    // The content row is found by account and bracketless Message-ID, not by the id of the email
    // row. The two rows carry different Identifier values, so one can't stand in for the other.
    auto data = *store::GetKezEmailDataByMessageId(account.Id, email.MessageId);
    EXPECT_NE(data.Identifier, email.Identifier);
    EXPECT_EQ(data.ToEmailAddress, "bob@example.org");
    EXPECT_EQ(data.IsSigned, c.is_signed);
    const int64_t attachment_rows =
        Total("SELECT COUNT(*) AS total FROM email_attachment WHERE email_id = " + std::to_string(stored->Id));
    if (c.encrypted) {
      EXPECT_EQ(FileText(data.EncryptedDataFileName), "-----BEGIN PGP MESSAGE-----");
      EXPECT_TRUE(data.HtmlMessageFileName.empty());
      EXPECT_EQ(data.HasAttachments, 0);
      EXPECT_EQ(attachment_rows, 0) << "an encrypted message keeps its attachments inside";
      // An empty name is mapped to "" so that one line serves both outcomes: the symmetric case
      // must yield the text of the password file, the others must yield nothing. A name whose file
      // is absent gives "<missing>" and fails either way.
      EXPECT_EQ(data.PasswordDataFileName.empty() ? "" : FileText(data.PasswordDataFileName),
                c.symmetric ? "PASSWORD-PART" : "");
    } else {
      EXPECT_EQ(FileText(data.HtmlMessageFileName), "<p>Hello</p>");
      EXPECT_EQ(FileText(data.PlainTextMessageFileName), "Hello");
      EXPECT_EQ(attachment_rows, 1) << "the signature is no attachment row";
      EXPECT_EQ(data.HasAttachments, 1);
      // A message signed here is recorded as verified from the start: IsVerified is 1 for the
      // signed case and 0 for the unsigned one.
      EXPECT_EQ(data.IsVerified, c.is_signed);
      EXPECT_EQ(data.SignatureDataFileName.empty() ? "" : FileText(data.SignatureDataFileName),
                c.is_signed ? "-----BEGIN PGP SIGNATURE-----" : "");
    }
    auto recipients = *store::GetEmailRecipientsByMessageId(email.MessageId);
    // Keyed by recipient type, which works because PlainMessage names one address per type. If a
    // type were not stored, by_type[...] would create an empty string and the comparison would
    // fail.
    std::map<std::string, std::string> by_type;
    for (auto& r : recipients) by_type[r.RecipientType] = r.EmailAddress;
    EXPECT_EQ(by_type["To"], "bob@example.org");
    EXPECT_EQ(by_type["Cc"], "carol@example.org");
    EXPECT_EQ(by_type["Bcc"], "dave@example.org");
    EXPECT_EQ(by_type["From"], "ann@example.org");
  }
  // Remembered once per address, however many messages named it.
  EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM saved_email_user"), 3);
}

// The first message opens a conversation; each later one names a message it replies to. A known id
// must put the reply in that conversation, and an unknown id must leave it with conversation 0. In
// neither case may a new conversation row appear.
TEST_F(OutboxTest, ReplyJoinsTheParentsConversationOrNone) {
  auto account = Account({});
  SendEmailRequest first;
  first.To = "bob@example.org";
  auto parent = SaveEmailAsLocalDraft(account, first, kTypeRegular, PlainMessage());
  ASSERT_TRUE(parent);
  auto conv = db::GetById<store::KezEmailConversation>(parent->ConversationID);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Subject, "Quarterly numbers") << "reply prefix dropped from the conversation";

  struct Case {
    std::string reply_to;
    int64_t want_conversation;
  };
  // The first id is the one PlainMessage carries, without its angle brackets, which is the form
  // the store keeps.
  const Case cases[] = {{"abc.123@example.org", parent->ConversationID}, {"unknown@example.org", 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_to);
    // Counted afresh in each round, just before the store, so a conversation added by one case
    // can't hide in the next one's starting number.
    const int64_t conversations = Total("SELECT COUNT(*) AS total FROM kez_email_conversations");
    SendEmailRequest req;
    req.To = "bob@example.org";
    req.ReplyToMessageId = c.reply_to;
    mime::Message m = PlainMessage();
    m.MessageId = "reply-" + std::to_string(++n) + "@example.org";
    auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
    ASSERT_TRUE(stored);
    // The unknown reply has the same subject as the parent. Joining by subject would give the
    // parent's conversation here instead of 0.
    EXPECT_EQ(stored->ConversationID, c.want_conversation);
    EXPECT_EQ(Total("SELECT COUNT(*) AS total FROM kez_email_conversations"), conversations);
  }
}

// The server lists its drafts mailbox under a new name, stored as a second drafts folder: the
// outbox records of the one leaving go to it whole, a copy the server holds stays behind.
TEST_F(OutboxTest, UnsentMailMovesToTheDraftsFolderThatStays) {
  auto account = Account({});
  // Ids of one message waiting to be sent and one saved draft; both kinds have to move.
  std::vector<int64_t> records;
  for (bool draft : {false, true}) {
    SendEmailRequest req;
    req.To = "bob@example.org";
    req.IsDraft = draft;
    mime::Message m = PlainMessage();
    m.MessageId = std::string(draft ? "<saved" : "<waiting") + "@example.org>";
    auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
    ASSERT_TRUE(stored) << stored.error().message;
    records.push_back(stored->Id);
  }
  // A row in the same folder with a server identifier and IsLocal left unset. It stands for mail
  // that must not move along with the two records.
  store::KezEmail held;
  held.EmailAccountId = account.Id;
  held.KezUserId = kUser;
  held.FolderId = drafts_;
  held.MessageId = "held@example.org";
  held.UniqueIdentifier = "7";
  ASSERT_TRUE(store::AddKezEmail(held));
  const int64_t renamed = Folder(account.Id, "Brouillons", "drafts", kUser);

  EXPECT_EQ((*store::GetEmailDraftFolder(account.Id))->Id, drafts_) << "the first drafts folder while both exist";
  // The ids in braces are folders that may not be chosen. The result has two levels: the outer one
  // tells whether the query worked, the inner one whether a folder was found, so both are tested
  // before **staying is used.
  auto staying = store::GetEmailDraftFolderBesides(account.Id, {drafts_});
  ASSERT_TRUE(staying && *staying);
  EXPECT_EQ((*staying)->Id, renamed);
  // With both drafts folders excluded the call still succeeds and its inner value is empty;
  // finding no folder is not an error.
  auto none = store::GetEmailDraftFolderBesides(account.Id, {drafts_, renamed});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A failed query is reported as a test failure here. Otherwise its false would look like an
  // honest "holds nothing" to the EXPECT_FALSE calls.
  const auto holds = [](int64_t folder) {
    auto h = store::HoldsLocalEmails(folder);
    EXPECT_TRUE(h) << h.error().message;
    return h && *h;
  };
  EXPECT_TRUE(holds(drafts_));
  EXPECT_FALSE(holds(renamed));
  // A folder delete finds the same keeper, and without one never takes that mail along.
  auto drafts_row = store::GetEmailFolderById(drafts_);
  ASSERT_TRUE(drafts_row);
  auto keeper = store::LocalMailKeeper(*drafts_row, {drafts_});
  ASSERT_TRUE(keeper && *keeper);
  EXPECT_EQ((*keeper)->Id, renamed);
  auto no_keeper = store::LocalMailKeeper(*drafts_row, {drafts_, renamed});
  ASSERT_TRUE(no_keeper);
  EXPECT_FALSE(*no_keeper);
  // No keeper is passed, so the delete is refused even though "Brouillons" exists and could take
  // the mail. The caller has to name the folder that receives it.
  auto refused = store::DeleteEmailFolder(*drafts_row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, store::kHoldsLocalMail);
  EXPECT_TRUE(store::GetEmailFolderById(drafts_)) << "the folder stays with the mail";
  EXPECT_TRUE(holds(drafts_));

  // The meta rows as they were before the move, to show that changing folders leaves status, state
  // and draft flag alone.
  std::map<int64_t, store::KezEmailMeta> before;
  for (int64_t id : records) before[id] = Meta(id);
  auto moved = store::MoveLocalEmails(drafts_, **staying);
  ASSERT_TRUE(moved) << moved.error().message;
  // The two outbox records; the held message is in the same folder but is not counted.
  EXPECT_EQ(moved->size(), 2u);
  for (int64_t id : records) {
    SCOPED_TRACE(id);
    auto email = *store::GetKezEmailById(id);
    EXPECT_EQ(email.FolderId, renamed);
    EXPECT_TRUE(email.IsLocal);
    EXPECT_TRUE(email.UniqueIdentifier.empty());
    auto meta = Meta(id);
    EXPECT_EQ(meta.Status, before[id].Status);
    EXPECT_EQ(meta.State, before[id].State);
    EXPECT_EQ(meta.IsDraft, before[id].IsDraft);
    // Both paths are read after the move, so the path noted earlier must still lead to a file too.
    // The next line rules out the case where both are gone and both read "<missing>".
    EXPECT_EQ(FileText(meta.RequestDataFilePath), FileText(before[id].RequestDataFilePath));
    EXPECT_NE(FileText(meta.RequestDataFilePath), "<missing>");
    auto data = *store::GetKezEmailDataByMessageId(account.Id, email.MessageId);
    EXPECT_EQ(FileText(data.HtmlMessageFileName), "<p>Hello</p>");
    // The conversation has to be linked to the new folder as well. Changing the folder of the
    // email row alone would leave the thread out of that folder's list.
    EXPECT_TRUE(store::GetKezEmailConversationFolderByConversationIdFolderId(account.Id, email.ConversationID, renamed))
        << "listed in its new folder";
  }
  auto left = *store::GetKezEmailById(held.Id);
  EXPECT_EQ(left.FolderId, drafts_);
  EXPECT_EQ(left.UniqueIdentifier, "7");
  // False although the held message is still there, because mail the server has doesn't count as
  // local.
  EXPECT_FALSE(holds(drafts_));
}

// Two drafts folders deleted at once each chose the other to take their unsent mail: the delete
// that comes second finds its chosen folder already gone. It reads it again in its transaction and
// takes the drafts folder that is left, or, with none left, refuses and keeps the mail; no row is
// left pointing at a folder row that is gone.
TEST_F(OutboxTest, AFolderDeleteWhoseChosenKeeperIsGoneChoosesAgainOrRefuses) {
  // The two flags give three outcomes: a third folder that can take over, no third folder, or a
  // third folder that is on the list of those leaving.
  struct Case {
    const char* name;
    bool third_folder;  // a third drafts folder stays
    bool leaving_third; // ... but goes with the delete
  };
  const Case cases[] = {{"another drafts folder stays", true, false},
                        {"none stays", false, false},
                        {"the one left goes too", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSpec spec;
    // Each case gets its own account, so the folders and mail of an earlier case can't be picked
    // as keeper.
    spec.address = "keeper" + std::to_string(++n) + "@example.org";
    auto account = Account(spec);
    // Account() points drafts_ at the new account's drafts folder, so the value is copied per
    // case. The check on stored->FolderId below confirms that the message landed in it.
    const int64_t waiting_in = drafts_;
    const int64_t chosen = Folder(account.Id, "Draft", "drafts", kUser);
    const int64_t third = c.third_folder ? Folder(account.Id, "Brouillons", "drafts", kUser) : 0;
    SendEmailRequest req;
    req.To = "bob@example.org";
    mime::Message m = PlainMessage();
    m.MessageId = "waiting-" + std::to_string(n) + "@example.org";
    auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_EQ(stored->FolderId, waiting_in);
    // A copy taken while the row still exists. Passing it on after the row has been deleted
    // reproduces a caller whose choice has gone stale.
    auto keeper = *store::GetEmailFolderById(chosen);
    // The other delete went first: "Draft" (holding nothing only this computer holds) is gone.
    ASSERT_TRUE(store::DeleteEmailFolder(keeper, *store::GetEmailFolderById(waiting_in)));
    ASSERT_FALSE(store::GetEmailFolderById(chosen));

    // Ids of other folders that go in the same operation. They are ruled out as keepers even while
    // their rows still exist.
    std::vector<int64_t> leaving;
    if (c.leaving_third) leaving.push_back(third);
    // The keeper passed here no longer exists. In the first case the mail goes to the third folder
    // instead; in the third case that folder is in the leaving list, so the delete is refused just
    // as when there is no third folder.
    auto deleted = store::DeleteEmailFolder(*store::GetEmailFolderById(waiting_in), keeper, leaving);
    // Read after the delete and used by both branches: the message must be in the third folder if
    // the delete went through, and where it was if it was refused.
    const auto row = *store::GetKezEmailById(stored->Id);
    if (c.third_folder && !c.leaving_third) {
      ASSERT_TRUE(deleted) << deleted.error().message;
      // The result names the folder that really took the mail, which may differ from the one the
      // caller passed in.
      ASSERT_TRUE(deleted->keeper);
      EXPECT_EQ(deleted->keeper->Id, third);
      EXPECT_EQ(row.FolderId, third);
      EXPECT_FALSE(store::GetEmailFolderById(waiting_in));
    } else {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error().message, store::kHoldsLocalMail);
      EXPECT_EQ(row.FolderId, waiting_in);
      EXPECT_TRUE(store::GetEmailFolderById(waiting_in)) << "the folder stays with the mail";
    }
    EXPECT_TRUE(store::GetEmailFolderById(row.FolderId)) << "the send lies in a folder that exists";
    EXPECT_EQ(Meta(stored->Id).Status, kStatusUpload);
  }
}

TEST_F(OutboxTest, AFailedStoreLeavesNothing) {
  auto account = Account({});
  // A Message-ID already stored for the account makes the content insert fail after the
  // conversation, the message row and the part files were written.
  SendEmailRequest req;
  req.To = "bob@example.org";
  ASSERT_TRUE(SaveEmailAsLocalDraft(account, req, kTypeRegular, PlainMessage()));
  // Row counts of the tables a store writes to, as one vector, so a single comparison finds a
  // leftover row in any of them.
  const auto count = [&] {
    return std::vector<int64_t>{Total("SELECT COUNT(*) AS total FROM email"),
                                Total("SELECT COUNT(*) AS total FROM kez_email_data"),
                                Total("SELECT COUNT(*) AS total FROM email_meta"),
                                Total("SELECT COUNT(*) AS total FROM kez_email_conversations"),
                                Total("SELECT COUNT(*) AS total FROM email_attachment")};
  };
  const auto before = count();
  size_t files_before = 0;
  // is_regular_file() adds 1 for a file and 0 for a directory, so an empty directory left behind
  // doesn't count as a leftover.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "mail")) files_before += e.is_regular_file();

  // Keeps the Message-ID of the message stored above, which is what makes this store fail. The
  // attachment gives it one more file that must not remain.
  mime::Message again = PlainMessage();
  ASSERT_TRUE(testsupport::AttachBytes(again, "a.txt", "A"));
  auto second = SaveEmailAsLocalDraft(account, req, kTypeRegular, again);
  ASSERT_FALSE(second) << "the content row of a Message-ID is unique per account";
  EXPECT_EQ(count(), before);
  size_t files_after = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "mail")) files_after += e.is_regular_file();
  // Undoing the database work doesn't remove files, so they are counted separately from the rows.
  EXPECT_EQ(files_after, files_before);

  // A store without a Drafts folder fails before anything is written.
  ASSERT_TRUE(db::Exec("DELETE FROM folder WHERE folder_type = 'drafts'"));
  mime::Message third = PlainMessage();
  // A fresh id, so that the missing folder is the sole reason for the failure and not the
  // duplicate tested above.
  third.MessageId = "third@example.org";
  auto none = SaveEmailAsLocalDraft(account, req, kTypeRegular, third);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "drafts folder not found");
  EXPECT_EQ(count(), before);
}

// Both attachments are called "scan.png". They need separate paths on disk, or the second would
// overwrite the first and both rows would lead to the same bytes.
TEST_F(OutboxTest, TwoAttachmentsOfOneNameAreBothStoredAndAssembled) {
  auto account = Account({});
  mime::Message m = PlainMessage();
  ASSERT_TRUE(testsupport::AttachBytes(m, "scan.png", "FIRST"));
  ASSERT_TRUE(testsupport::AttachBytes(m, "scan.png", "SECOND", true));
  SendEmailRequest req;
  req.To = "bob@example.org";
  auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
  ASSERT_TRUE(stored);
  db::ListQuery q;
  q.filter = {{"EmailId", db::V(stored->Id)}};
  q.limit = -1;
  auto rows = *store::GetAllEmailAttachment(q);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].AttachmentPath, rows[1].AttachmentPath);
  // A set, because the order of the rows is not part of what is tested. If one file had
  // overwritten the other, it would hold a single element.
  std::set<std::string> contents{FileText(rows[0].AttachmentPath), FileText(rows[1].AttachmentPath)};
  EXPECT_EQ(contents, (std::set<std::string>{"FIRST", "SECOND"}));

  // Assembly works from the stored rows and files, not from the message in memory, so whatever was
  // lost while storing would be absent here.
  auto built = BuildMailMessage(*store::GetKezEmailById(stored->Id), Meta(stored->Id),
                                *store::GetKezEmailDataByMessageId(account.Id, stored->MessageId));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->message.Attachments.size(), 2u);
  // The request names bob alone. Carol and dave come from the stored recipients of the message, in
  // the order To, Cc, Bcc.
  EXPECT_EQ(built->envelope, (std::vector<std::string>{"bob@example.org", "carol@example.org", "dave@example.org"}));
  const std::string rendered = built->message.Bytes();
  // Dave is in the envelope, so he gets the mail, but his address must not be readable in the text
  // that the other recipients receive.
  EXPECT_EQ(rendered.find("dave@example.org"), std::string::npos) << "no Bcc header";
  EXPECT_NE(rendered.find("carol@example.org"), std::string::npos);
}

// A file the user named "signature.asc" is stored, assembled and sent as the user's file, beside
// the signature the signing made and never in its place, in drafts and sends, signed or not.
TEST_F(OutboxTest, AFileNamedLikeTheSignatureIsTheUsersAttachment) {
  auto account = Account({});
  // Attach() takes a path, so the user's file has to exist on disk first. It lies in a folder of
  // its own, apart from the stored mail.
  const std::filesystem::path user_file = dir_ / "user" / "signature.asc";
  std::filesystem::create_directories(user_file.parent_path());
  ASSERT_TRUE(WriteFileAtomic(user_file, "USER-FILE-BYTES"));
  int n = 0;
  for (int is_signed : {0, 1}) {
    for (bool draft : {false, true}) {
      SCOPED_TRACE("signed=" + std::to_string(is_signed) + " draft=" + std::to_string(draft));
      SendEmailRequest req;
      req.To = "bob@example.org";
      req.IsSigned = is_signed;
      req.IsDraft = draft;
      mime::Message m = PlainMessage();
      m.MessageId = "<named-" + std::to_string(++n) + "@example.org>";
      ASSERT_TRUE(m.Attach(user_file.string(), "signature.asc", "f_user", false));
      // Its text differs from the user's file, so the two parts can be told apart by content,
      // whatever they are called.
      if (is_signed) m.AddDetachedSignature("-----BEGIN PGP SIGNATURE-----\nMADE-BY-SIGNING");
      auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, m);
      ASSERT_TRUE(stored) << stored.error().message;

      db::ListQuery q;
      q.filter = {{"EmailId", db::V(stored->Id)}};
      q.limit = -1;
      auto rows = *store::GetAllEmailAttachment(q);
      // One row in all four combinations. When signed, the signature is kept through
      // SignatureDataFileName on the content row instead.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].FileName, "signature.asc");
      EXPECT_EQ(FileText(rows[0].AttachmentPath), "USER-FILE-BYTES");
      auto data = *store::GetKezEmailDataByMessageId(account.Id, stored->MessageId);
      EXPECT_EQ(data.HasAttachments, 1);
      EXPECT_EQ(data.IsVerified, is_signed);
      EXPECT_EQ(data.SignatureDataFileName.empty() ? "" : FileText(data.SignatureDataFileName),
                is_signed ? "-----BEGIN PGP SIGNATURE-----\nMADE-BY-SIGNING" : "");

      auto built = BuildMailMessage(*store::GetKezEmailById(stored->Id), Meta(stored->Id), data);
      ASSERT_TRUE(built) << built.error().message;
      std::map<std::string, int> parts;  // data -> whether it is the signature part
      // Keyed by content, since the file name can't tell the user's part from a signature.
      // Unsigned, the map must be {user file: 0}; signed, it gains the signature text with 1.
      for (const auto& a : built->message.Attachments) parts[a.Data] = a.IsSignedAttachment ? 1 : 0;
      std::map<std::string, int> want{{"USER-FILE-BYTES", 0}};
      if (is_signed) want["-----BEGIN PGP SIGNATURE-----\nMADE-BY-SIGNING"] = 1;
      EXPECT_EQ(parts, want);
      const std::string rendered = built->message.Bytes();
      size_t signature_types = 0;
      // Counts occurrences of the type in the whole rendered text. The step past each match is
      // needed, or find() would return the same position for ever.
      for (size_t at = 0; (at = rendered.find("application/pgp-signature", at)) != std::string::npos; ++at)
        ++signature_types;
      EXPECT_EQ(signature_types, is_signed ? 1u : 0u);
    }
  }
}

TEST_F(OutboxTest, AssemblyOfServiceRequestsTakesVerifiedRecipientsOnly) {
  auto account = Account({});
  // A service request as JSON, the envelope expected from it, and whether one of its attachments
  // must become the password part.
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> envelope;
    bool password_part;
  };
  const Case cases[] = {
      {"verified only",
       R"({"recipients":{"to":[{"email":"a@x.org","name":""},{"email":"b@x.org","name":""}],"cc":[],"bcc":[{"email":"c@x.org","name":""}],"verified":{"to":["b@x.org"],"cc":[],"bcc":[]}},"message":{"attachments":[{"filename":"MESSAGE2.ENC","content":"X","identifier":"i1"},{"filename":"message2.enc","content":"PW","identifier":"i2"}]}})",
       {"b@x.org"}, true},
      {"nobody verified",
       R"({"recipients":{"to":[{"email":"a@x.org","name":""}],"cc":[{"email":"b@x.org","name":""}],"bcc":[],"verified":{"to":[],"cc":[],"bcc":[]}},"message":{"attachments":[]}})",
       {"a@x.org", "b@x.org"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendEmailRequest req;
    req.IsEncrypted = 1;
    mime::Message m = PlainMessage();
    m.MessageId = "svc-" + std::to_string(++n) + "@example.org";
    m.EncryptedParts = "ARMORED";
    auto stored = SaveEmailAsLocalDraft(account, req, kTypeKezApiEncrypted, m, c.request);
    ASSERT_TRUE(stored);
    auto built = BuildMailMessage(*stored, Meta(stored->Id), *store::GetKezEmailDataByMessageId(account.Id, stored->MessageId));
    ASSERT_TRUE(built) << built.error().message;
    // The addresses come from the stored service request. PlainMessage names bob, carol and dave,
    // and none of them may turn up here.
    EXPECT_EQ(built->envelope, c.envelope);
    EXPECT_EQ(built->message.PasswordAttachment.has_value(), c.password_part);
    if (c.password_part) {
      EXPECT_EQ(built->message.PasswordAttachment->Data, "PW");
      // A password part makes the assembled message symmetric, and IsEncrypted stays off; the two
      // flags are not set together.
      EXPECT_TRUE(built->message.IsSymmetricEncrypted);
      EXPECT_FALSE(built->message.IsEncrypted);
    }
  }
}

TEST_F(OutboxTest, CleanAttachmentsRemovesOnlyUnlinkedUploadsOfTheUser) {
  auto file = [&](const std::string& name) {
    auto p = (dir_ / name).string();
    std::ofstream(p) << "x";
    return p;
  };
  // Adds an attachment row with a real file behind it. An email_id of 0 means an upload not yet
  // tied to a message. The returned copy carries the Id filled in by the insert, which the calls
  // below rely on.
  auto add = [&](int64_t email_id, int owner, const std::string& name) {
    store::EmailAttachment a;
    a.EmailId = email_id;
    a.KezUserId = owner;
    a.FileName = name;
    a.AttachmentPath = file(name);
    EXPECT_TRUE(store::AddEmailAttachment(a));
    return a;
  };
  auto upload1 = add(0, kUser, "u1.txt");
  auto upload2 = add(0, kUser, "u2.txt");
  // The two rows that must survive: one belongs to message 55, the other is a free upload of a
  // different user.
  auto linked = add(55, kUser, "linked.txt");
  auto foreign = add(0, kUser + 1, "foreign.txt");
  // The list reads "u1,x,u2,linked,foreign" with ids in place of the names. The "x" is no number
  // and must be skipped without ending the run, because u2 comes after it and still has to go.
  CleanAttachmentsAfterSendingEmail(
      std::to_string(upload1.Id) + ",x," + std::to_string(upload2.Id) + "," + std::to_string(linked.Id) + "," +
          std::to_string(foreign.Id),
      kUser);
  struct Case {
    store::EmailAttachment row;
    bool kept;
  };
  for (const auto& c : {Case{upload1, false}, Case{upload2, false}, Case{linked, true}, Case{foreign, true}}) {
    SCOPED_TRACE(c.row.FileName);
    // Row and file have to share one fate: a file without its row would be litter, and a row
    // without its file would point at nothing.
    EXPECT_EQ(static_cast<bool>(store::GetEmailAttachmentById(c.row.Id)), c.kept);
    EXPECT_EQ(std::filesystem::exists(c.row.AttachmentPath), c.kept);
  }
}

TEST_F(OutboxTest, DraftLookupByMessageIdCountsOnlyTheUsersDraftsFolder) {
  auto account = Account({});
  SendEmailRequest req;
  req.To = "bob@example.org";
  auto stored = SaveEmailAsLocalDraft(account, req, kTypeRegular, PlainMessage());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(CheckDraftEmailExistsByMessageId(account.Id, kUser, "abc.123@example.org"));
  // Same account and Message-ID, but another user: the lookup must match the user as well.
  EXPECT_FALSE(CheckDraftEmailExistsByMessageId(account.Id, kUser + 1, "abc.123@example.org"));
  // Moves each email row to the sent folder and leaves the IsDraft column as it was. The changed
  // answer below therefore comes from the folder, not from that flag.
  ASSERT_TRUE(db::Exec("UPDATE email SET folder_id = ?", {db::V(sent_)}));
  EXPECT_FALSE(CheckDraftEmailExistsByMessageId(account.Id, kUser, "abc.123@example.org"));
}

TEST(OutboxNames, UploadNamesBecomeSafeBaseNames) {
  // Both slash styles end a directory part, ".." is cut out inside a name, and control characters
  // are dropped. A name with nothing left, such as "..", becomes "attachment". The explicit length
  // 10 is needed because the literal holds a NUL, at which a plain conversion to string would stop
  // after "ev".
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\photo.png", "photo.png"},
      {"a..b.txt", "ab.txt"},
      {std::string("ev\0il\n.txt", 10), "evil.txt"},
      {"..", "attachment"},
      {"", "attachment"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeBaseName(in), want) << in;
}

class SignatureAttachmentTest : public OutgoingStore {};

// Checks that the size limit is inclusive, that equal names don't overwrite each other, and that
// DeleteSignatureAttachment takes the row but not the file, unlike RemoveSignatureAttachment in
// the next test.
TEST_F(SignatureAttachmentTest, UploadLimitAndUniqueNames) {
  const auto dir = dir_ / "signature";
  const double limit = 25;
  // The limit counts units of 1024 * 1024 bytes, so 25 allows 26214400 bytes, and one byte more is
  // refused.
  const uint64_t exactly = 25ull * 1024 * 1024;
  EXPECT_FALSE(ExceedsUploadLimit(exactly, limit));
  EXPECT_TRUE(ExceedsUploadLimit(exactly + 1, limit));
  auto too_big = StoreSignatureAttachment(dir, 3, kUser, "big.png", std::string(exactly + 1, 'x'), true, limit);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "max_upload_limit");
  auto at_limit = StoreSignatureAttachment(dir, 3, kUser, "big.png", std::string(exactly, 'x'), true, limit);
  ASSERT_TRUE(at_limit) << at_limit.error().message;

  // Two uploads of one name within the same second are both kept.
  auto a = StoreSignatureAttachment(dir, 3, kUser, "../logo.png", "AAA", true, limit);
  // The same base name as the upload before it, once "../" has been cut from that one, so the two
  // compete for one file name.
  auto b = StoreSignatureAttachment(dir, 3, kUser, "logo.png", "BBB", false, limit);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->FileName, "logo.png");
  EXPECT_NE(a->AttachmentPath, b->AttachmentPath);
  EXPECT_EQ(FileText(a->AttachmentPath), "AAA");
  EXPECT_EQ(FileText(b->AttachmentPath), "BBB");
  // The "../" in the uploaded name must not carry the file out of the signature folder.
  EXPECT_EQ(std::filesystem::path(a->AttachmentPath).parent_path(), dir);
  EXPECT_NE(a->XAttachmentId, b->XAttachmentId);

  // Deleting the row leaves the file.
  ASSERT_TRUE(DeleteSignatureAttachment(a->Id));
  EXPECT_FALSE(GetSignatureAttachmentById(a->Id));
  EXPECT_TRUE(std::filesystem::exists(a->AttachmentPath));
  // The row is already gone, so deleting it again reports failure rather than success.
  EXPECT_FALSE(DeleteSignatureAttachment(a->Id));
}

// Stores a signature image for each inline value, then tries to remove it as another user, as the
// owner, and as the owner again. Only the owner's first attempt may succeed.
TEST_F(SignatureAttachmentTest, InlineValueIsKeptAndRemovalIsTheOwnersOnly) {
  const auto dir = dir_ / "signature-remove";
  struct Case {
    int inline_value;
    std::string id_prefix;
    size_t id_size;
  };
  // Exactly 1 counts as inline for the id: it gets "ii_" and 26 more characters, 29 in total. Both
  // 0 and 2 get "f_" and 9 more, 11 in total. The value 2 is still stored as 2, not turned into 1
  // or 0.
  for (const Case& c : {Case{1, "ii_", 29}, Case{0, "f_", 11}, Case{2, "f_", 11}}) {
    SCOPED_TRACE(c.inline_value);
    auto row = StoreSignatureAttachment(dir, 0, kUser, "logo.png", "PNG", c.inline_value, 25);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->Inline, c.inline_value);
    EXPECT_EQ(row->XAttachmentId.substr(0, c.id_prefix.size()), c.id_prefix);
    EXPECT_EQ(row->XAttachmentId.size(), c.id_size);
    EXPECT_EQ(GetSignatureAttachmentById(row->Id)->Inline, c.inline_value);
    EXPECT_EQ(std::filesystem::path(row->AttachmentPath).filename().string().substr(0, 2), "0_");

    // Another user's removal finds nothing and touches nothing; the owner's takes file and row.
    auto foreign = RemoveSignatureAttachment(row->Id, kUser + 1);
    ASSERT_FALSE(foreign);
    // Another user's record gives NotFound, so the caller can't tell it from a record that doesn't
    // exist.
    EXPECT_EQ(foreign.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(GetSignatureAttachmentById(row->Id));
    EXPECT_TRUE(std::filesystem::exists(row->AttachmentPath));
    ASSERT_TRUE(RemoveSignatureAttachment(row->Id, kUser));
    EXPECT_FALSE(GetSignatureAttachmentById(row->Id));
    EXPECT_FALSE(std::filesystem::exists(row->AttachmentPath));
    EXPECT_FALSE(RemoveSignatureAttachment(row->Id, kUser));
  }
  // A record whose file went outside the program is still removed.
  auto row = StoreSignatureAttachment(dir, 0, kUser, "gone.png", "PNG", 1, 25);
  ASSERT_TRUE(row);
  // Takes the file away behind the store's back. Removal has to cope with that, or the record
  // could never be got rid of.
  std::filesystem::remove(row->AttachmentPath);
  EXPECT_TRUE(RemoveSignatureAttachment(row->Id, kUser));
  EXPECT_FALSE(GetSignatureAttachmentById(row->Id));
}

TEST_F(SignatureAttachmentTest, ListOfAnAccountHoldsTheUsersRecordsOnly) {
  const auto dir = dir_ / "signature-list";
  // One record under account 0, two under account 5, and one under account 5 that belongs to
  // another user.
  auto global = StoreSignatureAttachment(dir, 0, kUser, "g.png", "G", 1, 25);
  auto first = StoreSignatureAttachment(dir, 5, kUser, "a.png", "A", 1, 25);
  auto second = StoreSignatureAttachment(dir, 5, kUser, "b.pdf", "B", 0, 25);
  auto foreign = StoreSignatureAttachment(dir, 5, kUser + 1, "c.png", "C", 1, 25);
  ASSERT_TRUE(global && first && second && foreign);
  // Keeps the order of the JSON array, so the comparisons below check the order of the records as
  // well as which ones are listed.
  auto ids = [](const std::string& text) {
    std::vector<int64_t> out;
    for (const auto& r : nlohmann::json::parse(text)) out.push_back(r["Id"].get<int64_t>());
    return out;
  };
  // Account 5 lists its own two in the order they were stored. The record under account 0 is not
  // mixed in, and the other user's is left out.
  EXPECT_EQ(ids(SignatureAttachmentsJson(5, kUser)), (std::vector<int64_t>{first->Id, second->Id}));
  EXPECT_EQ(ids(SignatureAttachmentsJson(0, kUser)), (std::vector<int64_t>{global->Id}));
  // No records gives an empty array, so a reader can parse and loop over the text without a
  // special case.
  EXPECT_EQ(SignatureAttachmentsJson(6, kUser), "[]");
  // ordered_json keeps the keys as written, while plain json would sort them and put
  // "AttachmentPath" first. The check of the first key below depends on this. Index 1 is the
  // second record, "b.pdf".
  const auto record = nlohmann::ordered_json::parse(SignatureAttachmentsJson(5, kUser))[1];
  EXPECT_EQ(record, nlohmann::ordered_json({{"Id", second->Id},
                                            {"EmailAccountId", 5},
                                            {"FileName", "b.pdf"},
                                            {"AttachmentPath", second->AttachmentPath},
                                            {"KezUserId", kUser},
                                            {"XAttachmentId", second->XAttachmentId},
                                            {"Inline", 0}}));
  EXPECT_EQ(record.begin().key(), "Id");
}

class ComposeUploadTest : public OutgoingStore {};

TEST(ComposeUploadNames, DigitsAreAppendedOrTakeTheLastStar) {
  // Without a star the digits go after the extension: "report.pdf" becomes "report.pdf012345678".
  // With stars the last one is replaced and earlier ones stay, so "a*b*c" becomes "a*b012345678c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf012345678"},
      {"img*.png", "img012345678.png"},
      {"a*b*c", "a*b012345678c"},
      {"*", "012345678"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(ComposeUploadFileName(base, "012345678"), want) << base;
}

TEST_F(ComposeUploadTest, UploadsAreNewFilesWithRowsOfTheUser) {
  const auto dir = dir_ / "uploads";
  // The folder is made beforehand because StoreComposeUpload doesn't create it; the last part of
  // this test shows the error a missing folder gives.
  ASSERT_TRUE(MakePrivateDirs(dir));
  const uint64_t exactly = 25ull * 1024 * 1024;

  // Over the limit: refused before anything is written.
  auto rows = [] { return db::QueryTotal("SELECT COUNT(*) AS total FROM email_attachment", {}).value_or(-1); };
  const int64_t rows_before = rows();
  // Starts as true so that the false expected below must have been set by the call.
  bool created = true;
  auto too_big = StoreComposeUpload(dir, kUser, "big.bin", std::string(exactly + 1, 'x'), 0, 25, &created);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(created);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(rows(), rows_before);
  auto at_limit = StoreComposeUpload(dir, kUser, "big.bin", std::string(exactly, 'x'), 0, 25);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(std::filesystem::file_size(at_limit->AttachmentPath), exactly);

  // Two uploads of one name keep two files; names come down to their base; the row is the
  // user's and belongs to no message; "inline" stays as sent.
  struct Case {
    std::string uploaded, file_name, content;
    int inline_value;
    std::string id_prefix;
    size_t id_size;
  };
  // All three come down to "photo.png", so their stored files compete for one name. The inline
  // values 1, 0 and 2 also show that only 1 gets the long "ii_" id.
  const std::vector<Case> cases = {
      {"../../etc/photo.png", "photo.png", "one", 1, "ii_", 29},
      {"C:\\Users\\x\\photo.png", "photo.png", "two", 0, "f_", 11},
      {"photo.png", "photo.png", "three", 2, "f_", 11},
  };
  std::set<std::string> paths;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uploaded);
    auto row = StoreComposeUpload(dir, kUser, c.uploaded, c.content, c.inline_value, 25);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_GT(row->Id, 0);
    EXPECT_EQ(row->FileName, c.file_name);
    EXPECT_EQ(std::filesystem::path(row->AttachmentPath).parent_path(), dir);
    const std::string stored = std::filesystem::path(row->AttachmentPath).filename().string();
    EXPECT_EQ(stored.substr(0, c.file_name.size()), c.file_name);
    // The stored name is the base name plus nine digits, here 9 + 9 = 18 characters. The next line
    // checks that the tail holds nothing but digits.
    EXPECT_EQ(stored.size(), c.file_name.size() + 9);
    EXPECT_EQ(stored.find_first_not_of("0123456789", c.file_name.size()), std::string::npos);
    EXPECT_EQ(FileText(row->AttachmentPath), c.content);
    // insert() gives false in .second for a path already in the set, so this fails as soon as two
    // uploads share a file.
    EXPECT_TRUE(paths.insert(row->AttachmentPath).second);
    auto stored_row = store::GetEmailAttachmentById(row->Id);
    ASSERT_TRUE(stored_row);
    EXPECT_EQ(stored_row->KezUserId, kUser);
    EXPECT_EQ(stored_row->EmailId, 0);
    EXPECT_EQ(stored_row->Inline, c.inline_value);
    EXPECT_EQ(stored_row->XAttachmentId, row->XAttachmentId);
    EXPECT_EQ(row->XAttachmentId.substr(0, c.id_prefix.size()), c.id_prefix);
    EXPECT_EQ(row->XAttachmentId.size(), c.id_size);
  }

  // A folder that cannot take files: the system's error, nothing created.
  auto nowhere = StoreComposeUpload(dir_ / "no-such-folder", kUser, "a.txt", "a", 0, 25, &created);
  ASSERT_FALSE(nowhere);
  EXPECT_FALSE(created);
  // The text is the system's own message for a missing path, passed through to the caller
  // unchanged.
  EXPECT_EQ(nowhere.error().message, "No such file or directory");
}

TEST_F(ComposeUploadTest, OnlyTheUsersUnsentUploadsAreRemoved) {
  const auto dir = dir_ / "uploads-remove";
  ASSERT_TRUE(MakePrivateDirs(dir));
  auto own = StoreComposeUpload(dir, kUser, "a.txt", "a", 0, 25);
  auto foreign = StoreComposeUpload(dir, kUser + 1, "b.txt", "b", 0, 25);
  auto sent = StoreComposeUpload(dir, kUser, "c.txt", "c", 0, 25);
  ASSERT_TRUE(own && foreign && sent);
  // Ties the upload to message 9, as sending would. From then on it is part of that message and
  // may not be removed as a loose upload.
  ASSERT_TRUE(db::Exec("UPDATE email_attachment SET email_id = 9, message_id = 'm@x' WHERE id = ?", {db::V(sent->Id)}));

  struct Case {
    std::string name;
    int64_t id;
    UploadRemoval want;
    std::string path;
  };
  // The refusals come first and the real removal last. Another user's upload and an unknown id
  // both give NotFound, while the user's own attached file gives Linked.
  const std::vector<Case> cases = {
      {"another user's", foreign->Id, UploadRemoval::NotFound, foreign->AttachmentPath},
      {"part of a message", sent->Id, UploadRemoval::Linked, sent->AttachmentPath},
      {"unknown", 987654, UploadRemoval::NotFound, ""},
      {"own upload", own->Id, UploadRemoval::Removed, own->AttachmentPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveComposeUpload(c.id, kUser), c.want);
    // The unknown id has no file or row to look at.
    if (c.path.empty()) continue;
    const bool removed = c.want == UploadRemoval::Removed;
    // NotFound and Linked must leave both the file and the row in place; Removed must take both.
    EXPECT_EQ(std::filesystem::exists(c.path), !removed);
    EXPECT_EQ(static_cast<bool>(store::GetEmailAttachmentById(c.id)), !removed);
  }
  // The second attempt finds no row, so it is answered like an unknown id.
  EXPECT_EQ(RemoveComposeUpload(own->Id, kUser), UploadRemoval::NotFound);
}

}  // namespace
}  // namespace kez::outgoing
