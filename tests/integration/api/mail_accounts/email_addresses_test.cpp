// The mail-account handlers through HTTP against the running program with a real Dovecot (password
// and OAuth logins), the SMTP test server, the fake service and the fake OAuth: set-up by password
// (new account and re-run) and by OAuth, account management with its owner checks, removal with
// everything stored for the account, and manual server settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "mail_program.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::Form;
using kez::testing::HttpAnswer;
using kez::testing::MailProgram;
using nlohmann::json;

class EmailAddressesTest : public kez::testing::ProgramSuite<EmailAddressesTest, kez::testing::MailProgram> {
 public:
  // The suite's own start (read by ProgramSuite).
  static std::string StartProgram(MailProgram& p) { return p.Start({"a", "b", "c", "d"}, true); }

 protected:
  static void SetUpTestSuite() {
    ProgramSuite::SetUpTestSuite();
    // The Microsoft OAuth road looks its fixed mail domain up.
    if (start_error_.empty()) start_error_ = program_->ServeMailDomain("hotmail.com");
    // And the Google road its own.
    if (start_error_.empty()) start_error_ = program_->ServeMailDomain("gmail.com");
  }
  void SetUp() override {
    ProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    P().Exec("DELETE FROM email_account; DELETE FROM email_settings; DELETE FROM folder; DELETE FROM email; "
             "DELETE FROM kez_email_data");
    P().Exec("DELETE FROM account_settings WHERE kez_account_id <> 7; UPDATE account_settings SET signature_type = '', "
             "signature = '', font_settings_type = '' WHERE kez_account_id = 7");
    P().Service().ClearOverrides();
    P().Service().ClearRequests();
    pushes_before_ = P().Push().Frames().size();
  }

  int64_t Count(const std::string& sql) { return P().Count(sql); }
  std::string Text(const std::string& sql) { return P().Text(sql); }

  // The "EMAIL_SETUP_MANUAL" steps pushed since the case began, as "step:success".
  std::vector<std::string> SetupSteps() {
    std::vector<std::string> out;
    const auto frames = P().Push().Frames();
    for (size_t i = pushes_before_; i < frames.size(); ++i) {
      auto j = json::parse(frames[i], nullptr, false);
      if (!j.is_object() || j.value("type", "") != "EMAIL_SETUP_MANUAL") continue;
      out.push_back(j["data"].value("step", "") + ":" + (j["data"].value("success", false) ? "true" : "false"));
    }
    return out;
  }
  // Event names pushed since the case began, in order.
  std::vector<std::string> PushedTypes() {
    std::vector<std::string> out;
    const auto frames = P().Push().Frames();
    for (size_t i = pushes_before_; i < frames.size(); ++i) {
      auto j = json::parse(frames[i], nullptr, false);
      if (j.is_object()) out.push_back(j.value("type", ""));
    }
    return out;
  }

  // Accounts of the user (51 primary, 52) and of another user (53), without servers.
  void InsertAccounts() {
    P().Exec("INSERT INTO email_account (id, email_account_kez_email_account_id, email_account_email, "
             "email_account_kez_user_id, email_account_is_primary, email_account_enabled, conversation_view_enabled) "
             "VALUES (51, 11, 'ada@example.org', 7, 1, 1, 1), (52, 952, 'second@else.test', 7, 0, 1, 1), "
             "(53, 953, 'other@else.test', 8, 0, 1, 1)");
  }
  std::string AccountColumn(int id, const std::string& column) {
    return Text("SELECT " + column + " FROM email_account WHERE id = " + std::to_string(id));
  }
  // Whether the account's folder (upper-case MD5 of the address) exists below the program's
  // folders.
  bool MailFolderExists(const std::string& address) {
    std::string cmd = "printf '%s' '" + address + "' | md5sum | tr a-f A-F";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (p) {
      if (!std::fgets(buf, sizeof buf, p)) buf[0] = 0;
      ::pclose(p);
    }
    const std::string name = std::string(buf).substr(0, 32);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(P().Run().Root(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_directory() && it->path().filename() == name) return true;
    }
    return false;
  }
  bool Connected(const std::string& address) {
    auto users = P().ConnectedUsers();
    return std::find(users.begin(), users.end(), address) != users.end();
  }

  size_t pushes_before_ = 0;
};

