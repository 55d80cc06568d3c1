// The service-account handlers through HTTP against the running program and the fake service:
// statuses and bodies passed through, hashed passwords, renewed tokens kept, the account summary,
// the settings round trip, and the logout with a later login (also with a real mail account).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "mail_program.h"
#include "util/encoding.h"

namespace {

using namespace std::chrono_literals;
using kez::fakes::FakeService;
using kez::testing::ApiProgram;
using kez::testing::Form;
using kez::testing::HttpAnswer;
using kez::testing::ShellQuote;
using nlohmann::json;

// The per-test cleanup covers contacts, mail settings, notifications and the fake's overrides and
// request list. Whatever else a test changes, such as members of the fake's user or the owner of
// the settings row, it has to put back itself.
class AccountApiTest : public kez::testing::ProgramSuite<AccountApiTest> {
 protected:
  void SetUp() override {
    ProgramSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // next line would use a program that may not have started.
    if (HasFatalFailure()) return;
    program_->ClearContacts();
    P().Exec("DELETE FROM email_settings; DELETE FROM notifications");
  }
  void TearDown() override {
    Service().ClearOverrides();
    Service().ClearRequests();
  }

  // This is the token the program uses towards the service, read straight from the table. It is
  // not the client token with which the tests call the program.
  std::string StoredServerToken() {
    return P().Text("SELECT server_token FROM oauth_access_tokens WHERE resource_owner_id = 7");
  }
  HttpAnswer Summary() { return P().Call("GET", "/api/account"); }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a wrong
  // status the body is still parsed, so the first reported failure is the one to read.
  json Settings() {
    auto a = P().Call("GET", "/api/account/settings");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["account_settings"];
  }
  // The condition is pasted into the statement as it stands, so pass only SQL text written in the
  // tests.
  int64_t Tasks(const std::string& where) { return P().Count("SELECT COUNT(*) FROM task WHERE " + where); }

