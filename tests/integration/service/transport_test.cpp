// The service client's transport against the fake service: executors by status, result kinds
// and error forms, token renewal, request forms, redirects, TLS checks and secrets in logs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "fixture.h"
#include "service/api.h"
#include "support/captured_log.h"
#include "util/log.h"

namespace kez::service::testing {

// Tests the client at three levels: the executors that return a raw ApiResult, the operations that
// turn such a result into a typed value or an error record, and net::Perform for redirects.
// Arrange sets the fake's answer, or points the client at a port from ClosedPort, which binds to
// port 0 so that the system picks a free one and then closes the socket. The client's
// configuration is shared by all calls, so tests put a no-answer step where no later step needs
// the fake. LogCapture collects log lines and standard output for the tests on diagnostics and
// secrets.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Zero cannot clash with a real status, as those have three digits.
constexpr int kNoAnswer = 0;  // table marker: point the client at a port where nothing listens
// These texts differ from the client's own, such as "400 Bad Request", so a test can tell whether
// an error was read from the body or derived from the status.
const std::string kErrBody = R"({"error":"svc_error","error_description":"told by the service"})";

using kez::testing::CapturedLog;

// The transfer library's message for a refused connection, less the milliseconds it took, which
// differ from one call to the next on a loaded machine.
std::string WithoutElapsed(const std::string& message) {
  static const std::regex elapsed(" after [0-9]+ ms");
  // Both sides of a comparison have to pass through here: " after 3 ms" and " after 12 ms" then
  // read the same, while host, port and reason are still compared.
  return std::regex_replace(message, elapsed, " after some ms");
}

// The log lines written while it lives, with the console output off so that anything on
// standard output is the code's own printing.
class LogCapture {
 public:
  // GoogleTest allows one capture of standard output at a time, so two of these objects must not
  // live at once. The console is switched off before the capture starts, or the log's own lines
  // would land in it.
  LogCapture() : log_(std::make_shared<CapturedLog>()) {
    EXPECT_TRUE(log::Attach("service-log-capture", log_));
    log::SetConsole(false);
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    // The capture has to be ended exactly once: left open it would swallow later output, and
    // ending it again after Stdout() would act on a capture that is gone.
    if (!stdout_taken_) ::testing::internal::GetCapturedStdout();
    log::SetConsole(true);
    log::Detach("service-log-capture");
  }
  // Independent of the output capture, so it works before and after Stdout().
  std::vector<std::string> Lines() { return log_->Lines(); }
  // Ends the capture of standard output.
  std::string Stdout() {
    // Tells the destructor that the capture is over; for the same reason Stdout() may be called
    // once per object.
    stdout_taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  std::shared_ptr<CapturedLog> log_;
  bool stdout_taken_ = false;
};

class TransportTest : public FakeServiceTest {
 protected:
  // Answers `method path` with the status (or arranges no answer at all).
  void Arrange(const std::string& method, const std::string& path, int status) {
    // Method and path play no part in this branch: every later request of the test misses the
    // fake, whatever its path.
    if (status == kNoAnswer) {
      ClearApiConfig();
      // A failure here leaves Arrange only; the calling test goes on.
      ASSERT_TRUE(SetApiConfig("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", fakes::FakeService::kClientId,
                               fakes::FakeService::kClientSecret));
      return;
    }
    // HTTP allows no body with 204 and 304.
    bool bodiless = status == 204 || status == 304;
    // The error body is also sent with 200 and 201, which shows that executors judge by the status
    // and pass the body on unread.
    fake->Override(method, path, status, bodiless ? "" : kErrBody);
  }
};

// Execute is the form family, ExecuteJson the JSON one, and the executors with Auth in their name
// the third. The texts apply to rows with an answer; without one, the message comes from the
// transfer library and is compared between executors instead.
struct ExecutorRow {
  int status;
  std::string form_error, json_error, auth_error;  // expected error texts per executor family
};

TEST_F(TransportTest, ExecutorsMapStatusesToErrorTextsAndBodies) {
  // An empty text does not mean success. 401 gives none in any family, and 400 gives none in the
  // auth family, so callers have to look at the status and find the reason in the body. 404 and
  // 500 have fixed texts everywhere.
  const std::vector<ExecutorRow> rows = {
      {200, "", "", ""},
      {201, "", "", ""},
      {204, "", "", ""},
      {304, "", "", ""},
      {400, "400 Bad Request", "400 Bad Request", ""},
      {401, "", "", ""},
      {404, "404 page not found", "404 page not found", "404 page not found"},
      {500, "500 Internal server error", "500 Internal server error", "500 Internal server error"},
      {kNoAnswer, "", "", ""},  // last: it points the client away from the fake
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status));
    Arrange("POST", "probe", row.status);
    if (row.status == kNoAnswer) {
      // Drops the requests of the earlier rows, so that the check for an empty list below proves
      // that none of these calls reached the fake.
      fake->ClearRequests();
      const std::vector<ApiResult> results = {
          Execute("POST", "probe", {{"k", "v"}}), ExecuteJson("POST", "probe", {{"k", "v"}}),
          ExecuteAuthJson("POST", "probe", tokens.access, {{"k", "v"}}),
          ExecuteAuthJsonString("POST", "probe", tokens.access, "{}"),
          ExecuteAuthJsonRetry("POST", "probe", tokens.access, tokens.refresh, {{"k", "v"}}),
          ExecuteAuthJsonStringRetry("POST", "probe", tokens.access, tokens.refresh, "{}")};
      for (const auto& r : results) {
        EXPECT_EQ(r.StatusCode, 503);
        EXPECT_FALSE(r.Error.empty());
        // The exact wording belongs to the transfer library, so the first result serves as the
        // reference for the other five.
        EXPECT_EQ(WithoutElapsed(r.Error), WithoutElapsed(results[0].Error));
        EXPECT_EQ(r.Response, "");
        // Holds for the two retrying executors as well: a 503 is no reason to renew.
        EXPECT_FALSE(r.AccessTokenReloaded);
        EXPECT_FALSE(r.NewAccessToken.has_value());
      }
      EXPECT_TRUE(fake->Requests().empty());
      continue;
    }
    // Mirrors Arrange, so that the expected body is the one the fake was told to send.
    const bool bodiless = row.status == 204 || row.status == 304;
    const std::string body = bodiless ? "" : kErrBody;

