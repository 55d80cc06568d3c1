// The mailbox operations that change the user's IMAP server and the local store together:
// moving, read and unread marks, flags, removing, archiving, emptying the trash and folder
// creation, removal and renaming. Each runs on its caller's thread inside the frame of
// operation_frame.h; UIDs are applied only in the folder their row lies in.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "mailbox/operation_frame.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::mailbox {

inline constexpr const char* kEmailUidNotSynced = "email UID isn't synced yet";
inline constexpr const char* kArchiveFolderNotFound = "Archive folder not found";
inline constexpr const char* kNotValidSourceFolder = "Not a valid source folder";
inline constexpr const char* kSubFolderDeletionFailed = "sub folder deletion failed";
inline constexpr const char* kInvalidFolderName = "Invalid folder name";

// Moving: copies on the server, \Deleted in the source. MoveEmails moves the stored rows to the
// target after the server step; MoveConversations moves at once only rows without a UID.
Status MoveEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                  const store::EmailFolder& source, const store::EmailFolder& target);
Status MoveConversations(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                         const store::EmailFolder& source, const store::EmailFolder& target);

// Read marks: exactly "read" sets \Seen, anything else clears it; every copy of each message
// follows in the store.
Status ReadUnreadEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                        const std::string& mode);
Status ReadUnreadConversations(Context& ctx, const store::EmailAccount& account,
                               const std::vector<std::string>& identifiers, const std::string& mode);
Status ReadUnreadEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                                 const std::vector<std::string>& identifiers, const std::string& mode);
Status ReadUnreadEncryptedConversations(Context& ctx, const store::EmailAccount& account,
                                        const std::vector<std::string>& identifiers, const std::string& mode);

// Marks the conversation's newest message read in the background (the conversation was just
// shown), then pushes the conversation's new state; a failure is logged under `tag` only.
void MarkConversationLatestEmailRead(Context& ctx, const std::string& tag, int64_t account_id, int64_t conversation_id,
                                     const std::string& identifier);

// Flags: exactly "add" sets \Flagged, anything else clears it.
Status FlagUnflagEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                        const std::string& mode);
Status FlagUnflagConversations(Context& ctx, const store::EmailAccount& account,
                               const std::vector<std::string>& identifiers, const std::string& mode);
Status FlagUnflagEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                                 const std::vector<std::string>& identifiers, const std::string& mode);

// Removing: copies in trash, drafts and junk folders are deleted for good, others moved to the
// trash. RemoveEmails returns the new identifiers of the copies now in the trash.
Status RemoveConversations(Context& ctx, const store::EmailAccount& account, const std::string& folder_identifier,
                           const std::vector<std::string>& identifiers);
Result<std::vector<std::string>> RemoveEmails(Context& ctx, const store::EmailAccount& account,
                                              const std::vector<std::string>& identifiers);
Status RemoveEncryptedEmails(Context& ctx, const store::EmailAccount& account,
                             const std::vector<std::string>& identifiers);
// Removes one stored copy that a remembered row names (a replaced draft's removal tried again):
// on the server when it has a UID, then from the store. The UID is used only under the
// UIDVALIDITY it was read with and, when the message carries its own Message-ID, while the
// message at it carries that (kUidNamesAnother otherwise, the row staying for the folder's next
// pass). In a folder renumbered since, the message is found by the Message-ID it carries in the
// folder as the server lists it now; with a made-up one, or none found, kFolderRenumbered.
// `read_under` is the UIDVALIDITY the row's UID was read under (0: not known): a row that went
// or changed since it was read is looked for by its Message-ID only when the folder's pass took
// another numbering since then (with 0, never), and is otherwise left alone (kUidNamesAnother).
Status RemoveEmail(Context& ctx, const store::EmailAccount& account, const store::KezEmail& email,
                   uint32_t read_under = 0);

// Archiving: copies to the archive folder, \Deleted in the source, local rows dropped.
Status ArchiveConversations(Context& ctx, const store::EmailAccount& account,
                            const std::vector<std::string>& identifiers);
Status ArchiveEmails(Context& ctx, const store::EmailAccount& account, const std::vector<std::string>& identifiers);

// Expunges every message the folder holds on the server and deletes the local copies whose UIDs
// the server reported, and the copies a removal put there locally that have no UID yet.
Status EmptyTrashFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder,
                        const std::vector<std::string>& identifiers);

// Folders. Names with CR, LF or NUL are refused before anything is sent.
Result<store::EmailFolder> CreateFolder(Context& ctx, const store::EmailAccount& account, const std::string& name,
                                        const std::optional<store::EmailFolder>& parent);
// Deletes the folder and every folder below it, on the server and in the store. Mail only this
// computer holds in them moves to the folder of its use that stays (store::LocalMailKeeper); when
// none stays for mail of one of them, nothing is deleted and the refusal names the folder. A
// mailbox that holds mail under another numbering than the one its folder's pass kept (made again
// by another client since) is not the one the user was shown: nothing is deleted, the refusal is
// kFolderRenumbered and the folder is read again.
Status RemoveFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder);
Status RenameFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder,
                    const std::string& new_name, const std::optional<store::EmailFolder>& parent);

}  // namespace kez::mailbox