  // The profile update with an avatar file part, as the web application sends it.
  HttpAnswer PutAvatar(const std::string& file_name, const std::string& content,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
    // The same local file is overwritten by every upload. Its name doesn't matter, because the
    // form part carries the name given in file_name.
    const auto file = P().Run().Root() / "upload.bin";
    // The temporary stream closes at the end of this statement, so the content is completely on
    // disk before curl opens the file.
    std::ofstream(file, std::ios::binary) << content;
    // curl sends a form with file parts as POST unless told otherwise, hence the explicit PUT. The
    // client token is added by hand because this request doesn't go through P().Call.
    std::string args = "-X PUT -H " + ShellQuote(std::string("Authorization: Bearer ") + kez::testing::kClientToken) +
                       " -F " + ShellQuote("avatar=@" + file.string() + ";filename=" + file_name);
    for (const auto& [k, v] : fields) args += " -F " + ShellQuote(k + "=" + v);
    return kez::testing::Curl(args + " " + kez::testing::LocalUrl("/api/account"), P().Run().Root());
  }
};

// The live rows of the periodic mail jobs, and those the login queues on the stored interval.
const std::string kMailRows = "topic IN ('EmailsTask', 'EncryptedEmailsTask') AND status IN ('pending', 'running')";
const std::string kLoginMailJobs = kMailRows + " AND input LIKE '%\"FetchInterval\":5%'";

const std::string kHashedPassword = kez::HexEncode(kez::Sha256(FakeService::kUserPassword));

// Each handler in front of one service call: the request, what the service answers (its own
// route, or an override), and the status and body the program answers with.
TEST_F(AccountApiTest, ServiceCallsPassStatusesAndBodiesThrough) {
  struct Case {
    std::string name;
    std::string method, path, form;
    // Sign-up, verification and address check are sent with the app signature. Without it, sign-up
    // answers 403 and names the missing query parameter.
    bool is_signed;
    std::string override_method, override_path;  // empty: the fake's own answer
    int override_status;
    std::string override_body;
    int status;
    std::string body;  // exact; "*" followed by a text: the body contains that text
    std::string service_method, service_path;  // the call the service must have received ("": none)
  };
  // The program writes these two bodies itself from the status when the service's answer holds no
  // usable error: "oops" with 500 and an empty body with 404 both end up in this form.
  const std::string api_error_500 = R"({"error":"Api Error","error_description":"500 Internal server error"})";
  const std::string api_error_404 = R"({"error":"Api Error","error_description":"404 page not found"})";
  // Refusals take different forms by handler. Sign-up passes the service's error on unchanged, the
  // profile update joins the "errors" list into one description, the two-factor switch hands the
  // list through, wrong passwords and codes give "false", and a refused deletion has an empty
  // body. Input that fails the program's own validation gives 401 and no service call.
  const std::vector<Case> cases = {
      {"sign-up", "POST", "/api/account",
       Form({{"first_name", "Grace"}, {"last_name", "Hopper"}, {"email", "grace@example.org"}, {"password", "12345678"}}),
       true, "", "", 0, "", 201, R"(*"primary_email_address":"grace@example.org")", "POST", "account"},
      {"sign-up with a seven-character password", "POST", "/api/account",
       Form({{"first_name", "Grace"}, {"last_name", "Hopper"}, {"email", "grace@example.org"}, {"password", "1234567"}}),
       true, "", "", 0, "", 401, R"({"error":"validation_error","error_description":"Password Minimum size is 8"})", "",
       ""},
      {"sign-up with a bad address and no names", "POST", "/api/account",
       Form({{"email", "grace"}, {"password", "12345678"}}), true, "", "", 0, "", 401,
       "*FirstName Can not be empty, LastName Can not be empty, Email Must be a valid email address", "", ""},
      {"sign-up refused by the service", "POST", "/api/account",
       Form({{"first_name", "G"}, {"last_name", "H"}, {"email", "grace@example.org"}, {"password", "12345678"}}), true,
       "POST", "account", 422, R"({"error":"taken","error_description":"Email has already been taken"})", 422,
       R"({"error":"taken","error_description":"Email has already been taken"})", "POST", "account"},
      {"sign-up without the app signature", "POST", "/api/account",
       Form({{"first_name", "G"}, {"last_name", "H"}, {"email", "grace@example.org"}, {"password", "12345678"}}),
       false, "", "", 0, "", 403, "*miss query param: appid", "", ""},
      {"profile update", "PUT", "/api/account", Form({{"first_name", "Augusta"}, {"email", ""}}), false, "", "", 0, "",
       200, R"(*"first_name":"Augusta")", "PUT", "account"},
      {"profile update without any field", "PUT", "/api/account", Form({{"first_name", ""}}), false, "", "", 0, "", 401,
       R"({"error":"validation_error","error_description":"No Update field found"})", "", ""},
      {"profile update refused", "PUT", "/api/account", Form({{"last_name", "X"}}), false, "PUT", "account", 422,
       R"({"errors":["Last name is too short","Last name is odd"]})", 422,
       R"({"error":"Update Error","error_description":"Last name is too short, Last name is odd"})", "PUT", "account"},
      {"password change", "PUT", "/api/account/password",
       Form({{"old_password", FakeService::kUserPassword}, {"new_password", "another one"}}), false, "", "", 0, "", 204,
       "", "PUT", "account/password"},
      {"password change with a wrong old password", "PUT", "/api/account/password",
       Form({{"old_password", "wrong"}, {"new_password", "another one"}}), false, "", "", 0, "", 422, "false", "PUT",
       "account/password"},
      {"password change without the new one", "PUT", "/api/account/password", Form({{"old_password", "x"}}), false, "",
       "", 0, "", 401, R"({"error":"validation_error","error_description":"NewPassword Can not be empty"})", "", ""},
      {"verification", "PUT", "/api/account/verify", Form({{"code", FakeService::kVerifyCode}}), true, "", "", 0, "",
       204, "", "PUT", "account/verify"},
      {"verification with a wrong code", "PUT", "/api/account/verify", Form({{"code", "1"}}), true, "", "", 0, "", 422,
       "false", "PUT", "account/verify"},
      {"verification without a code", "PUT", "/api/account/verify", "", true, "", "", 0, "", 401,
       R"({"error":"validation_error","error_description":"Code Can not be empty"})", "", ""},
      {"address check of a taken address", "POST", "/api/account/email_check",
       Form({{"email", FakeService::kUserEmail}}), true, "", "", 0, "", 201, R"({"free":false})", "GET", "email_check"},
      {"address check of a free address", "POST", "/api/account/email_check", Form({{"email", "new@example.org"}}), true,
       "", "", 0, "", 201, R"({"free":true})", "GET", "email_check"},
      {"address check of no address", "POST", "/api/account/email_check", Form({{"email", "nope"}}), true, "", "", 0, "",
       401, R"({"error":"validation_error","error_description":"Email Must be a valid email address"})", "", ""},
      {"account page link failing at the service", "GET", "/api/account/one_time_token", "", false, "GET",
       "account/one-time-token", 500, "oops", 500, api_error_500, "GET", "account/one-time-token"},
      {"two-factor switch", "PUT", "/api/account/2fa", Form({{"otp", FakeService::kOtpCode}, {"enabled", "true"}}),
       false, "", "", 0, "", 200, R"({"otp_enabled":true})", "PUT", "account/2fa"},
      {"two-factor switch with a wrong code", "PUT", "/api/account/2fa", Form({{"otp", "1"}, {"enabled", "true"}}), false,
       "", "", 0, "", 400, R"({"errors":["Otp is invalid","Otp has expired"]})", "PUT", "account/2fa"},
      {"two-factor switch without enabled", "PUT", "/api/account/2fa", Form({{"otp", "1"}}), false, "", "", 0, "", 401,
       R"({"error":"validation_error","error_description":"Enabled Can not be empty"})", "", ""},
      {"QR code missing at the service", "GET", "/api/account/2fa/qr?size=9", "", false, "GET", "account/2fa/qr", 404,
       "", 404, api_error_404, "GET", "account/2fa/qr"},
      {"account deletion refused", "DELETE", "/api/account", "", false, "DELETE", "account", 403,
       R"({"error":"forbidden","error_description":"no"})", 403, "", "DELETE", "account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every case, not just for every test: otherwise the 422 set for one sign-up would
    // also answer the next case that posts to "account", and the request counts would add up.
    Service().ClearOverrides();
    Service().ClearRequests();
    if (!c.override_method.empty()) {
      Service().Override(c.override_method, c.override_path, c.override_status, c.override_body);
    }
    HttpAnswer a = P().Call(c.method, c.is_signed ? ApiProgram::Signed(c.path) : c.path, c.form);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.body.starts_with("*")) {
      EXPECT_NE(a.body.find(c.body.substr(1)), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    size_t calls = 0;
    // Token requests are left out of the count, so only the calls made on behalf of the handler
    // remain.
    for (const auto& r : Service().Requests()) calls += r.path != "oauth/token" ? 1 : 0;
    if (c.service_method.empty()) {
      EXPECT_EQ(calls, 0u) << "a refused request never reaches the service";
    } else {
      // Exactly one request: a refusal by the service is not tried again. The method can differ
      // from the program's own; the address check comes in as POST and goes out as GET.
      EXPECT_EQ(Service().RequestsTo(c.service_method, c.service_path).size(), 1u);
    }
  }
  // The account is still there after the refused deletion.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 7"), 1);
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM oauth_access_tokens"), 1);
}

// Passwords reach the service only as their lower-case hex SHA-256.
TEST_F(AccountApiTest, PasswordsLeaveOnlyHashed) {
  // Sign-up and password change use the same password in all three places, so one expected hash
  // serves every comparison below. The statuses are asserted first because the recorded bodies
  // exist only if both calls went through.
  ASSERT_EQ(P().Call("POST", ApiProgram::Signed("/api/account"),
                     Form({{"first_name", "G"}, {"last_name", "H"}, {"email", "g@example.org"},
                           {"password", FakeService::kUserPassword}}))
                .status,
            201);
  ASSERT_EQ(P().Call("PUT", "/api/account/password",
                     Form({{"old_password", FakeService::kUserPassword}, {"new_password", FakeService::kUserPassword}}))
                .status,
            204);
  auto signup = Service().RequestsTo("POST", "account");
  auto change = Service().RequestsTo("PUT", "account/password");
  ASSERT_EQ(signup.size(), 1u);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(json::parse(signup[0].body)["password"], kHashedPassword);
  // The service's members are "old" and "new", while the program's form fields are old_password
  // and new_password.
  EXPECT_EQ(json::parse(change[0].body)["old"], kHashedPassword);
  EXPECT_EQ(json::parse(change[0].body)["new"], kHashedPassword);
  for (const auto* r : {&signup[0], &change[0]}) EXPECT_EQ(r->body.find("horse"), std::string::npos) << r->body;
}

// A call whose token the service refused renews the pair once; the program keeps the new pair,
// so the next call works with it.
TEST_F(AccountApiTest, RenewedTokensAreStored) {
  struct Case {
    std::string name, method, path, form;
    int status;
  };
  // The refused calls (422 and 400) are in the list on purpose: the new pair has to be stored even
  // when the service, after the renewal, turns down the request itself.
  const std::vector<Case> cases = {
      {"summary", "GET", "/api/account", "", 200},
      {"profile update", "PUT", "/api/account", Form({{"last_name", "Lovelace"}}), 200},
      {"password change", "PUT", "/api/account/password",
       Form({{"old_password", FakeService::kUserPassword}, {"new_password", "x"}}), 204},
      {"password change refused", "PUT", "/api/account/password", Form({{"old_password", "no"}, {"new_password", "x"}}),
       422},
      {"account page link", "GET", "/api/account/one_time_token", "", 200},
      {"QR code", "GET", "/api/account/2fa/qr?size=3", "", 200},
      {"two-factor switch refused", "PUT", "/api/account/2fa", Form({{"otp", "1"}, {"enabled", "false"}}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because every case renews the pair and the previous case's token
    // is already replaced.
    const std::string before = StoredServerToken();
    Service().RejectNextAuthorized();
    HttpAnswer a = P().Call(c.method, c.path, c.form);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(StoredServerToken(), before);
    EXPECT_EQ(StoredServerToken(), Service().CurrentTokens().access);
    // The refresh token changes along with the access token. Storing only the access token would
    // let this request succeed and leave the next renewal with an outdated refresh token.
    EXPECT_EQ(P().Text("SELECT server_refresh_token FROM oauth_access_tokens WHERE resource_owner_id = 7"),
              Service().CurrentTokens().refresh);
    // The summary itself asks the service, so a 200 shows that the stored token is accepted there
    // and not merely present in the table.
    EXPECT_EQ(Summary().status, 200) << "the next call works with the kept pair";
  }
}

TEST_F(AccountApiTest, LinksAndQrCodeAnswers) {
  auto link = P().Call("GET", "/api/account/one_time_token");
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string url = link.Json().value("account_dashboard_url", "");
  // The expected link starts with the prefix from the program's own settings file, so the test
  // follows that installation. If the file can't be read, the prefix stays empty and the https
  // check below stops the test.
  const json installation = json::parse(kez::ReadFile(P().Run().Settings()).value_or("{}"));
  const std::string prefix = installation.value("PurchaseUrlPrefix", "") + "account/dashboard/?id=81&token=ott-";
  ASSERT_TRUE(prefix.starts_with("https://")) << prefix;
  EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
  // Something has to follow "ott-": a link that ends with the prefix carries no token.
  EXPECT_GT(url.size(), prefix.size());
  // The token logs a browser in on the web site: it stays out of the log.
  EXPECT_EQ(P().Run().Log().find(url.substr(url.find("token=") + 6)), std::string::npos);

  auto qr = P().Call("GET", "/api/account/2fa/qr?size=200");
  ASSERT_EQ(qr.status, 200) << qr.body;
  // The length 8 is given for the signature bytes in front. The "size=200" behind them comes from
  // the fake's picture and shows that the size in the query reached the service.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "size=200";
  // The space after "base64," belongs to the answer; the body is compared as a whole.
  EXPECT_EQ(qr.body, R"({"base64_qr_image":"data:image/png;base64, )" + kez::Base64Encode(png) + R"("})");
}

TEST_F(AccountApiTest, ProfileUpdateWithAvatar) {
  struct Case {
    std::string file_name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string error;  // the refusal's description, or "" when the service is called
  };
  // The extension is checked without regard to case, so "me.JPG" passes. A directory in the name
  // is dropped before the name goes to the service: "dir/portrait.png" arrives as "portrait.png".
  // The refusal repeats the extension with its dot, or nothing when there is none.
  const std::vector<Case> cases = {
      {"me.JPG", {}, 200, ""},
      {"dir/portrait.png", {{"first_name", "Ada"}}, 200, ""},
      {"me.bmp", {}, 401, "Invalid extension. .bmp"},
      {"noextension", {}, 401, "Invalid extension. "},
  };
  // The explicit length keeps the zero byte in the middle, at which a plain C string would end.
  // The text is 4 + 7 + 1 + 5 = 17 bytes, and the eighteenth is the literal's closing zero, so the
  // picture also ends in a zero byte.
  const std::string picture("\xff\xd8\xff\xe0picture\0bytes", 18);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    Service().ClearRequests();
    HttpAnswer a = PutAvatar(c.file_name, picture, c.fields);
    EXPECT_EQ(a.status, c.status) << a.body;
    auto sent = Service().RequestsTo("PUT", "account");
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, json({{"error", "upload"}, {"error_description", c.error}}).dump());
      EXPECT_TRUE(sent.empty());
      // A refused upload must not have reached the service, so there is no request body to
      // compare.
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    json body = json::parse(sent[0].body);
    // The multipart upload goes on to the service as JSON, with the picture in Base64 and the text
    // fields beside it. The comparison is on the whole object, so an extra member fails too.
    json want = {{"avatar", kez::Base64Encode(picture)},
                 {"avatar_filename", std::filesystem::path(c.file_name).filename().string()}};
    for (const auto& [k, v] : c.fields) want[k] = v;
    EXPECT_EQ(body, want);
  }

  // A camera's picture of a few MiB reaches the service whole; a body beyond the picture
  // limit is refused in the API's JSON error form before the service is called.
  std::string photo(3u << 20, '\0');
  // Fills the 3 MiB with changing bytes, so that a lost, repeated or shifted block would show in
  // the comparison; a uniform filling would hide a shift. In Base64 the picture grows to 4 MiB,
  // which the JSON request has to carry.
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 7919) >> 3);
  Service().ClearRequests();
  HttpAnswer large = PutAvatar("photo.jpg", photo, {});
  EXPECT_EQ(large.status, 200) << large.body.substr(0, 300);
  auto sent = Service().RequestsTo("PUT", "account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body).value("avatar", ""), kez::Base64Encode(photo));
  Service().ClearRequests();
  // At 11 MiB the body is over the limit, while the 3 MiB picture above is under it. The exact
  // boundary is not tested.
  HttpAnswer too_large = PutAvatar("huge.jpg", std::string(11u << 20, 'x'), {});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"error":"request_too_large","error_description":"Request Entity Too Large"})");
  EXPECT_TRUE(Service().RequestsTo("PUT", "account").empty());
}

