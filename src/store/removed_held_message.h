// Service-held messages the user removed before any server took them (table
// removed_held_message, by account and serial): the import tells the service they are dealt with
// and never prepares them again, whatever became of the copy that stood for them.
#pragma once
#include <cstdint>
#include <string>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct RemovedHeldMessage {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string KezMessageId;  // the service's serial

  static const db::Table<RemovedHeldMessage>& Table();
};

// Remembers the serial for the account (once, however often it is written).
Status AddRemovedHeldMessage(int64_t account_id, const std::string& serial);
// Whether the user removed the account's held message of that serial.
Result<bool> HeldMessageRemoved(int64_t account_id, const std::string& serial);

}  // namespace kez::store