    ApiResult form = Execute("POST", "probe", {{"k", "v"}});
    EXPECT_EQ(form.StatusCode, row.status);
    EXPECT_EQ(form.Error, row.form_error);
    // At 401 the error text is empty, so the body comes through here too; at 400 it is gone and
    // only "400 Bad Request" is left.
    EXPECT_EQ(form.Response, row.form_error.empty() ? body : "");  // the form executor drops bodies of errors

    ApiResult js = ExecuteJson("POST", "probe", {{"k", "v"}});
    EXPECT_EQ(js.StatusCode, row.status);
    EXPECT_EQ(js.Error, row.json_error);
    EXPECT_EQ(js.Response, body);

    ApiResult auth = ExecuteAuthJson("POST", "probe", tokens.access, {{"k", "v"}});
    EXPECT_EQ(auth.StatusCode, row.status);
    EXPECT_EQ(auth.Error, row.auth_error);
    EXPECT_EQ(auth.Response, body);
    ApiResult auth_str = ExecuteAuthJsonString("POST", "probe", tokens.access, "{}");
    EXPECT_EQ(auth_str.StatusCode, row.status);
    EXPECT_EQ(auth_str.Error, row.auth_error);
    // Checked in the 401 row as well: an executor without Retry in its name leaves the renewal to
    // its caller.
    EXPECT_FALSE(auth_str.AccessTokenReloaded);
  }
}

