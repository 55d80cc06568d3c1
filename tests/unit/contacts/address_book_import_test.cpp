// The address-book import against an in-memory provider book: the permission states, the entries
// and their pictures (only real images, named by the entry id, 0600, never through a link), the
// pushes of new, changed and vanished entries, the grant's settings and its token renewal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "contacts/address_book_import.h"
#include "contacts/settings.h"
#include "store/secret_codec.h"
#include "support/contacts_fixture.h"
#include "util/encoding.h"
#include "util/files.h"

namespace kez::contacts {
namespace {

// Drives TriggerContactPermission through two callbacks on ctx: one answers from the member book
// and logs each read, the other answers from renewal and logs each refresh token. A test saves a
// grant, sets the stored permission, triggers the import and compares the return value with the
// rows, the picture files and the events. The grant has to be saved before the permission is set,
// because saving one turns a denial into an allowance. NewEvents hands out what was pushed since
// its last call, so calling it also discards events a test does not care about.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest-of-png";
// The signature at the front is genuine and the rest is filler, so the tests rely on a picture's
// kind being judged by its first bytes, not by decoding it.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";

class AddressBookImportTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    // A visible, reversible codec: what reaches the table must not be the token itself.
    store::SetSecretCodec([](int64_t id, const std::string& t) -> Result<std::string> { return "enc" + std::to_string(id) + ":" + Base64Encode(t); },
                          [](int64_t id, const std::string& t) -> Result<std::string> {
                            // The prefix carries the id, so a text encoded under id 3 starts with
                            // "enc3:" and fails to decode under id 4.
                            std::string prefix = "enc" + std::to_string(id) + ":";
                            if (!t.starts_with(prefix)) return Fail(ErrorKind::Crypto, "not ours");
                            return Base64Decode(t.substr(prefix.size()));
                          });
    me = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    LogIn(7);
    // Capturing this lets a test change book or refused_token after SetUp and have the next read
    // see it. The read is logged before the refusal, so refused attempts count too.
    ctx->ReadOauthContacts = [this](const std::string& provider, const OauthToken& token) {
      reads.push_back(provider + " " + token.AccessToken);
      if (token.AccessToken == refused_token) return OauthContactsAnswer{"declined", {}, "authentication_failed"};
      return book;
    };
    ctx->RenewOauthToken = [this](const std::string& provider, const std::string& refresh) -> Result<OauthToken> {
      renewals.push_back(refresh);
      // An unset renewal stands for a provider that rejects the refresh token.
      if (!renewal) return Fail(ErrorKind::Auth, "invalid_grant");
      return *renewal;
    };
  }
  void TearDown() override {
    // The codec is set for the store as a whole, so it is taken back here to keep it from reaching
    // later tests.
    store::SetSecretCodec(nullptr, nullptr);
    ContactsTest::TearDown();
  }
  void Grant(const std::string& provider, const std::string& access = "access-1", const std::string& refresh = "refresh-1") {
    ASSERT_TRUE(SaveOauthContactPermissionSettings(me, provider, {access, refresh, "Bearer", 1700000000}));
  }
  // A negative value leaves the table without a row, which means never decided and differs from a
  // stored 0, denied.
  void Permission(int value) {
    ASSERT_TRUE(db::Exec("DELETE FROM general_settings"));
    if (value >= 0) {
      GeneralSettings s;
      s.ContactPermissionAllowed = value;
      ASSERT_TRUE(AddGeneralSettings(s));
    }
  }
  int StoredPermission() {
    auto s = GetGeneralSettings();
    EXPECT_TRUE(s);
    // The outer result tells whether the read worked, the inner one whether a row exists. Both
    // failures give -1, but a failed read is also reported by the EXPECT above.
    return s && *s ? static_cast<int>((*s)->ContactPermissionAllowed) : -1;
  }
  // Ordering by Id keeps the indexes in step with the order of insertion, which the tests use to
  // pair entries with contacts and events.
  std::vector<AddressBookContact> Entries() {
    db::ListQuery q;
    q.sortby = {"Id"};
    q.order = {"asc"};
    q.limit = -1;
    return GetAllAddressBookContact(q).value();
  }
  // Takes raw picture bytes and encodes them, so a test that needs broken Base64 has to overwrite
  // ImageBase64 afterwards.
  static AddressBookContactData Contact(const std::string& first, const std::string& address, const std::string& uid,
                                        const std::string& picture = "") {
    return {first, "Book", address, picture.empty() ? "" : Base64Encode(picture), uid};
  }

