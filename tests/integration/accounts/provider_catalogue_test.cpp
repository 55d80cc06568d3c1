// The provider catalogue and the configuration lookup against the fake service: the popular
// providers' synchronisation, the lookup order (catalogue, then service, then the guess) and the
// OAuth provider key of an address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/provider_catalogue.h"
#include "accounts/provider_config.h"
#include "db/entity.h"
#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "service/api_sdk.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/mail_store_tables.h"
#include "store/oauth_access_token.h"
#include "support/fake_service_login.h"
#include "support/temp_database.h"
#include "util/encoding.h"

namespace kez::accounts {
namespace {

using nlohmann::json;
using fakes::FakeService;

// Builds one server row in the service's JSON form. The port defaults to 993, so the imap rows
// leave it out while the smtp rows pass 465 or 587. The id is the service's own, which the tests
// read back as ServerId.
json Server(int id, int provider, const std::string& type, const std::string& host, int port = 993) {
  return {{"id", id},       {"email_provider_provider_id", provider}, {"server_type", type}, {"host", host},
          {"port", port},   {"socket_type", "SSL/TLS"},                {"authentications", "password-cleartext"},
          {"usernames", "%EMAILADDRESS%"}, {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", "2024-01-01T00:00:00Z"}};
}
json Domain(int id, int provider, const std::string& name) {
  return {{"id", id}, {"email_provider_provider_id", provider}, {"name", name},
          {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", "2024-01-01T00:00:00Z"}};
}
// The device ("any", "web", "ios") and the type ("both", "incoming", "outgoing") decide whether
// and where GetInstructionsForWeb shows the text.
json Instruction(int id, int provider, const std::string& device, const std::string& type, const std::string& text) {
  return {{"id", id}, {"email_provider_provider_id", provider}, {"device_type", device}, {"server_type", type},
          {"content", text}, {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", "2024-01-01T00:00:00Z"}};
}
// One entry has the same shape in both uses: as an element of the popular list and alone as the
// answer to a configuration request. Instructions sit inside the provider object, while domains
// and servers stand beside it.
json Entry(int id, const std::string& name, json domains, json servers, json instructions = json::array()) {
  return {{"provider", {{"id", id}, {"name", name}, {"popular", true}, {"created_at", "2024-01-01T00:00:00Z"},
                        {"updated_at", "2024-01-01T00:00:00Z"}, {"instructions", instructions}}},
          {"domains", domains},
          {"servers", servers}};
}

// Each test gets its own database and its own fake service, so row counts and request counts start
// afresh with every test.
class CatalogueTest : public ::testing::Test {
 protected:
  // The order matters: the tables are registered before the schema is synchronised, and the login
  // comes last because it needs the running fake. An ASSERT that fails here ends SetUp, and the
  // test body is then skipped, but TearDown still runs.
  void SetUp() override {
    db_ = std::make_unique<kez::testing::TempDatabase>("kez-catalogue");
    ASSERT_TRUE(db_->opened());
    ASSERT_TRUE(store::RegisterMailStoreTables());
    ASSERT_TRUE(db::Register(store::KezUser::Table()));
    ASSERT_TRUE(db::Register(store::OauthAccessToken::Table()));
    ASSERT_TRUE(store::RegisterEmailProviderTables());
    ASSERT_TRUE(db::SyncSchema());
    auto started = FakeService::Start();
    ASSERT_TRUE(started) << started.error().message;
    fake = std::move(*started);
    // A fatal failure inside a helper only returns from that helper. The wrapper makes it end
    // SetUp too, so no test runs half logged in.
    ASSERT_NO_FATAL_FAILURE(kez::testing::LogInToFakeService(*fake, 7));
  }
  // Token, API configuration and CA file are reset through free functions because they are not
  // held by the fixture's members; left alone, they could reach the next test in the same process.
  // The database goes last. After a failed SetUp the pointers may be null, and reset() accepts
  // that.
  void TearDown() override {
    store::ClearOauthAccessToken();
    fake.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
    db_.reset();
  }

  template <class T>
  size_t Rows() {
    return db::GetEvery<T>({})->size();
  }
  // Counts since the fake started, so the lookup test works with differences. The popular list has
  // another path, "email_configuration/popular", and is not counted.
  size_t ConfigurationCalls() {
    size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.path.starts_with("email_configuration_with_provider/");
    return n;
  }
  // Goes from the domain name to its local row Id, from there to the linked servers, and returns
  // their service ids. An unknown domain and a domain without links both give an empty list.
  std::vector<int> LinkedServerIds(const std::string& domain) {
    std::vector<int> ids;
    auto d = store::GetEmailProviderDomainByName(domain);
    if (!d) return ids;
    auto servers = store::GetEmailProviderServersByDomainId(d->Id);
    if (!servers) return ids;
    for (const auto& s : *servers) ids.push_back(s.ServerId);
    // Sorted so that the comparisons don't depend on the order in which the links are read.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<kez::testing::TempDatabase> db_;
  std::unique_ptr<FakeService> fake;
};

TEST_F(CatalogueTest, PopularProvidersSynchroniseAndKeepWhatIsStored) {
  fake->SetPopularProviders(
      json::array({Entry(1, "googlemail.com", {Domain(11, 1, "gmail.com"), Domain(12, 1, "googlemail.com")},
                         {Server(101, 1, "imap", "imap.gmail.com"), Server(102, 1, "smtp", "smtp.gmail.com", 465)},
                         {Instruction(501, 1, "any", "both", "Turn on IMAP"),
                          Instruction(502, 1, "web", "outgoing", "Use an app password"),
                          Instruction(503, 1, "ios", "incoming", "Phone text")}),
                   Entry(2, "outlook.com", {Domain(21, 2, "outlook.com")}, {Server(201, 2, "imap", "outlook.office365.com")})})
          .dump());
  SyncPopularEmailProviders();
  EXPECT_EQ(Rows<store::EmailProviderProvider>(), 2u);
  // Every server of an entry is linked to every domain of the same entry: two servers and two
  // domains give googlemail.com the same pair as gmail.com.
  EXPECT_EQ(LinkedServerIds("gmail.com"), (std::vector<int>{101, 102}));
  EXPECT_EQ(LinkedServerIds("googlemail.com"), (std::vector<int>{101, 102}));
  EXPECT_EQ(LinkedServerIds("outlook.com"), (std::vector<int>{201}));
  auto google = *store::GetEmailProviderProviderByServerId(1);
  // "both" then "outgoing": the later row wins its direction; the phone's text is not the web's.
  EXPECT_EQ(GetInstructionsForWeb(google), std::make_pair(std::string("Turn on IMAP"), std::string("Use an app password")));

  // The next list renames the provider, gives gmail.com a new service id, adds a domain, a new
  // server and drops one instruction.
  fake->SetPopularProviders(
      json::array({Entry(1, "Gmail", {Domain(13, 1, "gmail.com"), Domain(14, 1, "gmail.example")},
                         {Server(101, 1, "imap", "imap.gmail.com"), Server(103, 1, "smtp", "smtp2.gmail.com", 587)},
                         {Instruction(501, 1, "any", "both", "Turn on IMAP first"), Instruction(503, 1, "ios", "incoming", "Phone text")})})
          .dump());
  SyncPopularEmailProviders();
  // A stored provider keeps its first name although the second list calls it "Gmail". The OAuth
  // key depends on this name: "googlemail.com" maps to "google", as the names table of the OAuth
  // test shows.
  EXPECT_EQ(store::GetEmailProviderProviderByServerId(1)->Name, "googlemail.com");
  auto gmail = *store::GetEmailProviderDomainByName("gmail.com");
  // The domain is matched by name and its service id moves from 11 to 13. The local row survives,
  // since the links to 101 and 102 made by the first run still hang on it.
  EXPECT_EQ(gmail.ServerId, 13);
  EXPECT_EQ(gmail.EmailProviderProviderServerId, 1);
  // The new server joins both domains of this run; the stored one gets no link to the new domain.
  EXPECT_EQ(LinkedServerIds("gmail.com"), (std::vector<int>{101, 102, 103}));
  EXPECT_EQ(LinkedServerIds("gmail.example"), (std::vector<int>{103}));
  // The four are 101, 102 and 201 from the first run and 103 from the second. Servers 102 and 201
  // are absent from the second list and stay all the same.
  EXPECT_EQ(Rows<store::EmailProviderServer>(), 4u);
  // Instructions, unlike servers, are removed when the provider's new list no longer holds them.
  EXPECT_FALSE(store::GetEmailProviderInstructionByServerId(502));
  EXPECT_EQ(store::GetEmailProviderInstructionByServerId(501)->Content, "Turn on IMAP first");
  EXPECT_TRUE(store::GetEmailProviderInstructionByServerId(503));
  // With 502 gone, the "both" text fills the two directions. The provider copy was taken before
  // the second run, so the new text shows that instructions are looked up at the time of the call.
  EXPECT_EQ(GetInstructionsForWeb(google), std::make_pair(std::string("Turn on IMAP first"), std::string("Turn on IMAP first")));

  // A refusing service changes nothing; a renewed service token is kept.
  size_t domains = Rows<store::EmailProviderDomain>();
  fake->Override("GET", "email_configuration/popular", 500, R"({"error":"x"})", 1);
  SyncPopularEmailProviders();
  // Still four domains: gmail.com, googlemail.com, outlook.com and gmail.example.
  EXPECT_EQ(Rows<store::EmailProviderDomain>(), domains);
  // Makes the service refuse the token once, so the synchronisation has to renew it. The stored
  // token must then equal the fake's current one, or later calls would go out with the old one.
  fake->RejectNextAuthorized();
  SyncPopularEmailProviders();
  EXPECT_EQ(store::GetKezAPIAccessToken().first, fake->CurrentTokens().access);
}

// The cases share one database and run in order, and each uses up its domain's first lookup. A new
// case therefore needs a domain that no earlier case has asked for, unless it is meant to be
// answered locally.
TEST_F(CatalogueTest, LookupOrderCatalogueThenServiceThenGuess) {
  fake->SetPopularProviders(
      json::array({Entry(1, "googlemail.com", {Domain(11, 1, "gmail.com")},
                         {Server(101, 1, "imap", "imap.gmail.com"), Server(102, 1, "smtp", "smtp.gmail.com", 465)}),
                   Entry(4, "example-mail.net", {Domain(41, 4, "example-mail.net")},
                         {Server(401, 4, "imap", "imap.example-mail.net"), Server(402, 4, "smtp", "smtp.example-mail.net", 587)})})
          .dump());
  SyncPopularEmailProviders();
  // The answer carries no domains, yet the domain is cached afterwards: its row is made from the
  // name that was asked for.
  fake->SetEmailConfiguration("both.example", 201,
                              Entry(5, "both.example", json::array(), {Server(501, 5, "imap", "imap.both.example"),
                                                                       Server(502, 5, "smtp", "smtp.both.example", 587)})
                                  .dump());
  fake->SetEmailConfiguration("imaponly.example", 201,
                              Entry(6, "imaponly.example", json::array(), {Server(601, 6, "imap", "in.imaponly.example")}).dump());
  fake->SetEmailConfiguration("twoimap.example", 201,
                              Entry(7, "twoimap.example", json::array(),
                                    {Server(701, 7, "imap", "first.twoimap.example"), Server(702, 7, "imap", "second.twoimap.example")})
                                  .dump());
  // A server with an empty type fits neither direction, so the answer is as good as none: both
  // directions are guessed and nothing is cached.
  fake->SetEmailConfiguration("untyped.example", 201,
                              Entry(8, "untyped.example", json::array(), {Server(801, 8, "", "x.untyped.example")}).dump());
  fake->SetEmailConfiguration("unknown.example", 404, R"({"error":"not_found","error_description":"no"})");
  // A domain served by servers the catalogue already holds from another domain.
  fake->SetEmailConfiguration("alias.example", 201,
                              Entry(4, "example-mail.net", json::array(),
                                    {Server(401, 4, "imap", "imap.example-mail.net"), Server(402, 4, "smtp", "smtp.example-mail.net", 587)})
                                  .dump());

  // The host and port members describe the map form, which holds one server per direction. The
  // list form keeps all candidates, so the two differ for twoimap.example: the map has only the
  // second host, the list has both.
  struct Case {
    const char* name;
    std::string domain;
    std::string in_host;
    int in_port;
    std::string out_host;
    int out_port;
    size_t service_calls;   // on the first lookup
    bool cached_afterwards;  // a second lookup stays local
    std::vector<std::string> in_list;  // incoming candidates of the list form
  } cases[] = {
      {"catalogue", "gmail.com", "imap.gmail.com", 993, "smtp.gmail.com", 465, 0, true, {"imap.gmail.com"}},
      {"catalogue in capitals", "GMail.COM", "imap.gmail.com", 993, "smtp.gmail.com", 465, 0, true, {"imap.gmail.com"}},
      {"service", "both.example", "imap.both.example", 993, "smtp.both.example", 587, 1, true, {"imap.both.example"}},
      {"service then guess", "ImapOnly.Example", "in.imaponly.example", 993, "mail.imaponly.example", 465, 1, true,
       {"in.imaponly.example"}},
      {"later server wins", "twoimap.example", "second.twoimap.example", 993, "mail.twoimap.example", 465, 1, true,
       {"first.twoimap.example", "second.twoimap.example"}},
      {"untyped answer is guessed", "untyped.example", "mail.untyped.example", 993, "mail.untyped.example", 465, 1, false,
       {"mail.untyped.example"}},
      {"service refuses", "unknown.example", "mail.unknown.example", 993, "mail.unknown.example", 465, 1, false,
       {"mail.unknown.example"}},
      {"known servers reused", "alias.example", "imap.example-mail.net", 993, "smtp.example-mail.net", 587, 1, true,
       {"imap.example-mail.net"}},
  };
  // Each case looks up three times: the map form, the list form, and the map form again, which has
  // to agree with the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = ConfigurationCalls();
    size_t servers = Rows<store::EmailProviderServer>();
    auto map = GetEmailProviderConfigByKezApi(c.domain);
    ASSERT_TRUE(map) << map.error().message;
    EXPECT_EQ(ConfigurationCalls() - calls, c.service_calls);
    const auto& in = map->at("incoming");
    const auto& out = map->at("outgoing");
    EXPECT_EQ(in.Host, c.in_host);
    EXPECT_EQ(in.Port, c.in_port);
    // The answer names the direction here, whereas the service's rows say "imap" or "smtp".
    EXPECT_EQ(in.ServerType, "Incoming");
    EXPECT_EQ(out.Host, c.out_host);
    EXPECT_EQ(out.Port, c.out_port);
    EXPECT_EQ(out.ServerType, "Outgoing");
    // Servers 401 and 402 came with the popular list, so this lookup adds no server rows and only
    // links the stored ones to the new domain.
    if (std::string(c.name) == "known servers reused") {
      EXPECT_EQ(Rows<store::EmailProviderServer>(), servers);
      EXPECT_EQ(LinkedServerIds("alias.example"), (std::vector<int>{401, 402}));
    }

    // The list form answers the same candidates; a second lookup asks the service again only
    // when nothing was cached.
    calls = ConfigurationCalls();
    auto lists = GetEmailProviderConfigsByKezApi(c.domain);
    ASSERT_TRUE(lists) << lists.error().message;
    EXPECT_EQ(ConfigurationCalls() - calls, c.cached_afterwards ? 0u : 1u);
    std::vector<std::string> hosts;
    for (const auto& s : lists->first) hosts.push_back(s.Host);
    EXPECT_EQ(hosts, c.in_list);
    ASSERT_FALSE(lists->second.empty());
    // The last outgoing candidate is the one the map form chose, in line with the later server
    // winning.
    EXPECT_EQ(lists->second.back().Host, c.out_host);
    auto again = GetEmailProviderConfigByKezApi(c.domain);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("incoming").Host, c.in_host);
    EXPECT_EQ(again->at("outgoing").Port, c.out_port);
  }
  // The service was asked in lower case, and the cache holds the lower-case name.
  EXPECT_TRUE(store::GetEmailProviderDomainByName("imaponly.example"));
  EXPECT_FALSE(store::GetEmailProviderDomainByName("ImapOnly.Example"));
  // A refusal leaves no domain row, so a guess is never kept here and the next lookup asks the
  // service again.
  EXPECT_FALSE(store::GetEmailProviderDomainByName("unknown.example"));

  // A cached domain without servers answers nothing, and no error.
  store::EmailProviderDomain bare{0, "bare.example", 0, 9, "", ""};
  ASSERT_TRUE(store::AddEmailProviderDomain(bare));
  // Finding the domain row ends the lookup even if no server is linked to it; neither the
  // service's answer nor a guess fills the gap. The map then has no "incoming" key, so a caller
  // has to check before using at().
  auto none = GetEmailProviderConfigByKezApi("bare.example");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_lists = GetEmailProviderConfigsByKezApi("bare.example");
  ASSERT_TRUE(no_lists);
  EXPECT_TRUE(no_lists->first.empty() && no_lists->second.empty());
}

TEST_F(CatalogueTest, OauthProviderOfAddressAndName) {
  fake->SetPopularProviders(
      json::array({Entry(1, "googlemail.com", {Domain(11, 1, "gmail.com")}, {Server(101, 1, "imap", "imap.gmail.com")})}).dump());
  SyncPopularEmailProviders();
  // The address's domain says nothing about Yahoo; the key has to come from the provider name
  // "yahoo.com" in this answer.
  fake->SetEmailConfiguration("ymail.example", 201,
                              Entry(3, "yahoo.com", json::array(), {Server(301, 3, "imap", "imap.mail.yahoo.com")}).dump());
  fake->SetEmailConfiguration("nobody.example", 404, R"({"error":"not_found"})");
  struct Case {
    const char* address;
    bool ok;
    const char* want;  // key, or the error text
  } cases[] = {
      {"a@gmail.com", true, "google"},
      {"b@ymail.example", true, "yahoo"},
      {"c@nobody.example", false, "provider info not found."},
      {"a@b@gmail.com", false, "Invalid Email"},
      {"no-at-sign", false, "Invalid Email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto key = GetOauthProviderByEmail(c.address);
    ASSERT_EQ(key.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *key : key.error().message, c.want);
  }
  // The two calls belong to ymail.example and nobody.example. The malformed addresses were refused
  // before any lookup.
  EXPECT_EQ(ConfigurationCalls(), 2u);  // the catalogue's domain was not asked of the service

  // Names are compared without regard to case but as a whole. "gmail.com" gives no key because the
  // provider goes by "googlemail.com"; an unknown or empty name gives an empty string, not an
  // error.
  const std::pair<const char*, const char*> names[] = {
      {"googlemail.com", "google"}, {"GoogleMail.com", "google"}, {"outlook.com", "microsoft"},
      {"HOTMAIL.COM", "microsoft"}, {"yahoo.com", "yahoo"},       {"aol.com", ""},
      {"gmail.com", ""},            {"", ""},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(GetOauthProviderByPorviderName(name), want) << name;
}

// Runs without the fixture, since the guess is made from the type and the domain alone. Direction
// words and protocol names both work, and an unknown type such as "pop3" gives a blank server with
// port 0.
TEST(ProviderGuess, DefaultServerPerType) {
  struct Case {
    const char* type;
    const char* server_type;
    const char* host;
    int port;
  } cases[] = {
      {"incoming", "Incoming", "mail.example.org", 993}, {"IMAP", "Incoming", "mail.example.org", 993},
      {"Outgoing", "Outgoing", "mail.example.org", 465}, {"smtp", "Outgoing", "mail.example.org", 465},
      {"pop3", "", "", 0},
  };
  for (const auto& c : cases) {
    auto s = GetDefaultEmailProviderServer(c.type, "example.org");
    EXPECT_EQ(s.ServerType, c.server_type) << c.type;
    EXPECT_EQ(s.Host, c.host) << c.type;
    EXPECT_EQ(s.Port, c.port) << c.type;
    // The expected port doubles as the mark of a known type: 0 means that the socket type stays
    // empty as well.
    EXPECT_EQ(s.SocketType, c.port ? "SSL/TLS" : "") << c.type;
    EXPECT_EQ(s.EmailProviderProviderServerId, 0);
  }
}

}  // namespace
}  // namespace kez::accounts
