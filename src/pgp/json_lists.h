// JSON forms of the helper's arguments: lists of texts (base64-armored keys) and user-ID lists.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "pgp/key.h"
#include "util/result.h"

namespace kez::pgp::internal {

Result<std::vector<std::string>> ReadTextList(std::string_view json);
Result<std::vector<PGPKeyUid>> ReadUidList(std::string_view json);

}  // namespace kez::pgp::internal
