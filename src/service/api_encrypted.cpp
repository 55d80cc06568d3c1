// Service operations of the service-held encrypted messages.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

// Posts the record as one body, with the keys fixed by its table in api_json.h. The status here is
// 202, while SendEncryptedEmailReply settles against 201, so the two need separate settling
// records even though both read the same answer type.
Reply<response::EncryptedEmailSend> SendEncryptedEmail(const std::string& access, const std::string& refresh,
                                                       const request::EncryptedEmail& email) {
  return SendBody<Reply<response::EncryptedEmailSend>>("POST", "encrypted_emails", access, refresh, email,
                                                       {"SendEncryptedEmail", 202, Form::Labelled, Trace::Label});
}

Reply<response::EncryptedEmailSend> SendEncryptedEmailReply(const std::string& access, const std::string& refresh,
                                                            const request::EncryptedEmailReply& reply) {
  return SendBody<Reply<response::EncryptedEmailSend>>("POST", "encrypted_replies", access, refresh, reply,
                                                       {"SendEncryptedEmailReply", 201, Form::Labelled, Trace::Label});
}

Reply<std::vector<response::EncryptedEmailListItem>> GetEncryptedEmails(const std::string& access,
                                                                        const std::string& refresh) {
  // The bare collection path yields list items, whose two times stay plain texts;
  // GetEncryptedEmail reads the same leading members with date-times.
  ApiResult r = ExecuteAuthJsonRetry("GET", "encrypted_emails", access, refresh, {});
  return Settle<Reply<std::vector<response::EncryptedEmailListItem>>>(
      r, {"GetEncryptedEmails", 200, Form::Bare, Trace::Label});
}

Reply<response::EncryptedEmailDetails> GetEncryptedEmail(const std::string& access, const std::string& refresh,
                                                         const std::string& serial_num) {
  using Out = Reply<response::EncryptedEmailDetails>;
  // The serial number is text and fills the last path segment, so a refused one returns before any
  // request is made.
  if (!IsPathToken(serial_num)) return NotSent<Out>(PathError(Form::Bare, "serial number"));
  ApiResult r = ExecuteAuthJsonRetry("GET", "encrypted_emails/" + net::PathEscape(serial_num), access, refresh, {});
  return Settle<Out>(r, {"GetEncryptedEmail", 200, Form::Bare, Trace::Label});
}

YesNo UpdateEncryptedEmail(const std::string& access, const std::string& refresh, const std::string& serial_num,
                           const std::string& email) {
  // A refused serial number ends the call with a default YesNo, before the PUT.
  if (!IsPathToken(serial_num)) return YesNo{};
  // The new address travels in the query, not in a body. Unescaped, a "+" or "&" in it would
  // change what the query says.
  std::string path = "encrypted_emails/" + net::PathEscape(serial_num) + "?email=" + net::QueryEscape(email);
  ApiResult r = ExecuteAuthJsonRetry("PUT", path, access, refresh, {});
  return SettleYesNo(r, {"UpdateEncryptedEmail", 204, Form::Bare, Trace::Outcome});
}

}  // namespace kez::service
