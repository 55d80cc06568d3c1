// The mail-account handlers through HTTP against the running program with a real Dovecot, the
// SMTP test server and the fake service: set-up by password (new account and re-run), with the
// progress pushes, the stored server settings and the first fetch.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail_program.h"

namespace {

using namespace std::chrono_literals;
using kez::testing::Form;
using kez::testing::HttpAnswer;
using kez::testing::MailProgram;
using nlohmann::json;

class EmailAddressesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = new MailProgram();
    start_error_ = program_->Start({"a", "b", "c"});
  }
  static void TearDownTestSuite() {
    program_->Stop();
    delete program_;
    program_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    P().Exec("DELETE FROM email_account; DELETE FROM email_settings; DELETE FROM folder; DELETE FROM email; "
             "DELETE FROM kez_email_data");
    P().Service().ClearOverrides();
    P().Service().ClearRequests();
    pushes_before_ = P().Push().Frames().size();
  }

  MailProgram& P() { return *program_; }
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

  static MailProgram* program_;
  static std::string start_error_;
  size_t pushes_before_ = 0;
};

MailProgram* EmailAddressesTest::program_ = nullptr;
std::string EmailAddressesTest::start_error_;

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
      },
      60s));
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
  EXPECT_TRUE(P().WaitUntil([&] { return Count("SELECT COUNT(*) FROM folder WHERE folder_email_account_id = 41") > 0; }, 60s));
}

}  // namespace
