// The tables of the contacts module, registered with the data layer at start-up.
#pragma once
#include "util/result.h"

namespace kez::contacts {

Status RegisterTables();

}  // namespace kez::contacts
