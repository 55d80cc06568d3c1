// The service records' JSON texts through the module's field tables.
#include "service/record_json.h"

#include "service/api_json.h"

namespace kez::service {

// Turns a service record into JSON text by handing it to json::ToJsonText, with one plain overload
// per record type, so callers can include the declarations alone and leave api_json.h to this
// module; a further record type needs its own overload here and in the header.
std::string RecordJson(const model::GenericContact& v) { return json::ToJsonText(v); }
std::string RecordJson(const model::SocialMediaSite& v) { return json::ToJsonText(v); }
std::string RecordJson(const std::vector<model::SocialMediaSite>& v) { return json::ToJsonText(v); }
std::string RecordJson(const response::ContactSubmit& v) { return json::ToJsonText(v); }
std::string RecordJson(const error::CommonError& v) { return json::ToJsonText(v); }
std::string RecordJson(const model::KezUser& v) { return json::ToJsonText(v); }
std::string RecordJson(const response::EmailCheckResponse& v) { return json::ToJsonText(v); }
std::string RecordJson(const response::OneTimeToken& v) { return json::ToJsonText(v); }
std::string RecordJson(const response::TwoFAEnableResponse& v) { return json::ToJsonText(v); }
std::string RecordJson(const error::TwoFAEnableError& v) { return json::ToJsonText(v); }

}  // namespace kez::service
