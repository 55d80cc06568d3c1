// Storing one fetched message body: a copy stored from its headers that now gets its body, and
// a message seen for the first time with its whole text. Both write the parts as files, the
// content record, attachment and recipient rows, and check a detached signature.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "imap/types.h"
#include "mime/incoming.h"
#include "mime/message_identity.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/recipient_email.h"
#include "util/result.h"

namespace kez::sync {

// The error of a store whose fetched answer brought no message: no "BODY[]", or one holding
// nothing, not even a header (NIL, an empty literal or string: a message moved or deleted by
// another client after its UID was listed). Nothing is written: the copy stays pending and is
// fetched again, under its new UID when it was moved.
inline constexpr std::string_view kNoBody = "Server didn't returned message body";
inline bool IsNoBody(const Error& e) { return e.kind == ErrorKind::Protocol && e.message == kNoBody; }
// Whether a fetched message text holds no message at all: not a byte. A text of line ends alone
// is a message a client stored that way, and is listed like any other.
bool HoldsNoMessage(std::string_view text);
// Whether a fetched answer brought no message: a "BODY[]" that holds none (`raw` stands in when
// the section reads empty), or no "BODY[]" at all unless the text was read elsewhere (a large
// message fetched into a file, whose fetch answers for it).
bool BroughtNoMessage(const imap::FetchMessage& fetched, std::string_view raw, bool read_elsewhere);

// The error of a store whose fetched message is not the copy's (IsCopysMessage): nothing is
// written, and the copy stays pending.
inline constexpr std::string_view kNotTheCopysMessage = "the message at the copy's UID is another message";
// What a stored copy knows of its message (mime::RowMessage): its content key, the serial of its
// service-held message, and what its content record `record` (where given) keeps of what the
// server said of it and of the stored message.
mime::RowMessage RowMessageOf(const store::KezEmail& copy, const store::KezEmailData* record);
// What a fetched answer tells of its message (mime::MessageAtUid): the envelope, size and header
// fields where the answer holds them, and `text` (the message, or its header block) as read.
mime::MessageAtUid MessageAtUidOf(const imap::FetchMessage& fetched, std::string_view text);
// Whether a fetched message is the copy's message: mime::IsRowsMessage of the copy as its record
// `record` knows it. A Message-ID made up for a message that carried none is never compared with
// the server's: such a copy is not told apart by it.
bool IsCopysMessage(const store::KezEmail& copy, const store::KezEmailData* record, const mime::MessageAtUid& seen);

// Completes a stored copy from a fetched message carrying FLAGS and "BODY[]" (`raw` stands in
// when that section reads empty). Errors ("kezEmailData not found", kNoBody, kNotTheCopysMessage,
// the parser's) come before anything is written. The files come first; then the content record,
// the recipients, the attachment rows and, last, the copy's downloaded mark are written in one
// transaction. When that
// fails the store fails, the copy stays pending and the files go.
// With `push`, the new state goes to the web application on a short-lived thread. A caller that
// has already parsed the fetched text passes it as `parsed`, so it is not parsed twice; a message
// read from a file comes that way, without "BODY[]", its header block as `raw`.
Status DownloadPendingEmail(const store::KezUser& user, store::KezEmail copy, const imap::FetchMessage& fetched,
                            bool push, const store::EmailAccount& account, std::string_view raw,
                            const std::string& log_prefix, const mime::IncomingMessage* parsed = nullptr);

// How the error of a store whose message files could not be written begins; the message then
// stays pending (not downloaded) and is fetched again by a later pass.
inline constexpr std::string_view kNotWritten = "the message's files could not be written: ";
inline bool IsNotWritten(const Error& e) {
  return e.kind == ErrorKind::Io && std::string_view(e.message).starts_with(kNotWritten);
}

// What storing a message seen for the first time in a folder gave.
struct NewFullMessage {
  store::KezEmail copy;  // Id 0 when the message was skipped
};
// Stores a message of `folder` from its whole text: the copy (downloaded), its content record
// when the account has none for its Message-ID (completed when it has one still without body),
// parts, attachments, recipients, the signature check and a service verification code from the
// service's own address. The record, attachment rows, recipients and the copy's downloaded mark
// are written in one transaction after the files. When its files cannot be written, the copy is
// stored pending and the error is one that IsNotWritten recognises; when those rows cannot be, it
// is stored pending too and the store fails with their error. An answer that brought no message stores nothing
// and fails with kNoBody.
Result<NewFullMessage> StoreNewFullMessage(const store::KezUser& user, const store::EmailAccount& account,
                                           const store::EmailFolder& folder, const imap::FetchMessage& fetched,
                                           const mime::IncomingMessage& parsed, std::string_view raw,
                                           const std::string& log_prefix);

// The flags of a fetched message as the store keeps them (0 or 1).
struct MessageFlags {
  int read = 0, flagged = 0, deleted = 0;
};
MessageFlags FlagsOf(const imap::FetchMessage& fetched);

// The sender of a parsed message as a new copy stores it: the decoded "From" split into display
// name and address; an empty name becomes the address's part before "@", and double quotes
// around the name go.
std::pair<std::string, std::string> SenderOf(const mime::IncomingMessage& parsed);
// The text without the double quotes at its ends.
std::string TrimDoubleQuotes(std::string s);
// The fixed address whose domain ends the Message-IDs made up for messages that carry none.
inline constexpr const char* kGeneratedIdAddress = "noreply@kestrune.invalid";
// Whether the Message-ID is one made up for a message that carried none: no server copy
// carries it, so it is never compared with what the server holds.
bool IsMadeUpMessageId(std::string_view message_id);

// The decoded header values the threading and the recipients read.
store::HeaderValues ThreadingHeaders(const mime::IncomingMessage& parsed);

// A "KEZ-Message-ID" value trusted as a service serial: of the service's form, and naming a
// service-held message the store already knows. Anything else reads as empty.
std::string TrustedServiceSerial(const std::string& header_value, int64_t account_id);

// Whether a verification code of this message may go to the service: the mail lies in the
// account of the address being verified and comes from the service's own sender address.
bool MayVerifyAccount(const std::string& sender_address, const store::EmailAccount& account,
                      const store::KezUser& user, const std::string& service_sender);

// Sends a message's verification code to the service for a user not yet verified, marks the user
// verified on success and keeps renewed service tokens.
void VerifyServiceAccount(const std::string& code, const std::string& log_prefix);

}  // namespace kez::sync
