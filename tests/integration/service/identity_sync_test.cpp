// Mirroring service user records into the store against the fake service: the login-time sync,
// later syncs that add, change and remove, answers that must change nothing, contacts, and the
// owner lookup by address.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "identity_fixture.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/kez_user_sync.h"
#include "service/social_links.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "store/kez_notification.h"
#include "store/kez_user.h"
#include "store/social_media.h"
#include "store/device_users.h"

namespace kez::service::testing {
namespace {

using nlohmann::ordered_json;

// The email is fixed and the username is derived from the id, so server 9 logs in as "ada-9"; that
// is how the login test tells which of several servers the sync picked. Type and security level
// are passed through unchanged, which lets a caller use raw spellings such as "IMAP" or
// "starttls_accept_all" and check what the sync turns them into.
ordered_json Server(long long id, const std::string& type, const std::string& host, const std::string& ssl,
                    long long port) {
  return {{"id", id},     {"email", "ada@example.org"}, {"server_type", type}, {"hostname", host},
          {"ssl_level", ssl}, {"port", port},           {"username", "ada-" + std::to_string(id)}};
}

// The personal string is derived from the id, so account 11 is stored as "Ada 11". Leaving out the
// servers still writes an "email_servers" member holding an empty array, so the account is one
// listed without servers, not one whose server list is absent.
ordered_json Account(long long id, const std::string& address, bool primary, ordered_json servers = ordered_json::array()) {
  return {{"id", id}, {"primary", primary}, {"address", address}, {"personal", "Ada " + std::to_string(id)},
          {"email_servers", std::move(servers)}};
}

class IdentitySyncTest : public IdentityTest {
 protected:
  // The fake's user record: three accounts (one with servers) and an active key; its one
  // social-profile link comes from "GET sites".
  void SetUp() override {
    IdentityTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // lines below would go on with a fake service or a store that may never have been set up.
    if (HasFatalFailure()) return;
    // The server ids are chosen to separate the possible rules. Id 12 is both the highest and the
    // last but is "pop3", so picking by id alone or by position would take the wrong one. Among
    // the incoming servers 9 must beat 7, and 3 is the sole outgoing one. The list stays in a
    // member so that a test can put it back after replacing it.
    emails_ = ordered_json::array(
        {Account(11, "ada@example.org", true,
                 ordered_json::array({Server(7, "IMAP", "imap7.example.org", "ssl", 993),
                                      Server(9, "imap", "imap9.example.org", "starttls_accept_all", 143),
                                      Server(3, "smtp", "smtp3.example.org", "plain", 25),
                                      Server(12, "pop3", "pop.example.org", "ssl", 995)})),
         Account(12, "ada@work.example", false), Account(13, "ada@old.example", false)});
    fake->SetUserMember("emails", emails_.dump());
    // The content is a real armored key, because the login test expects the stored row to have a
    // fingerprint, which a dummy text could not give.
    fake->SetUserMember("keys", ordered_json::array({KeyRecord(31, AdaKey().armored_public, true)}).dump());
  }

  // What the login handler does: the user's record, then the user's links.
  int64_t LoginSync() {
    auto account = GetAccountInfo(tokens.access, tokens.refresh);
    // These checks are EXPECT and not ASSERT because a fatal assertion can be used only in a
    // function returning void. A failed request therefore still runs on, which is why the two
    // values below are tested before they are used.
    EXPECT_EQ(account.Status, 200);
    // The result is the local row id of the user, not his service id 7. It stays 0 when the reply
    // held no record, so callers assert that it is above 0 before they look at the store.
    int64_t id = account.Value ? SyncKezUser(*account.Value) : 0;
    auto sites = GetSocialMediaSites(tokens.access, tokens.refresh);
    EXPECT_EQ(sites.Status, 200);
    if (sites.Value) SyncSocialMedias(7, *sites.Value, true);
    return id;
  }

