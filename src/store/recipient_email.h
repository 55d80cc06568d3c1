// Mail addresses met in message headers (table email_user) and each appearance of an address in
// a message's From, To, Cc, Bcc or Reply-To header (table recipient_email).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct EmailUser {
  int64_t Id = 0;
  std::string EmailUserEmailAddress;
  std::string EmailUserPersonalString;
  static const db::Table<EmailUser>& Table();
};
nlohmann::ordered_json ToJson(const EmailUser& u);

struct RecipientEmail {
  int64_t Id = 0;
  int64_t EmailUserId = 0;
  std::string MessageId;
  std::string RecipientType;
  std::string PublicKeyContent;
  // The name this message gives the address (the address itself for a bare one). It belongs to
  // the message: the shared email_user row keeps the name the address book shows.
  std::string RecipientPersonalString;
  static const db::Table<RecipientEmail>& Table();
};
// The name that recipient rows stored before the column existed take: the one they showed.
Status FillRecipientPersonalStrings();

// Query row: one recipient of a message with its address and the name that message gives it.
struct EmailRecipient {
  std::string EmailAddress;
  std::string EmailUserPersonalString;
  std::string RecipientType;
  static const db::Table<EmailRecipient>& Table();
};
nlohmann::ordered_json ToJson(const EmailRecipient& r);

Result<int64_t> AddEmailUser(EmailUser& u);
Result<EmailUser> GetEmailUserByEmail(const std::string& address);
Result<EmailUser> FirstOrCreateEmailUser(EmailUser u);

Result<RecipientEmail> GetRecipientEmailById(int64_t id);
Status UpdateRecipientEmailById(const RecipientEmail& r);
Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& message_id, int64_t email_user_id);
Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& message_id,
                                                                            int64_t email_user_id,
                                                                            const std::string& type);
Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail r);
Result<RecipientEmail> CreateOrUpdateRecipientEmail(const RecipientEmail& r);
Result<std::vector<EmailRecipient>> GetEmailRecipientsByMessageId(const std::string& message_id);
// Deletes the recipient rows of the message as the account's content of it goes. Rows are keyed
// by Message-ID alone: while a copy in another of the user's accounts holds it, they stay.
Status DeleteRecipientsOfAccountMessage(int64_t account_id, const std::string& message_id);
// Whether the address is among the recipients of any message of the conversation.
Result<bool> CheckEmailRecipientExistsForConversation(int64_t conversation_id, const std::string& address);

// One mailbox of an address list: display name (unquoted) and bare address. A mailbox without
// a name carries its address as the name.
struct ParsedAddress {
  std::string name;
  std::string address;
};
// Reads an RFC 5322 address list (ReadAddressListStructure): quoted names may hold commas,
// group names are skipped, and only mailboxes with an address come out. Names are taken as
// they stand: callers pass lists whose names are already decoded.
std::vector<ParsedAddress> ParseAddressList(std::string_view value);

// Decoded header values by name ("From", "To", "Cc", "Bcc", "Reply-To").
using HeaderValues = std::map<std::string, std::string>;
// Stores every address of the five headers for the message; repeating it adds nothing.
Status StoreEmailRecipientsFromEmailHeader(const std::string& message_id, const HeaderValues& header,
                                           const std::string& log_prefix);

}  // namespace kez::store