TEST_F(EmailAddressesTest, PasswordSetUpStoresTheAccountAndItsServersAndFetchesTheMail) {
  const std::string address = MailProgram::Address("a");
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("x@else.test", address, "First seeded", "one")));
  ASSERT_TRUE(P().Seed("a", "INBOX", MailProgram::Message("y@else.test", address, "Second seeded", "two")));

  auto added = P().AddMailAccount("a", "", 2);
  ASSERT_EQ(added.error, "") << P().Run().Log();
  EXPECT_EQ(added.answer.status, 201);
  json body = added.answer.Json();
  ASSERT_TRUE(body.contains("email_address")) << added.answer.body;
  EXPECT_FALSE(body.contains("error"));
  EXPECT_EQ(body["email_address"]["email_account_email"], address);
  // The view is taken before the set-up ran.
  EXPECT_EQ(body["email_address"]["is_authenticated"], 0);
  EXPECT_EQ(body["email_address"]["oauth_service_provider"], "");

  // The row as the service registered the address.
  const auto registered = P().Service().RequestsTo("POST", "emails");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account WHERE id = " + std::to_string(added.id) +
                  " AND email_account_kez_user_id = 7 AND email_account_enabled = 1 AND email_account_is_primary = 0 "
                  "AND email_account_kez_email_account_id > 1000"),
            1);
  // Both directions were proved and stored, the password only encrypted.
  const std::string settings = "FROM email_settings WHERE email_account_id = " + std::to_string(added.id);
  EXPECT_EQ(Count("SELECT is_authenticated " + settings), 1);
  EXPECT_EQ(Count("SELECT incoming_server_port " + settings), P().Dovecot().tls_port());
  EXPECT_EQ(Count("SELECT outgoing_server_port " + settings), P().Smtp().port());
  EXPECT_EQ(Text("SELECT incoming_username " + settings), address);
  const std::string stored_password = Text("SELECT incoming_password " + settings);
  EXPECT_FALSE(stored_password.empty());
  EXPECT_EQ(stored_password.find(MailProgram::Password("a")), std::string::npos);
  // The servers went to the service too.
  EXPECT_EQ(P().Service().RequestsTo("POST", "email_servers").size(), 2u);

  EXPECT_EQ(SetupSteps(), (std::vector<std::string>{"authentication:true", "auto-configure:true", "completed:true"}));
  // The account list, mirrored from the service's record of the user first, shows the new account.
  P().Service().SetUserMember("emails", R"([{"id":11,"primary":true,"address":"ada@example.org","personal":"Ada",)"
                                        R"("email_servers":[]},{"id":)" +
                                            std::to_string(Count("SELECT email_account_kez_email_account_id FROM "
                                                                 "email_account WHERE id = " + std::to_string(added.id))) +
                                            R"(,"primary":false,"address":")" + address +
                                            R"(","personal":"","email_servers":[]}])");
  auto list = P().Call("GET", "/api/email_addresses");
  P().Service().SetUserMember("emails", "[]");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> listed;
  const json entries = list.Json()["email_addresses"];
  for (const auto& e : entries) listed.push_back(e.value("email_account_email", ""));
  EXPECT_NE(std::find(listed.begin(), listed.end(), address), listed.end()) << list.body;
  // The first fetch stored the folders and the INBOX messages and told the web application.
  EXPECT_GE(Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + std::to_string(added.id) +
                  " AND folder_type = 'inbox'"),
            1);
  EXPECT_TRUE(P().WaitUntil(
      [&] {
        auto types = PushedTypes();
        return std::count_if(types.begin(), types.end(), [](const std::string& t) {
                 return t == "EMAIL" || t == "EMAILS" || t == "CONVERSATION" || t == "CONVERSATIONS";
               }) > 0;
      }));
}

TEST_F(EmailAddressesTest, WrongPasswordKeepsTheAccountUnauthenticatedAndQueuesNoFetch) {
  auto answer = P().Call("POST", "/api/email_addresses",
                         Form({{"email", MailProgram::Address("b")}, {"password", "not-the-password"}}));
  ASSERT_EQ(answer.status, 203) << answer.body;
  json body = answer.Json();
  EXPECT_EQ(body["email_address"]["email_account_email"], MailProgram::Address("b"));
  EXPECT_EQ(body["error"]["error"], "autoconfigure_error");
  const std::string description = body["error"].value("error_description", "");
  EXPECT_EQ(description.rfind("Bummer.", 0), 0u) << description;
  EXPECT_NE(description.find("Please recheck your settings."), std::string::npos);

  const std::string id = Text("SELECT id FROM email_account WHERE email_account_email = '" + MailProgram::Address("b") + "'");
  EXPECT_EQ(Count("SELECT is_authenticated FROM email_settings WHERE email_account_id = " + id), 0);
  EXPECT_EQ(SetupSteps(), (std::vector<std::string>{"authentication:true", "auto-configure:true", "completed:false"}));
  // No fetch: nothing of the account's mailbox is read.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + id), 0);
}

