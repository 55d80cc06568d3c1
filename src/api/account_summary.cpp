// The account summary's counts: unread mail per account, trusted contacts, notifications.
#include "api/account_summary.h"

#include <nlohmann/json.hpp>

#include "contacts/listings.h"
#include "mailbox/unread_count.h"
#include "service/login.h"
#include "store/kez_notification.h"
#include "store/kez_user.h"

namespace kez::api {

nlohmann::ordered_json LoginAccountSummary(const service::model::KezUser& user) {
  nlohmann::ordered_json unread = nlohmann::ordered_json::array();
  for (const auto& c : mailbox::GetUnreadEmailCount(user.Id)) {
    nlohmann::ordered_json e;
    e["email_account_id"] = c.EmailAccountId;
    e["total"] = c.Total;
    unread.push_back(std::move(e));
  }
  service::SummaryCounts counts;
  counts.UnreadEmails = &unread;
  if (auto local = store::GetKezUserByKezId(user.Id)) {
    contacts::FilterMap full{{"user_id", std::to_string(local->Id)}}, partial = full;
    counts.FullyTrusted = contacts::GetTrustedContactsTotal(full, "full");
    counts.MostlyTrusted = contacts::GetTrustedContactsTotal(partial, "partial");
  }
  auto read = store::GetAllKezNotificationTotal({{"Status__gt", db::V(int64_t{0})}, {"KezUserId", db::V(user.Id)}});
  counts.TotalNotification = read.value_or(0);
  return service::AccountSummary(user, counts);
}

}  // namespace kez::api
