// Service operations of the service-held encrypted messages.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

Reply<response::EncryptedEmailSend> SendEncryptedEmail(const std::string& access, const std::string& refresh,
                                                       const request::EncryptedEmail& email, int& status) {
  auto body = json::Encode(email);
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "encrypted_emails", access, refresh, *body);
  return RecordResult<response::EncryptedEmailSend>(r, 202, Form::Labelled, Label("SendEncryptedEmail"), Print::Label,
                                                    status);
}

Reply<response::EncryptedEmailSend> SendEncryptedEmailReply(const std::string& access, const std::string& refresh,
                                                            const request::EncryptedEmailReply& reply, int& status) {
  auto body = json::Encode(reply);
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "encrypted_replies", access, refresh, *body);
  return RecordResult<response::EncryptedEmailSend>(r, 201, Form::Labelled, Label("SendEncryptedEmailReply"),
                                                    Print::Label, status);
}

Reply<std::vector<response::EncryptedEmailListItem>> GetEncryptedEmails(const std::string& access,
                                                                        const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "encrypted_emails", access, refresh, {});
  return RecordResult<std::vector<response::EncryptedEmailListItem>>(r, 200, Form::Bare, Label("GetEncryptedEmails"),
                                                                     Print::Label, status);
}

Reply<response::EncryptedEmailDetails> GetEncryptedEmail(const std::string& access, const std::string& refresh,
                                                         const std::string& serial_num, int& status) {
  if (!IsPathToken(serial_num)) return {std::nullopt, PathError(Form::Bare, "serial number"), std::nullopt};
  ApiResult r = ExecuteAuthJsonRetry("GET", "encrypted_emails/" + net::PathEscape(serial_num), access, refresh, {});
  return RecordResult<response::EncryptedEmailDetails>(r, 200, Form::Bare, Label("GetEncryptedEmail"), Print::Label,
                                                       status);
}

YesNo UpdateEncryptedEmail(const std::string& access, const std::string& refresh, const std::string& serial_num,
                           const std::string& email) {
  if (!IsPathToken(serial_num)) return YesNo{};
  std::string path = "encrypted_emails/" + net::PathEscape(serial_num) + "?email=" + net::QueryEscape(email);
  ApiResult r = ExecuteAuthJsonRetry("PUT", path, access, refresh, {});
  int status = 0;
  return YesNoResult(r, 204, Label("UpdateEncryptedEmail"), Print::LabelOutcome, status);
}

}  // namespace kez::service