TEST_F(EmailAddressesTest, RequestsRefusedBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    int service_status;  // an override of POST emails, 0 for none
    int status;
    std::string error, description;
  };
  const std::string address = MailProgram::Address("c");
  const std::vector<Case> cases = {
      {"empty password", {{"email", address}, {"password", ""}}, 0, 401, "validation_error", "Password Can not be empty"},
      {"no address", {{"password", "x"}}, 0, 401, "validation_error",
       "Email Must be a valid email address, Email Can not be empty"},
      {"broken address", {{"email", "c@"}, {"password", "x"}}, 0, 401, "validation_error",
       "Email Must be a valid email address"},
      {"re-run needs the fields too", {{"email", address}, {"password", ""}, {"email_account_id", "5"}}, 0, 401,
       "validation_error", "Password Can not be empty"},
      {"service refuses", {{"email", address}, {"password", "x"}}, 400, 400, "taken", "Address is taken"},
      {"service down", {{"email", address}, {"password", "x"}}, 503, 503, "Api Error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P().Service().ClearOverrides();
    if (c.service_status == 400) {
      P().Service().Override("POST", "emails", 400, R"({"error":"taken","error_description":"Address is taken"})");
    } else if (c.service_status) {
      P().Service().Override("POST", "emails", c.service_status, "");
    }
    auto answer = P().Call("POST", "/api/email_addresses", Form(c.form));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    json body = answer.Json();
    EXPECT_EQ(body.value("error", ""), c.error) << answer.body;
    if (!c.description.empty()) {
      EXPECT_EQ(body.value("error_description", ""), c.description);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account"), 0);
  EXPECT_EQ(SetupSteps(), std::vector<std::string>{});
}

TEST_F(EmailAddressesTest, RerunConfiguresOnlyTheUsersOwnAccount) {
  // An account of the user without settings, and one of another user.
  P().Exec("INSERT INTO email_account (id, email_account_kez_email_account_id, email_account_email, "
           "email_account_kez_user_id, email_account_enabled) VALUES (41, 11, 'old@else.test', 7, 1), "
           "(42, 12, 'other@else.test', 8, 1)");
  struct Case {
    const char* name;
    std::string id;
    std::string password;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown account", "99", MailProgram::Password("c"), 404},
      {"another user's account", "42", MailProgram::Password("c"), 404},
      {"wrong password", "41", "wrong", 203},
      {"own account", "41", MailProgram::Password("c"), 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = P().Call("POST", "/api/email_addresses",
                           Form({{"email", " " + MailProgram::Address("c") + " "}, {"password", c.password},
                                 {"email_account_id", c.id}}));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "");
      continue;
    }
    // The view is the account as it was found; its row keeps its own address.
    EXPECT_EQ(answer.Json()["email_address"]["email_account_email"], "old@else.test");
    EXPECT_EQ(answer.Json().contains("error"), c.status == 203);
  }
  EXPECT_EQ(Text("SELECT email_account_email FROM email_account WHERE id = 41"), "old@else.test");
  // The settings follow the request's address and the last, working password.
  EXPECT_EQ(Text("SELECT incoming_username FROM email_settings WHERE email_account_id = 41"), MailProgram::Address("c"));
  EXPECT_EQ(Count("SELECT is_authenticated FROM email_settings WHERE email_account_id = 41"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_settings WHERE email_account_id = 42"), 0);
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = 41") > 0; }));
}

TEST_F(EmailAddressesTest, AccountHandlersChangeOnlyTheUsersOwnAccounts) {
  InsertAccounts();
  struct Case {
    const char* name;
    std::string method, path, form;
    int status;
    std::string body;  // the exact answer, "" for none
  };
  const std::string api = "/api/email_addresses";
  const std::vector<Case> cases = {
      {"primary cannot be disabled", "PUT", api + "/51/enable", "enable=0", 403,
       R"({"error":"validation_error","error_description":"Primary email can't be disabled."})"},
      {"primary may be enabled", "PUT", api + "/51/enable", "enable=1", 204, ""},
      {"enable out of range", "PUT", api + "/52/enable", "enable=2", 401,
       R"({"error":"validation_error","error_description":"Invalid param"})"},
      {"no enable disables", "PUT", api + "/52/enable", "", 204, ""},
      {"another user's enable", "PUT", api + "/53/enable", "enable=0", 404, ""},
      {"unknown enable", "PUT", api + "/999/enable", "enable=1", 404, ""},
      {"conversation view off", "PUT", api + "/52/enable_conversation_view", "enable=0", 204, ""},
      {"another user's conversation view", "PUT", api + "/53/enable_conversation_view", "enable=0", 404, ""},
      {"signature", "PUT", api + "/52/save_signature", "signature=Sig%2052", 204, ""},
      {"another user's signature", "PUT", api + "/53/save_signature", "signature=Mine", 404, ""},
      {"font name outside the three", "PUT", api + "/52/save_font_settings", "name=theme&value=x", 403, ""},
      {"empty font value", "PUT", api + "/52/save_font_settings", "name=message_list_font_settings&value=", 401,
       R"({"error":"validation_error","error_description":"Value Can not be empty"})"},
      {"font", "PUT", api + "/52/save_font_settings", "name=message_view_font_settings&value=%7B%22size%22%3A14%7D", 204,
       ""},
      {"another user's font", "PUT", api + "/53/save_font_settings", "name=message_view_font_settings&value=x", 404, ""},
      {"another user's account", "GET", api + "/53", "", 403, ""},
      {"unknown account", "GET", api + "/999", "", 404, ""},
      {"another user's check", "GET", api + "/check_mail?email_account_id=53&folder=INBOX", "", 403, ""},
      {"unknown check", "GET", api + "/check_mail?email_account_id=999&folder=INBOX", "", 401, ""},
      {"check", "GET", api + "/check_mail?email_account_id=51&folder=INBOX", "", 201, R"("done")"},
      {"another user's primary", "PUT", api + "/53/make_primary", "", 403, ""},
      {"another user's removal", "DELETE", api + "/53", "", 404, ""},
      {"primary removal", "DELETE", api + "/51", "", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = P().Call(c.method, c.path, c.form);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(AccountColumn(51, "email_account_enabled"), "1");
  EXPECT_EQ(AccountColumn(52, "email_account_enabled"), "0");
  EXPECT_EQ(AccountColumn(52, "conversation_view_enabled"), "0");
  EXPECT_EQ(AccountColumn(52, "signature"), "Sig 52");
  EXPECT_EQ(AccountColumn(52, "message_view_font_settings"), R"({"size":14})");
  EXPECT_EQ(Text("SELECT signature_type || '/' || font_settings_type FROM account_settings WHERE kez_account_id = 7"),
            "individual/individual");
  // Nothing of the other user's account changed and nothing went to the service.
  EXPECT_EQ(Text("SELECT email_account_enabled || conversation_view_enabled || signature || message_view_font_settings "
                 "FROM email_account WHERE id = 53"),
            "11");
  EXPECT_EQ(P().Service().RequestsTo("DELETE", "emails/953").size() + P().Service().RequestsTo("DELETE", "emails/11").size(),
            0u);

  // One signature for every account of the user.
  EXPECT_EQ(P().Call("PUT", api + "/save_signature", "signature=For%20all").status, 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account WHERE signature = 'For all'"), 2);
  EXPECT_EQ(Text("SELECT signature_type || '/' || signature FROM account_settings WHERE kez_account_id = 7"),
            "global/For all");

  // Another account becomes the one primary account, enabled, at the service too.
  auto primary = P().Call("PUT", api + "/52/make_primary");
  EXPECT_EQ(primary.status, 200);
  EXPECT_EQ(primary.body, "true");
  EXPECT_EQ(Text("SELECT group_concat(id) FROM email_account WHERE email_account_is_primary = 1"), "52");
  EXPECT_EQ(AccountColumn(52, "email_account_enabled"), "1");
  EXPECT_EQ(Text("SELECT primary_email_address FROM kez_user WHERE kez_id = 7"), "second@else.test");
  ASSERT_EQ(P().Service().RequestsTo("PUT", "account").size(), 1u);
  EXPECT_NE(P().Service().RequestsTo("PUT", "account")[0].body.find("second@else.test"), std::string::npos);
  P().Exec("UPDATE kez_user SET primary_email_address = 'ada@example.org' WHERE kez_id = 7");

  // One account: its view without any stored password.
  P().Exec("INSERT INTO email_settings (email_account_id, email_address, incoming_password, outgoing_password) "
           "VALUES (52, 'second@else.test', 'ARMORED-SECRET', 'ARMORED-SECRET')");
  auto one = P().Call("GET", api + "/52");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["email_address"]["email_account_email"], "second@else.test");
  EXPECT_EQ(one.body.find("ARMORED-SECRET"), std::string::npos);
}

TEST_F(EmailAddressesTest, RemovalFollowsTheServiceAndLeavesNothingOfTheAccount) {
  const std::string address = MailProgram::Address("d");
  ASSERT_TRUE(P().Seed("d", "INBOX", MailProgram::Message("z@else.test", address, "To be removed", "gone")));
  auto added = P().AddMailAccount("d");
  ASSERT_EQ(added.error, "");
  const std::string id = std::to_string(added.id);
  const int64_t service_id = Count("SELECT email_account_kez_email_account_id FROM email_account WHERE id = " + id);
  const std::string service_path = "emails/" + std::to_string(service_id);
  EXPECT_TRUE(P().WaitUntil([&] { return Connected(address); })) << "the account's IDLE watcher never logged in";
  EXPECT_TRUE(MailFolderExists(address));

  // What was kept of its bodies (previews, sanitised bodies) goes with the account; another
  // file's preview stays.
  P().Exec("INSERT INTO body_preview (file_path, fingerprint, text_limit, preview) SELECT "
           "plain_text_message_file_name || html_message_file_name, 'p1', 500, 'kept' FROM kez_email_data "
           "WHERE email_account_id = " + id);
  P().Exec("INSERT INTO body_preview (file_path, fingerprint, text_limit, preview) VALUES ('/elsewhere.txt', 'p1', "
           "500, 'other')");
  P().Exec("INSERT INTO safe_body (file_path, email_account_id, kez_user_id, fingerprint, inputs, html) VALUES "
           "('/kept.html', " + id + ", 7, 's', '', '<p>kept</p>')");
  ASSERT_GE(Count("SELECT COUNT(*) FROM body_preview"), 2);

  // The service refuses the removal: the account goes here all the same, and the refusal's
  // status is answered. Nothing of the account remains here or at the server.
  P().Service().Override("DELETE", service_path, 500, R"({"error":"boom","error_description":"down"})");
  auto removed = P().Call("DELETE", "/api/email_addresses/" + id);
  P().Service().ClearOverrides();
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(removed.body, "");
  for (const char* sql : {"SELECT COUNT(*) FROM email_account WHERE id = ",
                          "SELECT COUNT(*) FROM email_settings WHERE email_account_id = ",
                          "SELECT COUNT(*) FROM folder WHERE folder_email_account_id = ",
                          "SELECT COUNT(*) FROM email WHERE email_account_id = ",
                          "SELECT COUNT(*) FROM kez_email_data WHERE email_account_id = ",
                          "SELECT COUNT(*) FROM kez_email_conversations WHERE email_account_id = ",
                          "SELECT COUNT(*) FROM kez_email_conversation_folders WHERE email_account_id = "}) {
    EXPECT_EQ(Count(sql + id), 0) << sql;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM safe_body"), 0);
  EXPECT_EQ(Text("SELECT group_concat(file_path) FROM body_preview"), "/elsewhere.txt");
  EXPECT_FALSE(MailFolderExists(address));
  EXPECT_TRUE(P().WaitUntil([&] { return !Connected(address); })) << "a connection of the account stayed open";

  // Removed at the service, unknown to it, or refused: the account goes here in every case and
  // the service's status is answered. Only a removal at the service changes the key pair: with
  // no key pair here, the web application is asked to synchronise the key's user ids.
  InsertAccounts();
  struct Case {
    int status;
    const char* body;
    bool sync_uid;
  };
  for (const Case c : {Case{404, R"({"error":"not_found","error_description":"No such address"})", false},
                       Case{403, R"({"error":"forbidden","error_description":"No"})", false}, Case{204, "", true}}) {
    SCOPED_TRACE(c.status);
    P().Exec("INSERT OR IGNORE INTO email_account (id, email_account_kez_email_account_id, email_account_email, "
             "email_account_kez_user_id, email_account_is_primary, email_account_enabled) VALUES (52, 952, "
             "'second@else.test', 7, 0, 1)");
    const size_t sync_uids = P().Pushes("SYNC_UID").size();
    P().Service().Override("DELETE", "emails/952", c.status, c.body);
    auto answer = P().Call("DELETE", "/api/email_addresses/52");
    P().Service().ClearOverrides();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account WHERE id = 52"), 0);
    if (c.sync_uid) {
      EXPECT_TRUE(P().WaitUntil([&] { return P().Pushes("SYNC_UID").size() > sync_uids; }));
    }
  }
  // The primary account is never removed, and nothing is asked of the service.
  P().Service().ClearRequests();
  EXPECT_EQ(P().Call("DELETE", "/api/email_addresses/51").status, 403);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account WHERE id = 51"), 1);
  EXPECT_TRUE(P().Service().RequestsTo("DELETE", "emails/11").empty());
}

TEST_F(EmailAddressesTest, ManualServerSettings) {
  InsertAccounts();
  const std::string address = MailProgram::Address("c");
  P().Exec("UPDATE email_account SET email_account_email = '" + address + "' WHERE id = 52");
  auto form = [&](const std::string& in_security, const std::string& out_security, const std::string& password,
                  const std::string& in_port, const std::string& out_port) {
    return Form({{"personal", "  Cee  "},
                 {"incoming_username", address},
                 {"outgoing_username", address},
                 {"incoming_server_host", "localhost"},
                 {"outgoing_server_host", "localhost"},
                 {"incoming_server_port", in_port},
                 {"outgoing_server_port", out_port},
                 {"incoming_server_type", "imap"},
                 {"outgoing_server_type", "smtp"},
                 {"incoming_security_type", in_security},
                 {"outgoing_security_type", out_security},
                 {"incoming_password", password},
                 {"outgoing_password", password}});
  };
  const std::string in_port = std::to_string(P().Dovecot().tls_port());
  const std::string out_port = std::to_string(P().Smtp().port());
  const std::string path = "/api/email_addresses/52";
  const std::string settings = " FROM email_settings WHERE email_account_id = 52";

  // Who may save, and what must be there.
  EXPECT_EQ(P().Call("PUT", "/api/email_addresses/999", form("SSL/TLS", "STARTTLS", "x", "", "")).status, 401);
  EXPECT_EQ(P().Call("PUT", "/api/email_addresses/53", form("SSL/TLS", "STARTTLS", "x", "", "")).status, 403);
  auto invalid = P().Call("PUT", path, form("SSL/TLS", "", "x", "", ""));
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(invalid.Json().value("error_description", ""), "OutgoingSecurityType Can not be empty");
  auto no_password = P().Call("PUT", path, form("SSL/TLS", "STARTTLS", "", "", ""));
  EXPECT_EQ(no_password.status, 403);
  EXPECT_EQ(no_password.body, R"({"error":"Validation Error","error_description":"Incoming Password is required"})");
  EXPECT_EQ(Count("SELECT COUNT(*)" + settings), 0);
  // The display name is kept at once.
  EXPECT_EQ(AccountColumn(52, "email_account_personal_string"), "Cee");

  // First settings that do not log in: stored, with the default ports of their security types.
  auto failed = P().Call("PUT", path, form("SSL/TLS", "STARTTLS (Accept all certificates)", "wrong", "abc", "0"));
  EXPECT_EQ(failed.status, 203);
  EXPECT_EQ(failed.Json().value("error", ""), "incoming_server");
  EXPECT_EQ(Text("SELECT incoming_server_port || '/' || outgoing_server_port || '/' || is_authenticated" + settings),
            "993/587/0");
  // Working settings update the row and start the fetch.
  auto working = P().Call("PUT", path, form("SSL/TLS", "STARTTLS", MailProgram::Password("c"), in_port, out_port));
  EXPECT_EQ(working.status, 201) << working.body;
  EXPECT_EQ(working.Json()["email_address"]["email_account_email"], address);
  EXPECT_EQ(Text("SELECT is_authenticated || '/' || same_incoming_outgoing_password || '/' || use_oauth" + settings),
            "1/1/0");
  EXPECT_EQ(Count("SELECT COUNT(*)" + settings), 1);
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = 52") > 0; }));
  // An update without passwords keeps the stored ones; a wrong port fails the login test.
  auto kept = P().Call("PUT", path, form("None", "None", "", "", ""));
  EXPECT_EQ(kept.status, 203);
  EXPECT_EQ(kept.Json().value("error", ""), "authentication");
  EXPECT_EQ(Text("SELECT incoming_server_port || '/' || outgoing_server_port || '/' || is_authenticated || '/' || "
                 "same_incoming_outgoing_password" + settings),
            "143/25/0/0");
  EXPECT_FALSE(Text("SELECT incoming_password" + settings).empty());
}

TEST_F(EmailAddressesTest, OauthSetUpStoresAnAuthenticatedAccountOfTheVerifiedMailbox) {
  const std::string mailbox = kez::fakes::FakeOAuth::kUserEmail;
  auto post = [&](std::vector<std::pair<std::string, std::string>> fields) {
    fields.push_back({"oauth_code", P().ProviderCode(MailProgram::kCallback)});
    fields.push_back({"oauth_service", "microsoft"});
    return P().Call("POST", "/api/email_addresses", Form(fields));
  };

  // The provider refuses the code: nothing is stored.
  P().OAuth().FailToken(400, "invalid_grant");
  auto refused = post({});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json().value("error", ""), "oauth");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account"), 0);

  // The mailbox comes from the provider, not from the form.
  auto added = post({{"email", "forged@else.test"}});
  ASSERT_EQ(added.status, 201) << added.body;
  json view = added.Json()["email_address"];
  EXPECT_EQ(view["email_account_email"], mailbox);
  EXPECT_EQ(view["is_authenticated"], 1);
  EXPECT_EQ(view["oauth_service_provider"], "microsoft");
  const std::string id = std::to_string(view.value("id", 0));
  const std::string settings = " FROM email_settings WHERE email_account_id = " + id;
  EXPECT_EQ(Count("SELECT use_oauth" + settings), 1);
  // The tokens are kept encrypted.
  const std::string stored_token = Text("SELECT access_token" + settings);
  EXPECT_FALSE(stored_token.empty());
  EXPECT_FALSE(P().OAuth().IsActive(stored_token));
  // The first fetch logs in with the token.
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + id) > 0; }));

  // Re-authorisation: refused for another mailbox, for another user's account and for none.
  P().OAuth().SetProfileEmail("someone.else@else.test");
  auto other_mailbox = post({{"email_account_id", id}});
  EXPECT_EQ(other_mailbox.status, 401);
  EXPECT_EQ(other_mailbox.Json().value("error", ""), "oauth");
  P().OAuth().SetProfileEmail(mailbox);
  InsertAccounts();
  auto foreign = post({{"email_account_id", "53"}});
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, "");
  auto unknown = post({{"email_account_id", "999"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.Json().value("error_description", ""), "Email Account not found");
  auto again = post({{"email_account_id", id}});
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Count("SELECT COUNT(*)" + settings), 1);
}

TEST_F(EmailAddressesTest, GoogleSetUpTakesTheMailboxTheFormNames) {
  const std::string mailbox = kez::fakes::FakeOAuth::kUserEmail;
  auto post = [&](std::vector<std::pair<std::string, std::string>> fields) {
    fields.push_back({"oauth_code", P().ProviderCode(MailProgram::kCallback)});
    fields.push_back({"oauth_service", "google"});
    return P().Call("POST", "/api/email_addresses", Form(fields));
  };
  struct Refusal {
    const char* case_name;
    const char* granted;  // the mailbox the grant's id token names ("" none)
    std::vector<std::pair<std::string, std::string>> form;
    const char* description;
  };
  const Refusal refusals[] = {
      {"no address anywhere", "", {{"personal", "Olive"}}, "No email found by oauth"},
      {"blank address", "", {{"email", "   "}}, "No email found by oauth"},
      {"grant for another mailbox", "someone.else@else.test", {{"email", mailbox}},
       "The authorised mailbox is not the address of this account"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.case_name);
    P().OAuth().SetProfileEmail(r.granted);
    auto refused = post(r.form);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(refused.Json().value("error", ""), "oauth");
    EXPECT_EQ(refused.Json().value("error_description", ""), r.description);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_account"), 0);
  EXPECT_TRUE(P().Service().RequestsTo("POST", "emails").empty());

  // A grant whose id token names no mailbox: the form's address and name, spaces cut, are the
  // account's.
  P().OAuth().SetProfileEmail("");
  auto added = post({{"email", "  " + mailbox + " "}, {"personal", "  Olive G  "}});
  P().OAuth().SetProfileEmail(mailbox);
  ASSERT_EQ(added.status, 201) << added.body;
  json view = added.Json()["email_address"];
  EXPECT_EQ(view["email_account_email"], mailbox);
  EXPECT_EQ(view["email_account_personal_string"], "Olive G");
  EXPECT_EQ(view["is_authenticated"], 1);
  EXPECT_EQ(view["oauth_service_provider"], "google");
  const auto registered = P().Service().RequestsTo("POST", "emails");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(json::parse(registered[0].body, nullptr, false).value("personal", ""), "Olive G") << registered[0].body;
  const std::string id = std::to_string(view.value("id", 0));
  EXPECT_EQ(Count("SELECT use_oauth FROM email_settings WHERE email_account_id = " + id), 1);
  // The first fetch logs in with the Google grant.
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + id) > 0; }));
}

