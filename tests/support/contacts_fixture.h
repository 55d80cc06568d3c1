// A temporary store with the mail and contacts tables, a recording push hub and a contacts
// context, with builders for service users, friendships, accounts and address-book entries.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "contacts/address_book.h"
#include "contacts/context.h"
#include "contacts/friendship.h"
#include "contacts/tables.h"
#include "db/database.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"

namespace kez::contacts::testing {

class ContactsTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Tables of modules the contacts read but do not own, reduced to the columns they read.
    ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS social_media (id integer PRIMARY KEY, server_id integer, "
                         "kez_user_id integer, profile_url text, site_type text)"));
    ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS saved_email_user (id integer PRIMARY KEY, kez_user_id integer, "
                         "email_address text)"));
    // Ending a contact asks whether he keeps a private key here.
    ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS pgp_key (id integer PRIMARY KEY, pgp_key_kez_user_id integer, "
                         "key_type text)"));
    ctx = std::make_unique<Context>(recorder.hub(), dir_ / "avatars", std::chrono::milliseconds(20));
  }
  void RegisterMoreTables() override {
    ASSERT_TRUE(RegisterTables());
    ASSERT_TRUE(db::Register(store::KezNotification::Table()));
  }
  void TearDown() override {
    ctx.reset();
    MailStoreTest::TearDown();
  }

  store::KezUser User(int kez_id, const std::string& first, const std::string& last, const std::string& primary,
                      const std::string& status = "friend") {
    store::KezUser u;
    u.KezId = kez_id;
    u.FirstName = first;
    u.LastName = last;
    u.PrimaryEmailAddress = primary;
    u.KezUserStatus = status;
    EXPECT_TRUE(store::AddKezUser(u));
    return u;
  }
  Friendship Link(const store::KezUser& owner, const store::KezUser& contact, const std::string& status,
                  const std::string& trust = "") {
    Friendship f;
    f.UserId = owner.Id;
    f.FriendUserId = contact.Id;
    f.ServerFriendUserId = contact.KezId;
    f.FriendshipStatus = status;
    f.TrustLevel = trust;
    EXPECT_TRUE(AddFriendship(f));
    return f;
  }
  AddressBookContact Entry(const std::string& first, const std::string& last, const std::string& address,
                           const std::string& uid = "", const std::string& avatar = "") {
    AddressBookContact e;
    e.FirstName = first;
    e.LastName = last;
    e.PrimaryEmail = address;
    e.Uid = uid.empty() ? "uid-" + address : uid;
    e.Avatar = avatar;
    EXPECT_TRUE(AddAddressBookContact(e));
    return e;
  }
  AddressBookContactTrack Mark(int kez_id, const std::string& address, int invited, int deleted) {
    AddressBookContactTrack t;
    t.KezId = kez_id;
    t.PrimaryEmail = address;
    t.Invited = invited;
    t.Deleted = deleted;
    EXPECT_TRUE(AddAddressBookContactTrack(t));
    return t;
  }
  // Makes the service user the logged-in one.
  void LogIn(int kez_id, const std::string& access = "at", const std::string& refresh = "rt") {
    store::OauthAccessToken t;
    t.ResourceOwnerId = kez_id;
    t.ServerToken = access;
    t.ServerRefreshToken = refresh;
    t.ClientToken = "local-bearer";
    EXPECT_TRUE(store::AddOauthAccessToken(t));
    store::SetCurrentOauthAccessToken(t);
  }
  // (type, data) of the events delivered since the last call, after every delayed push ran.
  kez::testing::PushRecorder::Events NewEvents() {
    ctx->Drain();
    auto all = recorder.Delivered();
    kez::testing::PushRecorder::Events out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  std::vector<std::string> NewEventTypes() {
    std::vector<std::string> out;
    for (auto& [type, data] : NewEvents()) out.push_back(type);
    return out;
  }

  kez::testing::PushRecorder recorder;
  std::unique_ptr<Context> ctx;
  size_t seen_ = 0;
};

}  // namespace kez::contacts::testing