TEST_F(AccountApiTest, SummaryDescribesTheUserAndTheAccounts) {
  // Two mail accounts: the primary address (with settings) and another one (without).
  P().Exec("INSERT INTO email_account (id, email_account_email, email_account_kez_user_id, email_account_is_primary, "
           "email_account_enabled) VALUES (31, 'other@example.org', 7, 0, 1), (30, 'ada@example.org', 7, 1, 1);"
           "INSERT INTO email_settings (email_account_id, is_authenticated, email_address) VALUES (30, 1, "
           "'ada@example.org');"
           "INSERT INTO notifications (title, content, kez_user_id, status) VALUES ('a', 'c', 7, 0), ('b', 'c', 7, 0), "
           "('c', 'c', 7, 1), ('d', 'c', 8, 0)");
  // The only key has the purpose "password", so pgp_key_ok has to stay false although a key is
  // active. Further down the purpose "email" turns it true.
  Service().SetUserMember("keys", R"([{"id":1,"active":true,"key_type":"public","purpose":"password","key_id":"A",)"
                                  R"("content":"x","time_to_live":0,"uploaded_at":""}])");
  HttpAnswer a = Summary();
  ASSERT_EQ(a.status, 200) << a.body;
  json s = a.Json()["account"];
  // Key order is part of the answer; the parsed form sorts, so the text's order is checked.
  std::vector<std::string> order = {"\"id\"", "\"kez_user\"", "\"service_id\"", "\"avatar_urls\"", "\"first_name\"",
                                    "\"primary_email\"", "\"email_settings_ok\"", "\"pgp_key_ok\"", "\"auth_code\"",
                                    "\"email_settings_statuses\"", "\"email_accounts\"", "\"unread_emails\"",
                                    "\"otp\"", "\"total_notification\"", "\"fully_trusted\"", "\"mostly_trusted\""};
  // Each search starts at the position of the key found before, so a key that comes too early
  // counts as missing. After a miss the position stays, and the remaining keys are still checked
  // from the last good one.
  size_t at = 0;
  for (const auto& k : order) {
    auto found = a.body.find(k, at);
    EXPECT_NE(found, std::string::npos) << k << " out of order in " << a.body;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(s["id"], 7);
  EXPECT_EQ(s["auth_code"], "");
  EXPECT_EQ(s["pgp_key_ok"], false) << "a key for passwords is not a mail key";
  EXPECT_EQ(s["primary_email"]["id"], 30);
  EXPECT_EQ(s["primary_email"]["is_authenticated"], 1);
  EXPECT_EQ(s["email_settings_ok"], true);
  EXPECT_EQ(s["email_accounts"].size(), 2u);
  EXPECT_EQ(s["email_accounts"][0]["id"], 30) << "the primary account first";
  EXPECT_EQ(s["email_accounts"][0]["signature_attachments"], json::array());
  // Account 30 has an authenticated settings row and account 31 has none; the second is listed
  // with false and not left out.
  EXPECT_EQ(s["email_settings_statuses"],
            json::parse(R"([{"email_account_id":30,"status":true},{"email_account_id":31,"status":false}])"));
  EXPECT_EQ(s["unread_emails"].size(), 2u);
  // Of the four rows, one is already read (status 1) and one belongs to user 8, which leaves two.
  EXPECT_EQ(s["total_notification"], 2) << "the user's unread notifications only";
  EXPECT_EQ(s["fully_trusted"], 0);
  EXPECT_EQ(s["mostly_trusted"], 0);
  EXPECT_EQ(P().Call("GET", "/api/accounts/anything/else").body, a.body) << "the other route answers the same";

  // A mail key; the primary address in another letter case matches no account.
  Service().SetUserMember("keys", R"([{"id":2,"active":true,"key_type":"public","purpose":"email","key_id":"B",)"
                                  R"("content":"x","time_to_live":0,"uploaded_at":""}])");
  // The value is JSON text, so a string needs its own quotes inside the C++ literal.
  Service().SetUserMember("primary_email_address", "\"Ada@example.org\"");
  s = Summary().Json()["account"];
  EXPECT_EQ(s["pgp_key_ok"], true);
  EXPECT_TRUE(s["primary_email"].is_null());
  EXPECT_EQ(s["email_settings_ok"], false);
  // The summary refreshes the local user without pruning the mail accounts.
  EXPECT_EQ(P().Text("SELECT primary_email_address FROM kez_user WHERE kez_id = 7"), "Ada@example.org");
  // Although the service's primary address now matches no local account, both accounts are still
  // there.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM email_account"), 2);
  // Puts the address and the keys back, since TearDown clears only overrides and requests and
  // later tests use the same user.
  Service().SetUserMember("primary_email_address", "\"ada@example.org\"");
  Service().SetUserMember("keys", "[]");

  // No mail accounts at all.
  P().Exec("DELETE FROM email_account; DELETE FROM email_settings");
  s = Summary().Json()["account"];
  // Empty lists come as [] and never as null here, while the single primary_email is null when
  // there is none.
  EXPECT_EQ(s["email_accounts"], json::array());
  EXPECT_EQ(s["email_settings_statuses"], json::array());
  EXPECT_TRUE(s["primary_email"].is_null());
  EXPECT_EQ(s["email_settings_ok"], false);

  // A failing service: its status and error body.
  Service().Override("GET", "account", 500, "x");
  a = Summary();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"Api Error","error_description":"500 Internal server error"})");
}