TEST_F(TransportTest, NoAnswerGives503AndTheClientsMessage) {
  // The endpoint named here does not matter; the GET of account below fails all the same.
  Arrange("POST", "probe", kNoAnswer);
  LogCapture capture;
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", tokens.access, tokens.refresh, {});
  const auto lines = capture.Lines();
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(r.Response.empty());
  EXPECT_FALSE(r.AccessTokenReloaded);
  // The text needs no WithoutElapsed, as the log line and the result come from the same attempt.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[E] Kez Server Error " + r.Error), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[I] KEZ API benchmark end with error for :: GET account"), lines.end());
  EXPECT_EQ(capture.Stdout(), "");
}

TEST_F(TransportTest, UntrustedCertificateIsNoAnswer) {
  // The fake is running and the address is right; only the certificates to trust are missing, so
  // the failure comes from the TLS check.
  net::SetCaFile("/nonexistent/ca.pem");
  ApiResult r = ExecuteJson("GET", "email_check?email_address=x", {});
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Error.empty());
  // The handshake fails before any HTTP is sent, so the fake has nothing to record.
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(TransportTest, PlainHttpBaseAddressIsRefused) {
  ClearApiConfig();
  EXPECT_FALSE(SetApiConfig("http://127.0.0.1:1/", "id", "secret"));
  EXPECT_FALSE(SetApiConfig("127.0.0.1/", "id", "secret"));
  // The fake's address ends in a slash, which is cut off here. The configuration has to put it
  // back, because paths such as "account" are appended directly.
  ASSERT_TRUE(SetApiConfig(fake->BaseUrl().substr(0, fake->BaseUrl().size() - 1), "id", "secret"));
  EXPECT_EQ(*APIBaseUrl(), fake->BaseUrl());
}

// Result kinds and executor-error forms of the operations, by status.
struct KindRow {
  int status;
  bool labelled_record_ok;       // GetAccountInfo, success 200
  error::CommonError labelled;   // its error record
  error::CommonError bare;       // GetSocialMediaSites' error record (bare form)
  bool yes;                      // ChangePassword, success 204
  bool done_ok;                  // DeletePgpKey (labelled), success 204
  error::CommonError done;       // its error record
};

