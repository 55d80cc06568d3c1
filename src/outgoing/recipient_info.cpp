// The JSON form of the recipients' key information, as request files store it.
#include "outgoing/recipient_info.h"

#include <nlohmann/json.hpp>

namespace kez::outgoing {

// Converts recipient key information to JSON and back, so that a stored request can restore the
// map it was written from. The map form calls the single-entry form for each address, and the
// reader accepts null wherever a value may be absent. Wrong types are refused with a parse error
// rather than coerced.
nlohmann::ordered_json ToJson(const EmailRecipientInfo& info) {
  return {{"Verified", info.Verified}, {"PublicKey", info.PublicKey}, {"PublicKeySource", info.PublicKeySource}};
}

nlohmann::ordered_json ToJson(const RecipientInfoMap& infos) {
  if (infos.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [address, info] : infos) out[address] = ToJson(info);
  return out;
}

Result<RecipientInfoMap> RecipientInfoMapFromJson(const nlohmann::json& j) {
  RecipientInfoMap out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(ErrorKind::Parse, "RecipientsWithPublicKey is not an object");
  for (const auto& [address, v] : j.items()) {
    if (v.is_null()) {
      out[address] = {};
      continue;
    }
    if (!v.is_object()) return Fail(ErrorKind::Parse, "RecipientsWithPublicKey entry is not an object");
    EmailRecipientInfo info;
    auto verified = v.find("Verified");
    auto key = v.find("PublicKey");
    auto source = v.find("PublicKeySource");
    // The three members are checked before one is read, and a single bad entry fails the whole
    // map: a "Verified" of 1 instead of true is refused.
    if ((verified != v.end() && !verified->is_boolean() && !verified->is_null()) ||
        (key != v.end() && !key->is_string() && !key->is_null()) ||
        (source != v.end() && !source->is_string() && !source->is_null())) {
      return Fail(ErrorKind::Parse, "RecipientsWithPublicKey entry has a member of the wrong type");
    }
    // A missing or null member keeps the default set by the struct, so an entry without "Verified"
    // reads as unverified.
    if (verified != v.end() && verified->is_boolean()) info.Verified = verified->get<bool>();
    if (key != v.end() && key->is_string()) info.PublicKey = key->get<std::string>();
    if (source != v.end() && source->is_string()) info.PublicKeySource = source->get<std::string>();
    out[address] = std::move(info);
  }
  return out;
}

}  // namespace kez::outgoing
