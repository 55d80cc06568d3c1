// The send handler through HTTP against the running program with Dovecot, the SMTP test server
// and the fake service: the form's checks, the plain, signed, draft and reply roads, the OpenPGP
// road opened with gpg, the service roads, the resumption of a stopped upload, failed deliveries
// (refused, or the SMTP server unreachable behind a gate) with their copy in the server's Drafts
// folder, a send whose job cannot be queued, and the push events each causes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/envelope.h"
#include "../mail_program.h"
#include "support/tcp_gate.h"
#include "util/encoding.h"
#include "util/files.h"

namespace kez::testing {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKeyPassphrase = "send key pass";
constexpr const char* kBob = "bob@example.net";  // a contact of the fake service (id 41)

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

class SendTest : public kez::testing::ProgramSuite<SendTest, kez::testing::MailProgram> {
 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    if (!start_error_.empty()) return;
    auto& p = *program_;
    // The account reaches its SMTP server through a gate, which a case can shut.
    gate_ = std::make_unique<testsupport::TcpGate>(p.Smtp().port());
    if (!gate_->ok()) {
      start_error_ = "no gate in front of the SMTP server";
      return;
    }
    p.ServeMailDomain(MailProgram::kMailDomain, gate_->port());
    p.Seed("a", "INBOX", MailProgram::Message("carl@else.test", MailProgram::Address("a"), "Question", "Hi there"));
    auto added = p.AddMailAccount("a");
    if (!added.error.empty()) {
      start_error_ = added.error;
      return;
    }
    account_ = added.id;
    // Forms without "email_account_id" act on the primary account.
    p.Exec("UPDATE email_account SET email_account_is_primary = 1 WHERE id = " + std::to_string(account_));
    // Typed passphrases are not kept unless a case asks for it.
    p.Exec("UPDATE account_settings SET remember_passphrase_duration = 'never'");
    auto made = p.Call("POST", "/api/keys/generate", Form({{"passphrase", kKeyPassphrase}}));
    if (made.status != 201) start_error_ = "no key pair: " + made.body;
  }
  static void TearDownTestSuite() {
    ProgramSuite::TearDownTestSuite();
    gate_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }
  void TearDown() override {
    if (gate_) gate_->Open();
  }

  HttpAnswer Send(Fields fields) {
    return P().Call("POST", "/api/emails/send", Form(fields));
  }
  int64_t Count(const std::string& sql) { return P().Count(sql); }
  std::string Account() { return std::to_string(account_); }
  int64_t FolderCount(const std::string& type, const std::string& subject) {
    return Count("SELECT COUNT(*) FROM email e JOIN folder f ON f.id = e.folder_id WHERE f.folder_type = '" + type +
                 "' AND e.subject = '" + subject + "' AND e.email_account_id = " + Account());
  }
  // The push events seen so far, by type, in arrival order, from the frame with index `from`.
  std::vector<nlohmann::json> Events(size_t from = 0) {
    std::vector<nlohmann::json> out;
    auto frames = P().Push().Frames();
    for (size_t i = from; i < frames.size(); ++i) {
      auto j = nlohmann::json::parse(frames[i], nullptr, false);
      if (j.is_string()) j = nlohmann::json::parse(j.get<std::string>(), nullptr, false);
      if (j.is_object() && j.contains("type")) out.push_back(j);
    }
    return out;
  }
  size_t Mark() { return P().Push().Frames().size(); }
  // The types of `events` that name the message `identifier` in their data, in order.
  static std::vector<std::string> TypesFor(const std::vector<nlohmann::json>& events, const std::string& identifier) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto& d = e.contains("data") ? e["data"] : nlohmann::json();
      if (d.is_object() && d.value("identifier", "") == identifier) out.push_back(e["type"]);
    }
    return out;
  }
  // The outbox record made by the last send with that subject: its identifier.
  std::string IdentifierOf(const std::string& subject) {
    return P().Text("SELECT COALESCE(MAX(identifier), '') FROM email WHERE subject = '" + subject + "'");
  }
  // The message the SMTP test server took with that subject, or "".
  std::string Delivered(const std::string& subject) {
    for (const auto& m : P().Smtp().Messages()) {
      if (m.eml.find("Subject: =?UTF-8?B?" + Base64Encode(subject) + "?=") != std::string::npos) return m.eml;
    }
    return "";
  }
  bool WaitDelivered(const std::string& subject) {
    return P().WaitUntil([&] { return !Delivered(subject).empty(); }, 60s);
  }
  int DeliveredCount(const std::string& subject) {
    int n = 0;
    for (const auto& m : P().Smtp().Messages())
      n += m.eml.find("Subject: =?UTF-8?B?" + Base64Encode(subject) + "?=") != std::string::npos;
    return n;
  }

  // An upload of the compose window with that name and content: its row id, "" when refused.
  std::string Upload(const std::string& name, const std::string& content) {
    const auto file = P().Run().Root() / name;
    std::ofstream(file, std::ios::binary) << content;
    HttpAnswer a = Curl("-H " + ShellQuote(std::string("Authorization: Bearer ") + kClientToken) + " -F " +
                            ShellQuote("file=@" + file.string() + ";filename=\"" + name + "\"") + " " +
                            LocalUrl("/api/email_attachment"),
                        P().Run().Root());
    if (a.status != 200) return "";
    return std::to_string(a.Json()["attachment"]["id"].get<int64_t>());
  }

  // The outgoing jobs of the message row `email_id` of that topic, in the given state.
  int64_t Jobs(const std::string& topic, int64_t email_id, const std::string& status, const std::string& more = "") {
    return Count("SELECT COUNT(*) FROM task WHERE topic = '" + topic + "' AND json_extract(input, '$.EmailId') = " +
                 std::to_string(email_id) + " AND status = '" + status + "'" + more);
  }
  // Earlier cases may still have deliveries or copies under way; a case that shuts the gate
  // waits for them, so that no job of theirs takes its one connection.
  bool OutgoingQuiet() {
    return P().WaitUntil(
        [&] {
          return Count("SELECT COUNT(*) FROM task WHERE topic IN ('UploadedEmailsTask', 'CopyToImapFolderTask') AND "
                       "status IN ('pending', 'running', 'retry')") == 0;
        },
        90s);
  }

  static int64_t account_;
  static std::unique_ptr<testsupport::TcpGate> gate_;
};
int64_t SendTest::account_ = 0;
std::unique_ptr<testsupport::TcpGate> SendTest::gate_;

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
    ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("sent", c.subject) == 1; }, 60s));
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
      [&] { return Count("SELECT COUNT(*) FROM account_settings WHERE COALESCE(encrypted_passphrase, '') <> ''") == 1; },
      10s));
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
  ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("drafts", "Draft one") == 1; }, 60s));
  EXPECT_TRUE(Delivered("Draft one").empty());
}

