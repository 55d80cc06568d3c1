// Operations whose success status or error answer is their own: only the one success status
// counts, the token endpoint's one-time-code errors, the account update's error text, and the
// renewal record that goes back with a failure where the operation says so.
#include <functional>

#include "fixture.h"
#include "service/api.h"
#include "util/encoding.h"

namespace kez::service::testing {
namespace {

using F = fakes::FakeService;

// Each table row prepares the fake service, runs one operation with the tokens the fake currently
// accepts, and checks how the reply was turned into a value, an error or a renewal record. Seen
// passes the result through and notes its status, which the loop compares with the row's. The
// overrides and the one-time-code setting are shared by the rows and reset before each. The two
// tests after the table compare whole request bodies instead.
const std::string kSvcBody = R"({"error":"svc_error","error_description":"told by the service"})";

// The assertion protects the reads below from an empty optional. It leaves only this helper, so
// the calling row carries on with its other checks.
void ExpectError(const std::optional<error::CommonError>& e, const std::string& error, const std::string& description) {
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Error, error);
  EXPECT_EQ(e->ErrorDescription, description);
}

// The loop calls arrange before call, so a row can rely on its own setup being in place.
struct AnswerRow {
  std::string name;
  std::function<void(F&)> arrange;
  // This is the status of the final reply. In the rows with a renewal the first refusal for the
  // stale token does not show: UpdateAccountOTP reports 400, and GetEmailServers 200.
  int status;  // the status the reply carries
  std::function<void(const fakes::TokenPair&, int& status)> call;  // runs, checks the result, notes its status
};

TEST_F(FakeServiceTest, OperationsWithAnswersOfTheirOwn) {
  // The route carries the domain in Base64, so the override must be registered under the encoded
  // form, while the operation below is called with the plain domain.
  const std::string domain_path = "email_configuration_with_provider/" + Base64Encode("mail.example");
  const std::vector<AnswerRow> rows = {
      {"ForgotPassword answered 201 is no", [](F& f) { f.Override("POST", "users/password", 201, "{}"); }, 201,
       [](const fakes::TokenPair&, int& s) { EXPECT_FALSE(Seen(ForgotPassword(F::kUserEmail), s).Yes); }},
      {"SubmitContacts answered 200 is the service's error",
       [&](F& f) { f.Override("POST", "contacts", 200, kSvcBody); }, 200,
       [](const fakes::TokenPair& t, int& s) {
         // A 200 lies in the success range and is still a failure here. The body is then read as
         // the service's error, which supplies both texts.
         auto r = Seen(SubmitContacts(t.access, t.refresh, std::vector<request::Contact>{}), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
      {"SendEncryptedEmail answered 201 is a failure",
       [&](F& f) { f.Override("POST", "encrypted_emails", 201, kSvcBody); }, 201,
       [](const fakes::TokenPair& t, int& s) {
         // A default request is enough, because the override answers whatever the content is.
         auto r = Seen(SendEncryptedEmail(t.access, t.refresh, request::EncryptedEmail{}), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
      {"SendEncryptedEmailReply answered 202 is a failure",
       [&](F& f) { f.Override("POST", "encrypted_replies", 202, kSvcBody); }, 202,
       [](const fakes::TokenPair& t, int& s) {
         // The counterpart of the row above: a new message fails with 201 and a reply with 202, so
         // the two checks cannot be merged into one range test.
         auto r = Seen(SendEncryptedEmailReply(t.access, t.refresh, request::EncryptedEmailReply{}), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
      {"EmailCheck answered 200 is the body as an error",
       [&](F& f) { f.Override("GET", "email_check", 200, kSvcBody); }, 200,
       [](const fakes::TokenPair&, int& s) {
         // The same body gives different errors depending on the status. With 200 it is parsed and
         // yields "svc_error"; with 400 in the next row it is ignored, leaving the status text and
         // an empty description.
         auto r = Seen(EmailCheck("free@example.org"), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
      {"EmailCheck refused with 400 is the bare executor error",
       [&](F& f) { f.Override("GET", "email_check", 400, kSvcBody); }, 400,
       [](const fakes::TokenPair&, int& s) { ExpectError(Seen(EmailCheck("x@example.org"), s).Error, "400 Bad Request", ""); }},
      {"GetEmailConfiguration answered 200 is a failure",
       [&](F& f) { f.Override("GET", domain_path, 200, kSvcBody); }, 200,
       [](const fakes::TokenPair& t, int& s) {
         auto r = Seen(GetEmailConfiguration(t.access, t.refresh, "mail.example"), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
      {"UpdateUser refused with an errors list", [](F&) {}, 422,
       [](const fakes::TokenPair& t, int& s) {
         // No override is set, so the fake's own validation refuses the blank name. The entries of
         // its errors list are joined with a comma and a space into one description.
         auto r = Seen(UpdateUser(t.access, t.refresh, {{"first_name", ""}}), s);
         EXPECT_FALSE(r.Ok());
         ExpectError(r.Error, "Update Error", "First name can't be blank, First name is too short");
       }},
      {"UpdateUser refused with error and errors",
       [](F& f) { f.Override("PUT", "account", 422, R"({"error":"taken","errors":["a","b"]})"); }, 422,
       [](const fakes::TokenPair& t, int& s) {
         // With both members present the single error wins: the description is "taken", not "a,
         // b".
         ExpectError(Seen(UpdateUser(t.access, t.refresh, {{"last_name", "L"}}), s).Error, "Update Error", "taken");
       }},
      {"UpdateUser refused with an empty body", [](F& f) { f.Override("PUT", "account", 409, ""); }, 409,
       [](const fakes::TokenPair& t, int& s) {
         // An empty body must not turn into a parse failure. The label stays and only the
         // description is empty.
         ExpectError(Seen(UpdateUser(t.access, t.refresh, {{"last_name", "L"}}), s).Error, "Update Error", "");
       }},
      {"UpdateUser answered 404 is the labelled executor error", [](F& f) { f.Override("PUT", "account", 404, ""); },
       404,
       [](const fakes::TokenPair& t, int& s) {
         // A 404 takes another path than 409 and 422: it gets the general label with the status
         // text, and the body plays no part.
         ExpectError(Seen(UpdateUser(t.access, t.refresh, {{"last_name", "L"}}), s).Error, "Api Error", "404 page not found");
       }},
      {"NewAccessToken without the required code", [](F& f) { f.SetOtpRequired(true); }, 401,
       [](const fakes::TokenPair&, int& s) {
         // The password is right and only the code is absent. IsOtpError has to be true so that a
         // caller can tell this from a wrong password, which is also answered with 401.
         auto r = Seen(NewAccessToken("password", F::kUserEmail, F::kUserPassword, ""), s);
         ASSERT_TRUE(r.Error.has_value());
         EXPECT_EQ(r.Error->Error, "otp_code_required");
         EXPECT_TRUE(r.Error->IsOtpError());
       }},
      {"NewAccessToken with a wrong code", [](F& f) { f.SetOtpRequired(true); }, 401,
       [](const fakes::TokenPair&, int& s) {
         auto r = Seen(NewAccessToken("password", F::kUserEmail, F::kUserPassword, "000000"), s);
         ASSERT_TRUE(r.Error.has_value());
         EXPECT_EQ(r.Error->Error, "invalid_otp_code");
         EXPECT_TRUE(r.Error->IsOtpError());
       }},
      {"NewAccessToken with a wrong password", [](F&) {}, 401,
       [](const fakes::TokenPair&, int& s) {
         // The code requirement was switched off by the loop, so the password is the only thing
         // that can be refused.
         auto r = Seen(NewAccessToken("password", F::kUserEmail, "wrong", ""), s);
         ASSERT_TRUE(r.Error.has_value());
         EXPECT_EQ(r.Error->Error, "invalid_grant");
         EXPECT_FALSE(r.Error->IsOtpError());
       }},
      {"NewAccessToken refused with 400 hides the body",
       [](F& f) { f.Override("POST", "oauth/token", 400, R"({"error":"otp_code_required"})"); }, 400,
       [](const fakes::TokenPair&, int& s) {
         // The body names a code error, but with 400 it is not read. The result carries the
         // general label, so IsOtpError is false; only the 401 rows give code errors.
         auto r = Seen(NewAccessToken("password", F::kUserEmail, F::kUserPassword, ""), s);
         ASSERT_TRUE(r.Error.has_value());
         EXPECT_EQ(r.Error->Error, "Api Error");
         EXPECT_EQ(r.Error->ErrorDescription, "400 Bad Request");
         EXPECT_FALSE(r.Error->IsOtpError());
       }},
      {"UpdateAccountOTP refused after a renewal hands the renewal back", [](F& f) { f.RejectNextAuthorized(); }, 400,
       [](const fakes::TokenPair& t, int& s) {
         // The first request is refused for its token, the tokens are renewed, and the repeated
         // request is refused for the code. The caller needs the renewal despite the failure,
         // because its old pair has been replaced.
         auto r = Seen(UpdateAccountOTP(t.access, t.refresh, "1", "true"), s);
         EXPECT_FALSE(r.Value.has_value());
         EXPECT_FALSE(r.Error.has_value());
         ASSERT_TRUE(r.OtpError.has_value());
         // The refusal is reported in a field of its own as a list, so Error stays empty and a
         // caller has to look at both.
         EXPECT_EQ(r.OtpError->Errors, (std::vector<std::string>{"Otp is invalid", "Otp has expired"}));
         ASSERT_TRUE(r.Renewed.has_value());
         EXPECT_NE(r.Renewed->AccessToken, t.access);
       }},
      {"AcceptInvite refused after a renewal hands the renewal back", [](F& f) { f.RejectNextAuthorized(); }, 404,
       [](const fakes::TokenPair& t, int& s) {
         auto r = Seen(AcceptInvite(t.access, t.refresh, 41), s);  // 41 is a friend already, not an invitation
         EXPECT_FALSE(r.Yes);
         EXPECT_TRUE(r.Renewed.has_value());
       }},
      {"GetEmailServers after a renewal hands the renewal back with the list",
       [](F& f) { f.RejectNextAuthorized(); }, 200,
       [](const fakes::TokenPair& t, int& s) {
         auto r = Seen(GetEmailServers(t.access, t.refresh), s);
         ASSERT_TRUE(r.Ok());
         EXPECT_EQ(r.Value->size(), 1u);
         ASSERT_TRUE(r.Renewed.has_value());
         EXPECT_FALSE(r.Renewed->RefreshToken.empty());
         // Both tokens change in a renewal, so a caller that kept its old refresh token could not
         // renew with it next time.
         EXPECT_NE(r.Renewed->RefreshToken, t.refresh);
       }},
      {"GetPgpKey refused after a renewal hands no renewal back", [](F& f) { f.RejectNextAuthorized(); }, 404,
       [](const fakes::TokenPair& t, int& s) {
         // Unlike the two refusals above, this one reports the error alone. Renewed is empty even
         // though the tokens were renewed on the way.
         auto r = Seen(GetPgpKey(t.access, t.refresh, 77), s);
         ExpectError(r.Error, "Api Error", "404 page not found");
         EXPECT_FALSE(r.Renewed.has_value());
       }},
      {"PrivateKeyExists answered with an empty object is no",
       [](F& f) { f.Override("GET", "keys/private_key/exists", 200, "{}"); }, 200,
       [](const fakes::TokenPair& t, int& s) {
         // A missing member counts as false, and the answer as a whole is still a success with a
         // value.
         auto r = Seen(PrivateKeyExists(t.access, t.refresh), s);
         ASSERT_TRUE(r.Ok());
         EXPECT_FALSE(r.Value->Exists);
       }},
      {"GetContacts answered null is an empty list",
       [](F& f) { f.Override("GET", "contacts/friends", 200, "null"); }, 200,
       [](const fakes::TokenPair& t, int& s) {
         // A null body must give a present but empty list, so callers can iterate without a
         // special case.
         auto r = Seen(GetContacts(t.access, t.refresh, "friends", 1, 50), s);
         ASSERT_TRUE(r.Ok());
         EXPECT_TRUE(r.Value->empty());
       }},
      {"GetPublicKeysByEmails answered with an empty object is an empty map", [](F&) {}, 200,
       [](const fakes::TokenPair& t, int& s) {
         auto r = Seen(GetPublicKeysByEmails(t.access, t.refresh, "nobody@example.net"), s);
         ASSERT_TRUE(r.Ok());
         EXPECT_TRUE(r.Value->empty());
       }},
      {"GetNotifications refused is the bare service error",
       [&](F& f) { f.Override("GET", "notifications/" + std::string(F::kDeviceId), 422, kSvcBody); }, 422,
       [](const fakes::TokenPair& t, int& s) {
         // This operation has three outcomes: a value, not modified, or an error. A refusal must
         // set only the last, and it keeps the service's own error name without a general label.
         auto r = Seen(GetNotifications(t.access, t.refresh, "", F::kDeviceId), s);
         EXPECT_FALSE(r.Value.has_value());
         EXPECT_FALSE(r.NotModified);
         ExpectError(r.Error, "svc_error", "told by the service");
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Overrides here carry no count and would last into the next row, so the reset has to come
    // before arrange.
    fake->ClearOverrides();
    fake->SetOtpRequired(false);
    row.arrange(*fake);
    // Fetched anew for each row because the renewal rows replace the pair. With tokens kept from
    // an earlier row, later calls would be renewed unexpectedly and their checks on Renewed would
    // be wrong.
    const auto pair = fake->CurrentTokens();
    // No reply has the status -1, so a row that fails to note its status is caught by the
    // comparison below.
    int status = -1;
    // A failed assertion inside the row's function ends that function only, so the status is still
    // compared and the remaining rows still run.
    row.call(pair, status);
    EXPECT_EQ(status, row.status);
  }
  fake->SetOtpRequired(false);
}

TEST_F(FakeServiceTest, LoginFormWithACodeListsItsFieldsByKey) {
  fake->SetOtpRequired(true);
  auto r = NewAccessToken("password", F::kUserEmail, F::kUserPassword, F::kOtpCode);
  EXPECT_EQ(r.Status, 200);
  ASSERT_TRUE(r.Ok());
  // A login yields its tokens as the value. Renewed is meant for calls that had to replace a pair
  // they were given.
  EXPECT_FALSE(r.Renewed.has_value());
  auto reqs = fake->RequestsTo("POST", "oauth/token");
  ASSERT_EQ(reqs.size(), 1u);
  // The fields come sorted by key, so otp stands between grant_type and password. Form encoding
  // writes a space as a plus sign and the at sign as %40.
  EXPECT_EQ(reqs[0].body, "client_id=" + std::string(F::kClientId) + "&client_secret=" + F::kClientSecret +
                              "&grant_type=password&otp=" + F::kOtpCode +
                              "&password=correct+horse&username=ada%40example.org");
}

TEST_F(FakeServiceTest, InstallationWithoutAUserSendsNoUserId) {
  // The fields are filled by position. The 0 between the API version and the time zone is the user
  // id, so a new field in the middle would silently shift the values after it.
  InstallationInfo info{F::kDeviceId, "com.example.app", "App", "2.2.3", "desktop", "tok", "en_US", "1.0", 0, "UTC",
                        "linux", "6.1"};
  auto r = AddInstallation(info);
  EXPECT_EQ(r.Status, 201);
  ASSERT_TRUE(r.Ok());
  // No id was sent, and the value read back is 0, which stands for no user in both directions.
  EXPECT_EQ(r.Value->UserId, 0);
  auto reqs = fake->RequestsTo("POST", "installation");
  ASSERT_EQ(reqs.size(), 1u);
  // Compared as a whole string to prove an absence: with keys in alphabetical order a user_id
  // would follow time_zone, and a 0 there would be sent as if it were a real id.
  EXPECT_EQ(reqs[0].body, R"({"api_version":"1.0","app_identifier":"com.example.app","app_name":"App","app_version":"2.2.3","device_id":")" +
                              std::string(F::kDeviceId) +
                              R"(","device_token":"tok","device_type":"desktop","locale_identifier":"en_US","os":"linux","os_version":"6.1","time_zone":"UTC"})");
  // An installation can be registered before anyone has logged in, so the call takes no tokens and
  // must not send an empty header either.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

}  // namespace
}  // namespace kez::service::testing
