// The message and conversation handlers through HTTP on records written straight into the
// program's store (no mail server): the account choice, the not-found and refusal forms, the
// handlers that answer nothing of their own, and passphrases kept out of the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "../api_program.h"

namespace {

using kez::testing::ApiProgram;
using kez::testing::HttpAnswer;
using kez::testing::ShellQuote;
using nlohmann::json;

class MessagesFrameTest : public kez::testing::ProgramSuite<MessagesFrameTest> {
 protected:
  void SetUp() override {
    ProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    P().ClearContacts();
    P().Exec("DELETE FROM folder; DELETE FROM kez_email_conversations; DELETE FROM kez_email_conversation_folders; "
             "DELETE FROM email_settings");
    // Accounts: a disabled primary, an enabled and a disabled second one of the user, and an
    // enabled one of another user. None has server settings, so every operation on the server
    // fails with "Invalid Email Settings" and the log names the account it ran on.
    P().Exec(
        "INSERT INTO email_account (id, email_account_kez_user_id, email_account_email, email_account_is_primary, "
        "email_account_enabled) VALUES (501, 7, 'prim@example.org', 1, 0), (502, 7, 'second@example.org', 0, 1), "
        "(503, 7, 'off@example.org', 0, 0), (504, 8, 'other@example.net', 0, 1)");
    // Folders: an inbox of 502 and of 504.
    P().Exec("INSERT INTO folder (id, name, full_name, identifier, folder_email_account_id, kez_user_id, folder_type) "
             "VALUES (601, 'INBOX', 'INBOX', 'in502', 502, 7, 'inbox'), (602, 'INBOX', 'INBOX', 'in504', 504, 8, "
             "'inbox'), (603, 'Archive', 'Archive', 'ar502', 502, 7, 'archive')");
  }

