// The service client's transport against the fake service: executors by status, result kinds
// and error forms, token renewal, request forms, redirects, TLS checks and secrets in logs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>

#include "fixture.h"
#include "service/api.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::service::testing {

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

constexpr int kNoAnswer = 0;  // table marker: point the client at a port where nothing listens
const std::string kErrBody = R"({"error":"svc_error","error_description":"told by the service"})";

class CapturedLog : public log::Writer {
 public:
  Status Write(std::chrono::system_clock::time_point, const std::string& message, int) override {
    std::lock_guard lock(mu);
    lines.push_back(message);
    return Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class TransportTest : public FakeServiceTest {
 protected:
  // Answers `method path` with the status (or arranges no answer at all).
  void Arrange(const std::string& method, const std::string& path, int status) {
    if (status == kNoAnswer) {
      ASSERT_TRUE(SetApiConfig("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", fakes::FakeService::kClientId,
                               fakes::FakeService::kClientSecret));
      return;
    }
    bool bodiless = status == 204 || status == 304;
    fake->Override(method, path, status, bodiless ? "" : kErrBody);
  }
};

struct ExecutorRow {
  int status;
  std::string form_error, json_error, auth_error;  // expected error texts per executor family
};

TEST_F(TransportTest, ExecutorsMapStatusesToErrorTextsAndBodies) {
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
        EXPECT_EQ(r.Error, results[0].Error);
        EXPECT_EQ(r.Response, "");
        EXPECT_FALSE(r.AccessTokenReloaded);
        EXPECT_FALSE(r.NewAccessToken.has_value());
      }
      EXPECT_TRUE(fake->Requests().empty());
      continue;
    }
    const bool bodiless = row.status == 204 || row.status == 304;
    const std::string body = bodiless ? "" : kErrBody;

    ApiResult form = Execute("POST", "probe", {{"k", "v"}});
    EXPECT_EQ(form.StatusCode, row.status);
    EXPECT_EQ(form.Error, row.form_error);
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
    EXPECT_FALSE(auth_str.AccessTokenReloaded);
  }
}

TEST_F(TransportTest, NoAnswerGives503AndTheClientsMessage) {
  Arrange("POST", "probe", kNoAnswer);
  ::testing::internal::CaptureStdout();
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", tokens.access, tokens.refresh, {});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(r.Response.empty());
  EXPECT_FALSE(r.AccessTokenReloaded);
  EXPECT_NE(out.find("Kez Server Error\n" + r.Error + "\n"), std::string::npos) << out;
}