TEST_F(TransportTest, OperationsGiveTheirResultKindsAndErrorForms) {
  const error::CommonError svc{"svc_error", "told by the service"};
  const error::CommonError none{};
  // Each operation accepts one status: 200 for the two reads, 204 for the password change and the
  // deletion, so 201 fails all four. At 201 and 400 the error record is read from the body. 204
  // and 304 have no body, which leaves a record with empty texts. At 404 and 500 the executor's
  // text is used: the labelled form is {"Api Error", text}, the bare form {text, ""}.
  const std::vector<KindRow> rows = {
      {200, true, none, none, false, false, svc},
      {201, false, svc, svc, false, false, svc},
      {204, false, none, none, true, true, none},
      {304, false, none, none, false, false, none},
      {400, false, svc, svc, false, false, svc},
      {404, false, {"Api Error", "404 page not found"}, {"404 page not found", ""}, false, false,
       {"Api Error", "404 page not found"}},
      {500, false, {"Api Error", "500 Internal server error"}, {"500 Internal server error", ""}, false, false,
       {"Api Error", "500 Internal server error"}},
  };
  // The device id is part of the path, so GetNotifications below must be given the same one or it
  // would miss the arranged answer.
  const std::string notifications = "notifications/" + std::string(fakes::FakeService::kDeviceId);
  for (const auto& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status));
    fake->ClearOverrides();
    Arrange("GET", "account", row.status);
    Arrange("GET", "sites", row.status);
    Arrange("PUT", "account/password", row.status);
    Arrange("DELETE", "keys/31", row.status);
    Arrange("PUT", "account/2fa", row.status);
    Arrange("GET", notifications, row.status);
    auto info = GetAccountInfo(tokens.access, tokens.refresh);
    EXPECT_EQ(info.Status, row.status);
    EXPECT_EQ(info.Ok(), row.labelled_record_ok);
    // The row's flag guards the access: with success there is no error record to compare.
    if (!row.labelled_record_ok) {
      ASSERT_TRUE(info.Error.has_value());
      EXPECT_EQ(info.Error->Error, row.labelled.Error);
      EXPECT_EQ(info.Error->ErrorDescription, row.labelled.ErrorDescription);
    }
    auto sites = GetSocialMediaSites(tokens.access, tokens.refresh);
    EXPECT_EQ(sites.Status, row.status);
    // At 200 only the status is compared, as the arranged body contains no sites.
    if (row.status != 200) {
      ASSERT_TRUE(sites.Error.has_value());
      EXPECT_EQ(sites.Error->Error, row.bare.Error);
      EXPECT_EQ(sites.Error->ErrorDescription, row.bare.ErrorDescription);
    }
    auto changed = ChangePassword(tokens.access, tokens.refresh, "a", "b");
    // A yes/no operation is checked by its answer and status alone.
    EXPECT_EQ(changed.Yes, row.yes);
    EXPECT_EQ(changed.Status, row.status);
    auto deleted = DeletePgpKey(tokens.access, tokens.refresh, 31);
    EXPECT_EQ(deleted.Status, row.status);
    EXPECT_EQ(deleted.Ok(), row.done_ok);
    if (row.done_ok) {
      EXPECT_TRUE(*deleted.Value);
      EXPECT_FALSE(deleted.Error.has_value());
    } else {
      ASSERT_TRUE(deleted.Error.has_value());
      EXPECT_EQ(deleted.Error->Error, row.done.Error);
      EXPECT_EQ(deleted.Error->ErrorDescription, row.done.ErrorDescription);
    }
    // The two replies with an answer of their own: their own status claims it, the rest read as
    // a labelled (two-factor) or bare (notifications) operation.
    auto otp = UpdateAccountOTP(tokens.access, tokens.refresh, "1", "true");
    EXPECT_EQ(otp.Status, row.status);
    EXPECT_EQ(otp.Value.has_value(), row.status == 200);
    EXPECT_EQ(otp.OtpError.has_value(), row.status == 400);
    // At 400 the answer sits in OtpError, and at 200 in Value. For 204 and 304 the record must
    // exist although its text is empty.
    if (row.status != 200 && row.status != 400) {
      ASSERT_TRUE(otp.Error.has_value());
      EXPECT_EQ(otp.Error->Error, row.labelled.Error);
    }
    auto feed = GetNotifications(tokens.access, tokens.refresh, "", fakes::FakeService::kDeviceId);
    EXPECT_EQ(feed.Status, row.status);
    EXPECT_EQ(feed.Value.has_value(), row.status == 200);
    // Here 304 is an answer and no error, whereas GetSocialMediaSites turns the same status into
    // an error record with empty texts.
    EXPECT_EQ(feed.NotModified, row.status == 304);
    EXPECT_EQ(feed.Error.has_value(), row.status != 200 && row.status != 304);
    if (feed.Error) {
      EXPECT_EQ(feed.Error->Error, row.bare.Error);
    }
  }
  // No answer at all: labelled and bare forms of the client's message, 503, and "no".
  Arrange("GET", "account", kNoAnswer);
  auto info = GetAccountInfo(tokens.access, tokens.refresh);
  EXPECT_EQ(info.Status, 503);
  ASSERT_TRUE(info.Error.has_value());
  EXPECT_EQ(info.Error->Error, "Api Error");
  EXPECT_FALSE(info.Error->ErrorDescription.empty());
  auto sites = GetSocialMediaSites(tokens.access, tokens.refresh);
  EXPECT_EQ(sites.Status, 503);
  ASSERT_TRUE(sites.Error.has_value());
  // The same message sits in different fields: the bare form has it in Error, the labelled form in
  // ErrorDescription. Each operation makes its own connection attempt, so the times are evened out
  // first.
  EXPECT_EQ(WithoutElapsed(sites.Error->Error), WithoutElapsed(info.Error->ErrorDescription));
  EXPECT_EQ(sites.Error->ErrorDescription, "");
  auto changed = ChangePassword(tokens.access, tokens.refresh, "a", "b");
  EXPECT_FALSE(changed.Yes);
  EXPECT_EQ(changed.Status, 503);
  auto deleted = DeletePgpKey(tokens.access, tokens.refresh, 31);
  EXPECT_EQ(deleted.Status, 503);
  ASSERT_TRUE(deleted.Error.has_value());
  EXPECT_EQ(deleted.Error->Error, "Api Error");
  EXPECT_EQ(WithoutElapsed(deleted.Error->ErrorDescription), WithoutElapsed(info.Error->ErrorDescription));
  auto otp = UpdateAccountOTP(tokens.access, tokens.refresh, "1", "true");
  EXPECT_EQ(otp.Status, 503);
  // OtpError is reserved for the service's own 400, so a connection failure must not end up there.
  EXPECT_FALSE(otp.OtpError.has_value());
  ASSERT_TRUE(otp.Error.has_value());
  EXPECT_EQ(otp.Error->Error, "Api Error");
  auto feed = GetNotifications(tokens.access, tokens.refresh, "", fakes::FakeService::kDeviceId);
  EXPECT_EQ(feed.Status, 503);
  EXPECT_FALSE(feed.NotModified);
  ASSERT_TRUE(feed.Error.has_value());
  EXPECT_EQ(WithoutElapsed(feed.Error->Error), WithoutElapsed(info.Error->ErrorDescription));
  // A login carries no token and still reports a missing answer in the labelled form.
  auto login = NewAccessToken("password", fakes::FakeService::kUserEmail, fakes::FakeService::kUserPassword, "");
  EXPECT_EQ(login.Status, 503);
  ASSERT_TRUE(login.Error.has_value());
  EXPECT_EQ(login.Error->Error, "Api Error");
}

