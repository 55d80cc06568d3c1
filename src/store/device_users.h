// Service users who use this device themselves (the logged-in user, and whoever logged in here
// before) as against contacts only: the check, the end of a contact, and the merge of twin rows.
#pragma once
#include <cstdint>

#include "util/result.h"

namespace kez::store {

// Whether the service user has used this device himself: he has application settings, a private
// key, or a mail account with its settings. A check that fails answers true, so that a doubt
// never costs a user his keys, accounts or mail.
bool IsLocalKezUser(int64_t kez_id);

enum class ContactEnd { kRemoved, kUnlinked };
// Ends the owner's link to a contact (local ids; service ids for the rows kept by them). A contact
// that is nothing more goes with DeleteKezUser and AfterDeleteKezUser (kRemoved). A user of this
// device keeps his row and all he stores here; he loses only the owner's link to him and the
// owner's notifications about him (kUnlinked). Decided and done in one transaction, on the row as
// it is then; a contact row that is gone or now carries another service id is a NotFound error.
Result<ContactEnd> EndContact(int64_t owner_id, int64_t owner_kez_id, int64_t contact_id, int64_t contact_kez_id);

// Folds the rows that share one service id into the first of them (which every lookup by service
// id found, so every later change reached it), moves the twins' links to it, and adds the unique
// key on the service id. After the key exists this is one lookup of the schema. Answers how many
// rows went.
Result<int64_t> MergeKezUserTwins();

}  // namespace kez::store
