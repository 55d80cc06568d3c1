// The tables of the outgoing mail, registered with the data layer at start-up.
#pragma once
#include "util/result.h"

namespace kez::outgoing {

Status RegisterTables();

}  // namespace kez::outgoing