// A send that fails on every attempt, whether the server refuses the message or cannot be
// reached at all, is reported each time, stays a local draft and leaves exactly one copy, with
// its attachment, in the server's Drafts folder; sent again by the user, that copy goes.
TEST_F(SendTest, SendFailingForGoodLeavesOneCopyInServerDrafts) {
  struct Case {
    const char* subject;
    const char* to;
    bool unreachable;  // the gate refuses every connection of the delivery
  };
  const std::vector<Case> cases = {
      {"Bounced", "reject@else.test", false},
      {"Gated", "b@mail.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    ASSERT_TRUE(OutgoingQuiet());
    const std::string note = std::string("notes kept with ") + c.subject;
    const std::string upload = Upload("notes.txt", note);
    ASSERT_FALSE(upload.empty());
    const size_t mark = Mark();
    // The send's own login check goes through; every delivery attempt after it is refused.
    if (c.unreachable) gate_->ShutAfter(1);
    HttpAnswer a = Send({{"to", c.to}, {"subject", c.subject}, {"content", "<p>x</p>"}, {"attachments", upload}});
    ASSERT_EQ(a.status, 201) << a.body;  // stored and queued; delivery comes later
    const std::string id = IdentifierOf(c.subject);
    const int64_t row = Count("SELECT id FROM email WHERE identifier = '" + id + "'");
    const std::string message_id = P().Text("SELECT message_id FROM email WHERE identifier = '" + id + "'");

    ASSERT_TRUE(P().WaitUntil([&] { return Jobs("UploadedEmailsTask", row, "failed") == 1; }, 90s));
    auto failures = [&] {
      auto types = TypesFor(Events(mark), id);
      return std::count(types.begin(), types.end(), "EMAIL_SEND_FAILED");
    };
    EXPECT_TRUE(P().WaitUntil([&] { return failures() == 3; }, 30s)) << failures();
    ASSERT_TRUE(P().WaitUntil([&] { return Jobs("CopyToImapFolderTask", row, "success") == 1; }, 60s));
    EXPECT_EQ(P().CountOnServer("a", "Drafts", message_id), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE topic = 'CopyToImapFolderTask' AND json_extract(input, "
                    "'$.EmailId') = " + std::to_string(row)),
              1);
    const std::string copy = P().TextOnServer("a", "Drafts", message_id);
    EXPECT_NE(copy.find("name=\"notes.txt\""), std::string::npos) << copy;
    EXPECT_NE(copy.find(Base64Encode(note)), std::string::npos) << copy;
    auto types = TypesFor(Events(mark), id);
    EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SENT"), 0);
    EXPECT_TRUE(Delivered(c.subject).empty());
    // The message stays this program's draft, unfinished, in Drafts only.
    EXPECT_EQ(FolderCount("drafts", c.subject), 1);
    EXPECT_EQ(FolderCount("sent", c.subject), 0);
    EXPECT_EQ(P().Text("SELECT status FROM email_meta WHERE email_id = " + std::to_string(row)), "upload");

    // The user sends it again once the server is back. The Drafts folder was read again after
    // the copy, so the draft knows its server copy, and the send that replaces it removes both.
    gate_->Open();
    ASSERT_TRUE(P().WaitUntil(
        [&] { return !P().Text("SELECT unique_identifier FROM email WHERE id = " + std::to_string(row)).empty(); },
        60s));
    const std::string again = std::string(c.subject) + " again";
    HttpAnswer resent = Send({{"to", "b@mail.test"}, {"subject", again}, {"content", "<p>x</p>"}, {"draft_email_id", id}});
    ASSERT_EQ(resent.status, 201) << resent.body;
    ASSERT_TRUE(WaitDelivered(again));
    EXPECT_TRUE(P().WaitUntil([&] { return P().CountOnServer("a", "Drafts", message_id) == 0; }, 60s));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE identifier = '" + id + "'"), 0);
  }
}

// The SMTP server back before the last attempt: the message is delivered once, and no copy is
// left in the server's Drafts folder.
TEST_F(SendTest, SmtpServerBackBeforeTheLastAttemptDeliversOnceWithoutDraftsCopy) {
  ASSERT_TRUE(OutgoingQuiet());
  const size_t mark = Mark();
  gate_->ShutAfter(1);
  HttpAnswer a = Send({{"to", "b@mail.test"}, {"subject", "Gate reopened"}, {"content", "<p>x</p>"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = IdentifierOf("Gate reopened");
  const int64_t row = Count("SELECT id FROM email WHERE identifier = '" + id + "'");
  const std::string message_id = P().Text("SELECT message_id FROM email WHERE identifier = '" + id + "'");
  ASSERT_TRUE(P().WaitUntil([&] { return !TypesFor(Events(mark), id).empty(); }, 60s));
  EXPECT_EQ(TypesFor(Events(mark), id).front(), "EMAIL_SEND_FAILED");
  gate_->Open();  // the next attempt comes seconds after the first one's failure
  ASSERT_TRUE(WaitDelivered("Gate reopened"));
  ASSERT_TRUE(P().WaitUntil([&] { return FolderCount("sent", "Gate reopened") == 1; }, 60s));
  EXPECT_EQ(DeliveredCount("Gate reopened"), 1);
  EXPECT_EQ(Jobs("UploadedEmailsTask", row, "success"), 1);
  // The copy's job row is written after the copy has moved the stored row.
  EXPECT_TRUE(P().WaitUntil(
      [&] { return Jobs("CopyToImapFolderTask", row, "success", " AND json_extract(input, '$.Folder') = 'sent'") == 1; },
      60s));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task WHERE topic = 'CopyToImapFolderTask' AND json_extract(input, "
                  "'$.EmailId') = " + std::to_string(row) + " AND json_extract(input, '$.Folder') = 'draft'"),
            0);
  EXPECT_EQ(P().CountOnServer("a", "Drafts", message_id), 0);
  EXPECT_EQ(P().CountOnServer("a", "Sent", message_id), 1);
  auto types = TypesFor(Events(mark), id);
  EXPECT_EQ(std::count(types.begin(), types.end(), "EMAIL_SENT"), 1);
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
  ASSERT_TRUE(P().WaitUntil([&] { return TypesFor(Events(mark), id).size() >= 2; }, 30s));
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
    ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", c.route).empty(); }, 60s));
    auto body = nlohmann::json::parse(P().Service().RequestsTo("POST", c.route).front().body);
    if (*c.message_type) {
      EXPECT_EQ(body["message_type"], c.message_type);
      EXPECT_EQ(body["message"]["subject"], c.subject);
    } else {
      EXPECT_EQ(body["relationships"]["reply-to"]["data"]["serial_num"], "SN-PARENT");
    }
    const std::string id = IdentifierOf(c.subject);
    ASSERT_TRUE(P().WaitUntil([&] { return !TypesFor(Events(mark), id).empty(); }, 30s));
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
      },
      60s));

  // The reply is not signed; the passphrase opens the parent's password part all the same.
  const size_t mark = Mark();
  HttpAnswer reply = Send({{"is_encrypted", "1"}, {"is_signed", "0"}, {"kez_message_id", serial},
                           {"to", "dave@else.test"}, {"passphrase", kKeyPassphrase}, {"subject", "Sealed reply"},
                           {"content", "<p>only for dave</p>"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", "encrypted_replies").empty(); }, 60s));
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
      },
      60s));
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
  ASSERT_TRUE(P().WaitUntil([&] { return !P().Service().RequestsTo("POST", "encrypted_emails").empty(); }, 60s));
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
  EXPECT_TRUE(P().WaitUntil([&] { return FolderCount("sent", "Svc stopped") == 1; }, 60s));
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
      [&] { return FolderCount("sent", subject) == 1 && Count("SELECT COUNT(*) FROM email_meta WHERE email_id = " + row) == 0; },
      60s));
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
      },
      90s))
      << "no reconciliation of " << sent << " after the filing";
  EXPECT_EQ(FolderCount("sent", subject), 1) << "the reconciliation removed the only copy of the sent message";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_email_data WHERE message_id = '" + message_id + "'"), 1);
  P().Exec("UPDATE email_settings SET email_provider = ''" + account_rows);
}

}  // namespace
}  // namespace kez::testing
