// The send handler through HTTP against the running program with Dovecot, the SMTP test server
// and the fake service: the form's checks, the plain, signed, draft and reply roads, the OpenPGP
// road opened with gpg, the service roads, the resumption of a stopped upload, a send whose job
// cannot be queued, and the push events each causes. Failed deliveries are in send_retries.
#include "send_suite.h"

#include <cstdio>
#include <filesystem>

namespace kez::testing {
namespace {

std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A GnuPG home of its own with Bob's key pair, removed at the end.
class BobsKeyring {
 public:
  BobsKeyring() {
    home_ = std::filesystem::temp_directory_path() / ("kez-send-gpg-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    made_ = Gpg("--passphrase '' --quick-gen-key 'Bob <" + std::string(kBob) + ">' default default never").first == 0;
  }
  ~BobsKeyring() {
    (void)Shell("gpgconf --homedir '" + home_.string() + "' --kill all 2>/dev/null");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  bool Made() const { return made_; }
  std::string PublicKey() { return Gpg("--armor --export " + std::string(kBob)).second; }
  // The clear text of the first armored OpenPGP message in `text`, or what gpg said.
  std::pair<int, std::string> Decrypt(const std::string& text) {
    const auto begin = text.find("-----BEGIN PGP MESSAGE-----");
    const auto end = text.find("-----END PGP MESSAGE-----");
    if (begin == std::string::npos || end == std::string::npos) return {-1, "no OpenPGP message"};
    const auto file = home_ / "in.asc";
    std::ofstream(file) << text.substr(begin, end + 25 - begin) << "\n";
    return Gpg("--decrypt '" + file.string() + "' 2>/dev/null");
  }

 private:
  std::pair<int, std::string> Gpg(const std::string& args) {
    return Shell("gpg --homedir '" + home_.string() + "' --batch --yes --pinentry-mode loopback " + args);
  }
  std::filesystem::path home_;
  bool made_ = false;
};



TEST_F(SendTest, FormChecksAnswerBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    Fields fields;
    int status;
    std::string error, description;  // empty: no body
  };
  const std::string other_account = std::to_string(account_ + 1000);
  const std::vector<Case> cases = {
      {"no recipient", {{"subject", "c1"}, {"content", "x"}}, 401, "validation_error", "Recipient list is empty."},
      {"unknown account", {{"email_account_id", other_account}, {"to", "b@mail.test"}}, 403, "", ""},
      {"unknown account, encrypted", {{"is_encrypted", "1"}, {"email_account_id", other_account}, {"to", "b@mail.test"}},
       403, "", ""},
      {"unknown reply parent", {{"to", "b@mail.test"}, {"message_parent_id", "nope"}}, 401, "validation_error",
       "Invalid reply to message."},
      {"unknown reply parent of a draft", {{"is_draft", "1"}, {"message_parent_id", "nope"}}, 401, "validation_error",
       "Invalid reply to message."},
      {"unknown reply parent, encrypted", {{"is_encrypted", "1"}, {"to", kBob}, {"message_parent_id", "nope"}}, 401,
       "validation_error", "Invalid reply to message."},
      {"draft number 2 is no draft", {{"is_draft", "2"}, {"subject", "c2"}}, 401, "netpgp", "Invalid Recipient Address"},
      {"signed without any passphrase", {{"to", "b@mail.test"}, {"is_signed", "1"}}, 401, "netpgp",
       "Passphrase is required"},
      {"encrypted, nobody listed", {{"is_encrypted", "1"}, {"message_type", "passwordless"}}, 401, "validation_error",
       "Recipient list is empty."},
      {"guarded without a password",
       {{"is_encrypted", "1"}, {"to", "dave@else.test"}, {"message_type", "encrypted_plus"}}, 401, "validation_error",
       "Secure message passphrase is required."},
      {"sealed without a password", {{"is_encrypted", "1"}, {"to", "dave@else.test"}, {"message_type", "symmetric"}},
       401, "validation_error", "Secure message passphrase is required."},
      {"passwords differ",
       {{"is_encrypted", "1"}, {"to", "dave@else.test"}, {"message_type", "passwordless"}, {"message_passphrase", "a"}},
       401, "validation_error", "passphrase did not match."},
      {"unknown message type",
       {{"is_encrypted", "1"}, {"to", "dave@else.test"}, {"message_type", "postcard"}}, 401, "validation_error",
       "Invalid message type"},
  };
  const int64_t stored = Count("SELECT COUNT(*) FROM email_meta");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = Send(c.fields);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.error.empty()) {
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.Json(), (nlohmann::json{{"error", c.error}, {"error_description", c.description}}));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_meta"), stored);
  EXPECT_TRUE(P().Service().RequestsTo("POST", "encrypted_emails").empty());
}

TEST_F(SendTest, WithoutAnActiveKeyTheKeyNeedingRoadsAnswerNoPrivateKey) {
  const std::string key_id = P().Text("SELECT active_private_key_id FROM kez_user WHERE kez_id = 7");
  P().Exec("UPDATE pgp_key SET is_active = 0 WHERE key_type = 'private'; "
           "UPDATE kez_user SET active_private_key_id = 0 WHERE kez_id = 7");
  const std::vector<std::pair<const char*, Fields>> cases = {
      {"signed", {{"to", "b@mail.test"}, {"is_signed", "1"}, {"passphrase", kKeyPassphrase}}},
      // OpenPGP road, unsigned: the send operation itself needs the key.
      {"OpenPGP draft", {{"is_encrypted", "1"}, {"is_draft", "1"}, {"subject", "k1"}}},
      // The service road checks before the message type is looked at.
      {"service, unsigned, bad type", {{"is_encrypted", "1"}, {"to", "dave@else.test"}, {"message_type", "postcard"}}},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    HttpAnswer a = Send(fields);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Json(), (nlohmann::json{{"error", "netpgp"},
                                        {"error_description", "No active private key exist"},
                                        {"no_privateKey", true}}));
  }
  P().Exec("UPDATE pgp_key SET is_active = 1 WHERE key_type = 'private'; "
           "UPDATE kez_user SET active_private_key_id = " + key_id + " WHERE kez_id = 7");
}

TEST_F(SendTest, PlainSignedAndReplyAreDeliveredAndFiledWithTheirPushes) {
  const std::string parent_id = P().Text("SELECT identifier FROM email WHERE subject = 'Question'");
  const std::string parent_message_id = P().Text("SELECT message_id FROM email WHERE subject = 'Question'");
  ASSERT_FALSE(parent_id.empty());
  struct Case {
    const char* subject;
    Fields extra;
    const char* must_contain;  // in the delivered message
  };
  const std::vector<Case> cases = {
      {"Plain one", {{"content", "<p>Hello\nWorld</p>"}}, "Hello World"},
      {"Signed one", {{"content", "<p>signed</p>"}, {"is_signed", "1"}, {"passphrase", kKeyPassphrase}},
       "signature.asc"},
      {"Re: Question", {{"content", "<p>answer</p>"}, {"message_parent_id", parent_id}},
       "In-Reply-To: <seed-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const size_t mark = Mark();
    Fields f = {{"to", "b@mail.test"}, {"subject", c.subject}, {"email_account_id", Account()}};
    f.insert(f.end(), c.extra.begin(), c.extra.end());
    HttpAnswer a = Send(f);
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.body, "\"success\"");
    ASSERT_TRUE(WaitDelivered(c.subject));
    const std::string eml = Delivered(c.subject);
    EXPECT_NE(eml.find(c.must_contain), std::string::npos) << eml;
    const std::string id = IdentifierOf(c.subject);
    ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("sent", c.subject) == 1; }));
    EXPECT_EQ(FolderCount("drafts", c.subject), 0);
    auto types = TypesFor(Events(mark), id);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "EMAIL_SENT");
    EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SEND_FAILED"), 0);
  }
  EXPECT_NE(Delivered("Re: Question").find(parent_message_id), std::string::npos);
  // The line break of the form kept the words apart.
  EXPECT_EQ(Delivered("Plain one").find("HelloWorld"), std::string::npos);
}

