// The token endpoint against the running program and the fake service: refused logins change
// nothing, a login or renewal leaves exactly one token row and one set of periodic jobs, and the
// account summary describes the user.
#include <thread>

#include "../../support/push_client.h"
#include "accounts/account_views.h"
#include "rest_program.h"

namespace {

using namespace std::chrono_literals;
using kez::fakes::FakeService;
using kez::testing::HttpAnswer;

class LoginTest : public kez::testing::RestProgramTest {};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LoginTest, RefusedRequestsAnswerTheirErrorsAndStoreNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body_part;
    bool reaches_service;
  };
  const std::string user = FakeService::kUserEmail;
  const std::vector<Case> cases = {
      {"no grant type", {{"username", user}, {"password", "x"}}, 401, "\"Invalid grant type\"", false},
      {"other grant type", {{"grant_type", "client_credentials"}}, 401, "\"Invalid grant type\"", false},
      {"password missing", {{"grant_type", "password"}, {"username", user}}, 401, "Password Can not be empty", false},
      {"refresh token missing", {{"grant_type", "refresh_token"}}, 401, "RefreshToken Can not be empty", false},
      {"unknown refresh token", {{"grant_type", "refresh_token"}, {"refresh_token", "nope"}}, 401,
       R"({"error":"invalid_grant","error_description":"Invalid refresh token"})", false},
      {"wrong password", {{"grant_type", "password"}, {"username", user}, {"password", "wrong"}}, 401,
       "We don't recognize this email or password", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearRequests();
    HttpAnswer a = Token(c.fields);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
    EXPECT_EQ(fake_->RequestsTo("POST", "oauth/token").size(), c.reaches_service ? 1u : 0u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
  }
}

TEST_F(LoginTest, OneTimeCodeAndHashedPassword) {
  fake_->SetOtpRequired(true);
  auto login = [&](const std::string& otp) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"grant_type", "password"}, {"username", FakeService::kUserEmail}, {"password", FakeService::kUserPassword}};
    if (!otp.empty()) f.push_back({"otp", otp});
    return Token(f);
  };
  HttpAnswer missing = login("");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.Json()["error"], "otp_code_required") << missing.body;
  HttpAnswer wrong = login("000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json()["error"], "invalid_otp_code") << wrong.body;
  fake_->ClearRequests();
  HttpAnswer ok = login(FakeService::kOtpCode);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The service sees the password only as its lower-case hex SHA-256.
  auto sent = fake_->RequestsTo("POST", "oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  const std::string digest = kez::HexEncode(kez::Sha256(FakeService::kUserPassword));
  EXPECT_NE(sent[0].body.find("password=" + digest), std::string::npos) << sent[0].body;
  EXPECT_EQ(sent[0].body.find("correct"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[0].body.find("otp=" + std::string(FakeService::kOtpCode)), std::string::npos);
}

TEST_F(LoginTest, LoginRenewalsAndFailuresKeepOneWorkingLogin) {
  fake_->SetUserMember("status", "\"verified\"");
  fake_->SetUserMember("kez_user", "false");
  fake_->SetUserMember("emails", R"([{"id":11,"primary":true,"address":"ada@example.org","personal":"Ada Lovelace","email_servers":[]}])");
  nlohmann::json first = Login();
  const std::string access = first.value("access_token", "");
  ASSERT_EQ(access.size(), 64u) << first.dump();
  EXPECT_EQ(first["refresh_token"].get<std::string>().size(), 64u);
  EXPECT_EQ(first["access_token"].get<std::string>().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(first["token_type"], "bearer");
  EXPECT_EQ(first["expires_in"], 7200);
  EXPECT_EQ(Request("GET", "/api/notifications", {}, access).status, 200);

  // The summary (keys in order from a renewal's answer): a verified user counts as a service
  // user; its mail account came with the sync.
  const auto account = first["account"];
  const auto ordered = nlohmann::ordered_json::parse(Token({{"grant_type", "refresh_token"},
                                                            {"refresh_token", first["refresh_token"]}}).body);
  std::vector<std::string> keys;
  for (auto it = ordered["account"].begin(); it != ordered["account"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kez_user", "service_id", "avatar_urls", "first_name", "last_name",
                                            "company_name", "status", "primary_email_address", "primary_email",
                                            "email_settings_ok", "pgp_key_ok", "email_settings_statuses",
                                            "email_accounts", "unread_emails", "fully_trusted", "mostly_trusted",
                                            "total_notification"}))
      << account.dump();
  EXPECT_EQ(account["id"], 7);
  EXPECT_EQ(account["kez_user"], true);
  EXPECT_EQ(account["avatar_urls"]["default"], "https://img.example/u.png");
  EXPECT_EQ(account["pgp_key_ok"], false);
  ASSERT_EQ(account["email_accounts"].size(), 1u) << account.dump();
  EXPECT_EQ(account["primary_email"], account["email_accounts"][0]);
  // The accounts in the account list's form, as GET /api/account gives them: with the server
  // login state, the provider, the signature pictures and the default fonts.
  const auto entry = account["email_accounts"][0];
  EXPECT_EQ(entry["email_account_email"], "ada@example.org");
  EXPECT_EQ(entry["domain"], "other");
  EXPECT_EQ(entry["is_authenticated"], 0);
  EXPECT_EQ(entry["oauth_service_provider"], "");
  EXPECT_EQ(entry["email_provider"], "");
  EXPECT_EQ(entry["signature_attachments"], nlohmann::json::array());
  EXPECT_EQ(entry["message_view_font_settings"], kez::accounts::kDefaultTextFont);
  HttpAnswer summary = Request("GET", "/api/account", {}, ordered["access_token"].get<std::string>());
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(summary.Json()["account"]["email_accounts"], account["email_accounts"]);
  EXPECT_EQ(nlohmann::json::parse(ordered["account"]["email_accounts"].dump()), account["email_accounts"])
      << "the renewal answers the same";
  EXPECT_EQ(account["email_settings_ok"], false);
  EXPECT_EQ(account["email_settings_statuses"][0]["status"], false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 7 AND is_kez_user = 1"), 1);
  // Three renewals in all: one row, the newest; the first token no longer opens the API.
  std::string refresh = ordered["refresh_token"];
  std::string latest;
  for (int i = 0; i < 2; ++i) {
    HttpAnswer renewed = Token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    refresh = renewed.Json()["refresh_token"];
    latest = renewed.Json()["access_token"];
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens WHERE client_token = '" + latest + "'"), 1);
  EXPECT_EQ(Request("GET", "/api/notifications", {}, access).status, 401);
  EXPECT_EQ(Request("GET", "/api/notifications", {}, latest).status, 200);

  // A service that cannot be reached, and one that fails the account read: the earlier login
  // still works and its row stays.
  fake_->Override("POST", "oauth/token", 500, R"({"error":"boom","error_description":"down"})");
  HttpAnswer down = Token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.Json()["error"], "api_error") << down.body;
  fake_->ClearOverrides();
  fake_->Override("GET", "account", 500, R"({"error":"boom","error_description":"down"})");
  HttpAnswer no_account = Token({{"grant_type", "password"}, {"username", FakeService::kUserEmail},
                                 {"password", FakeService::kUserPassword}});
  EXPECT_EQ(no_account.status, 401);
  EXPECT_EQ(no_account.Json()["error_description"], "Failed to connect kez server") << no_account.body;
  fake_->ClearOverrides();
  EXPECT_EQ(Request("GET", "/api/notifications", {}, latest).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 1);

  // Four logins started the post-login work four times: an IDLE start each (the watchers keep
  // those already running, so none is doubled), one device row, and each periodic kind has one
  // live row.
  ASSERT_TRUE(run_.WaitUntil([&] { return Occurrences(run_.Log(), "Starting IMAP IDLE for user 7") >= 4; }))
      << Occurrences(run_.Log(), "Starting IMAP IDLE for user 7") << " IDLE starts";
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Occurrences(run_.Log(), "Starting IMAP IDLE for user 7"), 4u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM installation"), 1);
  EXPECT_GE(fake_->RequestsTo("POST", "installation").size(), 1u);
  // A chain renews itself by a pending row while its running one ends, so a live chain shows
  // one or two rows but never two pending ones.
  for (const std::string topic : {"ContactsTask", "CheckNewPrivateKeyTask", "NotificationsTask",
                                  "DeviceNotificationsTask", "CheckEmailTask", "CheckContactsTask"}) {
    SCOPED_TRACE(topic);
    EXPECT_LE(Count("SELECT COUNT(*) FROM task WHERE status = 'pending' AND topic = '" + topic + "'"), 1);
    const int64_t live = Count("SELECT COUNT(*) FROM task WHERE status IN ('pending', 'running') AND topic = '" + topic + "'");
    // The two checks end at once when there is nothing to check (no contacts, no mail account).
    if (topic != "CheckContactsTask" && topic != "CheckEmailTask") {
      EXPECT_GE(live, 1);
    }
    EXPECT_LE(live, 2);
  }
}

TEST_F(LoginTest, PostLoginWorkAsksForTheServicesPrivateKey) {
  // The fake keeps a private key that is not stored here: one SYNC_PRIVATE_KEY push about 20
  // seconds after the login, to a browser whose session holds the login.
  const std::string token = Login().value("access_token", "");
  std::string cookie = Request("GET", "/api/notifications", {}, token).Header("set-cookie");
  kez::testing::PushClient push(59269, "", cookie.substr(0, cookie.find(';')));
  auto sync_pushes = [&] {
    size_t n = 0;
    for (const auto& f : push.Frames()) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object() && j.value("type", "") == "SYNC_PRIVATE_KEY") {
        EXPECT_EQ(j["data"], nlohmann::json({{"new_private_key", true}}));
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(run_.WaitUntil([&] { return sync_pushes() > 0; })) << run_.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sync_pushes(), 1u);
  EXPECT_NE(run_.Log().find("need private key sync"), std::string::npos);
  EXPECT_EQ(fake_->RequestsTo("GET", "contacts/2").size(), 1u);  // the support contact
}

}  // namespace
