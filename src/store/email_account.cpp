// Mail account rows, the owner's account lists and mail folder names.
#include "store/email_account.h"

#include <nlohmann/json.hpp>

#include "store/record_json.h"

#include "store/email_settings.h"
#include "util/encoding.h"

namespace kez::store {

// Stores mail accounts and answers which accounts belong to an owner, with or without a given
// address. Plain reads and writes go through the generic db layer and the column table built here,
// while the owner's lists and the switch to primary are written as SQL against the column names. A
// renamed column therefore has to be changed in both places. Deleting an account also reaches into
// the settings store.
const db::Table<EmailAccount>& EmailAccount::Table() {
  using A = EmailAccount;
  static const auto t =
      db::Table<A>("email_account")
          .Col("Id", &A::Id)
          .Col("EmailAccountKezEmailAccountId", &A::EmailAccountKezEmailAccountId, {.bigint = true})
          .Col("EmailAccountEmail", &A::EmailAccountEmail, {.size = 128})
          .Col("EmailAccountKezUserId", &A::EmailAccountKezUserId)
          .Col("EmailAccountPersonalString", &A::EmailAccountPersonalString, {.size = 128})
          .Col("EmailAccountIsPrimary", &A::EmailAccountIsPrimary)
          .Col("EmailAccountEnabled", &A::EmailAccountEnabled)
          .Col("Signature", &A::Signature, {.size = 128})
          .Col("ConversationViewEnabled", &A::ConversationViewEnabled, {.def = db::V(true)})
          .Col("ComposeEmailFontFamily", &A::ComposeEmailFontFamily, {.size = 128})
          .Col("MessageListFontSettings", &A::MessageListFontSettings, {.size = 128})
          .Col("MessageViewFontSettings", &A::MessageViewFontSettings, {.size = 128})
          .Index({"EmailAccountKezUserId", "EmailAccountIsPrimary"});
  return t;
}

Result<int64_t> AddEmailAccount(EmailAccount& a) { return db::Add(a); }
Result<EmailAccount> GetEmailAccountById(int64_t id) { return db::GetById<EmailAccount>(id); }
Result<std::vector<EmailAccount>> GetAllEmailAccount(const db::ListQuery& q) {
  return db::GetAll<EmailAccount>(q, db::LimitMode::Capped);
}
Result<std::vector<db::FieldMap>> GetAllEmailAccountFields(const db::ListQuery& q) {
  return db::GetAllFields<EmailAccount>(q, db::LimitMode::Capped);
}
Status UpdateEmailAccountById(const EmailAccount& a) { return db::UpdateById(a); }
// Sets both flags on this one row, so a disabled account is enabled as well. Other accounts of the
// owner keep their primary flag; a caller that wants a single primary has to clear the former one
// itself. An id without a row changes nothing and still gives Ok.
Status MakeEmailAccountPrimary(int64_t id) {
  KEZ_CHECK(db::Exec("UPDATE email_account SET email_account_is_primary = 1, email_account_enabled = 1 WHERE id = ?",
                     {db::V(id)}));
  return Ok();
}

Status DeleteEmailAccount(int64_t id) {
  auto result = db::Delete<EmailAccount>(id);
  // The settings are found through the account id, which stays usable after the account row is
  // gone. Their own deletion does not affect the answer: the status returned is that of the
  // account row alone.
  if (auto s = GetEmailSettingsByEmailAccountId(id)) (void)DeleteEmailSettings(s->Id);
  return result;
}

Result<EmailAccount> GetPrimaryEmailAccount(int64_t kez_user_id) {
  return db::GetFirst<EmailAccount>({{"EmailAccountKezUserId", db::V(kez_user_id)}, {"EmailAccountIsPrimary", db::V(1)}});
}

Result<std::vector<EmailAccount>> GetEmailAccountsByKezUserId(int64_t kez_user_id, const std::string& address) {
  std::string sql = "SELECT * FROM email_account WHERE email_account_kez_user_id = ?";
  db::Params params{db::V(kez_user_id)};
  // An empty address means no filter, so all the owner's accounts are listed, primary first.
  if (!address.empty()) {
    sql += " AND email_account_email = ?";
    params.push_back(db::V(address));
  }
  // Row id breaks ties so that the order of the other accounts does not depend on the plan.
  return db::Query<EmailAccount>(sql + " ORDER BY email_account_is_primary DESC, id", params);
}

// Here an empty address is compared like any other and does not switch the condition off, unlike
// in GetEmailAccountsByKezUserId.
Result<std::vector<EmailAccount>> GetEmailAccountsByKezUserIdExcept(int64_t kez_user_id, const std::string& address) {
  return db::Query<EmailAccount>(
      "SELECT * FROM email_account WHERE email_account_kez_user_id = ? AND email_account_email != ? ORDER BY id",
      {db::V(kez_user_id), db::V(address)});
}

// The name depends on the address alone, so accounts with the same address share it, and a changed
// address leads to a different folder.
std::string GetEmailDir(const EmailAccount& a) { return Md5Hex(a.EmailAccountEmail, true); }

nlohmann::ordered_json ToJson(const EmailAccount& a) { return RecordJson(a); }

}  // namespace kez::store
