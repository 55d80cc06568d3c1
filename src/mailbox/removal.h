// Removal of stored message copies with what hangs on them: shared content and its files when
// the last copy goes, emptied conversation links and conversations, and the push events that
// tell the web application; also the removal of the copies when a folder goes.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/email_folder.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::mailbox {

// Deletes one stored copy. Its outbox state goes; when it is the account's last copy of the
// message, the content record goes too, with its part files and the message's folders of parts
// and decrypted parts (store::MessageAttachmentDir and DecryptedPartsDir of the account's folder
// `mail_dir_name` and the content record's Identifier, with an interrupted opening's staging
// folder), under the message's opening lock (sync::MessageLock). The conversation loses the links to
// folders that no longer hold a copy; a conversation that still has messages gets its new state
// pushed ("CONVERSATION_UPDATE"), one left without messages is deleted and "CONVERSATION_REMOVE"
// is pushed with its text identifier. With `notify`, "EMAIL_REMOVE" is pushed last with the copy's identifier.
// Failures are logged under "DeleteSingleKezEmail[<Message-ID>]", never returned.
void DeleteSingleKezEmail(const store::KezEmail& email, const std::string& mail_dir_name, bool notify,
                          push::Hub& hub);

// Deletes the copy of a service-held message that a server refused and that no server holds
// (sync::HeldCopyRefused) as DeleteSingleKezEmail does, its content record and files with it, and
// remembers in the same transaction that the user removed the message, so that the import tells
// the service it is dealt with instead of preparing it again. A copy that is no longer such a
// copy (a UID, a move on the server, its report made meanwhile) stays, and the refusal is returned.
Status DeleteHeldMessageNoServerTook(const store::KezEmail& email, const std::string& mail_dir_name, bool notify,
                                     push::Hub& hub);

// Deletes the folder row and its conversation links (store::DeleteEmailFolder), then every copy
// of the current user stored in it, however many, without a per-message event. A folder row
// that cannot be read is returned as the error and nothing is removed; otherwise the result is
// the row delete's, and the copies are removed whatever it was. With `keeper` (the folder of
// the same use that stays, store::LocalMailKeeper), what only this machine holds moves there
// instead, with the row delete, and each moved message is announced in its new folder ("EMAIL"
// or "CONVERSATION"); when the move fails, nothing is deleted. Without one, a folder holding
// such mail is not deleted (store::kHoldsLocalMail). `leaving`: the folders going with this one,
// which never take its mail.
Status DeleteEmailFolder(const store::EmailFolder& folder, push::Hub& hub,
                         const std::optional<store::EmailFolder>& keeper = std::nullopt,
                         const std::vector<int64_t>& leaving = {});

}  // namespace kez::mailbox
