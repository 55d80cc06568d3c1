// Handlers of the web application's page, the address-book picture download, the session's
// passphrase key and the mail-server registry, over real sockets against a running server (and
// the fake service for the registry).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/email_servers_controller.h"
#include "api/main_controller.h"
#include "api/passphrase_session.h"
#include "fakes/fake_service.h"
#include "http_answer.h"
#include "http/request.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/session.h"
#include "http/templates.h"
#include "net/http_client.h"
#include "push/hub.h"
#include "service/api_sdk.h"
#include "support/contacts_fixture.h"
#include "util/clock.h"
#include "util/log.h"

namespace kez::api {
namespace {

using nlohmann::json;

using Answer = kez::testing::HttpAnswer;

// Sends curl requests for the page, avatar and mail-server routes to a server running inside the
// test process; the settings-text and passphrase tests call their functions directly instead.
// FrontHandlers owns the hub, router and server: a test prepares its files and contacts, calls
// Start to bind the routes and learn the port, then builds addresses with Url. RegistryHandlers
// puts a fake service behind the handlers and calls Start itself, once that service is configured
// and a login is stored. The current login lives in the store, outside the fixture, so teardown
// clears it.
class FrontHandlers : public contacts::testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    log::SetConsole(false);
    std::filesystem::create_directories(dir_ / "views");
    std::filesystem::create_directories(dir_ / "conf");
    // The fields are printed between bars so that a test can compare the whole body. The stream is
    // a temporary, so the file is closed when this statement ends.
    std::ofstream(dir_ / "views" / "index.tpl")
        << "site={{.Website}}|email={{.Email}}|version={{.version}}|commit={{.CommitId}}|conf={{.EmberConf}}";
    hub_thread_ = std::jthread([this](std::stop_token st) { hub_.Run(st); });
  }
  void TearDown() override {
    // The server was given hub_, so it is stopped and destroyed before the hub's thread ends. A
    // test that never called Start has no server here.
    if (server_) server_->Stop();
    server_.reset();
    // Assigning an empty jthread requests a stop on the old one and joins it, so hub_.Run has
    // returned before the base teardown.
    hub_thread_ = {};
    store::ClearOauthAccessToken();
    log::SetConsole(true);
    ContactsTest::TearDown();
  }
  // One curl call (options and address as shell text).
  Answer Curl(const std::string& args) { return kez::testing::Curl(args, dir_); }
  IndexPageSettings Page() {
    IndexPageSettings page;
    // Only the name is set here; a test that wants settings writes the file, and without it the
    // page gets an empty configuration.
    page.settings_file = dir_ / "conf" / "ember.json";
    page.placeholders = {{"{{google_client_id}}", "google-id"}, {"{{twitter_client_secret}}", ""},
                         {"{{email_per_page}}", "50"}};
    page.version = "2.2.3";
    return page;
  }
  // A server with the handlers bound; the bearer token "good" logs in for an hour (its session
  // then holds the login, as the real token check does).
  void Start(IndexPageSettings page) {
    ASSERT_TRUE(BindMainRoutes(router_, std::move(page)));
    ASSERT_TRUE(BindAddressBookContactsRoutes(router_));
    ASSERT_TRUE(BindEmailServersRoutes(router_));
    http::ServerSettings s;
    // Port 0 lets the system pick a free port, so the real number can be read from Port() only
    // after Start has succeeded.
    s.port = 0;
    s.static_dir = dir_ / "static";
    s.views_dir = dir_ / "views";
    s.app = {"appid", "secret"};
    http::TokenCheck check;
    check.check_table = [](const std::string& authorization) {
      if (authorization != "Bearer good") return false;
      // The login made by the test (with the service's tokens) stays the current one.
      store::OauthAccessToken t;
      if (auto current = store::GetCurrentOauthAccessToken()) t = *current;
      t.Id = 1;
      t.ResourceOwnerId = 7;
      t.ClientToken = "good";
      // The login is dated anew at each accepted check, so its 3600 seconds cannot run out during
      // a test.
      t.CreatedAt = static_cast<int>(std::time(nullptr));
      t.ExpiresIn = 3600;
      store::SetCurrentOauthAccessToken(t);
      return true;
    };
    server_ = std::make_unique<http::Server>(s, hub_, router_, check);
    ASSERT_TRUE(server_->Start());
    port_ = std::to_string(server_->Port());
  }
  // The single quotes are for the shell, because Curl takes its arguments as shell text.
  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + port_ + path + "'"; }
  // The cookie of a session in which a token check has stored the login.
  std::string LoginCookie() {
    // The request serves only to make the server run the token check and answer with Set-Cookie.
    // Cutting at the first semicolon turns "name=abc; Path=/" into "name=abc", the form that
    // curl's -b option sends back.
    auto a = Curl(Url("/api/email_addresses") + " -H 'Authorization: Bearer good'");
    auto cookie = a.Header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  push::Hub hub_;
  http::Router router_;
  std::jthread hub_thread_;
  // Declared after the hub and router it is built with, so it is destroyed before them even if
  // teardown did not reset it.
  std::unique_ptr<http::Server> server_;
  std::string port_;
};

