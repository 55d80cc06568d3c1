// Mail users, recipient rows, the RFC 5322 address-list reader and header storing.
#include "store/recipient_email.h"

#include <nlohmann/json.hpp>

#include "db/column_fill.h"
#include "store/record_json.h"

#include <algorithm>
#include <optional>

#include "util/address_list.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {
// Turns address headers into rows and answers questions about a message's recipients. Storing a
// header parses it, finds or creates the email_user row of each address, then finds or creates a
// recipient_email row that ties that user to the message and header name. The user row must come
// first, since its Id goes into the recipient row. Users are shared between messages, while the
// name a message gives an address is kept in its own recipient row; reading joins the two tables
// again.
std::vector<ParsedAddress> ParseAddressList(std::string_view value) {
  std::vector<ParsedAddress> out;
  for (auto& e : ReadAddressListStructure(value)) {
    if (e.address.empty()) continue;  // a name alone is nobody to store
    ParsedAddress a{std::move(e.name), std::move(e.address)};
    if (a.name.empty()) a.name = a.address;
    out.push_back(std::move(a));
  }
  return out;
}

const db::Table<EmailUser>& EmailUser::Table() {
  static const auto t = db::Table<EmailUser>("email_user")
                            .Col("Id", &EmailUser::Id)
                            .Col("EmailUserEmailAddress", &EmailUser::EmailUserEmailAddress, {.size = 128})
                            .Col("EmailUserPersonalString", &EmailUser::EmailUserPersonalString, {.size = 128})
                            .Index({"EmailUserEmailAddress"});
  return t;
}

// The index begins with MessageId, then EmailUserId, so it serves lookups by message alone, by
// message and user, and by all three columns.
const db::Table<RecipientEmail>& RecipientEmail::Table() {
  using R = RecipientEmail;
  static const auto t = db::Table<R>("recipient_email")
                            .Col("Id", &R::Id)
                            .Col("EmailUserId", &R::EmailUserId, {.bigint = true})
                            .Col("MessageId", &R::MessageId, {.size = 128})
                            .Col("RecipientType", &R::RecipientType)
                            .Col("PublicKeyContent", &R::PublicKeyContent)
                            .Col("RecipientPersonalString", &R::RecipientPersonalString, {.size = 128})
                            .Index({"MessageId", "EmailUserId", "RecipientType"});
  return t;
}

// Describes the result of the join in GetEmailRecipientsByMessageId rather than a stored table, so
// it is absent from MailStoreTables. The aliases and order of that SELECT follow these columns and
// have to change with them.
const db::Table<EmailRecipient>& EmailRecipient::Table() {
  static const auto t = db::Table<EmailRecipient>("")
                            .Col("EmailAddress", &EmailRecipient::EmailAddress)
                            .Col("EmailUserPersonalString", &EmailRecipient::EmailUserPersonalString)
                            .Col("RecipientType", &EmailRecipient::RecipientType);
  return t;
}

// COALESCE gives an empty name where the user row is gone or its name is NULL, so the fill writes
// no NULL.
Status FillRecipientPersonalStrings() {
  return db::FillWhenAdded(RecipientEmail::Table().Name(), "recipient_personal_string",
                           "COALESCE((SELECT email_user.email_user_personal_string FROM email_user WHERE email_user.id "
                           "= recipient_email.email_user_id), '')");
}

Result<int64_t> AddEmailUser(EmailUser& u) { return db::Add(u); }
Result<EmailUser> GetEmailUserByEmail(const std::string& address) {
  return db::GetFirst<EmailUser>({{"EmailUserEmailAddress", db::V(address)}});
}
// A known address keeps its stored name: after "Ann", a later "Annie" for the same address returns
// the Ann row unchanged. Header storing takes Id from the returned record, so it relies on db::Add
// writing the new key into u.
Result<EmailUser> FirstOrCreateEmailUser(EmailUser u) {
  if (auto found = GetEmailUserByEmail(u.EmailUserEmailAddress)) return found;
  u.Id = 0;
  KEZ_CHECK(db::Add(u));
  return u;
}

Result<RecipientEmail> GetRecipientEmailById(int64_t id) { return db::GetById<RecipientEmail>(id); }
Status UpdateRecipientEmailById(const RecipientEmail& r) { return db::UpdateById(r); }

// The type is not part of this lookup, so with an address in both To and Cc either row fits.
Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& message_id, int64_t email_user_id) {
  return db::GetFirst<RecipientEmail>({{"MessageId", db::V(message_id)}, {"EmailUserId", db::V(email_user_id)}});
}

Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& message_id,
                                                                            int64_t email_user_id,
                                                                            const std::string& type) {
  return db::GetFirst<RecipientEmail>(
      {{"MessageId", db::V(message_id)}, {"EmailUserId", db::V(email_user_id)}, {"RecipientType", db::V(type)}});
}

