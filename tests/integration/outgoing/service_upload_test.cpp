// The upload of service-protected outbox records against the fake service: the hand-over by
// the recipients' verification, the refused uploads and their retries, the Drafts copy only once
// no retry is left, the guards of a record already worked, replies, and the resumption.
#include "outgoing/service_upload.h"

#include <filesystem>

#include "outgoing/protected_parts.h"
#include "protected_fixture.h"
#include "util/files.h"

namespace kez::outgoing::testing {
namespace {

namespace fs = std::filesystem;

// Each test stores an outbox record whose request file comes from a builder below or is broken on
// purpose, then runs the upload or its resumption. The outcome is read from four sides: the stored
// meta row, the queued jobs, the pushed events and the requests the fake service received. Taking
// jobs or events also empties their list, so a check covers what happened since the previous take.
// Requests and overrides on the fake stay until cleared, which matters where several cases share
// one test.
std::string NewMessageRequest(const nlohmann::json& verified_bcc, const std::string& passphrase = "") {
  // An ordered JSON value keeps the keys as written here, and the passphrase test compares that
  // order in the sent body. The message type follows the passphrase: none gives "passwordless", a
  // non-empty one "encrypted_plus".
  nlohmann::ordered_json j = {
      {"from", "me@own.org"},
      {"recipients",
       {{"to", {{{"email", "u@x.org"}, {"name", ""}}}},
        {"cc", nlohmann::json::array()},
        {"bcc", nlohmann::json::array()},
        {"verified", {{"to", nlohmann::json::array()}, {"cc", nlohmann::json::array()}, {"bcc", verified_bcc}}}}},
      {"message",
       {{"subject", "Hi"},
        {"body", "<p>hi</p>"},
        {"attachments",
         {{{"filename", "a.txt"}, {"content", "YQ=="}, {"identifier", "f_a"}},
          {{"filename", "message2.enc"}, {"content", "ARMOR"}, {"identifier", "f_pw"}}}}}},
      {"passphrase", passphrase},
      {"passphrase_hint", ""},
      {"expiration_time", "2030-01-01T00:00:00Z"},
      {"message_type", passphrase.empty() ? "passwordless" : "encrypted_plus"}};
  // Returned as text because the record's request content is passed as a plain string, which lets
  // other tests store text that is no JSON.
  return j.dump();
}

// A reply differs in ways the upload has to respect: its body is already encrypted, so there is no
// clear text to remove afterwards, and its verified recipient sits under "to", where the new
// message has it under "bcc".
std::string ReplyRequest(const nlohmann::json& verified_to) {
  nlohmann::ordered_json j = {
      {"from", "me@own.org"},
      {"recipients",
       {{"to", nlohmann::json::array()},
        {"cc", nlohmann::json::array()},
        {"bcc", nlohmann::json::array()},
        {"verified", {{"to", verified_to}, {"cc", nlohmann::json::array()}, {"bcc", nlohmann::json::array()}}}}},
      {"message", {{"subject", "Re: Hi"}, {"encrypted-body", "ARMOR"}, {"encrypted-attachments", nullptr}}},
      {"relationships", {{"reply-to", {{"data", {{"type", "encrypted-emails"}, {"serial_num", "SN-PARENT"}}}}}}}};
  return j.dump();
}

const nlohmann::json kNone = nlohmann::json::array();
// One string in braces becomes an array of one element. The library reads a braced list as an
// object only if every element is itself a pair starting with a string.
const nlohmann::json kOneVerified = {"v@x.org"};

// An accepted upload branches on the verified lists. With nobody in them the state goes to "smtp"
// and a Sent copy is queued; with one address it goes to "kezapi" and the SMTP delivery is queued.
// A failed upload leaves the state at "start", so a later attempt can still take it.
TEST_F(ProtectedSendTest, UploadHandsTheRecordOnByTheServicesAnswer) {
  struct Row {
    const char* name;
    bool reply;
    nlohmann::json verified;
    int status;  // 0: the route's own answer
    bool last_attempt;
    bool ok;
    std::string state;
    std::vector<std::string> jobs;  // "%" stands for the record's id
    std::vector<std::string> events;
  };
  // The two kinds accept different success codes: 200 fails for a new message and 202 fails for a
  // reply. Compare also the 503 and 422 rows that both run with attempts left: the first queues
  // nothing, the second queues the Drafts copy at once because repeating it is pointless. In the
  // copy jobs the last field is 0 only for the failed reply.
  const std::vector<Row> rows = {
      {"accepted, nobody verified: filed in Sent", false, kNone, 0, false, true, "smtp", {"copy:%:sent:1"},
       {"EMAIL_API", "EMAIL_SENT"}},
      {"accepted, one verified bcc: SMTP delivery", false, kOneVerified, 0, false, true, "kezapi", {"uploaded:%"},
       {"EMAIL_API"}},
      {"200 is no acceptance", false, kNone, 200, true, false, "start", {"copy:%:draft:1"},
       {"EMAIL_API", "EMAIL_SEND_FAILED"}},
      {"unreachable, retry left: no Drafts copy yet", false, kNone, 503, false, false, "start", {},
       {"EMAIL_API", "EMAIL_SEND_FAILED"}},
      {"unreachable on the last attempt: Drafts copy", false, kOneVerified, 503, true, false, "start",
       {"copy:%:draft:1"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}},
      {"refused for good: Drafts copy at once", false, kNone, 422, false, false, "start", {"copy:%:draft:1"},
       {"EMAIL_API", "EMAIL_SEND_FAILED"}},
      {"reply accepted with 201", true, kOneVerified, 0, false, true, "kezapi", {"uploaded:%"}, {"EMAIL_API"}},
      {"reply accepted, nobody verified", true, kNone, 0, false, true, "smtp", {"copy:%:sent:1"},
       {"EMAIL_API", "EMAIL_SENT"}},
      {"reply answered 202 fails; its Drafts copy keeps the record", true, kNone, 202, true, false, "start",
       {"copy:%:draft:0"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const char* path = row.reply ? "encrypted_replies" : "encrypted_emails";
    // The final argument limits the override to one answer. A status of 0 installs none, so the
    // route replies as it normally would.
    if (row.status) fake->Override("POST", path, row.status, R"({"error":"refused","error_description":"no"})", 1);
    auto e = row.reply ? Record(kTypeKezApiEncryptedReply, ReplyRequest(row.verified))
                       : Record(kTypeKezApiEncrypted, NewMessageRequest(row.verified));
    // Taken before the upload, so the checks further down read the very file the upload started
    // from.
    const auto request_file = Meta(e.Id).RequestDataFilePath;
    auto done = SendKezApiEncryptedEmailFromDraft(e.Id, row.last_attempt);
    // The message is built when the comparison fails, which includes an unexpected success. Asking
    // a successful result for its error is undefined, hence the test of done first.
    EXPECT_EQ(done.has_value(), row.ok) << (done ? "" : done.error().message);
    if (!done) {
      EXPECT_EQ(done.error().message, "refused") << "the \"error\" member of the service's answer";
    }
    auto meta = Meta(e.Id);
    // The status column stays at "upload" whatever the answer was; progress within the upload
    // shows in the state column alone.
    EXPECT_EQ(meta.Status, "upload");
    EXPECT_EQ(meta.State, row.state);
    std::vector<std::string> jobs;
    // The id exists only once the record is stored, so the placeholder is filled in here: for id
    // 5, "copy:%:sent:1" becomes "copy:5:sent:1".
    for (auto j : row.jobs) jobs.push_back(ReplaceAll(j, "%", std::to_string(e.Id)));
    EXPECT_EQ(TakeJobs(), jobs);
    EXPECT_EQ(TakeEventTypes(), row.events);
    // Read again from the store, since e is a copy from before the upload. The service's serial
    // number must be there after an acceptance and absent after a failure.
    auto stored = store::GetKezEmailById(e.Id);
    EXPECT_EQ(stored->KezMessageId.starts_with("SN-"), row.ok);
    // The request file has to survive a successful upload too, because the next job takes the
    // recipients from it.
    auto left = nlohmann::json::parse(*ReadFile(request_file));
    // Only an accepted new message has its file rewritten. After a failure the clear body and both
    // attachments are still needed, as the next attempt builds its request from the same file.
    if (row.ok && !row.reply) {
      EXPECT_EQ(left["message"]["body"], "") << "the clear body goes once the service holds the message";
      EXPECT_EQ(left["message"]["attachments"],
                (nlohmann::json{{{"filename", "message2.enc"}, {"content", "ARMOR"}, {"identifier", "f_pw"}}}))
          << "only the encrypted password part stays";
    } else {
      EXPECT_EQ(left["message"]["subject"], row.reply ? "Re: Hi" : "Hi");
      EXPECT_EQ(left["message"].contains("body"), !row.reply);
      if (!row.reply) {
        EXPECT_EQ(left["message"]["body"], "<p>hi</p>");
      }
    }
    const auto& verified = left["recipients"]["verified"];
    // The builders fill "bcc" for a new message and "to" for a reply, so one of the two sizes is 0
    // and the sum fits both kinds.
    EXPECT_EQ(verified["bcc"].size() + verified["to"].size(), row.verified.size()) << "the delivery still reads them";
    // One call makes one POST even when the answer is 503; repeating is left to the job that calls
    // it. The requests are then cleared so the next row counts from zero.
    EXPECT_EQ(fake->RequestsTo("POST", path).size(), 1u);
    fake->ClearRequests();
    fake->ClearOverrides();
  }
}

// The fake refuses once and then answers normally, so the same record passes through a failed
// attempt, a successful one and a surplus one.
TEST_F(ProtectedSendTest, RetriedUploadSendsOnceAndNeverFilesADraftCopy) {
  fake->Override("POST", "encrypted_emails", 503, R"({"error":"down","error_description":"x"})", 1);
  auto e = Record(kTypeKezApiEncrypted, NewMessageRequest(kOneVerified));
  EXPECT_FALSE(SendKezApiEncryptedEmailFromDraft(e.Id, false));
  EXPECT_EQ(Meta(e.Id).State, "start");
  // The flag for the last attempt is set here, yet only the delivery job may follow: the flag
  // matters for a failure and must not cause a Drafts copy after a success.
  ASSERT_TRUE(SendKezApiEncryptedEmailFromDraft(e.Id, true));
  EXPECT_EQ(Meta(e.Id).State, "kezapi");
  EXPECT_EQ(TakeJobs(), std::vector<std::string>{"uploaded:" + std::to_string(e.Id)});
  // A third run of the job (a resumed queue) finds the record uploaded and does nothing.
  fake->ClearRequests();
  // The state "kezapi" left by the second run is what stops this one. Without that check the
  // service would receive the message twice.
  ASSERT_TRUE(SendKezApiEncryptedEmailFromDraft(e.Id, true));
  EXPECT_TRUE(fake->RequestsTo("POST", "encrypted_emails").empty());
  EXPECT_TRUE(TakeJobs().empty());
  // Events are taken once at the end, so the list spans all three runs: two from the refused
  // attempt, one from the accepted attempt and none from the surplus one.
  EXPECT_EQ(TakeEventTypes(), (std::vector<std::string>{"EMAIL_API", "EMAIL_SEND_FAILED", "EMAIL_API"}));
}

// A record that needs no work gives success without effects, so its job ends instead of being
// retried. A record of another user and an unknown id are errors.
TEST_F(ProtectedSendTest, GuardsLeaveWorkedOrForeignRecordsAlone) {
  struct Row {
    const char* name;
    std::string type, status, state;
    int owner;
    const char* error;  // nullptr: nil result
  };
  // The regular record and the one owned by user 9 are both at upload/start, the state from which
  // an upload would run. Only the type stops the first and only the owner stops the second.
  const std::vector<Row> rows = {
      {"already uploaded", kTypeKezApiEncrypted, "upload", "kezapi", 7, nullptr},
      {"already filed", kTypeKezApiEncrypted, "imap", "imap", 7, nullptr},
      {"not a service record", kTypeRegularEncrypted, "upload", "start", 7, nullptr},
      {"reply already uploaded", kTypeKezApiEncryptedReply, "upload", "kezapi", 7, nullptr},
      {"another user's record", kTypeKezApiEncrypted, "upload", "start", 9, "Current user not found."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = Record(row.type, NewMessageRequest(kNone), row.status, row.state, row.owner);
    auto done = SendKezApiEncryptedEmailFromDraft(e.Id, true);
    if (row.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, row.error);
    } else {
      // The error is read only when the expectation fails, and then done does hold one, so no
      // extra test is needed here.
      EXPECT_TRUE(done) << done.error().message;
    }
    EXPECT_EQ(Meta(e.Id).State, row.state);
    EXPECT_TRUE(fake->Requests().empty());
    EXPECT_TRUE(TakeJobs().empty());
    EXPECT_TRUE(TakeEvents().empty());
  }
  auto missing = SendKezApiEncryptedEmailFromDraft(999999, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "kez email meta not found.");

  // Settings no longer authenticated: refused before the request file is read. An earlier
  // attempt says nothing; the last one ends the send failed, tells the user and leaves the
  // Drafts copy.
  auto e = Record(kTypeKezApiEncrypted, "not json");
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings));
  for (bool last : {false, true}) {
    auto refused = SendKezApiEncryptedEmailFromDraft(e.Id, last);
    ASSERT_FALSE(refused);
    // The stored request is no JSON, so getting this message and not a parse error shows that the
    // settings are checked first.
    EXPECT_EQ(refused.error().message, "Invalid Email Settings");
  }
  // Both attempts ran before this take, so a single event shows that the earlier attempt pushed
  // none.
  EXPECT_EQ(TakeEventTypes(), std::vector<std::string>{"EMAIL_SEND_FAILED"});
  EXPECT_EQ(TakeJobs(), std::vector<std::string>{"copy:" + std::to_string(e.Id) + ":draft:1"});
  EXPECT_EQ(Meta(e.Id).SendFailed, 1);
  // The settings are still unauthenticated at this point. Success here means the failed mark is
  // looked at before the settings are.
  EXPECT_TRUE(SendKezApiEncryptedEmailFromDraft(e.Id, true)) << "failed for good: no attempt works it again";
  EXPECT_TRUE(TakeEvents().empty());
}

// Three defects stop an upload before any request goes out: text that does not parse, a missing
// file, and a passphrase field that cannot be decoded.
TEST_F(ProtectedSendTest, BrokenRequestFilesFailWithoutCallingTheService) {
  auto garbled = Record(kTypeKezApiEncrypted, "{not json");
  EXPECT_FALSE(SendKezApiEncryptedEmailFromDraft(garbled.Id, true));
  EXPECT_EQ(TakeEventTypes(), std::vector<std::string>{"EMAIL_SEND_FAILED"});

  auto gone = Record(kTypeKezApiEncrypted, NewMessageRequest(kNone));
  // The meta row keeps pointing at the removed file, so the failure comes from reading it and not
  // from looking up the record.
  fs::remove(Meta(gone.Id).RequestDataFilePath);
  EXPECT_FALSE(SendKezApiEncryptedEmailFromDraft(gone.Id, false));
  EXPECT_TRUE(TakeEvents().empty()) << "a missing file pushes nothing while attempts are left";
  EXPECT_FALSE(SendKezApiEncryptedEmailFromDraft(gone.Id, true));
  EXPECT_EQ(TakeEventTypes(), std::vector<std::string>{"EMAIL_SEND_FAILED"}) << "the last attempt tells the user";

  // The asterisk is outside the Base64 alphabet, so the rest of the request is well formed and the
  // passphrase alone causes the failure.
  auto bad_passphrase = Record(kTypeKezApiEncrypted, NewMessageRequest(kNone, "not*base64"));
  EXPECT_FALSE(SendKezApiEncryptedEmailFromDraft(bad_passphrase.Id, true));
  EXPECT_EQ(TakeEventTypes(), std::vector<std::string>{"EMAIL_SEND_FAILED"});
  // Nothing was cleared since the start of the test, so this covers all four calls above.
  EXPECT_TRUE(fake->RequestsTo("POST", "encrypted_emails").empty());
  // Each last attempt left its Drafts copy.
  EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"copy:" + std::to_string(garbled.Id) + ":draft:1",
                                                  "copy:" + std::to_string(gone.Id) + ":draft:1",
                                                  "copy:" + std::to_string(bad_passphrase.Id) + ":draft:1"}));
}

