// The protection choice of an encrypted send and the per-address key lookups behind it.
#include "outgoing/protection.h"

#include "store/email_account.h"
#include "store/kez_email_data.h"
#include "store/recipient_email.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::outgoing {
namespace {

// Only the space character counts as a blank around an address of a list.
std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

// The bulk lookup's address list and the counting loop of the protection choice both walk this
// array, so they see the same entries in the same order. Lists under another key are ignored.
constexpr const char* kKinds[] = {"to", "cc", "bcc"};

// The non-empty list of one kind, or nothing.
const std::string* ListOf(const RecipientLists& recipients, const char* kind) {
  auto it = recipients.find(kind);
  if (it == recipients.end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace

std::vector<std::string> RecipientAddressList(const RecipientLists& recipients) {
  std::vector<std::string> out;
  for (const char* kind : kKinds) {
    const std::string* list = ListOf(recipients, kind);
    if (!list) continue;
    for (const auto& part : Split(*list, ",")) out.push_back(TrimBlanks(part));
  }
  return out;
}

// Goes from the address to its email user, then to the recipient row that pairs this user with the
// parent's Message-ID. A null parent or a miss at either step gives the empty info. A key found
// here stays unverified, so it can count towards an encrypted reply but not towards regular
// encryption.
EmailRecipientInfo GetEmailRecipientInfoForParentKezEmail(const store::KezEmail* parent, const std::string& address) {
  if (!parent) return {};
  auto user = store::GetEmailUserByEmail(address);
  if (!user) return {};
  auto row = store::GetRecipientEmailByMessageIdForPublicKey(parent->MessageId, user->Id);
  if (!row || row->PublicKeyContent.empty()) return {};
  return {false, row->PublicKeyContent, kKeySourceLocal};
}

EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const store::KezEmail* parent,
                                                                const std::string& address,
                                                                const std::map<std::string, std::string>& keys) {
  // The match is exact, so the address must be spelled as it was sent to the lookup, with its
  // blanks trimmed. An entry with an empty key counts as absent and falls through to the parent's
  // row.
  auto it = keys.find(address);
  if (it != keys.end() && !it->second.empty()) return {true, it->second, kKeySourceApi};
  return GetEmailRecipientInfoForParentKezEmail(parent, address);
}

EmailRecipientInfo GetEmailRecipientInfo(const store::KezUser& user, const store::KezEmail* parent,
                                         const std::string& address) {
  auto answer = service::GetPublicKeyByEmail(user, address);
  if (!answer.Error && !answer.Key.empty()) return {true, answer.Key, kKeySourceApi};
  return GetEmailRecipientInfoForParentKezEmail(parent, address);
}

bool IsPasswordProtectedParent(const store::KezEmail& parent) {
  auto data = store::GetKezEmailDataByMessageId(parent.EmailAccountId, parent.MessageId);
  return data && data->IsSymmetricallyEncrypted();
}

std::set<std::string> GetParentParticipantAddresses(const store::KezEmail& parent) {
  std::set<std::string> out;
  auto rows = store::GetEmailRecipientsByMessageId(parent.MessageId);
  // A failed read gives the empty set, just as a parent without rows does; the caller then finds
  // no participants and falls back to the service-held type.
  if (!rows) return out;
  for (const auto& r : *rows) out.insert(Trim(r.EmailAddress));
  return out;
}

bool BelongsToUser(const store::KezEmail& email, const store::KezUser& user) {
  auto account = store::GetEmailAccountById(email.EmailAccountId);
  return account && account->EmailAccountKezUserId == user.KezId;
}

Result<store::KezEmail> GetOwnedParentKezEmail(const store::KezUser& user, const std::string& kez_message_id) {
  if (kez_message_id.empty()) return Fail(ErrorKind::NotFound, "parent message not found");
  db::ListQuery q;
  // The filter names only the serial number, so rows from accounts of different local users can
  // come back. The loop returns the user's row with the lowest Id.
  q.filter = {{"KezMessageId", db::V(kez_message_id)}};
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  auto rows = store::GetAllKezEmail(q);
  if (!rows) return Fail(rows.error());
  for (const auto& e : *rows) {
    if (BelongsToUser(e, user)) return e;
  }
  // A message that exists only for another user gives the same error as one that does not exist,
  // so the answer does not reveal it.
  return Fail(ErrorKind::NotFound, "parent message not found");
}

EncryptionChoice GetEncryptionTypeFromRecipients(const store::KezUser& user, const store::KezEmail* parent,
                                                 const RecipientLists& recipients) {
  // Named through a pointer of its type: the service client has a token-level overload.
  service::PublicKeysAnswer (*lookup)(const store::KezUser&, const std::vector<std::string>&) =
      service::GetPublicKeysByEmails;
  return GetEncryptionTypeFromRecipients(user, parent, recipients, lookup);
}

EncryptionChoice GetEncryptionTypeFromRecipients(const store::KezUser& user, const store::KezEmail* parent,
                                                 const RecipientLists& recipients, const PublicKeysLookup& lookup) {
  log::Info("GetEncryptionTypeFromRecipients.Exec");
  EncryptionChoice choice;
  const std::vector<std::string> addresses = RecipientAddressList(recipients);

  auto found = lookup(user, addresses);
  // An error does not stop the choice. With no keys returned, no address can count as verified,
  // and only the parent's recorded keys remain.
  if (found.Error) log::Error("public key lookup error", *found.Error);
  log::Info("len(emailsPublicKeyHash)", found.Keys.size());

  // Here verified <= keyed <= total holds, counted per list entry, so an address in both "to" and
  // "cc" counts twice in each. With two directory keys and one local key the counts are 3, 2 and
  // 3: a reply becomes "encrypted_replies", a new message "encrypted_emails".
  size_t total = 0, verified = 0, keyed = 0;
  for (const char* kind : kKinds) {
    const std::string* list = ListOf(recipients, kind);
    if (!list) continue;
    const auto parts = Split(*list, ",");
    total += parts.size();
    for (const auto& part : parts) {
      EmailRecipientInfo info = GetEmailRecipientInfoFromEmailsPublicKeyHash(parent, TrimBlanks(part), found.Keys);
      if (info.Verified) {
        ++verified;
        ++keyed;
      } else if (!info.PublicKey.empty()) {
        ++keyed;
      }
      choice.Recipients[part] = std::move(info);
    }
  }

  // With no recipients at all both counts are 0, so the type is regular encryption.
  if (total == verified) {
    choice.Type = kRegularEncryption;
  } else if (!parent) {
    choice.Type = kEncryptedEmails;
  } else if (total == keyed) {
    choice.Type = kEncryptedReplies;
  } else if (IsPasswordProtectedParent(*parent)) {
    const auto participants = GetParentParticipantAddresses(*parent);
    size_t taking_part = 0;
    // The address list comes from the same split as total, so the two counts are comparable. One
    // outsider among three recipients gives 2 against 3, and the parent's password is not reused.
    for (const auto& a : addresses) taking_part += participants.contains(a) ? 1 : 0;
    choice.Type = taking_part == total ? kSymmetricEncryptedReplies : kEncryptedEmails;
  } else {
    choice.Type = kEncryptedEmails;
  }
  return choice;
}

}  // namespace kez::outgoing