  static std::vector<std::string> Addresses() {
    std::vector<std::string> out;
    // An empty address asks for the accounts of the user without narrowing to one. The order is
    // kept as the store returns it, and the tests compare it too: the primary account comes first
    // in their expected lists. A failed query is recorded as a failure and then reads as an empty
    // list.
    auto accounts = store::GetEmailAccountsByKezUserId(7, "");
    EXPECT_TRUE(accounts);
    for (const auto& a : accounts.value_or(std::vector<store::EmailAccount>{})) out.push_back(a.EmailAccountEmail);
    return out;
  }

  ordered_json emails_;
};

TEST_F(IdentitySyncTest, LoginSyncMirrorsProfileAccountsSettingsKeysAndLinks) {
  int64_t id = LoginSync();
  ASSERT_GT(id, 0);
  auto user = store::GetKezUserById(id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->KezId, 7);
  EXPECT_EQ(user->FirstName, "Ada");
  EXPECT_EQ(user->PrimaryEmailAddress, "ada@example.org");
  EXPECT_EQ(user->AvatarUrl, "");
  EXPECT_EQ(user->FullyTrustedBy, 3);
  EXPECT_EQ(user->KezUserStatus, "active");
  EXPECT_EQ(user->IsKezUser, 1);

  EXPECT_EQ(Addresses(), (std::vector<std::string>{"ada@example.org", "ada@work.example", "ada@old.example"}));
  auto primary = store::GetEmailAccountsByKezUserId(7, "ada@example.org")->front();
  EXPECT_EQ(primary.EmailAccountKezEmailAccountId, 11);
  EXPECT_EQ(primary.EmailAccountIsPrimary, 1);
  EXPECT_EQ(primary.EmailAccountEnabled, 1);
  EXPECT_TRUE(primary.ConversationViewEnabled);
  EXPECT_EQ(primary.EmailAccountPersonalString, "Ada 11");

  // Highest id of each direction, normalised; a type of neither direction is never chosen.
  auto settings = store::GetEmailSettingsByEmailAccountId(primary.Id);
  ASSERT_TRUE(settings);
  // Of servers 7, 9, 3 and 12 the sync keeps 9 as incoming and 3 as outgoing. The raw values are
  // translated on the way: "imap" becomes "Incoming", "smtp" becomes "Outgoing",
  // "starttls_accept_all" becomes the long STARTTLS text and "plain" becomes "None".
  EXPECT_EQ(settings->KezIncomingId, 9);
  EXPECT_EQ(settings->IncomingServerType, "Incoming");
  EXPECT_EQ(settings->IncomingServerHost, "imap9.example.org");
  EXPECT_EQ(settings->IncomingServerPort, 143);
  EXPECT_EQ(settings->IncomingSecurityType, "STARTTLS (Accept all certificates)");
  EXPECT_EQ(settings->IncomingUsername, "ada-9");
  EXPECT_EQ(settings->KezOutgoingId, 3);
  EXPECT_EQ(settings->OutgoingServerType, "Outgoing");
  EXPECT_EQ(settings->OutgoingSecurityType, "None");
  // The service's server entries carry no password, so freshly synced settings start with blank
  // passwords and count as not authenticated.
  EXPECT_EQ(settings->IncomingPassword, "");
  EXPECT_EQ(settings->OutgoingPassword, "");
  EXPECT_EQ(settings->IsAuthenticated, 0);
  // Accounts the service lists without servers get none.
  auto work = store::GetEmailAccountsByKezUserId(7, "ada@work.example")->front();
  EXPECT_FALSE(store::GetEmailSettingsByEmailAccountId(work.Id));

  auto app = store::GetAccountSettingsByKezUserId(7);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->CheckForNewEmailInterval, 15);
  EXPECT_EQ(app->EncryptEmail, 1);
  EXPECT_EQ(app->RememberPassphraseDuration, "reboot");
  EXPECT_EQ(app->GlobalFont, "sans-serif");
  EXPECT_EQ(app->InviteRequestNotification, 1);

