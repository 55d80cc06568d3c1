// The protection choice of an encrypted send: which road the recipients' keys allow, the key
// info per address as written, and the parent message's part in it (its keys, its recipients,
// whether it was password-protected, whether it is the user's at all).
#include "outgoing/protection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/recipient_email.h"
#include "support/captured_log.h"
#include "support/mail_store_fixture.h"

namespace kez::outgoing {
namespace {

// Builds one account for user 7 and five parent messages that share the same three recipients but
// differ in their content record, so a test that swaps the parent changes only what the parent
// contributes. The lookup handed to the code under test answers from fixed addresses and records
// each call in asked_.
class ProtectionTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so the check here keeps the
    // rest from running against a store that was not set up.
    if (HasFatalFailure()) return;
    me_.KezId = 7;
    // The account belongs to the same id as me_; the ownership test relies on this match.
    account_ = Account("me@own.org", 7);
    folder_ = Folder(account_, "INBOX", "inbox");
    conv_ = Conversation(account_, "thread");
    // Three parents with the same people: sam sent it to lia (whose key was recorded) and max.
    plain_ = Parent("plain@p", "S-PLAIN", [](store::KezEmailData&) {});
    by_type_ = Parent("sym-type@p", "S-SYM1", [](store::KezEmailData& d) { d.KezApiEncryptedMessageType = "symmetric"; });
    by_files_ = Parent("sym-files@p", "S-SYM2", [](store::KezEmailData& d) {
      d.EncryptedDataFileName = "x_encrypted.asc";
      d.PasswordDataFileName = "x_message2.enc";
    });
    // An encrypted data file without a password file: encrypted, yet not password-protected.
    encrypted_only_ = Parent("enc@p", "S-ENC", [](store::KezEmailData& d) { d.EncryptedDataFileName = "x_encrypted.asc"; });
    // This parent loses its content record but keeps its recipients, so max is still a participant
    // and only the missing record can rule out the password road.
    no_data_ = Email(account_, folder_, conv_, "nodata@p", 5);
    ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'nodata@p'"));
    Recipients(no_data_.MessageId);
  }

  // Stores a message under the given serial, lets shape edit its content record, then adds the
  // recipients. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  template <class F>
  store::KezEmail Parent(const std::string& message_id, const std::string& serial, F shape) {
    store::KezEmail e = Email(account_, folder_, conv_, message_id, 10);
    e.KezMessageId = serial;
    EXPECT_TRUE(store::UpdateKezEmailById(e));
    // The content record is read back after the message was stored, so shape changes an existing
    // row and the fields it leaves alone keep their stored values.
    auto d = store::GetKezEmailDataByMessageId(account_, message_id);
    EXPECT_TRUE(d);
    shape(*d);
    EXPECT_TRUE(store::UpdateKezEmailDataById(*d));
    Recipients(message_id);
    return e;
  }
  void Recipients(const std::string& message_id) {
    for (auto [address, type, key] : {std::tuple{" sam@p.org", "From", ""}, std::tuple{"lia@p.org", "To", "LIA-KEY"},
                                      std::tuple{"max@p.org", "Cc", ""}}) {
      store::EmailUser u;
      u.EmailUserEmailAddress = address;
      auto user = store::FirstOrCreateEmailUser(u);
      ASSERT_TRUE(user);
      store::RecipientEmail r;
      r.EmailUserId = user->Id;
      r.MessageId = message_id;
      r.RecipientType = type;
      r.PublicKeyContent = key;
      ASSERT_TRUE(store::FirstOrCreateRecipientEmail(r));
    }
  }

  // The directory: answers the addresses it knows, remembers what it was asked, and fails
  // (keeping what it found) when told to.
  PublicKeysLookup Directory(bool fail = false) {
    // The lambda holds a pointer to the fixture and writes to asked_, so it must not outlive the
    // test that made it.
    return [this, fail](const store::KezUser& user, const std::vector<std::string>& addresses) {
      EXPECT_EQ(user.KezId, 7);
      asked_.push_back(addresses);
      service::PublicKeysAnswer a;
      for (const auto& address : addresses) {
        if (address == "dir@d.org") a.Keys[address] = "DIR-KEY";
        if (address == "dir2@d.org" && !fail) a.Keys[address] = "DIR2-KEY";
        // The address is present in the answer with an empty key, which is a different case from
        // an address that is absent.
        if (address == "blank@d.org") a.Keys[address] = "";
      }
      if (fail) a.Error = "directory down";
      return a;
    };
  }