TEST_F(EmailAddressesTest, AccountDetailShowsTheProvidersHelpTextsAndKeepsTheProviderFound) {
  InsertAccounts();
  // A domain no other case looked up, so the catalogue learns it here.
  P().Exec("UPDATE email_account SET email_account_email = 'second@help.test' WHERE id = 52");
  ASSERT_EQ(P().ServeMailDomain("help.test"), "");
  // Servers the catalogue does not know (closed ports) leave the settings without a provider key.
  auto saved = P().Call("PUT", "/api/email_addresses/52",
                        Form({{"incoming_username", "second"}, {"outgoing_username", "second"},
                              {"incoming_server_host", "127.0.0.1"}, {"outgoing_server_host", "127.0.0.1"},
                              {"incoming_server_port", "1"}, {"outgoing_server_port", "1"},
                              {"incoming_server_type", "imap"},
                              {"outgoing_server_type", "smtp"}, {"incoming_security_type", "SSL/TLS"},
                              {"outgoing_security_type", "SSL/TLS"}, {"incoming_password", "x"},
                              {"outgoing_password", "x"}}));
  ASSERT_EQ(saved.status, 203) << saved.body;
  const std::string provider = "SELECT email_provider FROM email_settings WHERE email_account_id = 52";
  ASSERT_EQ(Text(provider), "");

  // The detail looks the address's provider up, keeps it, and shows its web help texts; the
  // next detail finds the kept key without asking the service again.
  auto lookups = [&] {
    size_t n = 0;
    for (const auto& r : P().Service().Requests()) n += r.path.starts_with("email_configuration_with_provider/");
    return n;
  };
  size_t after_first = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto detail = P().Call("GET", "/api/email_addresses/52");
    ASSERT_EQ(detail.status, 200) << detail.body;
    const json s = detail.Json()["email_address"]["settings"];
    EXPECT_EQ(s["email_provider"], "Test Mail");
    EXPECT_EQ(s["incoming_server_type_info"], MailProgram::kIncomingHelp);
    EXPECT_EQ(s["outgoing_server_type_info"], MailProgram::kOutgoingHelp);
    EXPECT_EQ(s["incoming_password"], "");
    EXPECT_EQ(Text(provider), "Test Mail");
    if (round == 0) after_first = lookups();
  }
  EXPECT_EQ(lookups(), after_first);
}