  // A request in a web session of its own, kept in the cookie file `jar` (made on first use).
  HttpAnswer CallInSession(const std::string& path, const std::string& jar) {
    const std::string jar_file = (P().Run().Root() / jar).string();
    const std::string args = "-b " + ShellQuote(jar_file) + " -c " + ShellQuote(jar_file) + " -H " +
                             ShellQuote(std::string("Authorization: Bearer ") + kez::testing::kClientToken);
    return kez::testing::Curl(args + " " + kez::testing::LocalUrl(path), P().Run().Root());
  }
  size_t LogCount(const std::string& text) {
    const std::string log = P().Run().Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// The account a message action runs on: the log line of its failed operation names it.
TEST_F(MessagesFrameTest, AccountChoiceTakesTheNamedEnabledAccountOrThePrimaryElse403) {
  struct Case {
    std::string query;
    bool primary_flag;  // whether 501 is still the primary account
    int status;
    std::string address;  // the account the operation ran on
  };
  const std::vector<Case> cases = {
      {"", true, 200, "prim@example.org"},  // the primary account even though it is disabled
      {"&email_account_id=502", true, 200, "second@example.org"},
      {"&email_account_id=503", true, 403, ""},  // disabled
      {"&email_account_id=504", true, 403, ""},  // another user's
      {"&email_account_id=999", true, 403, ""},  // unknown
      {"&email_account_id=abc", true, 403, ""},
      {"&email_account_id=501", true, 403, ""},  // named, the disabled primary is refused
      {"", false, 403, ""},                      // no primary account
      {"&email_account_id=502", false, 200, "second@example.org"},
  };
  for (const auto& c : cases) {
    P().Exec(std::string("UPDATE email_account SET email_account_is_primary = ") + (c.primary_flag ? "1" : "0") +
             " WHERE id = 501");
    const std::string line = "ReadEmails error[" + c.address + "]";
    const size_t before = LogCount(line);
    HttpAnswer a = P().Call("PUT", "/api/emails/read?id=x" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "") << c.query;
      continue;
    }
    // The unread counts of the user's accounts, and the failure logged under the chosen one.
    json counts = a.Json();
    ASSERT_TRUE(counts.is_array()) << a.body;
    std::set<int64_t> ids;
    for (const auto& e : counts) ids.insert(e.value("email_account_id", int64_t{0}));
    EXPECT_TRUE(ids.count(502)) << a.body;
    EXPECT_FALSE(ids.count(504)) << a.body;
    EXPECT_TRUE(P().WaitUntil([&] { return LogCount(line) > before; })) << c.query;
  }
  // The same choice for every member of the family: each refuses an account of another user.
  for (const std::string route : {"PUT /api/emails/move", "PUT /api/emails/report_spam", "PUT /api/emails/not_spam",
                                   "PUT /api/emails/unread", "PUT /api/emails/flag", "PUT /api/emails/unflag",
                                   "PUT /api/emails/archive", "DELETE /api/emails/x", "GET /api/emails/search",
                                   "DELETE /api/conversations/emails/x", "DELETE /api/conversations/x",
                                   "PUT /api/conversations/move", "PUT /api/conversations/report_spam",
                                   "PUT /api/conversations/not_spam", "PUT /api/conversations/read",
                                   "PUT /api/conversations/unread", "PUT /api/conversations/flag",
                                   "PUT /api/conversations/unflag", "PUT /api/conversations/archive"}) {
    const auto space = route.find(' ');
    HttpAnswer a = P().Call(route.substr(0, space), route.substr(space + 1) + "?email_account_id=504&id=x");
    EXPECT_EQ(a.status, 403) << route;
    EXPECT_EQ(a.body, "") << route;
  }
}

TEST_F(MessagesFrameTest, ActionAnswersWithoutAServerConnection) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // exact JSON text
  };
  const std::vector<Case> cases = {
      // Answers that do not depend on the failed operation.
      {"PUT", "/api/emails/move?email_account_id=502&source=in504&dest=ar502&id=a", 404, ""},  // another account's folder
      {"PUT", "/api/emails/move?email_account_id=502&source=in502&dest=nope&id=a", 404, ""},
      {"PUT", "/api/emails/archive?email_account_id=502", 200, R"([""])"},
      {"GET", "/api/emails/search?email_account_id=502", 200, R"("search")"},
      // No spam folder: "fail" before anything is tried.
      {"PUT", "/api/emails/report_spam?email_account_id=502&source=in502&id=a", 200, R"("fail")"},
      {"PUT", "/api/emails/report_spam?email_account_id=502&source=nope&id=a", 404, ""},
      {"PUT", "/api/emails/not_spam?email_account_id=502&id=a", 200, R"("fail")"},
      {"PUT", "/api/conversations/report_spam?email_account_id=502&source=in502&id=a", 200, R"("fail")"},
      {"PUT", "/api/conversations/not_spam?email_account_id=502&id=a", 200, R"("fail")"},
      // One message of a conversation: exactly one identifier, and the operation's error shown.
      {"DELETE", "/api/conversations/emails/a,b?email_account_id=502", 400, R"("fail")"},
      {"DELETE", "/api/conversations/emails/a?email_account_id=502", 400, R"({"error":"Invalid Email Settings"})"},
      {"DELETE", "/api/conversations/emails/a?email_account_id=502&delete_from_encrypted_folder=1", 400,
       R"({"error":"Invalid Email Settings"})"},
      // A message's move and delete and the conversation actions answer the operation's error text
      // with 403: nothing was moved or removed.
      {"PUT", "/api/emails/move?email_account_id=502&source=in502&dest=ar502&id=a,,b", 403,
       R"("Invalid Email Settings")"},
      {"DELETE", "/api/emails?email_account_id=502", 403, R"("Invalid Email Settings")"},
      {"DELETE", "/api/emails/a,b?email_account_id=502", 403, R"("Invalid Email Settings")"},
      {"DELETE", "/api/conversations/c1?email_account_id=502&folder=in502", 403, R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/read?email_account_id=502&id=c1", 403, R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/read?email_account_id=502&id=c1&encrypted=1", 403, R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/flag?email_account_id=502&id=c1", 403, R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/archive?email_account_id=502&id=c1", 403, R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/move?email_account_id=502&source=in502&dest=ar502&id=c1", 403,
       R"("Invalid Email Settings")"},
      {"PUT", "/api/conversations/move?email_account_id=502&source=in502&dest=in504&id=c1", 404, ""},
      // The routes that answer nothing of their own.
      {"POST", "/api/emails", 200, ""},
      {"GET", "/api/emails", 200, ""},
      {"PUT", "/api/emails/x", 200, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer a = P().Call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.body.empty()) {
      EXPECT_EQ(a.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(a.Json(), json::parse(c.body)) << c.method << " " << c.path << ": " << a.body;
    }
  }
  EXPECT_GT(LogCount("MoveEmails error[second@example.org]"), 0u);
  EXPECT_GT(LogCount("imap search error"), 0u);
}

TEST_F(MessagesFrameTest, MessagesAndConversationsAreFoundOnlyAmongTheUsersRecords) {
  P().Exec(
      "INSERT INTO email (id, identifier, email_account_id, folder_id, kez_user_id, message_id, subject) VALUES "
      "(701, 'mine-no-data', 502, 601, 7, '<m1@x>', 'a'), (702, 'theirs', 504, 602, 8, '<t1@x>', 'b'), "
      "(703, 'mine-no-folder', 502, 999, 7, '<m3@x>', 'c'), (704, 'mine-on-their-account', 504, 602, 7, '<m4@x>', 'd');"
      "INSERT INTO kez_email_data (email_account_id, message_id, subject) VALUES (504, '<t1@x>', 'b'), "
      "(502, '<m3@x>', 'c'), (504, '<m4@x>', 'd');"
      "INSERT INTO kez_email_conversations (id, email_account_id, conversation_id, subject) VALUES "
      "(801, 502, 'conv-mine', 'a'), (802, 504, 'conv-theirs', 'b'), (803, 502, 'conv-unlinked', 'c');"
      "INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id) VALUES "
      "(801, 502, 601), (802, 504, 602)");
  const std::string empty_list =
      R"({"emails":[],"meta":{"total":0,"limit_start":0,"limit_end":0,"previous_page":false,"next_page":false}})";
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/emails/unknown", 404, ""},
      {"/api/emails/theirs", 404, ""},                 // another user's message
      {"/api/emails/mine-on-their-account", 404, ""},  // filed under another user's account
      {"/api/emails/mine-no-data", 404, ""},           // no content record
      {"/api/emails/mine-no-folder", 200, R"({"email":null})"},  // the view cannot be built
      // Conversations: the account first (another user's or unknown: 404), then the conversation
      // within it, the folder, and the folder's link.
      {"/api/conversations/conv-mine?email_account_id=504&folder=in504", 404, ""},
      {"/api/conversations/conv-theirs?email_account_id=502&folder=in502", 404, ""},
      {"/api/conversations/conv-theirs?email_account_id=504&folder=in504", 404, ""},
      {"/api/conversations/conv-mine?email_account_id=999&folder=in502", 404, ""},
      {"/api/conversations/nope?email_account_id=502&folder=in502", 404, ""},
      {"/api/conversations/conv-mine?email_account_id=502", 404, empty_list},  // no folder named
      {"/api/conversations/conv-mine?email_account_id=502&folder=in504", 404, empty_list},
      {"/api/conversations/conv-mine?email_account_id=502&folder=ar502", 404, ""},  // not linked there
      {"/api/conversations/conv-unlinked?email_account_id=502&is_encrypted_folder=1&folder=in502", 404, empty_list},
  };
  for (const auto& c : cases) {
    HttpAnswer a = P().Call("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.body.empty()) {
      EXPECT_EQ(a.body, "") << c.path;
    } else {
      EXPECT_EQ(a.Json(), json::parse(c.body)) << c.path << ": " << a.body;
    }
  }
  // A disabled account of the user still shows its conversations (the account rule of the
  // actions does not apply to reading).
  P().Exec("UPDATE email_account SET email_account_enabled = 0 WHERE id = 502");
  HttpAnswer shown = P().Call("GET", "/api/conversations/conv-mine?email_account_id=502&folder=in502");
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_TRUE(shown.Json().contains("conversation")) << shown.body;
}