// The request file holds the stored form of the passphrase, while the service must receive its
// digest. The upload therefore has to recover the passphrase before it builds the body.
TEST_F(ProtectedSendTest, StoredPassphraseIsSentAsItsDigestAndRenewedTokensAreKept) {
  ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(7, 2048));
  auto stored = StoredPassphraseField(7, "blue whale");
  ASSERT_TRUE(stored);
  auto e = Record(kTypeKezApiEncrypted, NewMessageRequest(kNone, *stored));
  // The next authorized request is refused once. The upload renews the tokens and repeats the POST
  // inside the same call, so no job attempt is spent on it.
  fake->RejectNextAuthorized();
  ASSERT_TRUE(SendKezApiEncryptedEmailFromDraft(e.Id, false));
  auto posts = fake->RequestsTo("POST", "encrypted_emails");
  ASSERT_EQ(posts.size(), 2u) << "refused once for the stale token, then repeated";
  // Parsed into the ordered type on purpose: the plain JSON type sorts its keys, and the order
  // check below would then say nothing about what was sent.
  auto body = nlohmann::ordered_json::parse(posts.back().body);
  EXPECT_EQ(body["passphrase"], PassphraseDigest("blue whale"));
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "recipients", "message", "passphrase", "passphrase_hint",
                                            "expiration_time", "message_type"}));
  // An empty recipient list has to arrive as an empty array, neither as null nor left out.
  EXPECT_EQ(body["recipients"]["cc"], nlohmann::json::array());
  auto renewed = fake->CurrentTokens();
  EXPECT_NE(renewed.access, tokens.access);
  // The renewed pair must be written back, access token first. Otherwise the next call would start
  // from a token the service has already replaced.
  EXPECT_EQ(store::GetKezAPIAccessToken(), std::make_pair(renewed.access, renewed.refresh));
}

