// JSON forms of the service records: strict encoding of request records (declared member
// order) and lenient decoding of answers (wrong or missing members leave fields empty).
// Internal to the service module; the JSON library stays in api_json.cpp.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/api_records.h"
#include "util/result.h"

namespace kez::service::json {

// Request bodies. Fails (kind Parse) when a text is not valid UTF-8.
Result<std::string> Encode(const request::SocialMediaSite& r);
Result<std::string> Encode(const request::Contacts& r);
Result<std::string> Encode(const request::Invites& r);
Result<std::string> Encode(const request::UploadPgpKey& r);
Result<std::string> Encode(const request::UpdatePgpKey& r);
Result<std::string> Encode(const request::EncryptedEmail& r);
Result<std::string> Encode(const request::EncryptedEmailReply& r);
Result<std::string> Encode(const request::EmailServer& r);
// A JSON object of string members ordered by key.
Result<std::string> EncodeStringMap(const std::map<std::string, std::string>& members);
// The same for executor fields: never fails; bytes that are not UTF-8 become U+FFFD.
std::string EncodeFields(const std::map<std::string, std::string>& members);

// Answers. A body that is not JSON or has another top-level shape leaves `out` untouched.
void Decode(std::string_view body, response::AccessToken& out);
void Decode(std::string_view body, response::OneTimeToken& out);
void Decode(std::string_view body, response::TwoFAEnableResponse& out);
void Decode(std::string_view body, response::EmailAccount& out);
void Decode(std::string_view body, std::vector<response::EmailAccount>& out);
void Decode(std::string_view body, response::EmailServer& out);
void Decode(std::string_view body, std::vector<response::EmailServer>& out);
void Decode(std::string_view body, response::ContactSubmit& out);
void Decode(std::string_view body, response::NotificationResponse& out);
void Decode(std::string_view body, response::PgpKeyExists& out);
void Decode(std::string_view body, response::EncryptedEmailSend& out);
void Decode(std::string_view body, std::vector<response::EncryptedEmailListItem>& out);
void Decode(std::string_view body, response::EncryptedEmailDetails& out);
void Decode(std::string_view body, response::EmailCheckResponse& out);
void Decode(std::string_view body, response::EmailProvider& out);
void Decode(std::string_view body, std::vector<response::EmailProvider>& out);
void Decode(std::string_view body, response::Installation& out);
void Decode(std::string_view body, model::KezUser& out);
void Decode(std::string_view body, model::SocialMediaSite& out);
void Decode(std::string_view body, std::vector<model::SocialMediaSite>& out);
void Decode(std::string_view body, model::PgpKey& out);
void Decode(std::string_view body, std::vector<model::PgpKey>& out);
void Decode(std::string_view body, std::map<std::string, model::PgpKey>& out);
void Decode(std::string_view body, model::GenericContact& out);
void Decode(std::string_view body, std::vector<model::GenericContact>& out);
void Decode(std::string_view body, error::CommonError& out);
void Decode(std::string_view body, error::AccessToken& out);
void Decode(std::string_view body, error::TwoFAEnableError& out);
// A text answer is the body as it came.
void Decode(std::string_view body, std::string& out);

// `UpdateUser`'s failure description: the top-level "error" text when the member exists,
// else the "errors" texts joined by ", ", else empty.
std::string UpdateErrorDescription(std::string_view body);

// The notification's data member in its JSON form, as the device notifications store it.
std::string ToJsonText(const response::NotificationData& data);

}  // namespace kez::service::json
