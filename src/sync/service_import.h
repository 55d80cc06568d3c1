// Import of service-held messages: messages the service keeps for the user's mailboxes become
// PGP/MIME messages appended to the account's INBOX, with their local records, and the service
// is told each one was taken over. Also the refresh of one stored service-held copy.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mime/message.h"
#include "mime/message_identity.h"
#include "service/api_records.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kEmailProcessedAlready = "Email was processed already.";
inline constexpr const char* kServiceHeldApiError = "/encrypted_emails/:serial_num api error";
inline constexpr const char* kServiceApiFailure = "API failure";
// The header that names the service's serial of an imported message.
inline constexpr const char* kServiceSerialHeader = mime::kServiceSerialHeader;
inline constexpr const char* kPasswordFileName = "message2.enc";
inline constexpr const char* kEncryptedBodyFileName = "encrypted.asc";
// Largest password file stored from the service.
inline constexpr size_t kMaxPasswordFileSize = 30u << 20;

// One prepared message: what is appended, the service's record of it and the local copy.
struct EncryptedEmailForImap {
  mime::Message smtpMessage;
  service::response::EncryptedEmailDetails emailDetails;
  store::KezEmail kezEmail;
};

// The whole import for the current service user. Never appends a message that the account's
// server already holds: a copy the download already found, or one the server moved elsewhere and
// that waits for its UID there, is known; otherwise the serial header is searched for in the
// folder the prepared copy's row lies in (the INBOX, or where the user moved the row before the
// append), and the message appended there only when absent. A run after a failed takeover report
// only repeats the report. A message is reported taken over only once a server holds it.
void SynchEncryptedEmailsWithImap();

// Builds one listed message for the append: its files and local records when it has none yet
// (a copy stored earlier but not yet reported is reused as it is).
Result<EncryptedEmailForImap> PrepareEncryptedEmailForImap(const store::KezUser& user,
                                                           const service::response::EncryptedEmailListItem& item,
                                                           int64_t account_id, const store::EmailFolder& inbox,
                                                           const std::string& account_folder_name,
                                                           bool conversation_view);

// Refreshes a stored service-held copy from the service (status, expiry, recipients) and reports
// it as taken over; "API failure" when the service does not give the message. `email` is
// updated in memory; the store gets the service's columns alone, and only while the row still
// lies where `email` was read (a move made during the calls stays).
Status SyncWithAPI(store::KezEmail& email);

// The sender and every recipient of a service message as recipient rows of that Message-ID.
void SyncEncryptedEmailAllRecipients(const service::response::EncryptedEmailDetails& details,
                                     const std::string& message_id);
void SyncEncryptedEmailRecipients(const std::string& message_id,
                                  const std::vector<service::response::EncryptedEmailRecipient>& recipients,
                                  const std::string& type);

// Whether the copy is a service-held message's prepared copy that no server is known to hold:
// no UID, not reported, no outbox record, and not waiting after a move or a filing the server
// took (a move made in the store alone leaves it prepared, wherever its row went).
bool PreparedAndOnNoServer(const store::KezEmail& e);
// Whether it is such a copy, and a server refused its append (for its size, or for a reason that
// may pass): the user's to remove from this computer, where the server's folder holds no copy.
bool HeldCopyRefused(const store::KezEmail& e);
// Remembers that the user removed the copy's held message (store::AddRemovedHeldMessage), in the
// transaction of the copy's delete, on the copy as it stands then: the import tells the service
// it is dealt with and never prepares it again. Fails, remembering nothing, unless the copy is
// still one that HeldCopyRefused takes.
Status RememberRemovedHeldMessage(const store::KezEmail& e);

// "Mon, 02 Jan 2006 15:04:05 -0700" for an RFC 3339 time, in the zone that time carries; empty
// when it does not read.
std::string Rfc5322FromRfc3339(const std::string& rfc3339);

// The address of a password file named by the service, made absolute against the service's base
// address; empty unless it is https on the service's own scheme, host and port.
std::string ServicePasswordFileUrl(const std::string& address, const std::string& base_url);

}  // namespace kez::sync