TEST_F(SendTest, WrongPassphraseIsRefusedByTheKeyAndStillRemembered) {
  P().Exec("UPDATE account_settings SET remember_passphrase_duration = 'forever'");
  HttpAnswer a = Send({{"to", "b@mail.test"}, {"subject", "wrong pass"}, {"is_signed", "1"}, {"passphrase", "not it"}});
  EXPECT_EQ(a.status, 401);
  auto j = a.Json();
  EXPECT_EQ(j["error"], "netpgp") << a.body;
  EXPECT_FALSE(j["error_description"].get<std::string>().empty());
  EXPECT_FALSE(j.contains("no_privateKey"));
  EXPECT_TRUE(P().WaitUntil(
      [&] { return Count("SELECT COUNT(*) FROM account_settings WHERE COALESCE(encrypted_passphrase, '') <> ''") == 1; }));
  // The next signed send without a typed passphrase takes the remembered (wrong) one.
  HttpAnswer again = Send({{"to", "b@mail.test"}, {"subject", "wrong pass 2"}, {"is_signed", "1"}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.Json()["error"], "netpgp");
  // The right one typed replaces it, and a signed send without one then goes through.
  HttpAnswer right = Send({{"to", "b@mail.test"}, {"subject", "right pass"}, {"content", "<p>r</p>"}, {"is_signed", "1"},
                           {"passphrase", kKeyPassphrase}});
  EXPECT_EQ(right.status, 201) << right.body;
  HttpAnswer remembered =
      Send({{"to", "b@mail.test"}, {"subject", "remembered pass"}, {"content", "<p>r</p>"}, {"is_signed", "1"}});
  EXPECT_EQ(remembered.status, 201) << remembered.body;
  P().Exec("UPDATE account_settings SET remember_passphrase_duration = 'never'");
}

TEST_F(SendTest, DraftsAreFiledInDraftsAndKeepTheirReply) {
  const std::string parent_id = P().Text("SELECT identifier FROM email WHERE subject = 'Question'");
  HttpAnswer a = Send({{"is_draft", "1"}, {"subject", "Draft one"}, {"content", "<p>later</p>"},
                       {"message_parent_id", parent_id}});
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("drafts", "Draft one") == 1; }));
  EXPECT_TRUE(Delivered("Draft one").empty());
}

