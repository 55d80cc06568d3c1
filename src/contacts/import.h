// Import of the secure contacts from the service's five lists (friends, invited, not invited,
// requested, blocked): paging, pruning of what the service no longer lists, the upsert of each
// contact with its link and push, and the fetch of one contact.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contacts/context.h"
#include "service/api_records.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::contacts {

// The identity operations the import stands on (the service module's user upsert and the
// notification sync's starting time), bound at start-up.
struct KezUserUpsert {
  store::KezUser user;
  bool changed = false;  // an existing row's names, address, avatar or service-user flag differed
};
struct IdentityOps {
  std::function<Result<KezUserUpsert>(const service::model::KezUser& record)> InsertOrUpdateKezUser;
  std::function<void()> InitializeLastNotificationSyncTime;
};
void SetIdentityOps(IdentityOps ops);

struct ImportResult {
  std::vector<service::model::GenericContact> contacts;
  int status = 0;
};

// Pages through every list (friends from `first_page`, the others from 1), prunes the contacts
// the service no longer lists (only when every list was read to its end), upserts the rest and
// starts the notification sync. 503 stops at once with nothing stored; no current user gives 500.
ImportResult ImportAllContacts(Context& ctx, int first_page);
// The same for one list; the pruning covers the links whose status equals the list name.
ImportResult ImportAllContactsByType(Context& ctx, const std::string& list);

struct FetchResult {
  Status error;
  int status = 0;
};
// Refreshes one contact by its service id; nothing is deleted when the service does not know it.
FetchResult FetchSingleContact(Context& ctx, int64_t service_id);

// The service user record the upsert works on, built from a contact record by its status.
service::model::KezUser RecordFromContact(const service::model::GenericContact& g);
void InsertOrUpdateGenericContacts(Context& ctx, const store::KezUser& owner,
                                   const std::vector<service::model::GenericContact>& contacts);
Status InsertOrUpdateContact(Context& ctx, const store::KezUser& owner, const service::model::KezUser& record);

}  // namespace kez::contacts