// The detail looks the provider up over the network; what changed the settings meanwhile (here
// a re-authorisation: new tokens, OAuth login on again) stays, and the found key is kept.
TEST_F(EmailAddressesTest, AccountDetailKeepsWhatChangedWhileItLookedTheProviderUp) {
  auto oauth_post = [&](std::vector<std::pair<std::string, std::string>> fields) {
    fields.push_back({"oauth_code", P().ProviderCode(MailProgram::kCallback)});
    fields.push_back({"oauth_service", "microsoft"});
    return P().Call("POST", "/api/email_addresses", Form(fields));
  };
  auto added = oauth_post({});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = std::to_string(added.Json()["email_address"].value("id", 0));
  const std::string settings = " FROM email_settings WHERE email_account_id = " + id;
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = " + id) > 0; }));
  // Servers the catalogue does not know: the settings lose their provider key (and the OAuth
  // login), the stored tokens stay.
  auto saved = P().Call("PUT", "/api/email_addresses/" + id,
                        Form({{"incoming_username", "olive"}, {"outgoing_username", "olive"},
                              {"incoming_server_host", "127.0.0.1"}, {"outgoing_server_host", "127.0.0.1"},
                              {"incoming_server_port", "1"}, {"outgoing_server_port", "1"},
                              {"incoming_server_type", "imap"}, {"outgoing_server_type", "smtp"},
                              {"incoming_security_type", "SSL/TLS"}, {"outgoing_security_type", "SSL/TLS"},
                              {"incoming_password", "x"}, {"outgoing_password", "x"}}));
  ASSERT_EQ(saved.status, 203) << saved.body;
  ASSERT_EQ(Text("SELECT email_provider" + settings), "");
  const std::string tokens = "SELECT access_token || '/' || refresh_token || '/' || use_oauth || '/' || is_authenticated";
  const std::string before = Text(tokens + settings);

  // While the detail waits for the service's answer, the account is authorised again (by a
  // request of its own, beside the detail's).
  std::string after_reauthorisation;
  int reauthorised = 0;
  const std::string reauthorisation =
      Form({{"email_account_id", id}, {"oauth_code", P().ProviderCode(MailProgram::kCallback)}, {"oauth_service", "microsoft"}});
  const auto beside = P().Run().Root() / "beside";
  std::filesystem::create_directories(beside);
  P().Service().BeforeAnswer("GET", "email_configuration_with_provider/", [&] {
    reauthorised = kez::testing::Curl("-X POST -H " + kez::testing::ShellQuote(std::string("Authorization: Bearer ") +
                                                                               kez::testing::kClientToken) +
                                          " --data-raw " + kez::testing::ShellQuote(reauthorisation) + " " +
                                          kez::testing::LocalUrl("/api/email_addresses"),
                                      beside)
                       .status;
    after_reauthorisation = Text(tokens + settings);
  });
  auto detail = P().Call("GET", "/api/email_addresses/" + id);
  ASSERT_EQ(detail.status, 200) << detail.body;
  ASSERT_EQ(reauthorised, 201) << "the detail asked the service nothing, or the re-authorisation failed";
  ASSERT_NE(after_reauthorisation, before);
  EXPECT_TRUE(after_reauthorisation.ends_with("/1/1")) << after_reauthorisation;
  EXPECT_EQ(Text(tokens + settings), after_reauthorisation) << "the detail wrote back the settings it read before";
  EXPECT_FALSE(Text("SELECT email_provider" + settings).empty());
}

}  // namespace
