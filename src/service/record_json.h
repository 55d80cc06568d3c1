// The JSON texts of the service's records for callers outside this module that answer them on
// unchanged (the REST handlers), in the service's own key order.
#pragma once
#include <string>
#include <vector>

#include "service/api_records.h"

namespace kez::service {

std::string RecordJson(const model::GenericContact& v);
std::string RecordJson(const model::SocialMediaSite& v);
std::string RecordJson(const std::vector<model::SocialMediaSite>& v);
std::string RecordJson(const response::ContactSubmit& v);
std::string RecordJson(const error::CommonError& v);
std::string RecordJson(const model::KezUser& v);
std::string RecordJson(const response::EmailCheckResponse& v);
std::string RecordJson(const response::OneTimeToken& v);
std::string RecordJson(const response::TwoFAEnableResponse& v);
std::string RecordJson(const error::TwoFAEnableError& v);

}  // namespace kez::service
