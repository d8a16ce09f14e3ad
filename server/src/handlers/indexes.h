// The store's indexes: one per hot read of the handlers, and the unique indexes of
// the uniqueness rules that handlers have (the losing request of a race then gets
// the handler's own refusal). Start-up creates the missing ones.
#pragma once

#include <vector>

#include "database/database.h"

namespace handlers {

std::vector<database::Index> storeIndexes();

}  // namespace handlers
