// Filters through the server's request pipeline (without the network): no-cache headers,
// host check, cross-origin, the three access filters, sessions, static files; plus the
// validation body and the two text helpers.
#include "http/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "http/routes.h"
#include "http/server.h"
#include "store/oauth_access_token.h"
#include "util/files.h"
#include "util/log.h"
#include "support/fake_clock.h"

namespace kez::http {
namespace {

// SetUp hands this id and secret to the server, and the tests sign with the same pair. A signature
// built from other values ends in "auth failed".
const char* const kAppId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kSecret = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Compared as a whole string, so the line breaks and the two-space indents are part of the
// expected body.
const char* const kInvalidToken =
    "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}";

// Percent-encodes every byte that is not a letter or digit. Base64 signatures need this: "+", "/"
// and "=" become %2B, %2F and %3D, where a bare "+" would mean a space in form encoding. The loop
// variable is unsigned because isalnum is undefined for negative values, and buf has room for "%",
// two hex digits and the terminator.
std::string Encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Starts a real Server on a free port but passes requests straight to Handle, so the filters run
// without a client connection. No routes are added to router_ here, so the tests read 501 as
// "passed the filters" and 401 or 403 as "stopped by one". Token checks go to a stub table that
// counts its calls, and time comes from a clock the tests move by hand.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    // The process id in the folder name keeps test runs that overlap from sharing files.
    dir_ = std::make_unique<TempPath>(std::filesystem::temp_directory_path() / ("kez-http-" + std::to_string(getpid())));
    std::filesystem::create_directories(dir_->path() / "static" / "assets");
    std::ofstream(dir_->path() / "static" / "assets" / "kez-web-app.js") << "app();";
    // Lies beside the static folder, not in it, as the target for the path tests that try to climb
    // out.
    std::ofstream(dir_->path() / "secret.txt") << "outside";
    ServerSettings s;
    s.port = 0;  // a free port: the program itself or another run may hold 59269
    s.static_dir = dir_->path() / "static";
    s.app = {kAppId, kSecret};
    TokenCheck check;
    // Plays the part of the token table. It accepts exactly one header text and, like a successful
    // lookup, makes the record current before returning true. It captures this, so the server
    // holding it must not be used after the fixture is gone.
    check.check_table = [this](const std::string& header) {
      ++table_lookups_;
      if (header != "Bearer good") return false;
      store::OauthAccessToken t;
      t.Id = 3;
      t.ClientToken = "good";
      // Created at 1000 with a lifetime of 100, the record expires at 1100. The clock starts at
      // 1050, inside that span.
      t.CreatedAt = 1000;
      t.ExpiresIn = 100;
      t.ResourceOwnerId = 42;
      store::SetCurrentOauthAccessToken(t);
      return true;
    };
    check.clock = clock_;
    clock_->SetUnix(1050);
    server_ = std::make_unique<Server>(s, hub_, router_, check);
    // Must come before the first Call, because Host() asks the running server for its port. A
    // fatal failure here keeps the test body from running.
    ASSERT_TRUE(server_->Start());
  }
  // The server goes first, while the members it was built from still exist. The current token
  // record lives outside the fixture and would carry over into the next test if it were not
  // cleared.
  void TearDown() override {
    server_.reset();
    store::ClearOauthAccessToken();
    log::SetConsole(true);
  }

  // Builds the Request that a network read would otherwise produce and returns the pipeline's
  // response. The path is cut from the target but not percent-decoded, so encoded paths reach the
  // server as written.
  Response Call(const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    // Without a "?" q is npos, so substr takes the whole target as the path and raw_query stays
    // empty.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.query = ParseQuery(req.raw_query);
    bool has_host = false;
    // A Host is added only when the test gave none. The host check refuses unknown hosts, so
    // without this default the other tests would get 403 before reaching what they examine.
    for (auto& h : headers) has_host |= h.first == "Host";
    if (!has_host) headers.emplace_back("Host", Host());
    req.headers = headers;
    req.body = body;
    // Only a form-encoded body fills req.form. The prefix comparison also accepts a content type
    // followed by parameters such as a charset.
    if (StartsWithIgnoreCase(req.Header("Content-Type"), "application/x-www-form-urlencoded")) req.form = ParseQuery(body);
    return server_->Handle(req);
  }
  // The settings ask for port 0, so the real number is known only from the started server.
  std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  // Shared with the server's token check, so SetUnix in a test changes the time the check sees.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  push::Hub hub_;
  Router router_;
  std::unique_ptr<TempPath> dir_;
  std::unique_ptr<Server> server_;
  // Shows which way a token was accepted: the count rises when the stub table was asked and stays
  // put when the session was enough.
  int table_lookups_ = 0;
};