// A send whose first job cannot be queued answers the error and keeps nothing of the record:
// no rows, no content files; the upload it named stays for the next try.
TEST_F(SendTest, SendWhoseJobCannotBeQueuedKeepsNothingOfItsRecord) {
  const std::filesystem::path root = P().Run().Root();
  // The outbox files: bodies, request files and attachment folders of the mail root.
  auto outbox_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      const std::string path = e.path().string();
      const std::string name = e.path().filename().string();
      if (name.ends_with(".html.txt") || name.ends_with(".text.txt") || name.ends_with(".request.json") ||
          path.find("/attachment/") != std::string::npos)
        out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string upload = Upload("unqueued.txt", "kept for the next try");
  ASSERT_FALSE(upload.empty());
  const auto before = outbox_files();
  P().Exec("CREATE TRIGGER refuse_deliveries BEFORE INSERT ON task WHEN NEW.topic = 'UploadedEmailsTask' "
           "BEGIN SELECT RAISE(ABORT, 'no deliveries now'); END");
  HttpAnswer a = Send({{"to", "b@mail.test"}, {"subject", "Unqueued"}, {"content", "<p>x</p>"}, {"attachments", upload}});
  P().Exec("DROP TRIGGER refuse_deliveries");
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_EQ(a.Json().value("error", ""), "db") << a.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE subject = 'Unqueued'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_email_data WHERE subject = 'Unqueued'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_meta WHERE email_id NOT IN (SELECT id FROM email)"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE email_id <> 0 AND file_name = 'unqueued.txt'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_email_conversations WHERE subject = 'Unqueued'"), 0);
  EXPECT_EQ(outbox_files(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_attachment WHERE id = " + upload), 1);
}

TEST_F(SendTest, EncryptedToContactKeysIsOpenedByTheRecipient) {
  BobsKeyring bob;
  ASSERT_TRUE(bob.Made());
  P().Service().SetContactKeyContent(41, bob.PublicKey());
  const size_t mark = Mark();
  HttpAnswer a = Send({{"is_encrypted", "1"}, {"to", kBob}, {"subject", "Sealed for Bob"},
                       {"content", "<p>only for bob</p>"}, {"passphrase", "dropped"}});
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_TRUE(WaitDelivered("Sealed for Bob"));
  auto [status, clear] = bob.Decrypt(Delivered("Sealed for Bob"));
  EXPECT_EQ(status, 0) << clear;
  EXPECT_NE(clear.find("only for bob"), std::string::npos) << clear;
  const std::string id = IdentifierOf("Sealed for Bob");
  EXPECT_EQ(P().Text("SELECT email_type FROM email_meta m JOIN email e ON e.id = m.email_id WHERE e.identifier = '" +
                     id + "'"),
            "regular_encrypted");
  ASSERT_TRUE(P().WaitUntil([&] { return TypesFor(Events(mark), id).size() >= 2; }));
  auto types = TypesFor(Events(mark), id);
  EXPECT_EQ(types[0], "EMAIL_ENCRYPTED");
  EXPECT_EQ(types[1], "EMAIL_SENT");
  EXPECT_TRUE(P().Service().RequestsTo("POST", "encrypted_emails").empty());
}

TEST_F(SendTest, ServiceRoadsUploadEachTypeAndReplies) {
  // The seeded message becomes a service message whose sender's key was recorded with it.
  BobsKeyring carl_key;  // any key will do as the recorded one
  ASSERT_TRUE(carl_key.Made());
  P().Exec("UPDATE email SET kez_message_id = 'SN-PARENT' WHERE subject = 'Question'");
  const std::string parent_message_id = P().Text("SELECT message_id FROM email WHERE subject = 'Question'");
  P().Exec("UPDATE recipient_email SET public_key_content = '" + carl_key.PublicKey() +
           "' WHERE message_id = '" + parent_message_id +
           "' AND email_user_id = (SELECT id FROM email_user WHERE email_user_email_address = 'carl@else.test')");
  struct Case {
    const char* subject;
    Fields extra;
    const char* route;         // the service route that takes the upload
    const char* message_type;  // of the upload, "" for a reply
  };
  const std::vector<Case> cases = {
      {"Svc passwordless", {{"message_type", "passwordless"}, {"to", "dave@else.test"}}, "encrypted_emails",
       "passwordless"},
      {"Svc guarded",
       {{"message_type", "encrypted_plus"}, {"to", "dave@else.test"}, {"message_passphrase", "k"},
        {"confirm_message_passphrase", "k"}, {"password_hint", "a letter"}},
       "encrypted_emails", "encrypted_plus"},
      {"Svc sealed",
       {{"message_type", "symmetric"}, {"to", "dave@else.test"}, {"message_passphrase", "pw"},
        {"confirm_message_passphrase", "pw"}},
       "encrypted_emails", "symmetric"},
      {"Svc reply", {{"kez_message_id", "SN-PARENT"}, {"to", "carl@else.test"}}, "encrypted_replies", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    P().Service().ClearRequests();
    const size_t mark = Mark();
    Fields f = {{"is_encrypted", "1"}, {"subject", c.subject}, {"content", "<p>held</p>"}};
    f.insert(f.end(), c.extra.begin(), c.extra.end());
    HttpAnswer a = Send(f);
    ASSERT_EQ(a.status, 201) << a.body;
    ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", c.route).empty(); }));
    auto body = nlohmann::json::parse(P().Service().RequestsTo("POST", c.route).front().body);
    if (*c.message_type) {
      EXPECT_EQ(body["message_type"], c.message_type);
      EXPECT_EQ(body["message"]["subject"], c.subject);
    } else {
      EXPECT_EQ(body["relationships"]["reply-to"]["data"]["serial_num"], "SN-PARENT");
    }
    const std::string id = IdentifierOf(c.subject);
    ASSERT_TRUE(P().WaitUntil([&] { return !TypesFor(Events(mark), id).empty(); }));
    EXPECT_EQ(TypesFor(Events(mark), id).front(), "EMAIL_ENCRYPTED");
  }
  // A reply without To fails the field rule.
  HttpAnswer cc_only = Send({{"is_encrypted", "1"}, {"kez_message_id", "SN-PARENT"}, {"cc", "carl@else.test"}});
  EXPECT_EQ(cc_only.status, 401);
  EXPECT_EQ(cc_only.Json(), (nlohmann::json{{"error", "validation_error"}, {"error_description", "To Can not be empty"}}));
}

TEST_F(SendTest, UnsignedPasswordProtectedReplyIsDeliveredUnderItsParentsPassword) {
  P().Service().ClearRequests();
  // The parent: a sealed message of the user's own, which the service numbers on upload.
  HttpAnswer parent = Send({{"is_encrypted", "1"}, {"message_type", "symmetric"}, {"to", "dave@else.test"},
                            {"message_passphrase", "parent pw"}, {"confirm_message_passphrase", "parent pw"},
                            {"subject", "Sealed parent"}, {"content", "<p>first</p>"}});
  ASSERT_EQ(parent.status, 201) << parent.body;
  std::string serial;
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        serial = P().Text("SELECT COALESCE(MAX(kez_message_id), '') FROM email WHERE subject = 'Sealed parent'");
        return !serial.empty();
      }));

  // The reply is not signed; the passphrase opens the parent's password part all the same.
  const size_t mark = Mark();
  HttpAnswer reply = Send({{"is_encrypted", "1"}, {"is_signed", "0"}, {"kez_message_id", serial},
                           {"to", "dave@else.test"}, {"passphrase", kKeyPassphrase}, {"subject", "Sealed reply"},
                           {"content", "<p>only for dave</p>"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", "encrypted_replies").empty(); }));
  auto body = nlohmann::json::parse(P().Service().RequestsTo("POST", "encrypted_replies").front().body);
  EXPECT_EQ(body["relationships"]["reply-to"]["data"]["serial_num"], serial);
  // Dave opens it with the password of the message he was sent first.
  auto opened = crypto::DecryptArmorToBinary(body["message"]["encrypted-body"].get<std::string>(), "parent pw");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_NE(opened->find("only for dave"), std::string::npos);
  EXPECT_FALSE(crypto::DecryptArmorToBinary(body["message"]["encrypted-body"].get<std::string>(), "other pw"));
  const std::string id = IdentifierOf("Sealed reply");
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        auto types = TypesFor(Events(mark), id);
        return std::find(types.begin(), types.end(), "EMAIL_SENT") != types.end();
      }));
  EXPECT_EQ(TypesFor(Events(mark), id).front(), "EMAIL_ENCRYPTED");
}