TEST_F(TransportTest, UntrustedCertificateIsNoAnswer) {
  net::SetCaFile("/nonexistent/ca.pem");
  ApiResult r = ExecuteJson("GET", "email_check?email_address=x", {});
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(TransportTest, PlainHttpBaseAddressIsRefused) {
  EXPECT_FALSE(SetApiConfig("http://127.0.0.1:1/", "id", "secret"));
  EXPECT_FALSE(SetApiConfig("127.0.0.1/", "id", "secret"));
  ASSERT_TRUE(SetApiConfig(fake->BaseUrl().substr(0, fake->BaseUrl().size() - 1), "id", "secret"));
  EXPECT_EQ(APIBaseUrl(), fake->BaseUrl());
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
  for (const auto& row : rows) {
    SCOPED_TRACE("status " + std::to_string(row.status));
    fake->ClearOverrides();
    Arrange("GET", "account", row.status);
    Arrange("GET", "sites", row.status);
    Arrange("PUT", "account/password", row.status);
    Arrange("DELETE", "keys/31", row.status);
    int status = -1;
    auto info = GetAccountInfo(tokens.access, tokens.refresh, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(info.Ok(), row.labelled_record_ok);
    if (!row.labelled_record_ok) {
      ASSERT_TRUE(info.Error.has_value());
      EXPECT_EQ(info.Error->Error, row.labelled.Error);
      EXPECT_EQ(info.Error->ErrorDescription, row.labelled.ErrorDescription);
    }
    auto sites = GetSocialMediaSites(tokens.access, tokens.refresh, status);
    if (row.status != 200) {
      ASSERT_TRUE(sites.Error.has_value());
      EXPECT_EQ(sites.Error->Error, row.bare.Error);
      EXPECT_EQ(sites.Error->ErrorDescription, row.bare.ErrorDescription);
    }
    auto changed = ChangePassword(tokens.access, tokens.refresh, "a", "b", status);
    EXPECT_EQ(changed.Yes, row.yes);
    EXPECT_EQ(status, row.status);
    auto deleted = DeletePgpKey(tokens.access, tokens.refresh, 31, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(deleted.Ok(), row.done_ok);
    if (row.done_ok) {
      EXPECT_TRUE(*deleted.Value);
      EXPECT_FALSE(deleted.Error.has_value());
    } else {
      ASSERT_TRUE(deleted.Error.has_value());
      EXPECT_EQ(deleted.Error->Error, row.done.Error);
      EXPECT_EQ(deleted.Error->ErrorDescription, row.done.ErrorDescription);
    }
  }
  // No answer at all: labelled and bare forms of the client's message, 503, and "no".
  Arrange("GET", "account", kNoAnswer);
  int status = 0;
  auto info = GetAccountInfo(tokens.access, tokens.refresh, status);
  EXPECT_EQ(status, 503);
  ASSERT_TRUE(info.Error.has_value());
  EXPECT_EQ(info.Error->Error, "Api Error");
  EXPECT_FALSE(info.Error->ErrorDescription.empty());
  auto sites = GetSocialMediaSites(tokens.access, tokens.refresh, status);
  ASSERT_TRUE(sites.Error.has_value());
  EXPECT_EQ(sites.Error->Error, info.Error->ErrorDescription);
  EXPECT_EQ(sites.Error->ErrorDescription, "");
  EXPECT_FALSE(ChangePassword(tokens.access, tokens.refresh, "a", "b", status).Yes);
  auto deleted = DeletePgpKey(tokens.access, tokens.refresh, 31, status);
  ASSERT_TRUE(deleted.Error.has_value());
  EXPECT_EQ(deleted.Error->Error, "Api Error");
  EXPECT_EQ(deleted.Error->ErrorDescription, info.Error->ErrorDescription);
}

TEST_F(TransportTest, A401IsRenewedOnceAndRepeatedWithTheNewToken) {
  fake->RejectNextAuthorized();
  auto log = std::make_shared<CapturedLog>();
  ASSERT_TRUE(log::Attach("transport-test", log));
  int status = 0;
  auto info = GetAccountInfo(tokens.access, tokens.refresh, status);
  log::Detach("transport-test");

  EXPECT_EQ(status, 200);
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value->PrimaryEmailAddress, fakes::FakeService::kUserEmail);
  ASSERT_TRUE(info.Renewed.has_value());
  const auto now = fake->CurrentTokens();
  EXPECT_EQ(info.Renewed->AccessToken, now.access);
  EXPECT_EQ(info.Renewed->RefreshToken, now.refresh);
  EXPECT_NE(now.refresh, tokens.refresh);

  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + tokens.access);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST oauth/token");
  EXPECT_EQ(reqs[1].body, "client_id=" + std::string(fakes::FakeService::kClientId) + "&client_secret=" +
                              fakes::FakeService::kClientSecret + "&grant_type=refresh_token&refresh_token=" +
                              tokens.refresh);
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer " + now.access);

  int started = 0;
  for (const auto& line : log->Lines()) {
    if (line.find("API call") != std::string::npos && line.ends_with("started")) ++started;
  }
  EXPECT_EQ(started, 3);

  // Refresh tokens rotate: the first one no longer renews.
  auto again = RefreshToken("refresh_token", tokens.refresh, status);
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(again.Error.has_value());
  EXPECT_EQ(again.Error->Error, "Api Error");
  EXPECT_EQ(again.Error->ErrorDescription, "400 Bad Request");
}

TEST_F(TransportTest, ASecond401IsNotRenewedAgain) {
  fake->Override("GET", "account", 401, kErrBody);
  fake->Override("DELETE", "account", 401, kErrBody);
  int status = 0;
  auto info = GetAccountInfo(tokens.access, tokens.refresh, status);
  EXPECT_EQ(status, 401);
  ASSERT_TRUE(info.Error.has_value());
  EXPECT_EQ(info.Error->Error, "svc_error");
  EXPECT_FALSE(info.Renewed.has_value());  // record operations hand a renewal back only with success
  EXPECT_EQ(fake->RequestsTo("POST", "oauth/token").size(), 1u);
  EXPECT_EQ(fake->RequestsTo("GET", "account").size(), 2u);

  auto deleted = DeleteKezAccount(fake->CurrentTokens().access, fake->CurrentTokens().refresh, status);
  EXPECT_FALSE(deleted.Yes);
  EXPECT_EQ(status, 401);
  EXPECT_TRUE(deleted.Renewed.has_value());  // yes/no operations hand back whatever renewal happened
}

TEST_F(TransportTest, RefusedRenewalReturnsTheFirst401) {
  fake->RejectNextAuthorized();
  fake->Override("POST", "oauth/token", 400, R"({"error":"invalid_grant"})");
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", tokens.access, tokens.refresh, {});
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(r.Error, "");
  EXPECT_NE(r.Response.find("The access token expired"), std::string::npos);
  EXPECT_FALSE(r.AccessTokenReloaded);
  EXPECT_FALSE(r.NewAccessToken.has_value());
  EXPECT_EQ(fake->RequestsTo("GET", "account").size(), 1u);
}

TEST_F(TransportTest, RequestFormsOfTheExecutors) {
  Execute("POST", "probe", {{"grant_type", "password"}, {"a b", "x&y"}, {"grant_type", "again"}});
  ExecuteAuthJsonRetry("GET", "probe", tokens.access, tokens.refresh, {});
  ExecuteAuthJsonStringRetry("DELETE", "probe", tokens.access, tokens.refresh, "");
  ExecuteJson("POST", "probe", {{"b", "2"}, {"a", "1"}, {"b", "3"}});
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "a+b=x%26y&client_id=" + std::string(fakes::FakeService::kClientId) + "&client_secret=" +
                              fakes::FakeService::kClientSecret + "&grant_type=password&grant_type=again");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + tokens.access);
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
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
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
  }
  auto same = fake->RequestsTo("GET", "landing-same");
  auto other = fake->RequestsTo("GET", "landing-other");
  ASSERT_EQ(same.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(same[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_FALSE(other[0].HasHeader("Authorization"));
}

TEST_F(TransportTest, SecretsStayOutOfLogAndStdout) {
  fake->RejectNextAuthorized();
  auto log = std::make_shared<CapturedLog>();
  ASSERT_TRUE(log::Attach("secrets-test", log));
  ::testing::internal::CaptureStdout();
  int status = 0;
  auto login = NewAccessToken("password", fakes::FakeService::kUserEmail, fakes::FakeService::kUserPassword, "", status);
  ASSERT_TRUE(login.Ok());
  auto keys = GetPGPKeys(login.Value->AccessToken, login.Value->RefreshToken, "email", status);
  fake->Override("POST", "oauth/token", 500, "");
  ForgotPassword("nobody@example.org", status);
  std::string out = ::testing::internal::GetCapturedStdout();
  log::Detach("secrets-test");
  ASSERT_TRUE(keys.Renewed.has_value());
  std::string all = out;
  for (const auto& line : log->Lines()) all += line + "\n";
  for (const std::string& secret : {std::string(fakes::FakeService::kUserPassword), std::string(fakes::FakeService::kClientSecret),
                                   tokens.access, tokens.refresh, login.Value->AccessToken, login.Value->RefreshToken,
                                   keys.Renewed->AccessToken, keys.Renewed->RefreshToken}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << "leaked: " << secret;
  }
}

}  // namespace
}  // namespace kez::service::testing