TEST_F(TransportTest, A401IsRenewedOnceAndRepeatedWithTheNewToken) {
  // Refuses a single authorized request, so the repeat can succeed.
  fake->RejectNextAuthorized();
  auto log = std::make_shared<CapturedLog>();
  ASSERT_TRUE(log::Attach("transport-test", log));
  auto info = GetAccountInfo(tokens.access, tokens.refresh);
  log::Detach("transport-test");

  EXPECT_EQ(info.Status, 200);
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value->PrimaryEmailAddress, fakes::FakeService::kUserEmail);
  ASSERT_TRUE(info.Renewed.has_value());
  const auto now = fake->CurrentTokens();
  // The new pair is handed to the caller along with the value. A caller that drops it is left with
  // a refresh token that no longer works, as the end of this test shows.
  EXPECT_EQ(info.Renewed->AccessToken, now.access);
  EXPECT_EQ(info.Renewed->RefreshToken, now.refresh);
  EXPECT_NE(now.refresh, tokens.refresh);

  auto reqs = fake->Requests();
  // In order: the GET that is refused, the renewal, and the GET repeated with the new token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + tokens.access);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST oauth/token");
  // The renewal goes out as a form with its fields sorted by name, and the client's id and secret
  // are among them.
  EXPECT_EQ(reqs[1].body, "client_id=" + std::string(fakes::FakeService::kClientId) + "&client_secret=" +
                              fakes::FakeService::kClientSecret + "&grant_type=refresh_token&refresh_token=" +
                              tokens.refresh);
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer " + now.access);

  // Each exchange logs its own "started" line, the renewal and the repeat included, hence three
  // for one operation.
  int started = 0;
  for (const auto& line : log->Lines()) {
    if (line.find("API call") != std::string::npos && line.ends_with("started")) ++started;
  }
  EXPECT_EQ(started, 3);

  // Refresh tokens rotate: the first one no longer renews.
  auto again = RefreshToken("refresh_token", tokens.refresh);
  EXPECT_EQ(again.Status, 400);
  ASSERT_TRUE(again.Error.has_value());
  EXPECT_EQ(again.Error->Error, "Api Error");
  EXPECT_EQ(again.Error->ErrorDescription, "400 Bad Request");
}

