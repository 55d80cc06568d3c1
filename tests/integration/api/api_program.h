// One running program for a test program's REST cases: a first start makes the database, the
// logged-in service user of the fake service (id 7) is written into it, and the program runs
// against the fake service and the fake OAuth providers until the last case ended. Requests go
// through curl with the user's bearer token and the push client's session cookie.
#pragma once
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../app/program_process.h"
#include "http_answer.h"
#include "fakes/fake_oauth.h"
#include "fakes/fake_service.h"
#include "support/push_client.h"
#include "util/encoding.h"
#include "util/files.h"

namespace kez::testing {

inline constexpr int64_t kServiceUser = 7;  // the fake service's logged-in user
inline constexpr int64_t kLocalUser = 1;    // its local row
inline constexpr const char* kClientToken = "seeded-client-token";
// The local REST API's application id and secret the program runs with (signed routes).
inline constexpr const char* kAppId = "api-test-app";
inline constexpr const char* kAppSecret = "api-test-secret";

class ApiProgram {
 public:
  // Starts everything; an empty text on success, else what failed.
  std::string Start() {
    if (!run_.Ready()) return "the program is not built";
    auto service = fakes::FakeService::Start();
    if (!service) return service.error().message;
    service_ = std::move(*service);
    auto oauth = fakes::FakeOAuth::Start();
    if (!oauth) return oauth.error().message;
    oauth_ = std::move(*oauth);
    WriteSettings();
    if (!run_.Start()) return "cannot start the program";
    if (!WaitRunning()) return "no first start: " + run_.Stderr();
    run_.Stop();
    SeedUser();
    if (!run_.Start()) return "cannot start the program again";
    if (!WaitRunning()) return "no second start: " + run_.Stderr();
    push_ = std::make_unique<PushClient>(59269);
    cookie_ = push_->SetCookie();
    return "";
  }
  void Stop() {
    push_.reset();
    if (run_.Pid() > 0) run_.Stop();
  }
  // Quits the program and starts it again on the same home, as the user does (`while_stopped` runs
  // between, as an update would); "" when it runs.
  std::string Restart(const std::function<void()>& while_stopped = {}) {
    Stop();
    if (while_stopped) while_stopped();
    if (!run_.Start()) return "cannot start the program again";
    if (!WaitRunning()) return "no start after the quit: " + run_.Stderr();
    push_ = std::make_unique<PushClient>(59269);
    cookie_ = push_->SetCookie();
    return "";
  }

  // The program trusts this CA (PEM file) too, beside the fake service's: added to the trust
  // bundle that every new connection of the program reads (also while it runs).
  void TrustAlso(const std::string& ca_file) {
    extra_cas_.push_back(ca_file);
    if (service_) WriteBundle();
  }

  fakes::FakeService& Service() { return *service_; }
  fakes::FakeOAuth& OAuth() { return *oauth_; }
  ProgramRun& Run() { return run_; }
  PushClient& Push() { return *push_; }

  // One request; `form` (already encoded) goes as an x-www-form-urlencoded body.
  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& form = "") {
    std::string args = "-X " + method + " -H " + ShellQuote(std::string("Authorization: Bearer ") + kClientToken);
    if (!cookie_.empty()) args += " -H " + ShellQuote("Cookie: " + cookie_);
    if (!form.empty()) args += " --data-raw " + ShellQuote(form);
    return Curl(args + " " + LocalUrl(path), run_.Root());
  }

