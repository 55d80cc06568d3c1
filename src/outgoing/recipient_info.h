// The key information of one recipient address of an encrypted send, as the protection choice
// finds it and every encrypted road's request carries it.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

#include "util/result.h"

namespace kez::outgoing {

// Verified is true exactly when the key came from the key directory ("api"); PublicKey is empty
// exactly when no key was found (empty source).
struct EmailRecipientInfo {
  bool Verified = false;
  std::string PublicKey;
  std::string PublicKeySource;

  bool operator==(const EmailRecipientInfo&) const = default;
};
// Keyed by the address exactly as written in its list (blanks included).
using RecipientInfoMap = std::map<std::string, EmailRecipientInfo>;

// {"Verified", "PublicKey", "PublicKeySource"}; a map is an object of address to that, and an
// empty map is written null.
nlohmann::ordered_json ToJson(const EmailRecipientInfo& info);
nlohmann::ordered_json ToJson(const RecipientInfoMap& infos);
// Reads what ToJson writes (null or a missing member gives the empty value).
Result<RecipientInfoMap> RecipientInfoMapFromJson(const nlohmann::json& j);

}  // namespace kez::outgoing
