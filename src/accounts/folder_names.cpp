// Folder names, types and order of listed mailboxes, flag states and address texts.
#include "accounts/folder_names.h"

#include <algorithm>
#include <initializer_list>

#include "imap/client.h"
#include "store/email_settings.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::accounts {

namespace {

namespace p = store::providers;

// Removes only the space character, so tabs stay. The early return for an empty or all-blank name
// is needed because substr would throw with npos as its start.
std::string TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Strips both ends and leaves inner backslashes alone: "\Seen" becomes "Seen".
std::string StripBackslashes(std::string_view s) {
  size_t b = s.find_first_not_of('\\');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('\\');
  return std::string(s.substr(b, e - b + 1));
}

// Case-sensitive, first occurrence only; without a match the string stays as it is.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

bool AnyIgnoringCase(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return EqualsIgnoreCase(name, n); });
}

bool AnyExact(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string OwnFolderName(std::string_view full_name, std::string_view delimiter) {
  // rfind with an empty delimiter would match at the very end and yield an empty name, hence the
  // fallback.
  if (delimiter.empty()) delimiter = "/";
  // The last delimiter counts: "INBOX.Projects.Q1" with "." gives "Q1". A name without the
  // delimiter is returned whole.
  const size_t at = full_name.rfind(delimiter);
  return std::string(at == std::string_view::npos ? full_name : full_name.substr(at + delimiter.size()));
}

std::string ShownFolderName(std::string_view name) { return TrimSpaces(name); }

std::string GetNormalizedFolderName(std::string_view provider_key, const imap::MailboxInfo& mailbox) {
  // Cuts to the last level first, then trims, then replaces words: "[Gmail]/Sent Mail" becomes
  // "Sent Mail" and then "Sent". The provider words are replaced only for their own provider, so a
  // folder called "Junk" elsewhere keeps its name.
  std::string name = ShownFolderName(OwnFolderName(mailbox.name, mailbox.delimiter));
  ReplaceFirst(name, "Sent Mail", "Sent");
  if (provider_key == p::kYahoo) ReplaceFirst(name, "Bulk Mail", "Spam");
  if (provider_key == p::kOutlook) {
    ReplaceFirst(name, "Junk", "Spam");
    ReplaceFirst(name, "Deleted", "Trash");
  }
  return name;
}

MailboxProperty GetFolderTypeAndOrderingVisibility(std::string_view, const imap::MailboxInfo& mailbox) {
  static constexpr std::pair<const char*, int> kSpecial[] = {
      {kFolderInbox, 0}, {kFolderSent, 1},  {kFolderDrafts, 2},   {kFolderAll, 3},
      {kFolderJunk, 4},  {kFolderTrash, 5}, {kFolderArchive, 6},
  };
  // The first attribute that names a special type decides, in the order the server listed them.
  // "\Sent" is reduced to "sent", matches kFolderSent and yields order 1, visibility 0.
  for (const auto& attribute : mailbox.attributes) {
    std::string word = ToLower(StripBackslashes(attribute));
    for (const auto& [type, ordering] : kSpecial) {
      if (word == type) return {type, ordering, 0};
    }
  }
  // Reached only when no attribute matched, so what the server reports goes before the name.
  if (IsInboxFolder(mailbox.name)) return {kFolderInbox, 0, 0};
  // Archive folders have order 6 too; visibility 1 is what marks this one as ordinary.
  return {kFolderUnknown, 6, 1};
}

namespace {

// Whether `full_name` starts with the prefix; the INBOX part of a prefix matches in any case,
// as the name INBOX itself does.
bool StartsWithPrefix(std::string_view full_name, std::string_view prefix) {
  // The length check keeps the comparisons below inside the name. An empty prefix matches nothing
  // here.
  if (prefix.empty() || full_name.size() < prefix.size()) return false;
  constexpr std::string_view kInbox = "INBOX";
  // The number of leading characters compared without regard to case: 5 when the prefix begins
  // with INBOX, else 0. With prefix "INBOX.", the name "Inbox.Work" matches: "Inbox" is folded and
  // "." compared exactly. "INBOX/Work" does not.
  size_t fold = prefix.size() >= kInbox.size() && EqualsIgnoreCase(prefix.substr(0, kInbox.size()), kInbox) ? kInbox.size() : 0;
  return EqualsIgnoreCase(full_name.substr(0, fold), prefix.substr(0, fold)) &&
         full_name.substr(fold, prefix.size() - fold) == prefix.substr(fold);
}

}  // namespace

std::string NameBelowPrefix(const imap::Namespace& personal, std::string_view full_name) {
  // A name as long as the prefix is the prefix itself; cutting it would leave an empty path.
  if (!StartsWithPrefix(full_name, personal.prefix) || full_name.size() == personal.prefix.size()) {
    return std::string(full_name);
  }
  return std::string(full_name.substr(personal.prefix.size()));
}

std::string ServerNameAtTop(const imap::Namespace& personal, std::string_view path) {
  // With prefix "INBOX.", "Work" becomes "INBOX.Work", while "INBOX" and "INBOX.Work" come back
  // unchanged, so applying this twice does no harm.
  if (personal.prefix.empty() || IsInboxFolder(path) || StartsWithPrefix(path, personal.prefix)) return std::string(path);
  return personal.prefix + std::string(path);
}

imap::Namespace ReadPersonalNamespace(imap::Client& client, const std::string& tag) {
  auto personal = client.PersonalNamespace();
  if (!personal) {
    log::Warning(tag, "personal namespace not read:", personal.error().message);
    // The empty prefix makes NameBelowPrefix and ServerNameAtTop hand names back unchanged.
    return {};
  }
  if (!personal->prefix.empty()) log::Info(tag, "personal folders below", personal->prefix);
  return *personal;
}

// Answers 0 for a special folder and 1 for an ordinary one, on the full name in exact case.
int GetFolderVisibilityByName(std::string_view provider_key, std::string_view full_name) {
  if (AnyExact(full_name, {"[Gmail]", "[Gmail]/All Mail", "[Gmail]/Spam", "INBOX", "[Gmail]/Sent Mail", "[Gmail]/Trash",
                           "Sent", "INBOX.Sent", "[Gmail]/Drafts", "Drafts", "INBOX.Drafts", "Trash", "INBOX.Trash"})) {
    return 0;
  }
  if (provider_key == p::kYahoo && full_name == "Bulk Mail") return 0;
  if (provider_key == p::kOutlook && (full_name == "Junk" || full_name == "Deleted")) return 0;
  return 1;
}

// Uses the same ranks as the table in GetFolderTypeAndOrderingVisibility, so folders ranked by
// name and by attribute sort together. Change both in step.
int GetFolderOrdering(std::string_view provider_key, std::string_view full_name) {
  if (EqualsIgnoreCase(full_name, "inbox")) return 0;
  if (AnyIgnoringCase(full_name, {"sent", "inbox.sent", "[Gmail]/Sent Mail"})) return 1;
  if (AnyIgnoringCase(full_name, {"drafts", "inbox.drafts", "[Gmail]/Drafts"})) return 2;
  if (EqualsIgnoreCase(full_name, "[Gmail]/All Mail")) return 3;
  if (AnyIgnoringCase(full_name, {"spam", "[Gmail]/Spam"})) return 4;
  if (provider_key == p::kYahoo && EqualsIgnoreCase(full_name, "Bulk Mail")) return 4;
  if (provider_key == p::kOutlook && EqualsIgnoreCase(full_name, "Junk")) return 4;
  if (AnyIgnoringCase(full_name, {"trash", "inbox.trash", "[Gmail]/Trash"})) return 5;
  return 6;
}

// Compares whole names, ignoring case and whatever the provider: "Deleted" is trash, but "Sent
// 2020" matches nothing and gives "".
std::string_view SpecialFolderTypeByName(std::string_view name) {
  if (AnyIgnoringCase(name, {"drafts", "inbox.drafts", "[Gmail]/Drafts"})) return kFolderDrafts;
  if (AnyIgnoringCase(name, {"sent", "inbox.sent", "[Gmail]/Sent Mail", "sent messages"})) return kFolderSent;
  if (AnyIgnoringCase(name, {"spam", "#spam", "inbox.spam", "junk", "inbox.junk", "[Gmail]/Spam", "Bulk Mail"}))
    return kFolderJunk;
  if (AnyIgnoringCase(name, {"trash", "deleted messages", "deleted", "inbox.trash", "[Gmail]/Trash"}))
    return kFolderTrash;
  if (EqualsIgnoreCase(name, "archive")) return kFolderArchive;
  return "";
}
bool IsInboxFolder(std::string_view name) { return EqualsIgnoreCase(name, "inbox"); }

// Only the container itself is meant; "[Gmail]/Spam" and its other children give 0.
int IsRestrictedFolder(std::string_view full_name) { return full_name == "[Gmail]" ? 1 : 0; }

bool IsDirectDeletable(std::string_view folder_type) {
  return folder_type == kFolderTrash || folder_type == kFolderDrafts || folder_type == kFolderJunk;
}

int GetEmailReadStatus(const std::vector<std::string>& flags) {
  // Accepts the flag with or without its backslash and in any case. An empty flag list means
  // unread.
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return ToLower(StripBackslashes(f)) == "seen"; })
             ? 1
             : 0;
}
int GetEmailFlaggedStatus(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), "\\Flagged") != flags.end() ? 1 : 0;
}
int GetEmailDeletedStatus(const std::vector<std::string>& flags) {
  return std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end() ? 1 : 0;
}

}  // namespace kez::accounts