TEST_F(TransportTest, ASecond401IsNotRenewedAgain) {
  // Unlike RejectNextAuthorized, this refuses account requests whatever token they carry, so the
  // repeat fails as well.
  fake->Override("GET", "account", 401, kErrBody);
  fake->Override("DELETE", "account", 401, kErrBody);
  auto info = GetAccountInfo(tokens.access, tokens.refresh);
  EXPECT_EQ(info.Status, 401);
  ASSERT_TRUE(info.Error.has_value());
  EXPECT_EQ(info.Error->Error, "svc_error");
  EXPECT_FALSE(info.Renewed.has_value());  // record operations hand a renewal back only with success
  // One renewal and two GETs: the second 401 is returned to the caller, which keeps a service that
  // always refuses from causing an endless loop.
  EXPECT_EQ(fake->RequestsTo("POST", "oauth/token").size(), 1u);
  EXPECT_EQ(fake->RequestsTo("GET", "account").size(), 2u);

  // Uses the fake's present pair, because the renewal above has used up the fixture's refresh
  // token.
  auto deleted = DeleteKezAccount(fake->CurrentTokens().access, fake->CurrentTokens().refresh);
  EXPECT_FALSE(deleted.Yes);
  EXPECT_EQ(deleted.Status, 401);
  EXPECT_TRUE(deleted.Renewed.has_value());  // yes/no operations hand back whatever renewal happened
}

TEST_F(TransportTest, RefusedRenewalReturnsTheFirst401) {
  fake->RejectNextAuthorized();
  // The token endpoint refuses too, so no new token is available for a repeat.
  fake->Override("POST", "oauth/token", 400, R"({"error":"invalid_grant"})");
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", tokens.access, tokens.refresh, {});
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(r.Error, "");
  // The body is that of the original refusal; the renewal's invalid_grant does not reach the
  // caller.
  EXPECT_NE(r.Response.find("The access token expired"), std::string::npos);
  EXPECT_FALSE(r.AccessTokenReloaded);
  EXPECT_FALSE(r.NewAccessToken.has_value());
  // Without a new token the request is not sent a second time.
  EXPECT_EQ(fake->RequestsTo("GET", "account").size(), 1u);
}

TEST_F(TransportTest, RequestFormsOfTheExecutors) {
  // A repeated name and characters with a meaning in forms, to show the order and the encoding of
  // the fields.
  Execute("POST", "probe", {{"grant_type", "password"}, {"a b", "x&y"}, {"grant_type", "again"}});
  ExecuteAuthJsonRetry("GET", "probe", tokens.access, tokens.refresh, {});
  ExecuteAuthJsonStringRetry("DELETE", "probe", tokens.access, tokens.refresh, "");
  // The same kind of repeat as above, but a JSON object holds one value per name: the later "3"
  // replaces "2".
  ExecuteJson("POST", "probe", {{"b", "2"}, {"a", "1"}, {"b", "3"}});
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The form executor adds the client's id and secret and sorts by name. Both grant_type fields
  // stay, in the order given; the space turns into + and the & into %26.
  EXPECT_EQ(reqs[0].body, "a+b=x%26y&client_id=" + std::string(fakes::FakeService::kClientId) + "&client_secret=" +
                              fakes::FakeService::kClientSecret + "&grant_type=password&grant_type=again");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // An empty field list still makes a body, the empty object; the empty string passed to the
  // DELETE makes none.
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + tokens.access);
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  // Both forms of "no body" are accepted: no length header, or a length of zero.
  EXPECT_FALSE(reqs[2].HasHeader("Content-Length") && reqs[2].Header("Content-Length") != "0");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].body, R"({"a":"1","b":"3"})");
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));
}