void ExpectNoCache(const Response& r) {
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
}

// The rows follow the order of the checks: appid present, appid known, signature present,
// signature correct. Each refusal has its own text, and the signature filter says "miss" where the
// combined filter says "missing".
TEST_F(Pipeline, AppSignatureFilter) {
  std::string sig = Encode(Signature(kAppId, kSecret));
  std::string good = std::string("?appid=") + kAppId + "&signature=" + sig;
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/oauth/token", 403, "miss query param: appid"},
      {"POST", "/api/oauth/token?appid=nobody&signature=x", 403, "not exist this appid"},
      {"POST", std::string("/api/oauth/token?appid=") + kAppId, 403, "miss query param: signature"},
      {"POST", std::string("/api/oauth/token?appid=") + kAppId + "&signature=AAAA", 403, "auth failed"},
      {"POST", "/api/oauth/token" + good, 501, ""},
      {"POST", "/api/users/password" + good, 501, ""},
      // Combined filter: sign-up, verify and e-mail check need the signature, with its own text.
      {"POST", std::string("/api/account/?appid=") + kAppId, 403, "missing query param: signature"},
      {"PUT", "/api/account/verify" + good, 501, ""},
      {"POST", "/api/account/email_check" + good, 501, ""},
      // Other account calls need the token, whatever signature they carry.
      {"GET", "/api/account" + good, 401, kInvalidToken},
      {"GET", "/api/accounts/x" + good, 401, kInvalidToken},
      // Not covered by any filter.
      {"GET", "/api/oauth2/urls", 501, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // An empty body in a row means the text is not compared, which is the case for the 501 rows.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    ExpectNoCache(r);
  }
  // The signature may also come in a form-encoded body.
  auto form = Call("POST", "/api/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   good.substr(1));
  // good.substr(1) drops the "?", so the credentials arrive in the form alone and the target has
  // no query.
  EXPECT_EQ(form.status, 501);
}

// Method and path together choose the filter: POST /api/account needs a signature, while GET on
// the same path needs a token. The rows with a trailing slash show that it does not change the
// choice.
TEST_F(Pipeline, EachPathMeetsItsFilter) {
  // Without any credentials: which filter, if any, stops the request.
  enum Gate { kToken, kSignature, kOpen };
  struct Case {
    const char* method;
    const char* path;
    Gate gate;
  } cases[] = {
      {"GET", "/api/log/download", kToken},
      {"GET", "/api/version", kToken},
      {"POST", "/api/version/recheck", kToken},
      {"GET", "/api/accounts", kToken},
      {"GET", "/api/accounts/a/b", kToken},
      {"GET", "/api/account", kToken},
      {"PUT", "/api/account/settings", kToken},
      {"DELETE", "/api/account/logout", kToken},
      {"GET", "/api/keys/private_key", kToken},
      {"DELETE", "/api/conversations/emails/7", kToken},
      {"GET", "/api/email_attachment/1", kToken},
      {"GET", "/api/signature_attachment/1", kToken},
      {"GET", "/api/notifications", kToken},
      {"GET", "/api/sites", kToken},
      {"GET", "/api/email_servers", kToken},
      {"GET", "/api/email_addresses/check_mail", kToken},
      {"PUT", "/api/emails/read", kToken},
      {"PUT", "/api/invitations/accept", kToken},
      {"GET", "/api/google/anything", kToken},
      {"POST", "/api/users/password", kSignature},
      {"POST", "/api/oauth/token", kSignature},
      {"POST", "/api/account", kSignature},
      {"POST", "/api/account/", kSignature},
      {"PUT", "/api/account/verify/", kSignature},
      {"POST", "/api/account/email_check", kSignature},
      {"GET", "/", kOpen},
      {"GET", "/api/oauth2/urls", kOpen},
      {"GET", "/attachment/download/7", kOpen},
      {"GET", "/signature_attachment/download/7", kOpen},
      {"GET", "/address_book_avatar/preview/7", kOpen},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path);
    switch (c.gate) {
      case kToken:
        EXPECT_EQ(r.status, 401) << c.method << " " << c.path;
        EXPECT_EQ(r.body, kInvalidToken) << c.method << " " << c.path;
        break;
      case kSignature:
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(r.body, "miss query param: appid") << c.method << " " << c.path;
        break;
      case kOpen:
        // Open paths may end in different statuses, so the test only rules out the two that the
        // filters use for a refusal.
        EXPECT_NE(r.status, 401) << c.method << " " << c.path;
        EXPECT_NE(r.status, 403) << c.method << " " << c.path;
        break;
    }
  }
}