// These records were accepted but stopped before the next job was queued. The resumption reads the
// verified lists from the request file and makes the same choice as a fresh upload.
TEST_F(ProtectedSendTest, ResumptionQueuesOnlyTheRemainingDelivery) {
  auto verified = Record(kTypeKezApiEncrypted, NewMessageRequest(kOneVerified), "upload", "kezapi");
  auto nobody = Record(kTypeKezApiEncryptedReply, ReplyRequest(kNone), "upload", "kezapi");
  ASSERT_TRUE(RetryKezApiEncryptedEmailFromLocalDraft(verified, Meta(verified.Id)));
  ASSERT_TRUE(RetryKezApiEncryptedReplyEmailFromLocalDraft(nobody, Meta(nobody.Id)));
  EXPECT_EQ(TakeJobs(), (std::vector<std::string>{"uploaded:" + std::to_string(verified.Id),
                                                  "copy:" + std::to_string(nobody.Id) + ":sent:1"}));
  EXPECT_EQ(Meta(verified.Id).State, "kezapi");
  // Unlike a fresh upload with nobody verified, which moves the state to "smtp", the resumption
  // queues the Sent copy and leaves the state where it was.
  EXPECT_EQ(Meta(nobody.Id).State, "kezapi");
  EXPECT_TRUE(fake->Requests().empty());
  EXPECT_TRUE(TakeEvents().empty());

  // An array is valid JSON but not a request object. The resumption has no flag for a last
  // attempt, so the failure is told to the user right away.
  auto broken = Record(kTypeKezApiEncrypted, "[]", "upload", "kezapi");
  EXPECT_FALSE(RetryKezApiEncryptedEmailFromLocalDraft(broken, Meta(broken.Id)));
  EXPECT_EQ(TakeEventTypes(), std::vector<std::string>{"EMAIL_SEND_FAILED"});
}

