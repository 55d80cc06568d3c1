// How a listed mailbox is named, classified and ordered in the folder list, which folders are
// synchronised or deleted from directly, message flags read as states, and address texts split.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/types.h"

namespace kez::imap {
class Client;
}

namespace kez::accounts {

// The folder types stored in EmailFolder.FolderType.
inline constexpr const char* kFolderInbox = "inbox";
inline constexpr const char* kFolderSent = "sent";
inline constexpr const char* kFolderDrafts = "drafts";
inline constexpr const char* kFolderAll = "all";
inline constexpr const char* kFolderJunk = "junk";
inline constexpr const char* kFolderTrash = "trash";
inline constexpr const char* kFolderArchive = "archive";
inline constexpr const char* kFolderUnknown = "unknown";
inline constexpr const char* kFolderEncrypted = "encrypted";

// The classification copied into a new folder row.
struct MailboxProperty {
  std::string FolderType;
  int Ordering = 6;
  int Visibility = 1;  // 0: a special folder, 1: an ordinary one

  bool operator==(const MailboxProperty&) const = default;
};

// The display name of a listed mailbox (its last hierarchy level, with a few provider words
// replaced). `mailbox.name` is the decoded UTF-8 full name.
std::string GetNormalizedFolderName(std::string_view provider_key, const imap::MailboxInfo& mailbox);
// The mailbox's own name: the last level of its full name at `delimiter` ("/" when it is empty),
// blanks and all.
std::string OwnFolderName(std::string_view full_name, std::string_view delimiter);
// A folder's name as the list shows it, whoever named it (a pass, a create, a rename): without
// the blanks at its ends, which the mailbox's own name keeps.
std::string ShownFolderName(std::string_view name);
// Type, order and visibility from the special-use attributes (\Archive among them), else from
// the name INBOX (in any case, blanks counting: "INBOX " is another mailbox).
// The host is not used: classification depends on what the server reports only.
MailboxProperty GetFolderTypeAndOrderingVisibility(std::string_view host, const imap::MailboxInfo& mailbox);
// A folder's path below the server's personal prefix: "INBOX.Projects.Q1" is "Projects.Q1" where
// the user's folders live below "INBOX.". INBOX itself and names outside the prefix (shared and
// other users' folders) stay whole; so does every name where the prefix is "".
std::string NameBelowPrefix(const imap::Namespace& personal, std::string_view full_name);
// The server name of a path the user gave at the top level: the prefix before it. A path that
// already names INBOX or a mailbox below the prefix is taken as it is, so a full name stored
// before the prefix was known never gains it twice.
std::string ServerNameAtTop(const imap::Namespace& personal, std::string_view path);
// The connection's personal namespace (logged under `tag`); one that cannot be read leaves the
// folders at the top, where they were before the program asked.
imap::Namespace ReadPersonalNamespace(imap::Client& client, const std::string& tag);
int GetFolderVisibilityByName(std::string_view provider_key, std::string_view full_name);
int GetFolderOrdering(std::string_view provider_key, std::string_view full_name);

// The special folder a mailbox's name says it is, for servers that mark none: kFolderDrafts,
// kFolderSent, kFolderJunk, kFolderTrash or kFolderArchive; "" for any other name.
std::string_view SpecialFolderTypeByName(std::string_view name);
bool IsInboxFolder(std::string_view name);
// 1 for the provider's container that holds no mail of its own; such folders are never synced.
int IsRestrictedFolder(std::string_view full_name);
// Folders whose messages are deleted outright instead of moved to the trash.
bool IsDirectDeletable(std::string_view folder_type);

int GetEmailReadStatus(const std::vector<std::string>& flags);
int GetEmailFlaggedStatus(const std::vector<std::string>& flags);
int GetEmailDeletedStatus(const std::vector<std::string>& flags);

}  // namespace kez::accounts
