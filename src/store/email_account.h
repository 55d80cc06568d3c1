// Mail accounts (table email_account): the access family, the owner's account lists and the
// name of each account's mail folder.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct EmailAccount {
  int64_t Id = 0;
  int64_t EmailAccountKezEmailAccountId = 0;
  std::string EmailAccountEmail;
  int EmailAccountKezUserId = 0;
  std::string EmailAccountPersonalString;
  int EmailAccountIsPrimary = 0;
  int EmailAccountEnabled = 0;
  std::string Signature;
  bool ConversationViewEnabled = true;
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  static const db::Table<EmailAccount>& Table();
};

// The record form (keys are the column names, "conversation_view_enabled" a boolean); the
// account views with domain and settings are built by the accounts module.
nlohmann::ordered_json ToJson(const EmailAccount& a);

Result<int64_t> AddEmailAccount(EmailAccount& a);
Result<EmailAccount> GetEmailAccountById(int64_t id);
// The generic list query; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<EmailAccount>> GetAllEmailAccount(const db::ListQuery& q);
Result<std::vector<db::FieldMap>> GetAllEmailAccountFields(const db::ListQuery& q);
Status UpdateEmailAccountById(const EmailAccount& a);
// The account made primary and enabled, those columns alone, by id: written after the service
// took the change, while the rest of the row may have changed.
Status MakeEmailAccountPrimary(int64_t id);
// Deletes the account and then its settings row; the result is the account delete's.
Status DeleteEmailAccount(int64_t id);
Result<EmailAccount> GetPrimaryEmailAccount(int64_t kez_user_id);

// The user's accounts (only the one with `address` when it is not empty), primary first, then
// in row order.
Result<std::vector<EmailAccount>> GetEmailAccountsByKezUserId(int64_t kez_user_id, const std::string& address);
// The user's accounts whose address differs from `address`, in row order.
Result<std::vector<EmailAccount>> GetEmailAccountsByKezUserIdExcept(int64_t kez_user_id, const std::string& address);

// Upper-case hexadecimal MD5 of the stored address: the account's folder below the mail root.
std::string GetEmailDir(const EmailAccount& a);

}  // namespace kez::store