  // A statement (or several) on the program's database while it runs.
  void Exec(const std::string& sql) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    db.exec(sql);
  }
  int64_t Count(const std::string& sql) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    return db.execAndGet(sql).getInt64();
  }
  std::string Text(const std::string& sql) {
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    return db.execAndGet(sql).getString();
  }

  // Removes every contact, address-book entry, mark, grant, setting, link, account, message and
  // key between cases.
  void ClearContacts() {
    Exec("DELETE FROM kez_user WHERE id <> " + std::to_string(kLocalUser) +
         "; DELETE FROM friendship; DELETE FROM address_book_contacts; DELETE FROM address_book_contact_tracks; "
         "DELETE FROM general_settings; DELETE FROM contact_permission_oauth_settings; DELETE FROM social_media; "
         "DELETE FROM email_account; DELETE FROM email; DELETE FROM kez_email_data; DELETE FROM recipient_email; "
         "DELETE FROM email_user; DELETE FROM pgp_key");
  }

  // Push frames of that event name seen so far.
  std::vector<nlohmann::json> Pushes(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& f : push_->Frames()) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kez::testing::kLoadedWait) {
    return run_.WaitUntil(done, limit);
  }

  // The path with the app signature's query values added (routes that check the app, not a login).
  static std::string Signed(const std::string& path) {
    const std::string signature = Base64Encode(HmacSha256(kAppId, kAppSecret));
    std::string encoded;
    for (char c : signature) encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "appid=" + kAppId + "&signature=" + encoded;
  }

  // An authorization code of the fake provider for the callback address the program uses.
  std::string ProviderCode(const std::string& redirect_uri) {
    std::string cmd = "curl -s -o /dev/null -w '%{redirect_url}' --cacert '" + oauth_->CaFile() + "' '" +
                      oauth_->Url("authorize") + "?response_type=code&client_id=" + fakes::FakeOAuth::kClientId +
                      "&redirect_uri=" + redirect_uri + "&state=s'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::array<char, 512> buf{};
    std::string location;
    while (std::fgets(buf.data(), buf.size(), p)) location += buf.data();
    ::pclose(p);
    auto at = location.find("code=");
    if (at == std::string::npos) return "";
    auto end = location.find('&', at);
    return location.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
  }
  static constexpr const char* kCallback = "https://app.example/callback";

 private:
  bool WaitRunning() {
    return run_.WaitUntil([&] { return Call("GET", "/api/version").status != 0; });
  }

  std::filesystem::path Bundle() { return run_.Root() / "ca-bundle.pem"; }
  // One trust bundle for every peer. The test CAs share one subject name and the mail servers'
  // certificates do not name their issuer's key, so the added CAs come first.
  void WriteBundle() {
    std::ofstream out(Bundle());
    for (const auto& ca : extra_cas_) out << ReadFile(ca).value_or("") << "\n";
    out << ReadFile(service_->CaFile()).value_or("") << "\n";
  }

  void WriteSettings() {
    WriteBundle();
    run_.UseFakeService(*service_, Bundle().string(), [&](nlohmann::json& doc) { MoreSettings(doc); });
  }

  // The local API's app, and the fake providers for the OAuth roads the tests take.
  void MoreSettings(nlohmann::json& doc) {
    doc["RestApi"]["ClientId"] = kAppId;
    doc["RestApi"]["ClientSecret"] = kAppSecret;
    auto& o = doc["Oauth"];
    for (const char* provider : {"Microsoft", "Linkedin", "Google"}) {
      o[provider]["ClientId"] = fakes::FakeOAuth::kClientId;
      o[provider]["ClientSecret"] = fakes::FakeOAuth::kClientSecret;
      o[provider]["AuthorizedCallbackUrl"] = kCallback;
      o[provider]["AuthUrl"] = oauth_->Url("authorize");
      o[provider]["TokenUrl"] = oauth_->Url("token");
    }
    o["Google"]["CodeTokenUrl"] = oauth_->Url("token");  // Google exchanges codes at an address of its own
    o["Microsoft"]["FeedsContactsUrl"] = oauth_->Url("v1.0/me/contacts");
    o["Linkedin"]["ProfileUrl"] = oauth_->Url("v2/me");
    o["Twitter"]["ConsumerKey"] = fakes::FakeOAuth::kConsumerKey;
    o["Twitter"]["ConsumerSecret"] = fakes::FakeOAuth::kConsumerSecret;
    o["Twitter"]["AuthorizedCallbackUrl"] = kCallback;
    o["Twitter"]["RequestTokenUrl"] = oauth_->Url("oauth/request_token");
    o["Twitter"]["AuthorizeUrl"] = oauth_->Url("oauth/authorize");
    o["Twitter"]["AccessTokenUrl"] = oauth_->Url("oauth/access_token");
    o["Twitter"]["VerifyCredentialsUrl"] = oauth_->Url("1.1/account/verify_credentials.json");
    o["Twitter"]["ProfileBaseUrl"] = "https://twitter.example/";
  }

  void SeedUser() {
    run_.SeedLogin(*service_, kServiceUser, kClientToken);
    run_.Exec("INSERT INTO kez_user (id, kez_id, first_name, last_name, primary_email_address, kez_user_status) "
              "VALUES (1, 7, 'Ada', 'Lovelace', 'ada@example.org', 'active')");
    run_.Exec("INSERT INTO account_settings (kez_account_id, check_for_new_email_interval) VALUES (7, 5)");
  }

  ProgramRun run_{"kez-api"};
  std::unique_ptr<fakes::FakeService> service_;
  std::unique_ptr<fakes::FakeOAuth> oauth_;
  std::unique_ptr<PushClient> push_;
  std::string cookie_;
  std::vector<std::string> extra_cas_;
};

// A test suite sharing one running program (an ApiProgram or one built on it): started before the
// suite's first case and stopped after its last; every case fails at once when the start did.
// `Suite` is the fixture itself, so that each suite has a program of its own. A suite starts its
// program otherwise with a StartProgram of its own, and seeds it in a SetUpTestSuite that calls
// this one first and leaves start_error_ set when seeding fails. (StartProgram is public: this
// base calls the suite's own.)
template <class Suite, class Program = ApiProgram>
class ProgramSuite : public ::testing::Test {
 protected:
  static std::string StartProgram(Program& p) { return p.Start(); }
  static void SetUpTestSuite() {
    program_ = new Program();
    start_error_ = Suite::StartProgram(*program_);
  }
  static void TearDownTestSuite() {
    program_->Stop();
    delete program_;
    program_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(start_error_, ""); }

  static Program& P() { return *program_; }
  static fakes::FakeService& Service() { return program_->Service(); }

  inline static Program* program_ = nullptr;
  inline static std::string start_error_;
};

// "a=1&b=2" from pairs, each value percent-encoded.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  return out;
}

}  // namespace kez::testing