TEST_F(Pipeline, SignatureIsBase64OfHmac) {
  // HMAC-SHA256 keyed with "key" over "The quick brown fox jumps over the lazy dog".
  EXPECT_EQ(Signature("key", "The quick brown fox jumps over the lazy dog"), "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
  AppCredentials creds{kAppId, kSecret};
  EXPECT_EQ(GetAppSecret(creds, kAppId), kSecret);
  // The id must match in full; one trailing space is enough to find no secret.
  EXPECT_EQ(GetAppSecret(creds, std::string(kAppId) + " "), "");
  EXPECT_EQ(GetAppSecret(AppCredentials{}, ""), "");
}

// First checks which Authorization texts pass, then follows one session through its life: created
// by a table lookup, reused without one, kept from overwriting a renewed record, and expired. The
// steps build on each other's clock, cookie and current record, so their order matters.
TEST_F(Pipeline, AccessTokenFilterAndSession) {
  struct Case {
    const char* authorization;
    int status;
  } cases[] = {
      {"", 401},           {"Bearer bad", 401},      {"Bearer", 401},
      {"Bearer  good", 401}, {"Bearer good", 501},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/contacts", {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kInvalidToken);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
    ExpectNoCache(r);
  }

  // A successful check leaves the record in the session; the next call of that session is
  // accepted without the table until the record expires (created 1000, lifetime 100).
  store::ClearOauthAccessToken();
  auto first = Call("GET", "/api/folders", {{"Authorization", "Bearer good"}});
  ASSERT_EQ(first.status, 501);
  ASSERT_TRUE(store::GetCurrentOauthAccessToken());
  EXPECT_EQ(store::GetCurrentKezUserId(), 42);
  std::string cookie = first.Header("Set-Cookie");
  ASSERT_NE(cookie.find("begoosessionID="), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Keeps only the name=value part before the first ";", since a browser sends back no attributes
  // in its Cookie header.
  std::string session_cookie = cookie.substr(0, cookie.find(';'));

  int lookups = table_lookups_;
  store::ClearOauthAccessToken();
  // One second before the expiry at 1100, so the session's copy still counts.
  clock_->SetUnix(1099);
  // The stub table would refuse "BEARER good" because it compares exactly. The 501 therefore comes
  // from the session path, which ignores the case of the scheme, and the unchanged count confirms
  // it.
  auto again = Call("GET", "/api/folders", {{"Authorization", "BEARER good"}, {"Cookie", session_cookie}});
  EXPECT_EQ(again.status, 501);
  EXPECT_EQ(table_lookups_, lookups);
  // The current record was cleared before the call, so user 42 can only have come back from the
  // session.
  EXPECT_EQ(store::GetCurrentKezUserId(), 42);

  // A renewal replaced the service's pair of the current record: the session's older copy must
  // not bring the old pair back.
  auto renewed = *store::GetCurrentOauthAccessToken();
  renewed.ServerToken = "renewed-access";
  renewed.ServerRefreshToken = "renewed-refresh";
  store::SetCurrentOauthAccessToken(renewed);
  // Two calls, so that the renewed pair must also survive a request that follows another one on
  // the same session.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call("GET", "/api/folders", {{"Authorization", "Bearer good"}, {"Cookie", session_cookie}}).status, 501);
    EXPECT_EQ(store::GetCurrentServerAccessToken(), "renewed-access");
    EXPECT_EQ(store::GetCurrentServerRefreshToken(), "renewed-refresh");
  }
  EXPECT_EQ(table_lookups_, lookups);

  clock_->SetUnix(1100);  // expired on the session path: the table is asked again
  Call("GET", "/api/folders", {{"Authorization", "Bearer good"}, {"Cookie", session_cookie}});
  // The expiry second itself no longer counts: 1099 was served from the session, while 1100 costs
  // exactly one lookup.
  EXPECT_EQ(table_lookups_, lookups + 1);
}

TEST_F(Pipeline, HostCrossOriginAndPreflight) {
  std::string own = "http://" + Host();
  std::string own_local = "http://localhost:" + std::to_string(server_->Port());

  auto evil_host = Call("GET", "/api/oauth2/urls", {{"Host", "evil.example"}});
  EXPECT_EQ(evil_host.status, 403);
  ExpectNoCache(evil_host);
  EXPECT_EQ(Call("GET", "/api/oauth2/urls", {{"Host", "localhost:" + std::to_string(server_->Port())}}).status, 501);
  // The right address without the port is refused, so the port is part of the match.
  EXPECT_EQ(Call("GET", "/api/oauth2/urls", {{"Host", "127.0.0.1"}}).status, 403);

  // Both names of the server are accepted as origins, and the answer repeats the one that asked.
  // Browsers reject a wildcard origin on requests with credentials. The preflight carries no
  // token, yet gets 200 on a path that needs one, so it must be answered before the token filter.
  for (const auto& origin : {own, own_local}) {
    auto pre = Call("OPTIONS", "/api/contacts",
                    {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin, Authorization, Access-Control-Allow-Origin");
  }
  auto evil = Call("OPTIONS", "/api/contacts", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  // rfind with position 0 matches only at the start of the name, so this fails on any header
  // beginning with "Access-Control-".
  for (const auto& [k, v] : evil.headers) EXPECT_EQ(k.rfind("Access-Control-", 0), std::string::npos) << k;

  auto simple = Call("GET", "/api/oauth2/urls", {{"Origin", own}});
  EXPECT_EQ(simple.Header("Access-Control-Allow-Origin"), own);
  EXPECT_EQ(simple.Header("Access-Control-Expose-Headers"), "Content-Length, Access-Control-Allow-Origin");
  EXPECT_EQ(Call("GET", "/api/oauth2/urls", {{"Origin", "http://evil.example"}}).Header("Access-Control-Allow-Origin"), "");
}

TEST_F(Pipeline, StaticFilesStayInsideTheirFolder) {
  auto ok = Call("GET", "/static/assets/kez-web-app.js");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "app();");
  EXPECT_EQ(ok.Header("Content-Type"), "application/javascript");
  ExpectNoCache(ok);
  // Covers a plain "..", encoded dots and encoded slashes, then a folder, a missing file and the
  // bare prefix. All give the same 404.
  for (const char* bad : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/assets/..%2F..%2Fsecret.txt",
                          "/static/assets", "/static/missing.js", "/static"}) {
    auto r = Call("GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    // "outside" is the content of secret.txt, so this catches the file leaking into the body
    // whatever the status is.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << bad;
  }
}

// IsValid returns nothing when every rule holds, otherwise one error whose text joins the failed
// fields in the order given.
TEST(Validation, RulesAndMessages) {
  log::SetConsole(false);
  EXPECT_FALSE(IsValid({{"To", "a@b.example", {{FieldRule::Required}, {FieldRule::Email}}}}));
  // Two spaces count as empty for Required, so both fields are reported.
  auto two = IsValid({{"A", "", {{FieldRule::Required}}}, {"B", "  ", {{FieldRule::Required}}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ToJson(), R"({"error":"validation_error","error_description":"A Can not be empty, B Can not be empty"})");
  // "äöü" has three characters but six bytes in UTF-8. It fails a minimum of 4, so characters are
  // counted; the four-character "äöüß" below passes.
  auto mixed = IsValid({{"Email", "nope", {{FieldRule::Email}}}, {"Password", "äöü", {{FieldRule::MinSize, 4}}}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->ErrorDescription, "Email Must be a valid email address, Password Minimum size is 4");
  EXPECT_FALSE(IsValid({{"Password", "äöüß", {{FieldRule::MinSize, 4}}}}));
  log::SetConsole(true);
}

// The bodies are compared as text, so key order and spelling are fixed. The extra parentheses keep
// the commas inside the braces from splitting the macro's arguments.
TEST(Validation, ErrorBodies) {
  EXPECT_EQ((BadPassphraseError{"bad", "wrong", true}.ToJson()),
            R"({"error":"bad","error_description":"wrong","bad_passphrase":true})");
  EXPECT_EQ((PrivateKeyMissingError{"missing", "none", true}.ToJson()),
            R"({"error":"missing","error_description":"none","no_privateKey":true})");
}

// Each carriage return and line feed is dropped on its own, with nothing put in its place.
TEST(TextHelpers, Newlines) {
  EXPECT_EQ(RemoveNewlinesFromString("a\r\nb\rc\nd"), "abcd");
  EXPECT_EQ(RemoveNewlinesFromString("\n\r"), "");
}

TEST(Sessions, CollectorDropsIdleSessions) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetUnix(100);
  SessionStore store("sid", 3600, clock);
  auto a = store.Create();
  clock->SetUnix(2000);
  auto b = store.Create();
  clock->SetUnix(3701);
  // At 3701 session a has been idle for 3601 seconds, over the 3600 limit, while b has been idle
  // for only 1701.
  EXPECT_EQ(store.Collect(), 1u);
  EXPECT_EQ(store.Find(a->Id()), nullptr);
  ASSERT_NE(store.Find(b->Id()), nullptr);  // touched now
  // The Find above reset b's idle time, so b is now idle for exactly 3600 seconds. That is still
  // kept; only a longer time is collected.
  clock->SetUnix(3701 + 3600);
  EXPECT_EQ(store.Collect(), 0u);
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(a->Id().size(), 64u);
}

// A session asked for but given nothing is never kept and sets no cookie; the first value
// keeps it (once) and announces it.
TEST(Sessions, KeptOnlyOnceSomethingIsStored) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetUnix(100);
  SessionStore store("sid", 3600, clock);
  Response resp;
  Request req;
  // The session needs both pointers: the store to enter itself in and the response to put its
  // cookie on when the first value is set.
  req.sessions = &store;
  req.response = &resp;
  auto s = req.StartSession();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Has("x"));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(store.Find(s->Id()), nullptr);
  EXPECT_EQ(resp.Header("Set-Cookie"), "");
  s->Set("x", 1);
  s->Set("y", 2);
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.Find(s->Id()), s);
  EXPECT_EQ(resp.Header("Set-Cookie"), "sid=" + s->Id() + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(std::count_if(resp.headers.begin(), resp.headers.end(), [](auto& h) { return h.first == "Set-Cookie"; }), 1);

  // The next request of that browser resumes it and sets no cookie.
  Response again;
  Request next;
  next.sessions = &store;
  next.response = &again;
  // The session cookie is found by name even when another cookie stands before it.
  next.headers = {{"Cookie", "other=1; sid=" + s->Id()}};
  EXPECT_EQ(next.StartSession(), s);
  EXPECT_EQ(again.Header("Set-Cookie"), "");
}

// At the cap the session unused longest goes, one without a login before any with one.
TEST(Sessions, CapEvictsTheOldestIdleSessionWithoutALoginFirst) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetUnix(100);
  // The last argument is the cap: with three sessions held, creating a fourth evicts one.
  SessionStore store("sid", 3600, clock, 3);
  auto logged_in = store.Create();
  // A session counts as logged in when it holds a value under this key.
  logged_in->Set(kCurrentAccessTokenKey, std::string("token"));
  clock->SetUnix(200);
  auto a = store.Create();
  clock->SetUnix(300);
  auto b = store.Create();
  clock->SetUnix(400);
  // By age alone logged_in, last used at 100, would go. Its login spares it, so a, last used at
  // 200, is chosen.
  auto c = store.Create();  // a goes: the oldest without a login
  EXPECT_EQ(store.Count(), 3u);
  EXPECT_FALSE(store.HoldsLogin(a->Id()));
  EXPECT_EQ(store.Find(a->Id()), nullptr);
  EXPECT_TRUE(store.HoldsLogin(logged_in->Id()));
  clock->SetUnix(500);
  // Find counts as use and moves b from 300 to 500, which leaves c at 400 as the next to go.
  ASSERT_NE(store.Find(b->Id()), nullptr);  // b is used again, so c is now the oldest idle
  clock->SetUnix(600);
  store.Create();
  EXPECT_EQ(store.Find(c->Id()), nullptr);
  EXPECT_NE(store.Find(b->Id()), nullptr);
  EXPECT_TRUE(store.HoldsLogin(logged_in->Id()));
  // A logout ends the login the push channel relies on.
  logged_in->Delete(kCurrentAccessTokenKey);
  EXPECT_FALSE(store.HoldsLogin(logged_in->Id()));
  EXPECT_FALSE(store.HoldsLogin("no-such-session"));
}

// A logout ends the login in every browser's session and leaves their other values alone.
TEST(Sessions, DeleteFromAllRemovesTheKeyFromEverySession) {
  SessionStore store("sid", 3600);
  auto a = store.Create(), b = store.Create(), c = store.Create();
  a->Set(kCurrentAccessTokenKey, std::string("token-a"));
  b->Set(kCurrentAccessTokenKey, std::string("token-b"));
  b->Set("theme", std::string("dark"));
  store.DeleteFromAll(kCurrentAccessTokenKey);
  // c never had the key, so the removal must also cope with sessions that lack it.
  for (const auto& s : {a, b, c}) EXPECT_FALSE(store.HoldsLogin(s->Id()));
  EXPECT_EQ(b->Get<std::string>("theme").value_or(""), "dark");
  // Only the key is removed; the sessions stay in the store, even those left without any value.
  EXPECT_EQ(store.Count(), 3u);
}

// Only the app-signature checks may need the body; token checks run on the head.
TEST(Filters, WhichRequestsCheckTheSignature) {
  // The method matters as much as the path: POST /api/account is true and GET is false.
  // /api/accounts shows that a shared beginning is not a match.
  struct Case {
    std::string method, path;
    bool signature;
  } cases[] = {
      {"POST", "/api/oauth/token", true},     {"POST", "/api/users/password", true},
      {"POST", "/api/account", true},         {"POST", "/api/account/", true},
      {"PUT", "/api/account/verify", true},   {"POST", "/api/account/email_check", true},
      {"GET", "/api/account", false},         {"PUT", "/api/account/password", false},
      {"GET", "/api/accounts", false},        {"POST", "/api/contacts", false},
      {"GET", "/api/oauth2/urls", false},     {"GET", "/", false},
      {"POST", "/api/emails/send", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChecksSignature(c.method, c.path), c.signature) << c.method << " " << c.path;
}

// The id is taken as a Unicode code point and appended in UTF-8. For 233 the upper bits give 0xC0
// + 3 = 0xC3 and the lower six give 0x80 + 41 = 0xA9. Ids that are no valid character get the
// replacement character U+FFFD, bytes EF BF BD, instead of an error.
TEST(Sessions, PassphraseKeyCarriesTheIdAsOneCharacter) {
  struct Case {
    int64_t id;
    std::string key;
  } cases[] = {
      {65, "passphrase_A"},                           // one byte
      {233, "passphrase_\xC3\xA9"},                   // two bytes
      {0x20AC, "passphrase_\xE2\x82\xAC"},            // three bytes
      {0x1F600, "passphrase_\xF0\x9F\x98\x80"},       // four bytes
      {0xD800, "passphrase_\xEF\xBF\xBD"},            // a surrogate is no character
      {0x110000, "passphrase_\xEF\xBF\xBD"},          // beyond Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(PassphraseSessionKey(c.id), c.key) << c.id;
  // Not the decimal digits: ids 1 and 49 ("1") differ from each other and from "passphrase_1".
  EXPECT_NE(PassphraseSessionKey(1), "passphrase_1");
  // Code point 49 is the digit "1", so this id does give the text that id 1 must not give.
  EXPECT_EQ(PassphraseSessionKey(49), "passphrase_1");
}

}  // namespace
}  // namespace kez::http