// The search does not look at the type, which is why the OpenPGP row is found. The resumption then
// picks the handling by type and succeeds for that row without queuing anything.
TEST_F(ProtectedSendTest, OnlyTheUsersOwnStoppedUploadIsFoundAndResumedByItsType) {
  struct Row {
    const char* name;
    std::string type, status, state;
    bool local;
    int owner;
    bool found;
    const char* job;  // what the resumption queues, "" for nothing
  };
  // Each row that must not be found breaks one condition of the first row: its state, its status,
  // its local flag or its owner.
  const std::vector<Row> rows = {
      {"stopped new message", kTypeKezApiEncrypted, "upload", "kezapi", true, 7, true, "uploaded"},
      {"stopped reply", kTypeKezApiEncryptedReply, "upload", "kezapi", true, 7, true, "copy"},
      {"OpenPGP record in that state", kTypeRegularEncrypted, "upload", "kezapi", true, 7, true, ""},
      {"upload not accepted yet", kTypeKezApiEncrypted, "upload", "start", true, 7, false, ""},
      {"already filed", kTypeKezApiEncrypted, "imap", "kezapi", true, 7, false, ""},
      {"not a local message", kTypeKezApiEncrypted, "upload", "kezapi", false, 7, false, ""},
      {"another user's record", kTypeKezApiEncrypted, "upload", "kezapi", true, 9, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The reply has nobody verified and the others have one address, so the expected jobs differ:
    // a Sent copy for the reply, a delivery for the new message.
    auto e = Record(row.type, row.type == kTypeKezApiEncryptedReply ? ReplyRequest(kNone) : NewMessageRequest(kOneVerified),
                    row.status, row.state, row.owner);
    e.IsLocal = row.local;
    ASSERT_TRUE(store::UpdateKezEmailById(e));
    auto found = FindStoppedServiceUpload(e.Identifier, user);
    ASSERT_EQ(found.has_value(), row.found);
    if (!found) continue;
    EXPECT_EQ(found->meta.Id, Meta(e.Id).Id);
    ASSERT_TRUE(ResumeStoppedServiceUpload(found->email, found->meta));
    auto jobs = TakeJobs();
    // Converted to a string so that the text is tested; the field itself is a plain character
    // pointer.
    if (std::string(row.job).empty()) {
      EXPECT_TRUE(jobs.empty());
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_TRUE(jobs[0].starts_with(std::string(row.job) + ":" + std::to_string(e.Id))) << jobs[0];
    }
    EXPECT_EQ(Meta(e.Id).State, row.state);
  }
  EXPECT_FALSE(FindStoppedServiceUpload("", user));
  EXPECT_FALSE(FindStoppedServiceUpload("no-such-identifier", user));
  EXPECT_TRUE(fake->Requests().empty());

  // A resumption whose request file is gone reports the file error.
  auto gone = Record(kTypeKezApiEncrypted, NewMessageRequest(kNone), "upload", "kezapi");
  fs::remove(Meta(gone.Id).RequestDataFilePath);
  EXPECT_FALSE(ResumeStoppedServiceUpload(gone, Meta(gone.Id)));
}

}  // namespace
}  // namespace kez::outgoing::testing