namespace kez::service::testing {
namespace {

// What each operation prints: nothing, its label, the label and the exchange's outcome, or the
// label and the answer's body.
TEST_F(TransportTest, OperationsPrintTheirDiagnostics) {
  struct Row {
    std::string name;
    std::function<void(const fakes::TokenPair&)> call;
    std::string label;    // first line; empty: nothing printed at all
    std::string second;   // text the second line holds; empty: no second line
  };
  int s = 0;
  const std::vector<Row> rows = {
      {"GetContact", [&](const fakes::TokenPair& t) { GetContact(t.access, t.refresh, 41, s); }, "", ""},
      {"NewAccessToken",
       [&](const fakes::TokenPair&) {
         NewAccessToken("password", fakes::FakeService::kUserEmail, fakes::FakeService::kUserPassword, "", s);
       },
       "", ""},
      {"GetAccountInfo", [&](const fakes::TokenPair& t) { GetAccountInfo(t.access, t.refresh, s); },
       "GetAccountInfo returned", ""},
      {"CreateNewUser", [&](const fakes::TokenPair&) { CreateNewUser("n@example.org", "N", "M", "pw", s); },
       "createNewUser returned", "201"},
      {"DeleteEmailAccount", [&](const fakes::TokenPair& t) { DeleteEmailAccount(t.access, t.refresh, 11, s); },
       "DeleteEmailAccount(11) returned", "204"},
      {"UpdatePgpKeyNew", [&](const fakes::TokenPair& t) { UpdatePgpKeyNew(t.access, t.refresh, 31, {{"content", "C"}}, s); },
       "UpdatePgpKey returned", "204"},
      {"GetEmailConfiguration",
       [&](const fakes::TokenPair& t) { GetEmailConfiguration(t.access, t.refresh, "mail.example.net", s); },
       "GetEmailConfiguration returned", R"({"provider":{"id":3,"name":"Provider of mail.example.net")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pair = fake->CurrentTokens();
    ::testing::internal::CaptureStdout();
    row.call(pair);
    // Without a log file the logger writes to standard output too; its lines are not ours.
    static const std::regex kLogLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[.\] .*)");
    std::vector<std::string> lines;
    std::string out;
    for (auto& line : Split(::testing::internal::GetCapturedStdout(), "\n")) {
      if (line.empty() || std::regex_match(line, kLogLine)) continue;
      out += line + "\n";
      lines.push_back(line);
    }
    if (row.label.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], row.label);
    if (row.second.empty()) {
      EXPECT_EQ(lines.size(), 1u) << out;
    } else {
      ASSERT_EQ(lines.size(), 2u) << out;
      EXPECT_NE(lines[1].find(row.second), std::string::npos) << lines[1];
    }
  }
}

TEST_F(TransportTest, GarbledSuccessBodiesGiveEmptySuccessValues) {
  fake->Garble("GET", "account");
  fake->Garble("GET", "emails");
  fake->Override("GET", "sites", 200, "null");
  int status = 0;
  auto info = GetAccountInfo(tokens.access, tokens.refresh, status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value->Id, 0);
  EXPECT_EQ(info.Value->PrimaryEmailAddress, "");
  auto emails = GetEmailAccounts(tokens.access, tokens.refresh, status);
  ASSERT_TRUE(emails.Ok());
  EXPECT_TRUE(emails.Value->empty());
  auto sites = GetSocialMediaSites(tokens.access, tokens.refresh, status);
  ASSERT_TRUE(sites.Ok());
  EXPECT_TRUE(sites.Value->empty());
}

}  // namespace
}  // namespace kez::service::testing