TEST_F(TransportTest, RedirectsKeepAuthorizationOnlyOnTheSameOrigin) {
  const std::string port = std::to_string(fake->Port());
  fake->Redirect("GET", "same", 302, "https://127.0.0.1:" + port + "/landing-same");
  fake->Redirect("GET", "other", 307, "https://localhost:" + port + "/landing-other");
  for (const std::string path : {"same", "other"}) {
    net::HttpRequest req;
    req.url = fake->BaseUrl() + path;
    req.headers = {{"Authorization", "Bearer secret-token"}};
    auto resp = net::Perform(req);
    // Redirects are followed inside Perform, so one call produces both the first request and the
    // landing.
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
  }
  auto same = fake->RequestsTo("GET", "landing-same");
  auto other = fake->RequestsTo("GET", "landing-other");
  ASSERT_EQ(same.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(same[0].Header("Authorization"), "Bearer secret-token");
  // The landing request itself must arrive; only its header is dropped, or the token would go to a
  // host it was not meant for.
  EXPECT_FALSE(other[0].HasHeader("Authorization"));
}

TEST_F(TransportTest, SecretsStayOutOfLogAndStdout) {
  // The login sends no bearer token, so the refusal falls on GetPGPKeys and forces a renewal. That
  // gives the search below a third pair of tokens.
  fake->RejectNextAuthorized();
  const std::string device_token = "device-token-3f9a";
  InstallationInfo inst{fakes::FakeService::kDeviceId, "com.example.app", "App", "2.2.3", "desktop", device_token,
                        "en_US", "1.0", 7, "UTC", "linux", "6.1"};
  LogCapture capture;
  auto login = NewAccessToken("password", fakes::FakeService::kUserEmail, fakes::FakeService::kUserPassword, "");
  ASSERT_TRUE(login.Ok());
  auto keys = GetPGPKeys(login.Value->AccessToken, login.Value->RefreshToken, "email");
  // The renewal has replaced the login's pair, so the calls from here on need the current one.
  const auto now = fake->CurrentTokens();
  auto private_key = GetPrivatePGPKeys(now.access, now.refresh);
  auto one_time = GetAccountDashboardOneTimeToken(now.access, now.refresh);
  auto installed = AddInstallation(inst);
  // Set only now, because the renewal above needed this endpoint to work. The calls after it run
  // with the endpoint failing, so error messages are searched as well.
  fake->Override("POST", "oauth/token", 500, "");
  ForgotPassword("nobody@example.org");
  // Printed output must be empty; the log lines are then appended to the same string, so one
  // search covers both.
  std::string all = capture.Stdout();
  EXPECT_EQ(all, "");
  const auto lines = capture.Lines();
  for (const auto& line : lines) all += line + "\n";
  // These checks have to be fatal, as the list of secrets below reads the values without looking
  // again.
  ASSERT_TRUE(keys.Renewed.has_value());
  ASSERT_TRUE(private_key.Ok());
  ASSERT_TRUE(one_time.Ok());
  ASSERT_TRUE(installed.Ok());
  // Guards against a hollow pass: an empty log would contain no secrets either.
  EXPECT_NE(all.find("[AddInstallation] {Error: StatusCode:201"), std::string::npos) << "its outcome is still logged";
  for (const std::string& secret :
       {std::string(fakes::FakeService::kUserPassword), std::string(fakes::FakeService::kClientSecret), tokens.access,
        tokens.refresh, login.Value->AccessToken, login.Value->RefreshToken, keys.Renewed->AccessToken,
        keys.Renewed->RefreshToken, private_key.Value->Content, one_time.Value->Token, device_token}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "leaked: " << secret;
  }
}

}  // namespace
}  // namespace kez::service::testing

