// Flag and deletion reconciliation: brings the server's read and flagged state of every message
// of a folder into the store and removes stored copies whose message the server no longer holds.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::sync {

// Reconciles the folders (ids of stored folders; none: every folder) of the user's enabled
// accounts (only `account_id` when above 0), primary account first. A folder is reconciled only
// for the account it belongs to. An account whose settings are not authenticated is reported
// through the bound authentication-failure push and skipped.
void SyncAllEmails(int64_t user_id, int64_t account_id, const std::vector<int64_t>& folder_ids);

// Reconciles the folders of one account over one pooled connection. Errors only for the checks
// before the folder loop ("Email account is not enabled.", the pool's errors); what fails
// inside a folder is logged and the next folder follows. Copies are deleted only after a FETCH
// of the whole folder that completed OK, and only copies of that folder and account that are
// still there as they were read, with the same UID, and that no move is working on.
Status SyncDeletedEmails(const store::EmailAccount& account, const std::vector<store::EmailFolder>& folders);

// A copy left waiting in its folder for the UID of a server copy the server holds: one the
// server's move put there, a sent message filed once the server had taken its copy (the filing
// did not learn the copy's UID), a service-held message's copy in a folder the server renumbered,
// or one an older version marked without saying how. Only such a copy may be removed for waiting.
// Other copies the program filed itself wait too and stay: a sent message filed into Sent for a
// provider that files sent mail itself (until the provider has), a saved draft (a later form
// names it by its identifier), a service-held message before its append, wherever the user moved
// its row meanwhile, and outbox records (their copy is not taken yet). Its road; none for a copy
// not so left.
std::optional<store::WaitingRoad> WaitingRoadOf(const store::KezEmail& e);
// Whether the copy may be removed for waiting: one so left, except a service-held message's copy
// an older version marked without a road (it marked one moved before its append alike) while no
// pass stored its message under a UID in another folder of the account.
bool LeftWaitingForItsCopy(const store::KezEmail& e);

}  // namespace kez::sync