TEST_F(FrontHandlers, SettingsTextIsFilledForTheHostAndEscaped) {
  auto page = Page();
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"endpoint and host", R"({"api":"{{api_endpoint}}","host":"{{api_endpoint_host}}"})",
       "%7B%22api%22%3A%22http%3A%2F%2F127.0.0.1%3A59269%22%2C%22host%22%3A%22127.0.0.1%3A59269%22%7D"},
      {"callback inside a longer word", "x_oauth_callback_url_y", "x_http%3A%2F%2F127.0.0.1%3A59269_y"},
      {"blank and quote", "a b\"", "a+b%22"},
      {"client id and no secret", "{{google_client_id}}/{{twitter_client_secret}}/{{email_per_page}}", "google-id%2F%2F50"},
      {"empty scope gets the mail scope", R"({"scope":""})", "%7B%22scope%22%3A%22https%3A%2F%2Fmail.google.com%2F%22%7D"},
      {"a set scope stays", R"({"scope":"x"})", "%7B%22scope%22%3A%22x%22%7D"},
      {"no settings file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WebAppSettingsForPage(c.text, "127.0.0.1:59269", page), c.want) << c.name;
}

TEST_F(FrontHandlers, PageIsRenderedWithTheSettingsAndNoCacheHeaders) {
  std::ofstream(dir_ / "conf" / "ember.json") << R"({"api":"{{api_endpoint}}"})";
  Start(Page());
  auto a = Curl(Url("/"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(a.Header("Pragma"), "no-cache");
  EXPECT_EQ(a.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
  EXPECT_EQ(a.body, "site=http://127.0.0.1:" + port_ + "|email=|version=2.2.3|commit=2.2.3|conf=" +
                        net::QueryEscape(R"({"api":"http://127.0.0.1:)" + port_ + R"("})"));

  // The file is removed while the server runs, which shows that the settings are read for each
  // request and not kept from the start. A missing file still gives a page, with nothing after
  // "conf=".
  std::filesystem::remove(dir_ / "conf" / "ember.json");
  a = Curl(Url("/"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("|conf="), std::string::npos);
  EXPECT_EQ(a.body.substr(a.body.find("|conf=")), "|conf=");
  EXPECT_EQ(Curl("-X POST " + Url("/")).status, 405);
}

TEST_F(FrontHandlers, AvatarNeedsALoginAndIsSentAsAJpgDownload) {
  const auto png = dir_ / "pic.png";
  // The length is passed explicitly because the text holds zero bytes, at which a plain C string
  // would end. Eight signature bytes, four length bytes and "IHDR" make the 16 that Content-Length
  // must report.
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  auto with_picture = Entry("Ann", "Lee", "ann@example.com", "", png.string());
  auto without = Entry("Bob", "Ray", "bob@example.com");
  auto gone = Entry("Cy", "Dee", "cy\"x@example.com", "", (dir_ / "missing.jpg").string());
  Start(Page());

  auto refused = Curl(Url("/address_book_avatar/preview/" + std::to_string(with_picture.Id)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["error"], "invalid_access_token");

  const std::string cookie = " -b '" + LoginCookie() + "'";
  auto a = Curl(Url("/address_book_avatar/preview/" + std::to_string(with_picture.Id)) + cookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "image/png");
  // The download name is the contact's address plus ".jpg" even for this PNG, while Content-Type
  // names the real format.
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"ann@example.com.jpg\"");
  EXPECT_EQ(a.Header("Content-Length"), "16");
  EXPECT_EQ(a.Header("Cache-Control"), "must-revalidate");
  EXPECT_EQ(a.body.size(), 16u);

  // Two kinds of 404 are told apart: an unknown contact has an empty body, while a known contact
  // whose picture is unset or missing on disk gets JSON with the stored path in "Path".
  auto unknown = Curl(Url("/address_book_avatar/preview/999999") + cookie);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  auto not_a_number = Curl(Url("/address_book_avatar/preview/abc") + cookie);
  EXPECT_EQ(not_a_number.status, 404);

  auto no_picture = Curl(Url("/address_book_avatar/preview/" + std::to_string(without.Id)) + cookie);
  EXPECT_EQ(no_picture.status, 404);
  auto body = json::parse(no_picture.body);
  EXPECT_EQ(body["Path"], "");
  EXPECT_TRUE(body["Err"].is_number());

  auto missing = Curl(Url("/address_book_avatar/preview/" + std::to_string(gone.Id)) + cookie);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["Path"], (dir_ / "missing.jpg").string());
}

TEST_F(FrontHandlers, PassphraseKeyOfTheSession) {
  http::SessionStore store("kez_session", 3600, Clock::System(), 100);
  http::Response resp;
  http::Request req;
  req.sessions = &store;
  req.response = &resp;
  SavePassphraseInSession(req, 65, "secret");
  auto session = req.StartSession();
  ASSERT_TRUE(session);
  // The id is used as a character code, not as decimal digits: 65 is "A", hence "passphrase_A".
  EXPECT_EQ(session->Get<std::string>("passphrase_A").value_or(""), "secret");
  EXPECT_EQ(PassphraseFromSession(req, 65), "secret");

  // Ids that are no character share one key.
  SavePassphraseInSession(req, 0x110000, "high");
  SavePassphraseInSession(req, 0xD800, "surrogate");
  // 0x110000 lies just past the last Unicode code point and 0xD800 is a surrogate, so both turn
  // into U+FFFD, the bytes EF BF BD. The second save therefore overwrites the first, and -5 reads
  // the same entry.
  EXPECT_EQ(session->Get<std::string>("passphrase_\xEF\xBF\xBD").value_or(""), "surrogate");
  EXPECT_EQ(PassphraseFromSession(req, -5), "surrogate");

  // Saving an empty passphrase removes the key instead of storing an empty value.
  SavePassphraseInSession(req, 65, "");
  EXPECT_FALSE(session->Get<std::string>("passphrase_A"));
  EXPECT_EQ(PassphraseFromSession(req, 65), "");
}

class RegistryHandlers : public FrontHandlers {
 protected:
  // The order matters: the fake service must run before its certificate file and address can be
  // set, and the login must be stored before the first request, because the token check in Start
  // copies the current login and so keeps the service's tokens.
  void SetUp() override {
    FrontHandlers::SetUp();
    auto started = fakes::FakeService::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    fake_ = std::move(*started);
    net::SetCaFile(fake_->CaFile());
    service::ClearApiConfig();
    ASSERT_TRUE(service::SetApiConfig(fake_->BaseUrl(), fakes::FakeService::kClientId, fakes::FakeService::kClientSecret));
    auto tokens = fake_->Login();
    LogIn(7, tokens.access, tokens.refresh);
    Start(Page());
  }
  // The base teardown stops the server first, so no handler can still be calling the fake service
  // when it is destroyed. The service settings and CA file are held outside the fixture and are
  // reset for the next test.
  void TearDown() override {
    FrontHandlers::TearDown();
    fake_.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& form = "") {
    std::string args = "-X " + method + " " + Url(path) + " -H 'Authorization: Bearer good'";
    if (!form.empty()) args += " --data '" + form + "'";
    return Curl(args);
  }
  // Matches a part of the path, so "email_servers" counts calls for the list as well as for single
  // records.
  size_t ServiceCalls(const std::string& path_part) {
    size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.path.find(path_part) != std::string::npos;
    return n;
  }
  std::unique_ptr<fakes::FakeService> fake_;
};

TEST_F(RegistryHandlers, InvalidServersAreRefusedBeforeAnyServiceCall) {
  // Valid except for the missing port, so the first three cases differ in the port alone.
  const std::string good = "email=a@example.com&server_type=imap&hostname=imap.example.com&ssl_level=&username=a";
  struct Case {
    const char* name;
    std::string form;
  } cases[] = {
      {"no port", good},
      {"port not a number", good + "&port=abc"},
      {"port zero", good + "&port=0"},
      {"not an address", "email=nope&server_type=imap&hostname=h&port=993&username=a"},
      {"no host name", "email=a@example.com&server_type=imap&port=993&username=a"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/api/email_servers", c.form);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(json::parse(a.body)["error"], "validation_error") << c.name;
    auto put = Call("PUT", "/api/email_servers/3", c.form);
    EXPECT_EQ(put.status, 401) << c.name;
  }
  // Checked after the loop, so it covers the POST and the PUT of every case.
  EXPECT_EQ(ServiceCalls("email_servers"), 0u);
}

TEST_F(RegistryHandlers, ServersPassThroughToTheService) {
  auto before = Call("GET", "/api/email_servers");
  ASSERT_EQ(before.status, 200) << before.body;
  // The list is compared by growth, so the test does not depend on how many servers the fake
  // service starts with.
  const size_t listed = json::parse(before.body)["email_servers"].size();
  // The unusual type and the empty ssl_level must come back unchanged: the handler forwards them
  // without checking them against known values.
  auto added = Call("POST", "/api/email_servers",
                    "email=a@example.com&server_type=odd-type&hostname=imap.example.com&ssl_level=&port=993&username=a");
  ASSERT_EQ(added.status, 201) << added.body;
  auto record = json::parse(added.body)["email_server"];
  EXPECT_EQ(record["server_type"], "odd-type");
  EXPECT_EQ(record["ssl_level"], "");
  EXPECT_EQ(record["port"], 993);
  const int64_t id = record["id"];

  auto all = Call("GET", "/api/email_servers");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(json::parse(all.body)["email_servers"].size(), listed + 1);

  auto one = Call("GET", "/api/email_servers/" + std::to_string(id));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json::parse(one.body)["email_server"]["hostname"], "imap.example.com");

  auto put = Call("PUT", "/api/email_servers/" + std::to_string(id),
                  "email=a@example.com&server_type=smtp&hostname=smtp.example.com&port=465&username=a");
  EXPECT_EQ(put.status, 204);
  EXPECT_EQ(put.body, "");
  // The 204 answer has no body, so the change is confirmed by reading the record again.
  EXPECT_EQ(json::parse(Call("GET", "/api/email_servers/" + std::to_string(id)).body)["email_server"]["port"], 465);

  // An id that is not a number is not stopped by the handler: it reaches the service as 0, which
  // the call count proves.
  auto bad_id = Call("GET", "/api/email_servers/x");
  EXPECT_NE(bad_id.status, 200);
  EXPECT_EQ(ServiceCalls("email_servers/0"), 1u);

  auto del = Call("DELETE", "/api/email_servers/" + std::to_string(id));
  EXPECT_EQ(del.status, 204);
  // The second delete finds no record, and its 404 arrives with an empty body.
  auto again = Call("DELETE", "/api/email_servers/" + std::to_string(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
}

}  // namespace
}  // namespace kez::api