  store::KezUser me;
  OauthContactsAnswer book{"approved", {}, ""};
  std::string refused_token;
  std::optional<OauthToken> renewal;
  std::vector<std::string> reads, renewals;
};

TEST_F(AddressBookImportTest, PermissionStates) {
  struct Case {
    const char* name;
    int stored;  // -1 = no settings row
    bool force;
    const char* grant;  // provider of the saved grant, "" = none
    const char* reading;
    int result;
    int stored_after;
    std::vector<int> pushed;  // statuses of the permission events
    // Zero means the outcome was settled without asking the provider.
    size_t reads;
  };
  // Without force, a stored decision other than allowed ends the run before any read, and an
  // undecided one pushes nothing. Forcing a denied user with a grant reads the book and ends at 1.
  // In the last case the permission is 1, but the grant is for google, so no read happens and the
  // permission drops to 0.
  const Case cases[] = {
      {"never decided, unforced", -1, false, "", "approved", -1, -1, {}, 0},
      {"denied, unforced", 0, false, "microsoft", "approved", 0, 0, {0}, 0},
      {"forced without a grant", -1, true, "", "approved", 0, 0, {0}, 0},
      {"allowed, unforced, approved", 1, false, "microsoft", "approved", 1, 1, {1}, 1},
      {"allowed, unforced, declined", 1, false, "microsoft", "declined", 0, 0, {0}, 1},
      {"denied, forced, approved", 0, true, "microsoft", "approved", 1, 1, {1}, 1},
      {"never decided, forced, declined", -1, true, "microsoft", "declined", 0, 0, {0}, 1},
      {"other provider", 1, false, "google", "approved", 0, 0, {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM contact_permission_oauth_settings"));
    // Saved ahead of Permission, since the grant would otherwise overwrite the stored value under
    // test.
    if (*c.grant) Grant(c.grant);
    Permission(c.stored);
    book.Status = c.reading;
    reads.clear();
    // Drops whatever the preparation pushed, leaving just the events of the call below.
    NewEvents();

    EXPECT_EQ(TriggerContactPermission(*ctx, c.force), c.result);
    EXPECT_EQ(StoredPermission(), c.stored_after);
    std::vector<int> pushed;
    for (auto& [type, data] : NewEvents()) {
      ASSERT_EQ(type, "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS");
      EXPECT_EQ(data["os"], "windows");
      pushed.push_back(data["status"].get<int>());
    }
    EXPECT_EQ(pushed, c.pushed);
    EXPECT_EQ(reads.size(), c.reads);
  }
}

TEST_F(AddressBookImportTest, EntriesPicturesAndPushes) {
  Grant("microsoft");
  Permission(1);
  // One contact for each picture outcome: a real image, bytes that are no image, no picture, and,
  // after the next statement, text that cannot be decoded.
  book.Contacts = {Contact("Cleo", "cleo@example.com", "u1", kPng), Contact("Dan", "dan@example.com", "u2", "plain text"),
                   Contact("Eve", "eve@example.com", "u3"), Contact("Fay", "fay@example.com", "u4")};
  book.Contacts[3].ImageBase64 = "***not base64***";
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 4u);
  // The stored path has its links resolved, so the expected one must be too. canonical needs an
  // existing directory, which the import has created by now.
  const auto avatars = std::filesystem::canonical(dir_ / "avatars");
  EXPECT_EQ(entries[0].Avatar, (avatars / (std::to_string(entries[0].Id) + ".png")).string());
  EXPECT_EQ(ReadFile(entries[0].Avatar).value(), kPng);
  struct stat st {};
  ASSERT_EQ(::stat(entries[0].Avatar.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries[1].Avatar, "");  // not an image: refused
  EXPECT_EQ(entries[3].Avatar, "");  // not Base64
  // One file in total shows that the refused pictures left nothing behind, not even a partial
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(avatars), std::filesystem::directory_iterator()), 1);

  auto events = NewEvents();
  ASSERT_EQ(events.size(), 5u);  // the permission, then each new entry
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "CONTACTS");
    EXPECT_EQ(events[i].second["meta"], nlohmann::json::parse(R"({"fully_trusted":0,"mostly_trusted":0,"requested":0})"));
    ASSERT_EQ(events[i].second["contacts"].size(), 1u);
    // Event 0 is the permission status, so event i belongs to entry i - 1.
    EXPECT_EQ(events[i].second["contacts"][0]["id"], "address_book_contact-" + std::to_string(entries[i - 1].Id));
  }
  EXPECT_EQ(events[1].second["contacts"][0]["medium_avatar_url"],
            "/address_book_avatar/preview/" + std::to_string(entries[0].Id));

  // Second run: Cleo unchanged, Dan renamed, Eve's uid now carries a new address, Fay gone.
  book.Contacts = {Contact("Cleo", "cleo@example.com", "u1", kPng), Contact("Daniel", "dan@example.com", "u2"),
                   Contact("Eve", "eve.new@example.com", "u3")};
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  auto after = Entries();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].FirstName, "Daniel");
  // Eve's row is found by uid and keeps its Id although her address changed; a new row would break
  // references to the old one.
  EXPECT_EQ(after[2].Id, entries[2].Id);
  EXPECT_EQ(after[2].PrimaryEmail, "eve.new@example.com");
  events = NewEvents();
  std::vector<std::string> types;
  for (auto& [type, data] : events) types.push_back(type);
  // Two CONTACTS events stand for Dan and Eve. Cleo is unchanged and causes none.
  EXPECT_EQ(types, (std::vector<std::string>{"ADDRESS_BOOK_CONTACT_PERMISSION_STATUS", "CONTACTS", "CONTACTS",
                                             "CONTACT_DELETED"}));
  // The id comes from the list of the first run, because Fay's row no longer exists.
  EXPECT_EQ(events[3].second, "address_book_contact-" + std::to_string(entries[3].Id));

  // An empty but approved book removes every entry with its picture.
  book.Contacts.clear();
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  EXPECT_TRUE(Entries().empty());
  EXPECT_FALSE(std::filesystem::exists(entries[0].Avatar));
}