  auto key = crypto::GetPgpKeyByServerId(31);
  ASSERT_TRUE(key);
  // The user row points at the key by its local row id, while the service knows the same key as
  // 31. The two must not be mixed up: the lookup above goes by the service id, this comparison by
  // the local one.
  EXPECT_EQ(user->ActivePublicKeyId, key->Id);
  EXPECT_EQ(key->PgpKeyKezUserId, 7);
  EXPECT_EQ(key->Content, AdaKey().armored_public);
  EXPECT_FALSE(key->Fingerprint.empty());

  auto links = store::GetAllSocialMediaByKezId(7);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].ServerId, 21);
  EXPECT_EQ(links[0].KezUserId, 7);
  EXPECT_EQ(links[0].ProfileUrl, "https://twitter.example/ada");
}

TEST_F(IdentitySyncTest, LaterSyncRemovesChangesAndAddsExactlyWhatTheServiceChanged) {
  ASSERT_GT(LoginSync(), 0);
  auto primary_before = store::GetEmailAccountsByKezUserId(7, "ada@example.org")->front();
  auto settings_before = store::GetEmailSettingsByEmailAccountId(primary_before.Id);
  ASSERT_TRUE(settings_before);
  // The password exists only locally, so it serves as a marker. If the second sync rebuilt the
  // settings of account 11 from the service's answer, this text would be lost and the check below
  // would fail.
  settings_before->IncomingPassword = "armored secret";
  ASSERT_TRUE(store::UpdateEmailSettingsById(*settings_before));
  auto work_before = store::GetEmailAccountsByKezUserId(7, "ada@work.example")->front();

  // 13 removed; 12 renamed in its personal string and made primary; 14 added; 11 unchanged but
  // its servers differ (its settings stay as they are).
  ordered_json emails = ordered_json::array(
      {Account(11, "ada@example.org", false, ordered_json::array({Server(40, "imap", "other.example", "ssl", 1)})),
       {{"id", 12}, {"primary", true}, {"address", "ada@work.example"}, {"personal", "Ada at work"}, {"email_servers", ordered_json::array()}},
       Account(14, "ada@new.example", false, ordered_json::array({Server(50, "imap", "imap.new.example", "ssl", 993)}))});
  fake->SetUserMember("emails", emails.dump());
  ASSERT_GT(LoginSync(), 0);

  EXPECT_EQ(Addresses(), (std::vector<std::string>{"ada@work.example", "ada@example.org", "ada@new.example"}));
  auto primary = store::GetEmailAccountsByKezUserId(7, "ada@example.org")->front();
  // An equal row id shows that the account was updated in place. Deleting and inserting it again
  // would give the same address but leave its settings, which refer to the account by row id,
  // without an owner.
  EXPECT_EQ(primary.Id, primary_before.Id);
  auto settings = store::GetEmailSettingsByEmailAccountId(primary.Id);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Id, settings_before->Id);
  // The service now lists server 40 at "other.example" for this account, yet the host stays that
  // of server 9: a later sync does not overwrite settings that already exist. Account 14 is new,
  // so its settings are built from server 50.
  EXPECT_EQ(settings->IncomingServerHost, "imap9.example.org");
  EXPECT_EQ(settings->IncomingPassword, "armored secret");
  auto work = store::GetEmailAccountsByKezUserId(7, "ada@work.example")->front();
  EXPECT_EQ(work.Id, work_before.Id);
  EXPECT_EQ(work.EmailAccountPersonalString, "Ada at work");
  EXPECT_EQ(work.EmailAccountIsPrimary, 1);
  auto added = store::GetEmailAccountsByKezUserId(7, "ada@new.example")->front();
  EXPECT_EQ(added.EmailAccountKezEmailAccountId, 14);
  auto added_settings = store::GetEmailSettingsByEmailAccountId(added.Id);
  ASSERT_TRUE(added_settings);
  EXPECT_EQ(added_settings->IncomingServerHost, "imap.new.example");
  // Two settings rows remain: the kept one of account 11 and the new one of account 14. Account 12
  // has no servers and 13 is gone. The next two counts show that running the sync twice duplicates
  // neither the application settings nor the key.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_settings"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM account_settings"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM pgp_key"), 1);
}