TEST_F(SendTest, StoppedServiceUploadIsResumedWithoutSecondUpload) {
  P().Service().ClearRequests();
  // The service answers the upload with an error: the record waits for a retry.
  P().Service().Override("POST", "encrypted_emails", 500, "{}");
  HttpAnswer first = Send({{"is_encrypted", "1"}, {"message_type", "passwordless"}, {"to", "erin@else.test"},
                           {"subject", "Svc stopped"}, {"content", "<p>x</p>"}});
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = IdentifierOf("Svc stopped");
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", "encrypted_emails").empty(); }));
  // As if the service had taken the upload and the steps after it had not finished.
  P().Exec("UPDATE email_meta SET status = 'upload', state = 'kezapi' WHERE email_id = (SELECT id FROM email WHERE "
           "identifier = '" + id + "'); UPDATE email SET is_local = 1 WHERE identifier = '" + id + "'");
  P().Service().ClearOverrides();
  const size_t uploads = P().Service().RequestsTo("POST", "encrypted_emails").size();
  HttpAnswer resumed = Send({{"is_encrypted", "1"}, {"draft_email_id", id}, {"message_parent_id", "nope"},
                             {"subject", "other content"}});
  EXPECT_EQ(resumed.status, 201) << resumed.body;
  EXPECT_EQ(resumed.body, "\"success\"");
  // Nobody verified: what remains is the copy into Sent.
  EXPECT_TRUE(P().WaitUntil([&] { return FolderCount("sent", "Svc stopped") == 1; }));
  EXPECT_EQ(P().Service().RequestsTo("POST", "encrypted_emails").size(), uploads) << "no second upload";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE subject = 'other content'"), 0);
}