TEST_F(AccountApiTest, SettingsRoundTrip) {
  // The expected value is what the settings answer holds after the save. For a refused save that
  // is the earlier value, so the cases depend on their order: the empty theme still reads "dark"
  // from the row before it.
  struct Case {
    std::string name, value;
    int status;
    std::string key;  // the settings answer's member to check ("" for none)
    json expected;
  };
  // Numbers that can't be read become 0 and are still saved with 204: "abc" is no number, and
  // 99999999999 is beyond a 32-bit integer, whose largest value is 2147483647. A negative number
  // is kept. An empty text is refused for the theme but allowed for the signature, and an unknown
  // name gives 403. Saving message_view_font_settings also turns font_settings_type from "account"
  // back to "global".
  const std::vector<Case> cases = {
      {"encrypt_email", "1", 204, "encrypt_email", 1},
      {"verify_email", "abc", 204, "verify_email", 0},
      {"verify_email", "99999999999", 204, "verify_email", 0},
      {"invite_accept_notification", "-2", 204, "invite_accept_notification", -2},
      {"theme", "dark", 204, "theme", "dark"},
      {"theme", "", 401, "theme", "dark"},
      {"themes", "light", 403, "theme", "dark"},
      {"signature", "Regards", 204, "signature", "Regards"},
      {"signature", "", 204, "signature", ""},
      {"font_settings_type", "account", 204, "font_settings_type", "account"},
      {"message_view_font_settings", R"({"size":14})", 204, "font_settings_type", "global"},
      {"display_density", "compact", 204, "display_density", "compact"},
      {"global_font", "serif", 204, "global_font", "serif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    HttpAnswer a = P().Call("PUT", "/api/account/settings", Form({{"name", c.name}, {"value", c.value}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 204 || c.status == 403) {
      EXPECT_EQ(a.body, "");
    }
    if (c.status == 401) {
      EXPECT_EQ(a.body, R"({"error":"validation_error","error_description":"Value Can not be empty"})");
    }
    // Read again over HTTP after every save, so the check covers storing and reading together.
    EXPECT_EQ(Settings()[c.key], c.expected);
  }
  EXPECT_EQ(Settings()["signature_type"], "global");
  // The font settings come back as the text that was saved, a JSON string and not a nested object.
  EXPECT_EQ(Settings()["message_view_font_settings"], R"({"size":14})");

  // Empty stored texts read as their defaults; the row keeps them empty.
  P().Exec("UPDATE account_settings SET theme = '', display_density = '', font_settings_type = '', signature_type = '', "
           "compose_email_font_family = '', message_list_font_settings = '', message_view_font_settings = '', "
           "global_font = ''");
  json s = Settings();
  const std::string text_font = R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})";
  EXPECT_EQ(s["theme"], "light");
  EXPECT_EQ(s["display_density"], "list_view_comfortable");
  EXPECT_EQ(s["font_settings_type"], "global");
  EXPECT_EQ(s["signature_type"], "global");
  EXPECT_EQ(s["compose_email_font_family"], R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})");
  EXPECT_EQ(s["message_list_font_settings"], text_font);
  EXPECT_EQ(s["message_view_font_settings"], text_font);
  EXPECT_EQ(s["global_font"], "sans-serif");
  EXPECT_EQ(P().Text("SELECT theme FROM account_settings"), "");
  // Three states are told apart: -1 while no general settings row exists, and the stored value,
  // such as the 0 for a denial below, once there is one.
  EXPECT_EQ(s["contact_permission_approved"], -1) << "no general settings yet";
  EXPECT_EQ(s["os"], "windows");
  EXPECT_EQ(s["auth_code"], "");
  EXPECT_EQ(s["email_settings_ok"], false);
  EXPECT_EQ(s["pgp_key_ok"], false);
  EXPECT_EQ(s["signature_attachments"], json::array());
  // A denial, as stored: the contacts job that runs every 30 s rewrites an allowance with the
  // outcome of its import (declined here), but leaves a denial as it is.
  P().Exec("INSERT INTO general_settings (contact_permission_allowed) VALUES (0);"
           "INSERT INTO signature_attachment (email_account_id, file_name, kez_user_id) VALUES (0, 'g.png', 7), "
           "(4, 'a.png', 7), (0, 'o.png', 8)");
  s = Settings();
  EXPECT_EQ(s["contact_permission_approved"], 0);
  // Only g.png fits: a.png belongs to mail account 4, and o.png to user 8. The global signature's
  // attachments are those with account 0 and the current user.
  ASSERT_EQ(s["signature_attachments"].size(), 1u) << s["signature_attachments"];
  EXPECT_EQ(s["signature_attachments"][0]["FileName"], "g.png");
  P().Exec("DELETE FROM signature_attachment");

  // Without a settings row both handlers refuse. The login's work reads the row for the mail
  // jobs' interval: it has queued them before the row is hidden, or the jobs would not come.
  ASSERT_TRUE(P().WaitUntil([&] { return Tasks(kLoginMailJobs) == 2; })) << "the login's mail jobs";
  // The row is hidden by giving it another owner and not deleted, so that the last line of this
  // test can give it back with all its values.
  P().Exec("UPDATE account_settings SET kez_account_id = 70");
  const std::string missing = R"({"error":"DB error","error_description":"Settings not found for the user"})";
  EXPECT_EQ(P().Call("GET", "/api/account/settings").body, missing);
  HttpAnswer save = P().Call("PUT", "/api/account/settings", Form({{"name", "theme"}, {"value", "x"}}));
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(save.body, missing);
  // Needed by the tests that follow: without the row, reading and saving settings are both
  // refused.
  P().Exec("UPDATE account_settings SET kez_account_id = 7");
}