TEST_F(MessagesFrameTest, PassphrasesInTheQueryNeverReachTheLog) {
  P().Exec("INSERT INTO email (id, identifier, email_account_id, folder_id, kez_user_id, message_id) VALUES "
           "(711, 'plain', 502, 601, 7, '<p@x>'); INSERT INTO kez_email_data (email_account_id, message_id) "
           "VALUES (502, '<p@x>')");
  const std::string secret = "Quartz-Tulip-5531";
  for (const std::string& path : {"/api/emails/plain?passphrase=" + secret,
                                  "/api/emails/unknown?passphrase=" + secret,
                                  "/api/conversations/none?email_account_id=502&folder=in502&passphrase=" + secret,
                                  "/api/nowhere?passphrase=" + secret}) {
    HttpAnswer a = P().Call("GET", path);
    EXPECT_NE(a.status, 0) << path;
  }
  EXPECT_EQ(LogCount(secret), 0u);
  // An unencrypted message is not remembered: the stored settings keep no passphrase.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM account_settings WHERE kez_account_id = 7 AND "
                      "(IFNULL(encrypted_passphrase, '') <> '' OR IFNULL(passphrase_file_name, '') <> '')"), 0);
}

}  // namespace

namespace {

// Whether the user's settings hold a remembered passphrase.
bool Stored(ApiProgram& p) {
  return p.Count("SELECT COUNT(*) FROM account_settings WHERE kez_account_id = 7 AND "
                 "(IFNULL(encrypted_passphrase, '') <> '' OR IFNULL(passphrase_file_name, '') <> '')") > 0;
}

}  // namespace