namespace kez::service::testing {
namespace {

// The diagnostics each operation logs: nothing, its "returned" line, that line and the
// exchange's outcome, or that line and the answer's body; never anything on standard output.
TEST_F(TransportTest, OperationsLogTheirDiagnostics) {
  struct Row {
    std::string name;
    std::function<void(const fakes::TokenPair&)> call;
    // Each entry is the beginning of a line, so endings that vary, such as the rest of a body, can
    // be left off. The number and order of the lines must match exactly.
    std::vector<std::string> lines;  // the operation's own lines (not the transport's "API call" ones)
  };
  // GetContact and NewAccessToken log nothing of their own. The deletion of the unknown key 77
  // logs the same two lines as a success, with the error's text placed before the status.
  const std::vector<Row> rows = {
      {"GetContact", [](const fakes::TokenPair& t) { GetContact(t.access, t.refresh, 41); }, {}},
      {"NewAccessToken",
       [](const fakes::TokenPair&) {
         NewAccessToken("password", fakes::FakeService::kUserEmail, fakes::FakeService::kUserPassword, "");
       },
       {}},
      {"GetAccountInfo", [](const fakes::TokenPair& t) { GetAccountInfo(t.access, t.refresh); },
       {"[I] [GetAccountInfo] returned"}},
      {"CreateNewUser", [](const fakes::TokenPair&) { CreateNewUser("n@example.org", "N", "M", "pw"); },
       {"[I] [createNewUser] returned", "[I] [createNewUser] {Error: StatusCode:201 Response:{\"id\":"}},
      {"DeleteEmailAccount", [](const fakes::TokenPair& t) { DeleteEmailAccount(t.access, t.refresh, 11); },
       {"[I] [DeleteEmailAccount 11] returned",
        "[I] [DeleteEmailAccount 11] {Error: StatusCode:204 Response: AccessTokenReloaded:false NewAccessToken:false}"}},
      {"UpdatePgpKeyNew", [](const fakes::TokenPair& t) { UpdatePgpKeyNew(t.access, t.refresh, 31, {{"content", "C"}}); },
       {"[I] [UpdatePgpKey] returned", "[I] [UpdatePgpKey] {Error: StatusCode:204"}},
      {"DeletePgpKey unknown", [](const fakes::TokenPair& t) { DeletePgpKey(t.access, t.refresh, 77); },
       {"[I] [DeletePgpKey] returned", "[I] [DeletePgpKey] {Error:404 page not found StatusCode:404 Response:{\"error\""}},
      {"GetEmailConfiguration",
       [](const fakes::TokenPair& t) { GetEmailConfiguration(t.access, t.refresh, "mail.example.net"); },
       {"[I] [GetEmailConfiguration] returned",
        R"([I] [GetEmailConfiguration] {"provider":{"id":3,"name":"Provider of mail.example.net")"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Read again for each row, so that a login in one row does not leave the next with an outdated
    // pair.
    const auto pair = fake->CurrentTokens();
    // Lives for one row only, so lines of different operations do not mix.
    LogCapture capture;
    row.call(pair);
    EXPECT_EQ(capture.Stdout(), "");
    std::vector<std::string> own;
    for (const auto& line : capture.Lines()) {
      if (line.find("API call") == std::string::npos) own.push_back(line);
    }
    // Has to be fatal, as the loop below uses one index for both lists.
    ASSERT_EQ(own.size(), row.lines.size()) << (own.empty() ? "" : own[0]);
    for (size_t i = 0; i < own.size(); ++i) {
      EXPECT_TRUE(own[i].starts_with(row.lines[i])) << own[i];
    }
  }
}

TEST_F(TransportTest, GarbledSuccessBodiesGiveEmptySuccessValues) {
  fake->Garble("GET", "account");
  fake->Garble("GET", "emails");
  // Valid JSON, unlike the two garbled bodies, but without a list in it.
  fake->Override("GET", "sites", 200, "null");
  auto info = GetAccountInfo(tokens.access, tokens.refresh);
  EXPECT_EQ(info.Status, 200);
  // Success follows from the status alone, so Ok() does not tell a caller that the body was
  // unreadable. Here the sign is an Id of 0 and an empty address; for the two lists an unreadable
  // body looks the same as having no entries.
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value->Id, 0);
  EXPECT_EQ(info.Value->PrimaryEmailAddress, "");
  auto emails = GetEmailAccounts(tokens.access, tokens.refresh);
  EXPECT_EQ(emails.Status, 200);
  ASSERT_TRUE(emails.Ok());
  EXPECT_TRUE(emails.Value->empty());
  auto sites = GetSocialMediaSites(tokens.access, tokens.refresh);
  EXPECT_EQ(sites.Status, 200);
  ASSERT_TRUE(sites.Ok());
  EXPECT_TRUE(sites.Value->empty());
}

}  // namespace
}  // namespace kez::service::testing
