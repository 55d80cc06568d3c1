// The JSON views of mail accounts that the account handlers answer with: the full and short view
// of one account, the account list and the addresses a user can send from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/email_account.h"
#include "util/result.h"

namespace kez::accounts {

// Fonts shown wherever an account's font text is empty (compact JSON texts).
inline constexpr const char* kDefaultComposeFont =
    R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})";
inline constexpr const char* kDefaultTextFont =
    R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})";

// The provider key of an address ("gmail", "other" ...); empty unless it holds exactly one "@".
std::string AccountDomain(const std::string& address);

struct AccountAddress {
  std::string email_address;
  std::string domain;
};
// The addresses the user (service id) can send from: the user's primary address first, then the
// addresses of the user's other accounts. A service id without a user row has none.
Result<std::vector<AccountAddress>> GetAllEmailAccountAddressesByKezId(int64_t kez_user_id);

// One row of the account list: the account with its login state and provider.
struct EmailAccountListItem : store::EmailAccount {
  std::string Domain;
  int IsAuthenticated = 0;
  std::string OauthServiceProvider;
  std::string EmailProvider;
  // The account's signature attachments as the JSON text of an array, "[]" when there are
  // none. The list leaves it empty: the account handlers fill "signature_attachments" from the
  // outgoing mail's signature attachments.
  std::string SignatureAttachments = "[]";
};
// The row in its JSON form (keys as the web application reads them).
nlohmann::ordered_json ToJson(const EmailAccountListItem& item);

// The user's accounts (only the one with `address` when it is not empty), primary first, each
// with its settings row's login state and provider and with default fonts for empty ones.
Result<std::vector<EmailAccountListItem>> GetAllEmailAccountWithSettings(int64_t kez_user_id,
                                                                         const std::string& address);

// Full view of one account with its server settings and its catalogue provider's help texts
// ("incoming_server_type_info", "outgoing_server_type_info"); stored passwords are never
// included. A settings row without a provider key gets the one of its address's domain (asked
// of the service when the catalogue lacks the domain) and keeps it. Never fails: a part that
// cannot be read keeps its default.
nlohmann::ordered_json GetJson(const store::EmailAccount& a);
// Short view of one account after it was added or its servers changed. Never fails.
nlohmann::ordered_json GetSimpleJson(const store::EmailAccount& a);

}  // namespace kez::accounts
