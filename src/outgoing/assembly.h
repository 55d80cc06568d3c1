// The outgoing message rebuilt from its stored outbox record, each time it is delivered or filed.
#pragma once
#include <string>
#include <vector>

#include "mime/message.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::outgoing {

struct AssembledMessage {
  mime::Message message;
  std::vector<std::string> envelope;  // bare addresses for RCPT TO
};

// Reads bodies, protection part, attachments (keyed by row, so two of one file name are both
// sent), headers and recipients of the record. Nothing is changed on failure.
Result<AssembledMessage> BuildMailMessage(const store::KezEmail& email, const store::KezEmailMeta& meta,
                                          const store::KezEmailData& data);

// The recipients of a service request: only the verified ones when any is verified.
struct ServiceRecipients {
  std::vector<std::string> to, cc, bcc;
  std::vector<std::string> verified_to, verified_cc, verified_bcc;
};
std::vector<std::string> BuildKezApiEncryptedEmailRecipients(const ServiceRecipients& r, bool has_verified,
                                                             mime::Message& message);

}  // namespace kez::outgoing
