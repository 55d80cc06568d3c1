// Unread counts per mail account of the logged-in user, for the per-account badges.
#pragma once
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kez::mailbox {

struct EmailCount {
  int64_t EmailAccountId = 0;
  int64_t Total = 0;
};

// One element per account of `kez_user_id`, primary first; a failing query counts 0 for its
// account and the others go on.
std::vector<EmailCount> GetUnreadEmailCount(int64_t kez_user_id);
// The same for the current login's user (none logged in: empty).
std::vector<EmailCount> GetUnreadEmailCount();

// [{"email_account_id":…,"total":…},…]; an empty list is null, as the pages carry it.
nlohmann::ordered_json ToJson(const std::vector<EmailCount>& counts);

}  // namespace kez::mailbox