TEST_F(AccountApiTest, MailCheckIntervalRewiresThePeriodicMailJobs) {
  auto save = [&](const std::string& v) {
    return P().Call("PUT", "/api/account/settings", Form({{"name", "check_for_new_email_interval"}, {"value", v}})).status;
  };
  const std::string mail_rows = kMailRows;
  // Returns the ids and not a count, because two rows deleted and queued anew would give the same
  // count. COALESCE turns the NULL that group_concat gives for no rows into an empty text.
  auto row_ids = [&] { return P().Text("SELECT COALESCE(group_concat(id), '') FROM task WHERE " + mail_rows); };
  struct Case {
    std::string value;
    int64_t rows;  // live rows of the two kinds on the new interval
  };
  // The login queues them after it has answered.
  ASSERT_TRUE(P().WaitUntil([&] { return Tasks(kLoginMailJobs) == 2; })) << "the login's mail jobs";
  // Taken only after both jobs have appeared; earlier, the comparison below could fail because the
  // login was still queuing them.
  const std::string seeded = row_ids();
  ASSERT_EQ(save("5"), 204);
  EXPECT_EQ(row_ids(), seeded) << "the stored interval again changes no job";
  // Zero and a negative interval remove both jobs, and a positive one queues both again. The list
  // ends with 5, the interval the login's jobs carry and kLoginMailJobs looks for, so the stored
  // value is back where it started.
  for (const Case& c : std::vector<Case>{{"0", 0}, {"7", 2}, {"-1", 0}, {"5", 2}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(save(c.value), 204);
    // Together with the next line this shows that no job with the old interval is left: all live
    // rows and the rows with the new interval have to be the same number.
    EXPECT_EQ(Tasks(mail_rows), c.rows);
    EXPECT_EQ(Tasks(mail_rows + " AND input LIKE '%\"FetchInterval\":" + c.value + "%'"), c.rows);
    EXPECT_EQ(Settings()["check_for_new_email_interval"], std::stoi(c.value));
  }
}

TEST_F(AccountApiTest, RememberedPassphraseFollowsItsDuration) {
  const std::string secret = "pass-phrase-never-logged";
  auto save = [&](const std::string& value, const std::string& passphrase) {
    std::vector<std::pair<std::string, std::string>> f = {{"name", "remember_passphrase"}, {"value", value}};
    // With an empty argument the field is left out of the form altogether, which is the case of a
    // changed duration without a passphrase.
    if (!passphrase.empty()) f.push_back({"passphrase", passphrase});
    return P().Call("PUT", "/api/account/settings", Form(f)).status;
  };
  // The stored form and the file name are read from the table, because the test needs the raw
  // column values to see what is kept.
  auto stored = [&] { return P().Text("SELECT encrypted_passphrase FROM account_settings WHERE kez_account_id = 7"); };
  auto file = [&] { return P().Text("SELECT passphrase_file_name FROM account_settings WHERE kez_account_id = 7"); };

  ASSERT_EQ(save("forever", secret), 204);
  EXPECT_EQ(Settings()["remember_passphrase_duration"], "forever");
  ASSERT_FALSE(stored().empty());
  EXPECT_EQ(stored().find(secret), std::string::npos) << "kept encrypted only";
  // Kept in a variable because "never" empties the column, and the path is still needed to check
  // that the file itself is gone.
  const std::string first_file = file();
  ASSERT_TRUE(std::filesystem::exists(first_file));

  // A duration without a passphrase keeps the stored one.
  const std::string before = stored();
  ASSERT_EQ(save("3600", ""), 204);
  EXPECT_EQ(Settings()["remember_passphrase_duration"], "3600");
  // The stored text is compared as it is, so even encrypting the same passphrase anew, if that
  // gave another text, would count as a change.
  EXPECT_EQ(stored(), before);

  // "never" forgets the stored copy and its file, even with a passphrase sent along.
  ASSERT_EQ(save("never", secret), 204);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(file(), "");
  EXPECT_FALSE(std::filesystem::exists(first_file));
  // Checked at the end so that the log covers all three saves, including the one where the
  // passphrase was sent along with "never".
  EXPECT_EQ(P().Run().Log().find(secret), std::string::npos);
}

// Last: the deleted account and the logout end the login; each is followed by a new login.
TEST_F(AccountApiTest, DeletedAccountAndLogoutEndTheLoginAndALoginWorksAgain) {
  // Used after the login rows are gone, so the UPDATE without a condition touches only the row
  // this login has just made.
  auto login = [&] {
    HttpAnswer a = P().Call("POST", ApiProgram::Signed("/api/oauth/token"),
                            Form({{"grant_type", "password"}, {"username", FakeService::kUserEmail},
                                  {"password", FakeService::kUserPassword}}));
    EXPECT_EQ(a.status, 200) << a.body;
    // The client keeps its own token: the new login row answers to it.
    P().Exec(std::string("UPDATE oauth_access_tokens SET client_token = '") + kez::testing::kClientToken + "'");
  };

  // The service reports the account deleted: the user is wiped here and told so.
  const size_t pushes_before = P().Pushes("ACCOUNT_DELETED").size();
  // The status is "deleted" for a single summary and is set back at once. If it stayed, the login
  // further down would meet a deleted account again.
  Service().SetUserMember("status", "\"deleted\"");
  HttpAnswer gone = Summary();
  Service().SetUserMember("status", "\"active\"");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "");
  // Login, user and jobs are removed together, and they are gone by the time the answer arrives;
  // only the push is waited for.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 7"), 0);
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM task"), 0);
  // The push may arrive after the answer, hence the wait. Comparing with the earlier count asks
  // for exactly one new push, whatever was sent before.
  ASSERT_TRUE(P().WaitUntil([&] { return P().Pushes("ACCOUNT_DELETED").size() == pushes_before + 1; }));
  EXPECT_FALSE(P().Pushes("ACCOUNT_DELETED").back().contains("data"));
  EXPECT_EQ(Summary().status, 401) << "no login is left";

  login();
  ASSERT_EQ(Summary().status, 200);
  // The jobs are queued after the login has answered. Without waiting for one, the empty task
  // table after the logout would prove nothing, as it might never have been filled.
  ASSERT_TRUE(P().WaitUntil([&] { return Tasks("topic = 'ContactsTask'") > 0; })) << "the login's jobs";

  // The logout: 204, no token, no job, and the next request is refused.
  HttpAnswer out = P().Call("DELETE", "/api/account/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM task"), 0);
  // A job row left now would be taken within five seconds by a scheduler still running.
  P().Exec("INSERT INTO task (topic, status, timeout, retry, input) VALUES ('CheckEmailTask', 'pending', 30000, 1, "
           "'{\"Name\":\"\",\"FetchInterval\":0,\"EmailAccountId\":0,\"UserId\":0,\"FolderIdentifier\":\"\"}')");
  // Half a second longer than the five seconds within which a running scheduler would take the
  // row. If it is still pending afterwards, nobody took it.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(Tasks("topic = 'CheckEmailTask' AND status = 'pending'"), 1) << "the scheduler stopped";
  // A second logout finds no login and is refused with an error body, unlike the deleted account
  // above, whose 401 came with an empty one.
  HttpAnswer again = P().Call("DELETE", "/api/account/logout");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.Json(), json::parse(R"({"error":"invalid_access_token","error_description":"The access token is invalid"})"));
  EXPECT_EQ(P().Call("GET", "/api/account/settings").status, 401);
  // The local data stays.
  EXPECT_EQ(P().Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 7"), 1);

  login();
  EXPECT_EQ(Summary().status, 200);
  // Jobs appearing again show that the stop at logout is not final and that a later login starts
  // the work anew in the same process.
  EXPECT_TRUE(P().WaitUntil([&] { return Tasks("topic = 'ContactsTask'") > 0; })) << "jobs again";
}

}  // namespace