TEST_F(IdentitySyncTest, AnAddressKeptUnderANewServiceIdIsUpdatedInPlace) {
  ASSERT_GT(LoginSync(), 0);
  auto before = store::GetEmailAccountsByKezUserId(7, "ada@example.org")->front();
  auto settings_before = store::GetEmailSettingsByEmailAccountId(before.Id);
  // The same address moves from service id 11 to 99, so a match by id alone would see one account
  // removed and another added. The sync has to fall back on the address. Accounts 12 and 13 are
  // not in this list and disappear, which leaves exactly one.
  fake->SetUserMember("emails", ordered_json::array({Account(99, "ada@example.org", true)}).dump());
  ASSERT_GT(LoginSync(), 0);
  auto accounts = *store::GetEmailAccountsByKezUserId(7, "");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].Id, before.Id);
  EXPECT_EQ(accounts[0].EmailAccountKezEmailAccountId, 99);
  auto settings = store::GetEmailSettingsByEmailAccountId(before.Id);
  ASSERT_TRUE(settings);
  // The settings survive although account 99 is listed without servers: an empty server list is no
  // reason to drop settings that are already stored.
  EXPECT_EQ(settings->Id, settings_before->Id);
}

TEST_F(IdentitySyncTest, AnswersThatDoNotHoldTheListsChangeNothingLocal) {
  ASSERT_GT(LoginSync(), 0);
  // One snapshot serves every row below. That works because a passing row leaves the store as it
  // was, so no new login sync is needed between rows.
  const std::string before = DumpIdentity();
  struct Row {
    const char* name;
    std::function<void(fakes::FakeService&)> arrange;
  };
  // Each of these answers could be mistaken for "the user has no accounts", which would delete
  // them all. The row with entries lacking ids matters most: its array is not empty, but nothing
  // in it can be matched, so it must not be treated as a list that leaves out every stored
  // account.
  const std::vector<Row> rows = {
      {"emails member missing", [](fakes::FakeService& f) { f.RemoveUserMember("emails"); }},
      {"emails null", [](fakes::FakeService& f) { f.SetUserMember("emails", "null"); }},
      {"emails an object", [](fakes::FakeService& f) { f.SetUserMember("emails", R"({"id":11})"); }},
      {"emails entries without ids", [](fakes::FakeService& f) { f.SetUserMember("emails", R"([{"address":"x@y"},1])"); }},
      {"garbled body", [](fakes::FakeService& f) { f.Garble("GET", "account"); }},
      {"html error page with 200", [](fakes::FakeService& f) { f.Override("GET", "account", 200, "<html>busy</html>"); }},
      {"empty object", [](fakes::FakeService& f) { f.Override("GET", "account", 200, "{}"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(*fake);
    auto account = GetAccountInfo(tokens.access, tokens.refresh);
    // A row passes by either of two ways: the reply yields no record and the sync is not called,
    // or it yields one and the sync itself must leave the stored accounts alone.
    if (account.Value) SyncKezUser(*account.Value);
    EXPECT_EQ(DumpIdentity(), before);
    fake->ClearOverrides();
    fake->SetUserMember("emails", emails_.dump());
  }
}

TEST_F(IdentitySyncTest, AnEmptyListedListRemovesEveryAccountAndItsSettings) {
  ASSERT_GT(LoginSync(), 0);
  // This is the counterpart of the answers that change nothing: an empty array is a valid list, so
  // the accounts missing from it are removed. Their settings go with them through the remover that
  // the fixture binds.
  fake->SetUserMember("emails", "[]");
  ASSERT_GT(LoginSync(), 0);
  EXPECT_TRUE(Addresses().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_settings"), 0);
}

TEST_F(IdentitySyncTest, ContactUpsertReportsChangesOnlyForKnownContactsWithDifferentComparedFields) {
  auto record = [](const std::string& first, const std::string& primary, const std::string& medium, bool kez,
                   long long trusted_by, const std::string& status) {
    model::KezUser r;
    r.Id = 41;
    r.FirstName = first;
    r.LastName = "Contact";
    r.PrimaryEmailAddress = primary;
    r.Avatar.Medium = medium;
    r.Avatar.Original = "o.png";
    r.KezUser = kez;
    r.Trusted.FullyTrustedBy = trusted_by;
    r.Status = status;
    return r;
  };
  struct Row {
    const char* name;
    model::KezUser record;
    bool changed;
    std::string stored_primary;
    int stored_trusted_by;
  };
  const std::vector<Row> rows = {
      {"new contact", record("Bob", "bob@example.net", "m.png", true, 1, "friends"), false, "bob@example.net", 1},
      {"same compared fields, new counters and status", record("Bob", "bob@example.net", "m.png", true, 5, "blocked"), false,
       "bob@example.net", 5},
      {"empty primary keeps the stored one", record("Bob", "", "m.png", true, 5, "blocked"), true, "bob@example.net", 5},
      {"new first name", record("Robert", "bob@example.net", "m.png", true, 5, "blocked"), true, "bob@example.net", 5},
      {"new medium avatar", record("Robert", "bob@example.net", "m2.png", true, 5, "blocked"), true, "bob@example.net", 5},
      {"no longer a service user", record("Robert", "bob@example.net", "m2.png", false, 5, "blocked"), true,
       "bob@example.net", 5},
      {"new primary address", record("Robert", "rob@example.net", "m2.png", false, 5, "blocked"), true, "rob@example.net", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto up = InsertOrUpdateKezUser(row.record);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->Changed, row.changed);
    auto stored = store::GetKezUserByKezId(41);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Id, up->User.Id);
    EXPECT_EQ(stored->PrimaryEmailAddress, row.stored_primary);
    EXPECT_EQ(stored->FullyTrustedBy, row.stored_trusted_by);
    EXPECT_EQ(stored->FirstName, row.record.FirstName);
  }
  // Seven upserts of service id 41 end in a single row. No login sync ran in this test, so the
  // logged-in user has no row that would add to the count.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_user"), 1);
  // A record whose id was never set is refused, since the service id is what identifies a contact
  // in the store.
  model::KezUser no_id;
  EXPECT_FALSE(InsertOrUpdateKezUser(no_id));
}

TEST_F(IdentitySyncTest, ContactUpsertMirrorsAccountsKeysAndLinksWithoutSettings) {
  model::KezUser bob;
  json::Decode(ordered_json({{"id", 41},
                             {"first_name", "Bob"},
                             {"primary_email_address", "bob@example.net"},
                             {"emails", ordered_json::array({Account(61, "bob@example.net", true,
                                                                     ordered_json::array({Server(5, "imap", "h", "ssl", 993)}))})},
                             {"keys", ordered_json::array({KeyRecord(91, BobKey().armored_public, true)})},
                             {"verification_links", ordered_json::array({{{"id", 22}, {"site_type", "linkedin"}, {"profile_url", "u1"}},
                                                                         {{"id", 21}, {"site_type", "x"}, {"profile_url", "u2"}}})}})
                   .dump(),
               bob);
  // Link 21 already belongs to user 7: it keeps its owner and takes the new address and type.
  store::SocialMedia ada_link;
  ada_link.ServerId = 21;
  ada_link.KezUserId = 7;
  ada_link.ProfileUrl = "old";
  ASSERT_TRUE(store::AddSocialMedia(ada_link));

  auto up = InsertOrUpdateKezUser(bob);
  ASSERT_TRUE(up) << up.error().message;
  auto accounts = *store::GetEmailAccountsByKezUserId(41, "");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(store::GetEmailSettingsByEmailAccountId(accounts[0].Id)) << "a contact's accounts get no settings";
  auto key = crypto::GetPgpKeyByServerId(91);
  ASSERT_TRUE(key);
  EXPECT_EQ(store::GetKezUserByKezId(41)->ActivePublicKeyId, key->Id);
  EXPECT_FALSE(store::GetAccountSettingsByKezUserId(41)) << "only the logged-in user gets application settings";
  // The record lists two links, but just 22 becomes the contact's own. Link 21 was stored for user
  // 7 before, and an upsert changes its contents without changing its owner.
  ASSERT_EQ(store::GetAllSocialMediaByKezId(41).size(), 1u);
  auto moved = store::GetSocialMediaByServerId(21);
  EXPECT_EQ(moved->KezUserId, 7);
  EXPECT_EQ(moved->ProfileUrl, "u2");
  EXPECT_EQ(moved->SiteType, "x");

  // A record without the links deletes none; a listed empty list deletes the contact's.
  bob.VerificationLinks.clear();
  // An empty vector alone cannot tell "not mentioned" from "listed as empty", so the flag decides.
  // With false the stored link survives; with true the same empty vector deletes it.
  bob.VerificationLinksListed = false;
  ASSERT_TRUE(InsertOrUpdateKezUser(bob));
  EXPECT_EQ(store::GetAllSocialMediaByKezId(41).size(), 1u);
  bob.VerificationLinksListed = true;
  ASSERT_TRUE(InsertOrUpdateKezUser(bob));
  EXPECT_TRUE(store::GetAllSocialMediaByKezId(41).empty());
  // The deletion is limited to links owned by the contact. Link 21 was in his record earlier but
  // belongs to user 7, so it is still there.
  EXPECT_EQ(store::GetAllSocialMediaByKezId(7).size(), 1u);
}

// Everything stored for one service user: his row, accounts, their settings, application
// settings and keys.
std::string UserRows(int kez_id) {
  // The text covers one user, so changes to other users do not disturb a comparison. Mail settings
  // are reached through their account, as they are tied to an account and not directly to a user.
  // Each query ends with a "--" line, even when it returns no rows, which keeps the sections
  // apart.
  std::string out;
  const std::string id = std::to_string(kez_id);
  for (const std::string& sql :
       {"SELECT * FROM kez_user WHERE kez_id = " + id, "SELECT * FROM email_account WHERE email_account_kez_user_id = " + id,
        "SELECT email_settings.* FROM email_settings INNER JOIN email_account ON email_account.id = "
        "email_settings.email_account_id WHERE email_account_kez_user_id = " + id,
        "SELECT * FROM account_settings WHERE kez_account_id = " + id, "SELECT * FROM pgp_key WHERE pgp_key_kez_user_id = " + id}) {
    auto rows = db::QueryRaw(sql);
    EXPECT_TRUE(rows) << sql;
    if (!rows) continue;
    for (const auto& r : rows->rows) {
      for (const auto& v : r) out += db::ToText(v) + "|";
      out += "\n";
    }
    out += "--\n";
  }
  return out;
}

// A user who used this device (however he did) is someone else's contact only through the link:
// a contact record rewrites none of his rows and ending the friendship takes only the link and
// the owner's notes about him. A user who is only a contact is mirrored and removed whole.
TEST_F(IdentitySyncTest, ContactRecordsAndEndsLeaveAUserOfThisDeviceWhole) {
  ASSERT_GT(LoginSync(), 0);
  const auto ada = *store::GetKezUserByKezId(7);
  struct Case {
    const char* name;
    int kez_id;
    std::function<void(const store::KezUser&)> use_device;
    bool local;
  };
  // Each local case leaves a different trace of use on the device: application settings, a private
  // key, or a mail account with settings. One trace is enough to make the user local. The first
  // case shows that an account and a public key, which every contact here has, are not.
  const std::vector<Case> cases = {
      {"only a contact", 41, [](const store::KezUser&) {}, false},
      {"logged in here", 42, [](const store::KezUser& u) { CheckAccountSettings(u); }, true},
      {"keeps a private key here", 43,
       [](const store::KezUser& u) {
         crypto::PgpKey k;
         k.PgpKeyKezUserId = u.KezId;
         k.KeyType = "private";
         k.Content = BobKey().armored_private;
         ASSERT_TRUE(crypto::AddPgpKey(k));
       },
       true},
      {"set up a mail account here", 44,
       [this](const store::KezUser& u) {
         // Mail settings are made for the accounts of the logged-in user and not for those of a
         // contact, so he has to be the current login while his accounts are synced. The login is
         // switched back afterwards, because the rest of the case plays from Ada's side.
         store::OauthAccessToken as_him = login_;
         as_him.ResourceOwnerId = u.KezId;
         store::SetCurrentOauthAccessToken(as_him);
         std::vector<response::EmailAccount> own;
         json::Decode(ordered_json::array({Account(80 + u.KezId, "own" + std::to_string(u.KezId) + "@example.net", true,
                                                   ordered_json::array({Server(5, "imap", "h", "ssl", 993)}))})
                          .dump(),
                      own);
         SyncEmails(u, own, true);
         store::SetCurrentOauthAccessToken(login_);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ada's view of him: a friend with one account and a public key.
    model::KezUser seen;
    // The ids are offset by the user's id so that the cases do not collide: user 41 gets account
    // 101 and key 941, user 44 gets account 104 and key 944.
    json::Decode(ordered_json({{"id", c.kez_id},
                               {"first_name", "Bob"},
                               {"status", "friend"},
                               {"primary_email_address", "seen@example.net"},
                               {"emails", ordered_json::array({Account(60 + c.kez_id, "seen@example.net", true)})},
                               {"keys", ordered_json::array({KeyRecord(900 + c.kez_id, BobKey().armored_public, true)})}})
                     .dump(),
                 seen);
    auto first = InsertOrUpdateKezUser(seen);
    ASSERT_TRUE(first) << first.error().message;
    const store::KezUser bob = first->User;
    c.use_device(bob);
    // A fatal assertion inside the case's function leaves only that function, so this line is also
    // what stops a case whose preparation did not take hold.
    ASSERT_EQ(store::IsLocalKezUser(c.kez_id), c.local);
    const std::string before = UserRows(c.kez_id);

    // A later view: another status, no account listed, no key.
    model::KezUser later;
    // Both lists are present and empty, the form that deletes a plain contact's accounts. For a
    // local user the rows must stay identical, so even the new first name "Robert" is not taken
    // over.
    json::Decode(ordered_json({{"id", c.kez_id}, {"first_name", "Robert"}, {"status", "requested"},
                               {"emails", ordered_json::array()}, {"keys", ordered_json::array()}})
                     .dump(),
                 later);
    ASSERT_TRUE(InsertOrUpdateKezUser(later));
    if (c.local) {
      EXPECT_EQ(UserRows(c.kez_id), before);
    } else {
      EXPECT_EQ(store::GetKezUserByKezId(c.kez_id)->KezUserStatus, "requested");
      EXPECT_TRUE(store::GetEmailAccountsByKezUserId(c.kez_id, "")->empty());
    }

    Befriend(ada.Id, bob.Id);
    Befriend(bob.Id, ada.Id);
    const std::string after_view = UserRows(c.kez_id);
    // Two owners hold a note about the same user, which separates the two outcomes. Unlinking a
    // local user removes the note of owner 7 and leaves that of 99, a total of 1; removing a
    // contact takes both, a total of 0.
    for (int owner : {7, 99}) {
      store::KezNotification n;
      n.ResourceType = "KezUser";
      n.ResourceId = c.kez_id;
      n.KezUserId = owner;
      ASSERT_TRUE(store::AddKezNotification(n));
    }
    // Each person is passed with both ids because the tables differ: friendship rows hold local
    // row ids, while notifications hold service ids.
    auto end = store::EndContact(ada.Id, ada.KezId, bob.Id, bob.KezId);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, c.local ? store::ContactEnd::kUnlinked : store::ContactEnd::kRemoved);
    const std::string id = std::to_string(bob.Id);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM friendship WHERE user_id = " + std::to_string(ada.Id) +
                    " AND friend_user_id = " + id),
              0);
    // His own link to Ada is his list, not hers; a contact-only row takes every link with it.
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM friendship WHERE user_id = " + id), c.local ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM notifications WHERE resource_id = " + std::to_string(c.kez_id) +
                    " AND kez_user_id = 7"),
              0);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM notifications WHERE resource_id = " + std::to_string(c.kez_id)),
              c.local ? 1 : 0);
    if (c.local) {
      EXPECT_EQ(UserRows(c.kez_id), after_view);
    } else {
      EXPECT_FALSE(store::GetKezUserById(bob.Id));
      EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM pgp_key WHERE pgp_key_kez_user_id = " + std::to_string(c.kez_id)), 0);
    }
    // A second end finds the row no longer as read (gone) or keeps it (unlinked already).
    auto again = store::EndContact(ada.Id, ada.KezId, bob.Id, bob.KezId);
    // For a local user the second call succeeds although the link is already gone, so ending a
    // contact twice is harmless there. For a removed contact it returns an error.
    EXPECT_EQ(again.has_value(), c.local);
  }
}