  store::KezUser me_;
  int64_t account_ = 0, folder_ = 0, conv_ = 0;
  store::KezEmail plain_, by_type_, by_files_, encrypted_only_, no_data_;
  // One entry per lookup call, so its size counts the calls and each entry keeps the order of the
  // addresses.
  std::vector<std::vector<std::string>> asked_;
};

// The expected values for each source of a key: none, the directory ("api", verified) and the
// parent's recipient record ("local", not verified).
const EmailRecipientInfo kNone{};
const EmailRecipientInfo kDir{true, "DIR-KEY", "api"};
const EmailRecipientInfo kDir2{true, "DIR2-KEY", "api"};
const EmailRecipientInfo kLia{false, "LIA-KEY", "local"};

// The roads are tried in order. Directory keys for every address give regular encryption, even on
// a reply. Otherwise, if the parent's recorded keys fill all the gaps, it is a keyed reply.
// Otherwise a password-protected parent whose participants include every recipient gives the
// symmetric reply. Anything else falls to encrypted emails.
TEST_F(ProtectionTest, ChoosesTheRoadFromWhereEachRecipientsKeyWasFound) {
  struct Row {
    const char* name;
    // Null stands for a new message, which has neither parent keys nor participants to fall back
    // on.
    const store::KezEmail* parent;
    RecipientLists lists;
    const char* type;
    // Keyed by the address as written, blanks included, though the lookup uses the trimmed form.
    // An address that appears in two lists has one entry.
    RecipientInfoMap infos;
  };
  const std::vector<Row> rows = {
      {"no recipients at all", nullptr, {{"to", ""}}, kRegularEncryption, {}},
      {"no recipients, reply", &plain_, {}, kRegularEncryption, {}},
      {"all by directory", nullptr, {{"to", "dir@d.org"}, {"bcc", "dir2@d.org"}}, kRegularEncryption,
       {{"dir@d.org", kDir}, {"dir2@d.org", kDir2}}},
      {"all by directory, reply", &by_type_, {{"cc", "dir@d.org"}}, kRegularEncryption, {{"dir@d.org", kDir}}},
      {"empty key from the directory is no key", nullptr, {{"to", "blank@d.org"}}, kEncryptedEmails,
       {{"blank@d.org", kNone}}},
      {"empty part between commas", nullptr, {{"to", "dir@d.org,,dir2@d.org"}}, kEncryptedEmails,
       {{"dir@d.org", kDir}, {"", kNone}, {"dir2@d.org", kDir2}}},
      {"trailing comma", &plain_, {{"to", "dir@d.org,"}}, kEncryptedEmails, {{"dir@d.org", kDir}, {"", kNone}}},
      {"same address in to and cc", nullptr, {{"to", "dir@d.org"}, {"cc", "dir@d.org"}}, kRegularEncryption,
       {{"dir@d.org", kDir}}},
      {"blank after the comma: looked up bare, stored as written", nullptr, {{"to", "dir@d.org, dir2@d.org"}},
       kRegularEncryption, {{"dir@d.org", kDir}, {" dir2@d.org", kDir2}}},
      {"new message, one without key", nullptr, {{"to", "dir@d.org"}, {"cc", "new@n.org"}}, kEncryptedEmails,
       {{"dir@d.org", kDir}, {"new@n.org", kNone}}},
      {"key held only by the parent, no parent given", nullptr, {{"to", "lia@p.org"}}, kEncryptedEmails,
       {{"lia@p.org", kNone}}},
      {"reply, keys by directory or parent", &plain_, {{"to", "dir@d.org"}, {"bcc", " lia@p.org"}}, kEncryptedReplies,
       {{"dir@d.org", kDir}, {" lia@p.org", kLia}}},
      {"reply to a password parent with keys everywhere is a keyed reply", &by_files_, {{"to", "lia@p.org"}},
       kEncryptedReplies, {{"lia@p.org", kLia}}},
      {"password parent by type, participants only (sender too)", &by_type_,
       {{"to", "sam@p.org,max@p.org"}, {"cc", "lia@p.org"}}, kSymmetricEncryptedReplies,
       {{"sam@p.org", kNone}, {"max@p.org", kNone}, {"lia@p.org", kLia}}},
      {"password parent by files, participants only", &by_files_, {{"to", "max@p.org"}, {"bcc", "max@p.org"}},
       kSymmetricEncryptedReplies, {{"max@p.org", kNone}}},
      {"password parent, one new address", &by_type_, {{"to", "max@p.org,new@n.org"}}, kEncryptedEmails,
       {{"max@p.org", kNone}, {"new@n.org", kNone}}},
      {"password parent, address in another letter case", &by_type_, {{"to", "Max@p.org"}}, kEncryptedEmails,
       {{"Max@p.org", kNone}}},
      {"password parent, an empty part is no participant", &by_type_, {{"to", "max@p.org,"}}, kEncryptedEmails,
       {{"max@p.org", kNone}, {"", kNone}}},
      {"encrypted parent without password file", &encrypted_only_, {{"to", "max@p.org"}}, kEncryptedEmails,
       {{"max@p.org", kNone}}},
      {"plain parent, participant without key", &plain_, {{"to", "max@p.org"}}, kEncryptedEmails,
       {{"max@p.org", kNone}}},
      {"parent without content record", &no_data_, {{"to", "max@p.org"}}, kEncryptedEmails, {{"max@p.org", kNone}}},
      {"parent key compared exactly", &plain_, {{"to", "LIA@p.org"}}, kEncryptedEmails, {{"LIA@p.org", kNone}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Directory for each row always answers without an error here, so the choice depends
    // only on the parent and the lists.
    auto choice = GetEncryptionTypeFromRecipients(me_, row.parent, row.lists, Directory());
    EXPECT_EQ(choice.Type, row.type);
    EXPECT_EQ(choice.Recipients, row.infos);
    // These hold for every entry on every road: only a directory key counts as verified, and key
    // and source are either both set or both empty.
    for (const auto& [address, info] : choice.Recipients) {
      EXPECT_EQ(info.Verified, info.PublicKeySource == "api") << address;
      EXPECT_EQ(info.PublicKey.empty(), info.PublicKeySource.empty()) << address;
    }
  }
}

TEST_F(ProtectionTest, AsksTheDirectoryOnceWithTheBareAddressesInListOrder) {
  GetEncryptionTypeFromRecipients(me_, &plain_, {{"bcc", "c@x.org"}, {"to", " a@x.org ,b@x.org"}, {"cc", ",d@x.org"}},
                                  Directory());
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (std::vector<std::string>{"a@x.org", "b@x.org", "", "d@x.org", "c@x.org"}));

  asked_.clear();
  GetEncryptionTypeFromRecipients(me_, nullptr, {}, Directory());
  ASSERT_EQ(asked_.size(), 1u) << "asked even for no addresses";
  EXPECT_TRUE(asked_[0].empty());
}

TEST_F(ProtectionTest, AFailedDirectoryLeavesTheKeysItFoundAndIsLogged) {
  auto log = std::make_shared<kez::testing::CapturedLog>();
  ASSERT_TRUE(log::Attach("protection-test", log));
  // The lookup error does not stop the choice: dir keeps its directory key, lia's comes from the
  // parent, and dir2 is left with none, which rules out both the regular road and the keyed reply.
  auto choice = GetEncryptionTypeFromRecipients(me_, &plain_, {{"to", "dir@d.org,dir2@d.org,lia@p.org"}},
                                                Directory(/*fail=*/true));
  // The test still holds the log through its own pointer, so its lines can be read after
  // detaching.
  log::Detach("protection-test");
  EXPECT_EQ(choice.Type, kEncryptedEmails) << "dir2 lost its directory key and the parent has none for it";
  EXPECT_EQ(choice.Recipients,
            (RecipientInfoMap{{"dir@d.org", kDir}, {"dir2@d.org", kNone}, {"lia@p.org", kLia}}));
  EXPECT_TRUE(log->Has("[E] public key lookup error directory down"));
  EXPECT_TRUE(log->Has("[I] len(emailsPublicKeyHash) 1"));
}

TEST_F(ProtectionTest, SingleAddressHelpersTakeTheSameSources) {
  // Lia is in the map with an empty key, which must count as not found and lead to the parent's
  // key rather than hide it.
  const std::map<std::string, std::string> keys = {{"dir@d.org", "DIR-KEY"}, {"lia@p.org", ""}};
  struct Row {
    const store::KezEmail* parent;
    std::string address;
    EmailRecipientInfo from_hash;
    EmailRecipientInfo from_parent;
  };
  const std::vector<Row> rows = {
      {nullptr, "dir@d.org", kDir, kNone},       {&plain_, "dir@d.org", kDir, kNone},
      {&plain_, "lia@p.org", kLia, kLia},        {nullptr, "lia@p.org", kNone, kNone},
      {&by_type_, "max@p.org", kNone, kNone},    {&plain_, "nobody@n.org", kNone, kNone},
      {&plain_, " lia@p.org", kNone, kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address + (row.parent ? " with parent" : " without parent"));
    EXPECT_EQ(GetEmailRecipientInfoFromEmailsPublicKeyHash(row.parent, row.address, keys), row.from_hash);
    EXPECT_EQ(GetEmailRecipientInfoForParentKezEmail(row.parent, row.address), row.from_parent);
  }
}

TEST_F(ProtectionTest, ParentFactsAndOwnership) {
  EXPECT_FALSE(IsPasswordProtectedParent(plain_));
  EXPECT_TRUE(IsPasswordProtectedParent(by_type_));
  EXPECT_TRUE(IsPasswordProtectedParent(by_files_));
  EXPECT_FALSE(IsPasswordProtectedParent(encrypted_only_));
  EXPECT_FALSE(IsPasswordProtectedParent(no_data_));
  EXPECT_EQ(GetParentParticipantAddresses(plain_), (std::set<std::string>{"sam@p.org", "lia@p.org", "max@p.org"}));

  // Another local user's account holds a message with the same serial number, stored first.
  int64_t other = Account("other@own.org", 9);
  store::KezEmail foreign = Email(other, Folder(other, "INBOX", "inbox", 9), Conversation(other, "x"), "f@p", 1);
  foreign.KezMessageId = "S-SHARED";
  ASSERT_TRUE(store::UpdateKezEmailById(foreign));
  // The serial matches a stored message at this point, so the empty result can come only from the
  // owner check.
  EXPECT_FALSE(GetOwnedParentKezEmail(me_, "S-SHARED")) << "another user's message is no parent";
  store::KezUser them;
  them.KezId = 9;
  EXPECT_EQ(GetOwnedParentKezEmail(them, "S-SHARED")->Id, foreign.Id);

  store::KezEmail mine = Email(account_, folder_, conv_, "mine@p", 2);
  mine.KezMessageId = "S-SHARED";
  ASSERT_TRUE(store::UpdateKezEmailById(mine));
  // Two messages now carry the serial, the foreign one stored first. A lookup that took the first
  // match and then checked its owner would find nothing here.
  auto found = GetOwnedParentKezEmail(me_, "S-SHARED");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, mine.Id);
  EXPECT_FALSE(GetOwnedParentKezEmail(me_, ""));
  EXPECT_FALSE(GetOwnedParentKezEmail(me_, "S-NONE"));
}

TEST_F(ProtectionTest, KeyInfoJsonRoundTrips) {
  // An empty map is written as null, and null is read back as an empty map, not as an error.
  EXPECT_TRUE(ToJson(RecipientInfoMap{}).is_null());
  const RecipientInfoMap infos = {{" lia@p.org", kLia}, {"dir@d.org", kDir}, {"", kNone}};
  const auto j = ToJson(infos);
  // Comparing the dumped text fixes the order of the fields as well as their names and values.
  EXPECT_EQ(j.at("dir@d.org").dump(), R"({"Verified":true,"PublicKey":"DIR-KEY","PublicKeySource":"api"})");
  // The map includes an address with a leading blank and an empty one, so neither may be trimmed
  // or dropped on the way.
  auto back = RecipientInfoMapFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, infos);
  EXPECT_TRUE(RecipientInfoMapFromJson(nullptr)->empty());
  // Each is valid JSON of the wrong shape: an array, an entry that is no object, and fields of the
  // wrong type. One bad entry refuses the whole map.
  for (const char* bad : {R"([])", R"({"a":1})", R"({"a":{"Verified":"yes"}})", R"({"a":{"PublicKey":3}})"}) {
    EXPECT_FALSE(RecipientInfoMapFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kez::outgoing
