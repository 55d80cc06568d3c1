// Fixture of the protected-send tests: a store with the mail, key and outgoing tables, the fake
// service with a logged-in user 7, one authenticated account with a Drafts folder, and the
// outgoing module's jobs and push events recorded instead of run.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/pgp_key.h"
#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "outgoing/outbox.h"
#include "outgoing/services.h"
#include "outgoing/tables.h"
#include "service/api_sdk.h"
#include "store/email_settings.h"
#include "store/oauth_access_token.h"
#include "support/mail_store_fixture.h"
#include "util/log.h"

namespace kez::outgoing::testing {

// A test calls the real send code, then reads what that code asked for through TakeJobs and
// TakeEvents, and what it stored through Meta. The installed callbacks capture this, so they must
// be replaced before the fixture is destroyed; TearDown does that first.
class ProtectedSendTest : public store::testing::MailStoreTest {
 protected:
  // An ASSERT returns from this hook alone. Whoever continues after it has to ask HasFatalFailure,
  // as SetUp does.
  void RegisterMoreTables() override {
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
    ASSERT_TRUE(RegisterTables());
  }
  void SetUp() override {
    log::SetConsole(false);
    MailStoreTest::SetUp();
    // A fatal failure in the base SetUp only ends that function, so without this check the setup
    // would go on without a usable store.
    if (HasFatalFailure()) return;
    auto started = fakes::FakeService::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    fake = std::move(*started);
    // The CA file and the API config are process-wide. Both are set for this fake's own
    // certificate and address, and undone in TearDown.
    net::SetCaFile(fake->CaFile());
    service::ClearApiConfig();
    ASSERT_TRUE(service::SetApiConfig(fake->BaseUrl(), fakes::FakeService::kClientId,
                                      fakes::FakeService::kClientSecret));
    tokens = fake->Login();

    store::KezUser me;
    // The same 7 is used for the login, the account and the default owner in Record; changing one
    // alone would split the data between two users.
    me.KezId = 7;
    me.FirstName = "Ada";
    me.PrimaryEmailAddress = "me@own.org";
    ASSERT_TRUE(store::AddKezUser(me));
    // Copied after the insert, so any Id the insert fills in is there when a derived fixture
    // updates this row.
    user = me;
    LogIn(7);
    crypto::SetPasswordKeyPassphrase("");

    account_id = Account("me@own.org", 7);
    account = *store::GetEmailAccountById(account_id);
    drafts = Folder(account_id, "Drafts", "drafts");
    store::EmailSettings s;
    s.EmailAccountId = account_id;
    s.EmailAddress = "me@own.org";
    s.IsAuthenticated = 1;
    ASSERT_TRUE(store::AddEmailSettings(s));
    settings = s;

    // Each job callback records one string and reports success, so the caller goes on as if the
    // job were queued. Id 12 gives "upload:12", and a copy to Sent with update 1 gives
    // "copy:12:Sent:1".
    Services sv;
    sv.ScheduleUploadedEmailsTask = [this](int64_t id) { return Note("uploaded:" + std::to_string(id)); };
    sv.ScheduleSendKezEncryptedEmailTask = [this](int64_t id) { return Note("upload:" + std::to_string(id)); };
    sv.ScheduleCopyToImapFolderTask = [this](int64_t id, const std::string& folder, int update) {
      return Note("copy:" + std::to_string(id) + ":" + folder + ":" + std::to_string(update));
    };
    sv.RemoveEmail = [this](const store::EmailAccount&, const store::KezEmail& e, uint32_t) {
      return Note("remove:" + e.Identifier);
    };
    sv.Publish = [this](std::string_view type, const nlohmann::json& data) {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(type), data});
    };
    SetServices(std::move(sv));
  }
  // The callbacks go first because they point into this object; the base fixture goes last because
  // the rest was built on top of it.
  void TearDown() override {
    SetServices({});
    fake.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
    MailStoreTest::TearDown();
  }

  // Needs tokens to be filled by the fake's Login beforehand, since both server tokens are copied
  // from it. The token is stored as a row and also made the current one.
  void LogIn(int kez_id) {
    store::OauthAccessToken t;
    t.ResourceOwnerId = kez_id;
    t.ServerToken = tokens.access;
    t.ServerRefreshToken = tokens.refresh;
    t.ClientToken = "local-bearer";
    ASSERT_TRUE(store::AddOauthAccessToken(t));
    store::SetCurrentOauthAccessToken(t);
  }

  Status Note(const std::string& job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(job);
    return Ok();
  }
  // What was queued and pushed since the last call.
  std::vector<std::string> TakeJobs() {
    std::lock_guard lk(mu_);
    // The exchange empties the list under the lock, so each job is reported once and a second call
    // in a row returns nothing.
    return std::exchange(jobs_, {});
  }
  std::vector<std::pair<std::string, nlohmann::json>> TakeEvents() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> TakeEventTypes() {
    std::vector<std::string> out;
    for (auto& [type, data] : TakeEvents()) out.push_back(type);
    return out;
  }

  // An outbox record as a road leaves it: message and meta rows and the request file (0600).
  store::KezEmail Record(const std::string& type, const std::string& request_json,
                         const std::string& status = kStatusUpload, const std::string& state = kStateStart,
                         int kez_user = 7) {
    const std::string n = std::to_string(++records_);
    store::KezEmail e = Email(account_id, drafts, Conversation(account_id, "s" + n), "out" + n + "@own.org", 100,
                              "Ada", "me@own.org", 1, kez_user);
    auto path = dir_ / (e.Identifier + ".request.json");
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the permissions are replaced.
    std::ofstream(path) << request_json;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    store::KezEmailMeta m;
    m.EmailId = e.Id;
    m.EmailType = type;
    m.Status = status;
    m.State = state;
    m.RequestDataFilePath = path.string();
    EXPECT_TRUE(store::AddKezEmailMeta(m));
    return e;
  }
  store::KezEmailMeta Meta(int64_t email_id) {
    auto m = store::GetKezEmailMetaByEmailId(email_id);
    EXPECT_TRUE(m);
    // A missing row marks the test as failed and yields an empty meta, because ASSERT cannot be
    // used in a function that returns a value.
    return m ? *m : store::KezEmailMeta{};
  }

  std::unique_ptr<fakes::FakeService> fake;
  fakes::TokenPair tokens;
  store::KezUser user;
  store::EmailAccount account;
  store::EmailSettings settings;
  int64_t account_id = 0, drafts = 0;

 private:
  // Guards jobs_ and events_, so the callbacks may run on another thread than the test.
  std::mutex mu_;
  std::vector<std::string> jobs_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  int records_ = 0;
};

}  // namespace kez::outgoing::testing
