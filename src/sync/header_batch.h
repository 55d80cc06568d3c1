// Header batch download: the body structure of messages stored from their headers only, read
// in one UID FETCH, marks each message encrypted, signed or carrying attachments before its
// body is fetched.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "imap/types.h"
#include "store/email_attachment.h"
#include "store/kez_email.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kKezEmailDataNotFound = "kezEmailData not found";
inline constexpr const char* kEmptyUidsSet = "empty uids set";
inline constexpr const char* kNoMessageInThisFolder = "No Message in this folder";

// Fetches ENVELOPE, UID, FLAGS, BODYSTRUCTURE and BODY[HEADER] of the listed copies that are
// still not downloaded and applies each structure to its message's content record. Nothing is
// fetched from a folder renumbered since its pass (store::kFolderRenumbered; its pass is asked
// for).
Status ProcessPendingEmailsHeaderBatchDownload(int64_t kez_user_id, int64_t account_id, int64_t folder_id,
                                               const std::vector<int64_t>& email_ids);

// Applies one fetched structure to the copy's content record, saves and pushes it; a message that
// is not the copy's (IsCopysMessage) marks nothing (kNotTheCopysMessage).
Status DownloadPendingEmailHeader(const store::KezUser& user, const store::KezEmail& copy,
                                  const imap::FetchMessage& message, bool conversation_view, const std::string& prefix);

// The attachment and inline parts below these parts, depth first (a message/rfc822 part is
// not opened); only FileName and Inline are set.
std::vector<store::EmailAttachment> ExtractAttachmentsInfo(const std::vector<imap::BodyStructure>& parts);
bool IsAttachmentPart(const imap::BodyStructure& part);
bool IsInlineAttachmentPart(const imap::BodyStructure& part);
store::EmailAttachment BuildEmailAttachmentInfo(int inline_flag, const imap::BodyStructure& part);

}  // namespace kez::sync