namespace {

// The logout with a real mail account: its IDLE watcher and pooled connections end at the
// server and stay away, and the next login gets its jobs again.
TEST(AccountLogoutWithMail, WatchersAndConnectionsEndAndTheNextLoginWorks) {
  // Uses a program of its own together with a mail server, apart from the one the account tests
  // run against.
  kez::testing::MailProgram p;
  // Stops the program on every way out, also when an ASSERT returns early. Declared after p, the
  // guard is destroyed first, while p still exists.
  struct Stop {
    kez::testing::MailProgram& p;
    ~Stop() { p.Stop(); }
  } stop{p};
  // Start reports its error as text, so an empty string means success and a failure prints its
  // reason.
  ASSERT_EQ(p.Start({"a"}), "");
  ASSERT_TRUE(p.Seed("a", "INBOX", kez::testing::MailProgram::Message("x@mail.test", p.Address("a"), "Hi", "Body")));
  auto added = p.AddMailAccount("a");
  ASSERT_EQ(added.error, "");
  // Asks the mail server who is connected and not the program, so it sees the real sessions.
  auto connected = [&] {
    auto users = p.ConnectedUsers();
    return std::find(users.begin(), users.end(), p.Address("a")) != users.end();
  };
  // The logout check needs a session to end: without this wait, an empty list of users could
  // simply mean that the watcher had not connected yet.
  ASSERT_TRUE(p.WaitUntil(connected)) << "the IDLE watcher holds a session";

  HttpAnswer out = p.Call("DELETE", "/api/account/logout");
  EXPECT_EQ(out.status, 204);
  // The sessions may end a little after the logout has answered, so this waits for them, while the
  // table checks below expect their result at once.
  EXPECT_TRUE(p.WaitUntil([&] { return p.ConnectedUsers().empty(); })) << "no session is left at the server";
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(p.Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
  EXPECT_EQ(p.Call("GET", "/api/email_addresses").status, 401);
  // Gives a watcher that is still alive time to reconnect. The check before it shows that the
  // sessions ended, this one that they stay away.
  std::this_thread::sleep_for(2s);
  // On failure the last 6000 characters of the log are printed. The size is compared first because
  // size() is unsigned, and 6000 taken from a shorter log would wrap round to a huge offset.
  EXPECT_TRUE(p.ConnectedUsers().empty()) << "nothing connects again after the logout; the log ends:\n"
                                          << p.Run().Log().substr(p.Run().Log().size() > 6000 ? p.Run().Log().size() - 6000 : 0);

  // The new login's client token is not written over here, because the remaining check reads the
  // task table directly and makes no further call with a token.
  HttpAnswer in = p.Call("POST", ApiProgram::Signed("/api/oauth/token"),
                         Form({{"grant_type", "password"}, {"username", FakeService::kUserEmail},
                               {"password", FakeService::kUserPassword}}));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_TRUE(p.WaitUntil([&] { return p.Count("SELECT COUNT(*) FROM task WHERE topic = 'ContactsTask'") > 0; }))
      << "the next login's jobs";
}

}  // namespace
