// Which protection the recipients' keys allow for an encrypted message, and where each
// recipient's key comes from (the key directory of the contacts, or the parent message).
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "outgoing/recipient_info.h"
#include "service/public_key_lookup.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::outgoing {

// The encryption types; the send handler dispatches on these texts.
inline constexpr const char* kRegularEncryption = "regular_encryption";
inline constexpr const char* kEncryptedReplies = "encrypted_replies";
inline constexpr const char* kSymmetricEncryptedReplies = "symmetric_encrypted_replies";
inline constexpr const char* kEncryptedEmails = "encrypted_emails";

// Key sources of EmailRecipientInfo.
inline constexpr const char* kKeySourceApi = "api";
inline constexpr const char* kKeySourceLocal = "local";

// "to", "cc", "bcc" -> comma-separated address list; a missing key is an empty list.
using RecipientLists = std::map<std::string, std::string>;

struct EncryptionChoice {
  std::string Type;
  RecipientInfoMap Recipients;
};

// The bulk key lookup; the service's by default, replaceable where the caller already has one.
using PublicKeysLookup =
    std::function<service::PublicKeysAnswer(const store::KezUser&, const std::vector<std::string>&)>;

// Never fails: a failed lookup is logged and leaves only what was found locally. Without a
// lookup the service's user-level one is used.
EncryptionChoice GetEncryptionTypeFromRecipients(const store::KezUser& user, const store::KezEmail* parent,
                                                 const RecipientLists& recipients);
EncryptionChoice GetEncryptionTypeFromRecipients(const store::KezUser& user, const store::KezEmail* parent,
                                                 const RecipientLists& recipients, const PublicKeysLookup& lookup);

// The key of `address` from a finished bulk lookup ("api"), else from the parent's recipient
// row ("local"), else the empty info.
EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const store::KezEmail* parent,
                                                                const std::string& address,
                                                                const std::map<std::string, std::string>& keys);
// The same with the single-address lookup, whose error counts as no key.
EmailRecipientInfo GetEmailRecipientInfo(const store::KezUser& user, const store::KezEmail* parent,
                                         const std::string& address);
// Only the key recorded for `address` on the parent's recipient rows.
EmailRecipientInfo GetEmailRecipientInfoForParentKezEmail(const store::KezEmail* parent, const std::string& address);

// Whether the parent's content record says it was sent password-protected; no record: false.
bool IsPasswordProtectedParent(const store::KezEmail& parent);
// Every address recorded for the parent's Message-ID (the sender included), trimmed.
std::set<std::string> GetParentParticipantAddresses(const store::KezEmail& parent);

// The stored message with the service serial number, only when it is one of `user`'s: a parent
// from another local user's account is never answered or used for its keys.
Result<store::KezEmail> GetOwnedParentKezEmail(const store::KezUser& user, const std::string& kez_message_id);
// Whether the stored message lies in an account of `user`.
bool BelongsToUser(const store::KezEmail& email, const store::KezUser& user);

// The addresses of the lists "to", "cc", "bcc" in that order, split on "," with the blanks at
// both ends removed; empty parts stay as empty addresses.
std::vector<std::string> RecipientAddressList(const RecipientLists& recipients);

}  // namespace kez::outgoing