// For a provider whose SMTP server files sent mail itself the program files its own row into
// Sent, without a UID, and reloads Sent a few seconds later. The provider here never files it (the
// test server does not), so the reconciliations of Sent that follow the reload find no server
// copy: the row, the only copy of the message, must stay with its content.
TEST_F(SendTest, SentCopyFiledForAProviderFilingSentMailOutlivesTheSentReconciliation) {
  const std::string account_rows = " WHERE email_account_id = " + Account();
  P().Exec("UPDATE email_settings SET email_provider = 'gmail'" + account_rows);
  const std::string sent =
      P().Text("SELECT full_name FROM folder WHERE folder_type = 'sent' AND folder_email_account_id = " + Account());
  ASSERT_FALSE(sent.empty());
  const std::string subject = "Filed by the provider";
  HttpAnswer a = Send({{"to", "b@mail.test"}, {"subject", subject}, {"content", "<p>kept</p>"},
                       {"email_account_id", Account()}});
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_TRUE(WaitDelivered(subject));
  const std::string row = "(SELECT id FROM email WHERE subject = '" + subject + "')";
  ASSERT_TRUE(P().WaitUntil(
      [&] { return FolderCount("sent", subject) == 1 && Count("SELECT COUNT(*) FROM email_meta WHERE email_id = " + row) == 0; }));
  const std::string message_id = P().Text("SELECT message_id FROM email WHERE subject = '" + subject + "'");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE unique_identifier = '' AND id = " + row), 1);
  EXPECT_EQ(P().CountOnServer("a", sent, message_id), 0) << "the provider filed it after all";

  // A reconciliation of Sent that began after the filing (the reload's), and then the sync
  // worker taking its next request: that reconciliation has ended. The page showing Sent asks for
  // a check of the folder, whose pass queues that next request.
  const size_t filed_at = P().Run().Log().size();
  const std::string reconciled = "SyncDeletedEmails.Execute[" + MailProgram::Address("a") + "] folder: [" + sent + "]";
  const std::string sent_identifier =
      P().Text("SELECT identifier FROM folder WHERE folder_type = 'sent' AND folder_email_account_id = " + Account());
  bool shown = false;
  ASSERT_TRUE(P().WaitUntil(
      [&] {
        const std::string log = P().Run().Log();
        const size_t seen_at = log.find(reconciled, filed_at);
        if (seen_at == std::string::npos) return false;
        if (!shown) {
          shown = true;
          EXPECT_EQ(P().Call("GET", "/api/folders/" + sent_identifier + "/conversations").status, 200);
        }
        return log.find("EmailSyncRequestChannel request taken", seen_at) != std::string::npos;
      }))
      << "no reconciliation of " << sent << " after the filing";
  EXPECT_EQ(FolderCount("sent", subject), 1) << "the reconciliation removed the only copy of the sent message";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_email_data WHERE message_id = '" + message_id + "'"), 1);
  P().Exec("UPDATE email_settings SET email_provider = ''" + account_rows);
}

}  // namespace
}  // namespace kez::testing