// A typed passphrase of an item that needs a key is remembered (settings and web session) unless
// the duration is "never"; an item without protection remembers nothing; the next display
// without a typed one takes the session's value before the stored one.
TEST_F(MessagesFrameTest, TypedPassphrasesOfLockedItemsAreRememberedAsTheDurationSays) {
  P().Exec(
      "INSERT INTO email (id, identifier, email_account_id, folder_id, kez_user_id, message_id, conversation_id, "
      "is_downloaded, time_sent) VALUES (721, 'locked', 502, 601, 7, '<l@x>', 0, 1, 100), (722, 'open', 502, 601, 7, "
      "'<o@x>', 0, 1, 100), (723, 'in-conv', 502, 601, 7, '<c@x>', 821, 1, 100), (724, 'in-open-conv', 502, 601, 7, "
      "'<d@x>', 822, 1, 100);"
      "INSERT INTO kez_email_data (email_account_id, message_id, encrypted_data_file_name) VALUES (502, '<l@x>', "
      "'/nonexistent/locked.asc'), (502, '<o@x>', ''), (502, '<c@x>', '/nonexistent/conv.asc'), (502, '<d@x>', '');"
      "INSERT INTO kez_email_conversations (id, email_account_id, conversation_id) VALUES (821, 502, 'conv-locked'), "
      "(822, 502, 'conv-open');"
      "INSERT INTO kez_email_conversation_folders (conversation_id, email_account_id, folder_id) VALUES (821, 502, "
      "601), (822, 502, 601)");
  struct Case {
    std::string duration;  // "" keeps no settings row at all
    std::string path;      // opened with "passphrase" typed
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"reboot", "/api/emails/locked", true},
      {"reboot", "/api/emails/open", false},
      {"never", "/api/emails/locked", false},
      {"", "/api/emails/locked", false},
      {"reboot", "/api/conversations/conv-locked?email_account_id=502&folder=in502", true},
      {"reboot", "/api/conversations/conv-open?email_account_id=502&folder=in502", false},
      {"never", "/api/conversations/conv-locked?email_account_id=502&folder=in502", false},
  };
  const std::string from_session = "Decrypt :: Reading passphrase from session";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label = c.duration + " " + c.path;
    // Each case in a web session of its own, with settings (or none) holding no passphrase.
    const std::string jar = "case-" + std::to_string(i) + ".cookies";
    P().Exec("DELETE FROM account_settings WHERE kez_account_id = 7");
    if (!c.duration.empty()) {
      P().Exec("INSERT INTO account_settings (kez_account_id, check_for_new_email_interval, "
               "remember_passphrase_duration) VALUES (7, 5, '" + c.duration + "')");
    }
    const std::string sep = c.path.find('?') == std::string::npos ? "?" : "&";
    const size_t saves_before = LogCount("SavePassphraseInSession.Exec");
    HttpAnswer a = CallInSession(c.path + sep + "passphrase=Typed-Secret-77", jar);
    ASSERT_EQ(a.status, 200) << label << ": " << a.body;
    json shown = a.Json();
    if (c.path.starts_with("/api/emails/")) {
      ASSERT_TRUE(shown["email"].is_object()) << label << ": " << a.body;
      // No key to open it with: the view says so, the request still succeeds.
      if (c.path.ends_with("locked")) {
        EXPECT_EQ(shown["email"]["error"], "Could not decrypt email") << label;
      }
    } else {
      ASSERT_TRUE(shown["conversation"].is_object()) << label << ": " << a.body;
    }
    if (c.remembered) {
      // The first remembering makes the user's password key pair, a key generation that takes
      // far longer on a machine busy with other tests: a deadline, not a measure. The task
      // stores the passphrase, then puts it in the session.
      EXPECT_TRUE(P().WaitUntil(
          [&] { return Stored(P()) && LogCount("SavePassphraseInSession.Exec") > saves_before; }))
          << label;
    } else {
      // The remembering task has long run when the next request is answered.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(Stored(P())) << label;
    }
    // The next display in the same session without a typed passphrase takes the session's value
    // exactly when the typed one was remembered.
    const size_t before = LogCount(from_session);
    EXPECT_EQ(CallInSession(c.path, jar).status, 200) << label;
    EXPECT_EQ(LogCount(from_session), before + (c.remembered ? 1 : 0)) << label;
  }
  // With "never" neither the session nor the stored passphrase is read for display.
  P().Exec("UPDATE account_settings SET remember_passphrase_duration = 'never' WHERE kez_account_id = 7");
  const size_t before = LogCount(from_session) + LogCount("Passphrase requested");
  EXPECT_EQ(P().Call("GET", "/api/emails/locked").status, 200);
  EXPECT_EQ(LogCount(from_session) + LogCount("Passphrase requested"), before);
}
