// Mail accounts (table email_account): the access family, the owner's addresses, the name of
// each account's mail folder, the user clean-up, the log banner block and the mail-store wipe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

Result<int64_t> AddEmailAccount(EmailAccount& a);
Result<EmailAccount> GetEmailAccountById(int64_t id);
// The generic list query; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<EmailAccount>> GetAllEmailAccount(const db::ListQuery& q);
Result<std::vector<db::FieldMap>> GetAllEmailAccountFields(const db::ListQuery& q);
Status UpdateEmailAccountById(const EmailAccount& a);
// Deletes the account and then its settings row; the result is the account delete's.
Status DeleteEmailAccount(int64_t id);
Result<EmailAccount> GetPrimaryEmailAccount(int64_t kez_user_id);

struct AccountAddress {
  std::string email_address;
  std::string domain;
};
std::vector<AccountAddress> GetAllEmailAccountAddressesByKezId(int64_t kez_user_id);

// Fonts shown wherever an account's font text is empty (compact JSON texts).
inline constexpr const char* kDefaultComposeFont =
    R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})";
inline constexpr const char* kDefaultTextFont =
    R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})";

// One row of the account list: the account with its login state, provider and signature files.
struct EmailAccountListItem {
  int64_t Id = 0;
  int64_t EmailAccountKezEmailAccountId = 0;
  std::string EmailAccountEmail;
  int EmailAccountKezUserId = 0;
  std::string EmailAccountPersonalString;
  int EmailAccountIsPrimary = 0;
  int EmailAccountEnabled = 0;
  std::string Domain;
  int IsAuthenticated = 0;
  std::string OauthServiceProvider;
  std::string EmailProvider;
  std::string Signature;
  bool ConversationViewEnabled = true;
  // The account's signature attachments as the JSON text of an array; "[]" when it has none.
  std::string SignatureAttachments = "[]";
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  static const db::Table<EmailAccountListItem>& Table();
};
// The row in its JSON form (keys as the web application reads them).
nlohmann::ordered_json ToJson(const EmailAccountListItem& item);

// The user's accounts (only the one with `address` when it is not empty), primary first.
std::vector<EmailAccountListItem> GetAllEmailAccountWithSettings(int64_t kez_user_id, const std::string& address);
// Full view of one account with its server settings; stored passwords are never included.
nlohmann::ordered_json GetJson(const EmailAccount& a);
// Short view of one account after it was added or its servers changed.
nlohmann::ordered_json GetSimpleJson(const EmailAccount& a);

// Upper-case hexadecimal MD5 of the stored address: the account's folder below the mail root.
std::string GetEmailDir(const EmailAccount& a);

void ProcessAccountDeletion(int64_t kez_user_id);
std::string GetAccountWithSettingsMessage();
// One-time reset of the local mail store; mail is downloaded again afterwards.
void WipeOutEmailAccountData();
// Wipes the mail store of a store last run by a version before 2.1.1.
Status MigrateToEmailConversation();

}  // namespace kez::store