TEST_F(AddressBookImportTest, SameAddressTwiceIsOneEntryPushedOnce) {
  Grant("microsoft");
  Permission(1);
  book.Contacts = {Contact("Cleo", "cleo@example.com", "u1")};
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  NewEvents();
  // Neither uid is known, so the address has to lead both contacts to the existing row. The later
  // one wins, and the row is pushed once with its final state instead of once per contact.
  book.Contacts = {Contact("Cleo A", "cleo@example.com", "u9"), Contact("Cleo B", "cleo@example.com", "u8")};
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].FirstName, "Cleo B");
  EXPECT_EQ(NewEventTypes(), (std::vector<std::string>{"ADDRESS_BOOK_CONTACT_PERMISSION_STATUS", "CONTACTS"}));
}

TEST_F(AddressBookImportTest, PictureNeverFollowsALink) {
  auto outside = dir_ / "outside.txt";
  std::ofstream(outside) << "keep";
  std::filesystem::create_directories(dir_ / "avatars");
  // The link sits exactly where the picture of entry 5 will be written, so a plain open for
  // writing would overwrite outside.txt.
  std::filesystem::create_symlink(outside, dir_ / "avatars" / "5.jpg");
  auto path = WriteAddressBookPicture(dir_ / "avatars", 5, kJpeg);
  ASSERT_TRUE(path) << path.error().message;
  // The link itself gives way to a regular file, and its former target keeps its content.
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(ReadFile(*path).value(), kJpeg);
  EXPECT_EQ(ReadFile(outside).value(), "keep");

  // The explicit length of 16 keeps the zero bytes, at which a plain literal would end after RIFF.
  // A RIFF file tagged WAVE shares that start but is no picture.
  const std::pair<std::string, std::string> kinds[] = {
      {kJpeg, "jpg"}, {kPng, "png"}, {"GIF89a...", "gif"}, {"GIF87a...", "gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "webp"}, {"RIFF....WAVE", ""}, {"<svg/>", ""}, {"", ""}};
  for (const auto& [bytes, kind] : kinds) EXPECT_EQ(PictureKind(bytes), kind);
  // Unrecognised bytes make the writer fail instead of saving them under a guessed extension.
  EXPECT_FALSE(WriteAddressBookPicture(dir_ / "avatars", 6, "<html>"));
}

TEST_F(AddressBookImportTest, RefusedTokenIsRenewedOnce) {
  Grant("microsoft", "old-access", "old-refresh");
  Permission(1);
  refused_token = "old-access";
  renewal = OauthToken{"new-access", "new-refresh", "Bearer", 1800000000};
  book.Contacts = {Contact("Cleo", "cleo@example.com", "u1")};
  ASSERT_EQ(TriggerContactPermission(*ctx, false), 1);
  // The order shows the whole path: the refused read, one renewal with the old refresh token, then
  // a second read with the new access token.
  EXPECT_EQ(reads, (std::vector<std::string>{"microsoft old-access", "microsoft new-access"}));
  EXPECT_EQ(renewals, std::vector<std::string>{"old-refresh"});
  auto grant = GetContactPermissionOauthSettingsByKezIdAndOauthServiceProvider(7, "microsoft");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->IsAuthenticated, 1);
  EXPECT_EQ(grant->TokenExpiresAt, 1800000000);
  // The renewed pair must be stored, or the next run would start again from the refused token.
  EXPECT_EQ(GrantToken(*grant)->AccessToken, "new-access");
  EXPECT_EQ(GrantToken(*grant)->RefreshToken, "new-refresh");

  // A renewal that fails marks the grant and denies the permission; the entries stay.
  refused_token = "new-access";
  renewal.reset();
  EXPECT_EQ(TriggerContactPermission(*ctx, false), 0);
  EXPECT_EQ(GetContactPermissionOauthSettingsByKezIdAndOauthServiceProvider(7, "microsoft")->IsAuthenticated, 0);
  EXPECT_EQ(StoredPermission(), 0);
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(AddressBookImportTest, SettingsAndGrants) {
  auto none = GetGeneralSettings();
  ASSERT_TRUE(none);
  // Having no row is a successful read with an empty value, not an error.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(CreateOrUpdateGeneralSettings(GeneralSettings{0, 0}));
  // The second call changes the existing row even though it passes no row id, so the table stays
  // at one row.
  ASSERT_TRUE(CreateOrUpdateGeneralSettings(GeneralSettings{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM general_settings"), 1);
  EXPECT_EQ(StoredPermission(), 1);

  // Values other than 0 and 1 are neither denied nor allowed, so one answer cannot be derived by
  // negating the other.
  const std::pair<int64_t, std::pair<bool, bool>> flags[] = {{0, {true, false}}, {1, {false, true}}, {2, {false, false}}, {-1, {false, false}}};
  for (const auto& [value, want] : flags) {
    GeneralSettings s{0, value};
    EXPECT_EQ(s.UserDeniedContactPermission(), want.first) << value;
    EXPECT_EQ(s.UserAllowedContactPermission(), want.second) << value;
  }

  Permission(0);
  std::string long_token(400, 't');
  Grant("microsoft", "first", "first-refresh");
  // A second grant for the same provider replaces the first, so three saves leave two rows. The
  // 400 characters must survive encoding and storage uncut.
  Grant("microsoft", long_token, "second-refresh");
  Grant("google", "g", "g-refresh");
  EXPECT_EQ(StoredPermission(), 1);  // a grant allows again what was denied
  db::ListQuery q;
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  auto grants = GetAllContactPermissionOauthSettings(q).value();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].OauthServiceProvider, "microsoft");
  EXPECT_NE(grants[0].AccessToken, long_token);  // stored encrypted
  // The refresh token must not be readable in this column either.
  EXPECT_EQ(grants[0].AccessToken.find("second-refresh"), std::string::npos);
  EXPECT_EQ(GrantToken(grants[0])->AccessToken, long_token);
  EXPECT_EQ(GrantToken(grants[0])->RefreshToken, "second-refresh");
  EXPECT_EQ(grants[0].IsAuthenticated, 1);
  EXPECT_EQ(grants[0].TokenExpiresAt, 1700000000);

  // A write that fails is reported as a failure.
  ASSERT_TRUE(db::Exec("DROP TABLE contact_permission_oauth_settings"));
  EXPECT_FALSE(SaveOauthContactPermissionSettings(me, "microsoft", {"a", "r", "Bearer", 0}));
}

}  // namespace
}  // namespace kez::contacts
