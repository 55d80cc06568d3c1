// Unread counts per account: the account list of the user, one count query per account.
#include "mailbox/unread_count.h"

#include <nlohmann/json.hpp>

#include "store/email_account.h"
#include "store/oauth_access_token.h"
#include "store/unread_count.h"

namespace kez::mailbox {

std::vector<EmailCount> GetUnreadEmailCount(int64_t kez_user_id) {
  std::vector<EmailCount> out;
  if (kez_user_id == 0) return out;
  auto accounts = store::GetEmailAccountsByKezUserId(kez_user_id, "");
  if (!accounts) return out;
  for (const auto& a : *accounts) {
    auto total = store::GetUnreadEmailTotal(a.Id, kez_user_id);
    out.push_back({a.Id, total ? *total : 0});
  }
  return out;
}

std::vector<EmailCount> GetUnreadEmailCount() { return GetUnreadEmailCount(store::GetCurrentKezUserId()); }

nlohmann::ordered_json ToJson(const std::vector<EmailCount>& counts) {
  if (counts.empty()) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : counts) arr.push_back({{"email_account_id", c.EmailAccountId}, {"total", c.Total}});
  return arr;
}

}  // namespace kez::mailbox