// Matching on all three columns lets one address have a To row and a Cc row for the same message.
// A row that exists is returned as stored; the name and key passed in are then ignored.
Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail r) {
  if (auto found = GetRecipientEmailByMessageIdEmailUserIdRecipientType(r.MessageId, r.EmailUserId, r.RecipientType))
    return found;
  r.Id = 0;
  KEZ_CHECK(db::Add(r));
  return r;
}

// Looks for the user in the message whatever the type, so a found row takes on the new type
// instead of gaining a sibling. Its stored name is left as it was.
Result<RecipientEmail> CreateOrUpdateRecipientEmail(const RecipientEmail& r) {
  auto found = GetRecipientEmailByMessageIdForPublicKey(r.MessageId, r.EmailUserId);
  if (!found) {
    RecipientEmail copy = r;
    copy.Id = 0;
    auto id = db::Add(copy);
    return GetRecipientEmailById(id ? *id : 0);
  }
  found->PublicKeyContent = r.PublicKeyContent;
  found->RecipientType = r.RecipientType;
  KEZ_CHECK(UpdateRecipientEmailById(*found));
  return found;
}

// The name comes from the recipient row, not from the shared user row. Ordering by id returns
// recipients in the order they were stored, and the inner join leaves out rows whose user no
// longer exists.
Result<std::vector<EmailRecipient>> GetEmailRecipientsByMessageId(const std::string& message_id) {
  return db::Query<EmailRecipient>(
      "SELECT TRIM(email_user.email_user_email_address) AS email_address, recipient_email.recipient_personal_string "
      "AS email_user_personal_string, "
      "recipient_email.recipient_type FROM recipient_email INNER JOIN email_user ON (recipient_email.email_user_id = "
      "email_user.id) WHERE recipient_email.message_id = ? ORDER BY recipient_email.id",
      {db::V(message_id)});
}

// The NOT EXISTS test does not depend on the row being deleted, so either all of the message's
// recipient rows go or none. If accounts 3 and 5 both hold the message, a call for 3 deletes
// nothing; once only 3 holds it, all go.
Status DeleteRecipientsOfAccountMessage(int64_t account_id, const std::string& message_id) {
  KEZ_TRY(db::Exec(
      "DELETE FROM recipient_email WHERE message_id = ? AND NOT EXISTS (SELECT 1 FROM email WHERE message_id = ? "
      "AND email_account_id != ?)",
      {db::V(message_id), db::V(message_id), db::V(account_id)}));
  return Ok();
}

Result<bool> CheckEmailRecipientExistsForConversation(int64_t conversation_id, const std::string& address) {
  // TRIM is applied to the stored address only, so the caller has to pass one without surrounding
  // spaces.
  auto total = db::QueryTotal(
      "SELECT COUNT(*) AS total FROM recipient_email INNER JOIN email_user ON (recipient_email.email_user_id = "
      "email_user.id) WHERE recipient_email.message_id IN (SELECT message_id FROM email WHERE conversation_id = ?) AND "
      "TRIM(email_user.email_user_email_address) = ?",
      {db::V(conversation_id), db::V(address)});
  if (!total) return Fail(total.error());
  return *total > 0;
}

Status StoreEmailRecipientsFromEmailHeader(const std::string& message_id, const HeaderValues& header,
                                           const std::string& log_prefix) {
  const std::string tag = log_prefix + "[StoreEmailRecipients.exc(" + message_id + ")]";
  // The name is both the map key and the stored RecipientType. The map compares case, so a key
  // "reply-to" would be passed over. This order also sets the row ids, and so the order in which
  // recipients are read back.
  for (const char* name : {"From", "To", "Cc", "Bcc", "Reply-To"}) {
    auto it = header.find(name);
    if (it == header.end() || it->second.empty()) continue;
    for (auto& a : ParseAddressList(it->second)) {
      // The first failure ends the storing. Rows already added are not taken back here, and a
      // repeated call finds them and carries on.
      auto user = FirstOrCreateEmailUser(EmailUser{0, a.address, a.name});
      if (!user) {
        log::Error(tag, "FirstOrCreateEmailUser failed", user.error().message);
        return Fail(user.error());
      }
      auto rec = FirstOrCreateRecipientEmail(RecipientEmail{0, user->Id, message_id, name, "", a.name});
      if (!rec) {
        log::Error(tag, rec.error().message);
        return Fail(rec.error());
      }
    }
  }
  return Ok();
}

nlohmann::ordered_json ToJson(const EmailUser& u) { return RecordJson(u); }
nlohmann::ordered_json ToJson(const EmailRecipient& r) { return RecordJson(r); }

}  // namespace kez::store