// Imports that meet the same new service users at once (a trust change's import and a sync
// request's) store each of them once, and none of their saves fails.
TEST_F(IdentitySyncTest, OverlappingContactUpsertsStoreEachServiceUserOnce) {
  constexpr int kThreads = 4;
  constexpr int kUsers = 150;
  std::vector<model::KezUser> records(kUsers);
  for (int i = 0; i < kUsers; ++i) {
    records[i].Id = 1000 + i;
    records[i].FirstName = "F" + std::to_string(i);
    records[i].Status = "friend";
  }
  std::atomic<int> failures{0};
  // The latch holds every thread until all four have arrived, so they walk the same list from the
  // same start and meet on records that are not stored yet. Without it the first thread could
  // finish before the others began.
  std::latch start(kThreads);
  {
    // The inner block ends the threads' lifetime: a jthread joins when destroyed, so the failure
    // count and the table are read only after all 600 upserts are done. The counter, the latch and
    // the records are declared outside and outlive the threads that refer to them.
    std::vector<std::jthread> imports;
    for (int t = 0; t < kThreads; ++t) {
      imports.emplace_back([&] {
        start.arrive_and_wait();
        for (const auto& r : records) {
          if (!InsertOrUpdateKezUser(r)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // The ids run from 1000 to 1149. The total of 150 rules out extra rows, and the distinct count
  // makes sure that a duplicate does not hide a missing user.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_user WHERE kez_id >= 1000"), kUsers);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT kez_id) AS total FROM kez_user WHERE kez_id >= 1000"), kUsers);
}

TEST_F(IdentitySyncTest, OwnerLookupFindsOnlyTheUserAndFriendsByExactTrimmedAddress) {
  ASSERT_GT(LoginSync(), 0);
  auto me = *store::GetKezUserByKezId(7);
  auto friend_user = AddUserWithAccount(41, "bob@example.net");
  auto stranger = AddUserWithAccount(42, "eve@example.net");
  // A friendship row has a direction: the lookup follows links from the user to others. This one
  // makes Bob's address findable, while the reverse link from the stranger must not do so for his.
  Befriend(me.Id, friend_user.Id);
  Befriend(stranger.Id, me.Id);  // the stranger counts the user as a friend, not the other way round

  struct Row {
    const char* name;
    std::string address;
    int64_t found_kez_id;  // 0: nothing, with the no-row error
  };
  const std::vector<Row> rows = {
      {"own address", "ada@example.org", 7},
      {"own address with blanks", "  ada@work.example ", 7},
      {"friend's address", "bob@example.net", 41},
      {"tab before", "\tbob@example.net", 0},
      {"other letter case", "Bob@example.net", 0},
      {"stranger's address", "eve@example.net", 0},
      {"unknown address", "nobody@example.net", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto owner = LookupKezUserByEmail(me, row.address);
    if (row.found_kez_id == 0) {
      ASSERT_FALSE(owner);
      EXPECT_EQ(owner.error().message, db::kNoRowError);
    } else {
      ASSERT_TRUE(owner) << owner.error().message;
      // The result has two layers, an error or an optional user. An address without an owner comes
      // back as the no-row error and not as an empty optional, so after a success the user must be
      // present.
      ASSERT_TRUE(owner->has_value());
      EXPECT_EQ((*owner)->KezId, row.found_kez_id);
    }
  }
}

}  // namespace
}  // namespace kez::service::testing
