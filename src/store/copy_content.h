// A message copy together with its content record: added as one, and the record deleted with the
// copy that is the last of its message in the account at the moment it goes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::store {

// Adds a copy with its message's content record in one transaction: both, or (failing) neither.
// Sets both Ids.
Status AddKezEmailWithData(KezEmail& e, KezEmailData& d);

// Deletes the copy, and with it its message's content record when no other copy of the account
// names the message at that moment; both in one transaction, so a copy stored meanwhile either
// keeps the record or finds it gone. Returns the record that went (its files are the caller's to
// remove, after this commit), or nothing when the record stays or there was none (a copy without
// a record goes alone, its attachment rows kept for the account). `first`, when given, runs in
// that transaction on the copy as it stands before the delete; its failure is returned and
// nothing goes.
Result<std::optional<KezEmailData>> DeleteKezEmailCopy(int64_t id,
                                                      const std::function<Status(const KezEmail&)>& first = {});

// The account's content record of a message whose copies are gone from the server, taken by
// another message under the same Message-ID: the record, its kept previews and sanitised bodies,
// the account's attachment rows and the message's recipient rows (those no other account needs)
// go, and `fresh` (not downloaded yet, under the same key) takes their place; all in one
// transaction. Sets fresh.Id. The gone record's files are the caller's to remove, after this commit.
Status ReplaceContentRecord(const KezEmailData& gone, KezEmailData& fresh);

}  // namespace kez::store
