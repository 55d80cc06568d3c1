// Registration of the store's tables with the data layer; start-up calls it before the database opens.
#pragma once
#include "util/result.h"

namespace kez::store {

// Registers every record of this module (one line per record; add yours here).
Status RegisterTables();

}  // namespace kez::store
