// Registration of the mail store's records (accounts, settings, folders, conversations,
// messages and what hangs on them) with the data layer.
#pragma once
#include <vector>

#include "db/table.h"
#include "util/result.h"

namespace kez::store {

Status RegisterMailStoreTables();
// The same tables as a list, for tests and tools that synchronise them directly.
std::vector<const db::TableSchema*> MailStoreTables();

}  // namespace kez::store
