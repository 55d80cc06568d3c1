// Creating, removing and renaming IMAP folders on the server, with the folder rows following.
#include <map>

#include <nlohmann/json.hpp>

#include "accounts/folder_names.h"
#include "imap/client.h"
#include "mailbox/operations.h"
#include "mailbox/removal.h"
#include "store/folder_sync_state.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

// A name the user typed: never empty, never a way to end the command line early.
Status CheckFolderName(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Fail(ErrorKind::Invalid, kInvalidFolderName);
  }
  return Ok();
}

Status CheckOwnFolder(const store::EmailAccount& account, const store::EmailFolder& f) {
  if (f.Id <= 0 || f.FolderEmailAccountId != account.Id) return Fail(ErrorKind::Invalid, "the folder is not of this account");
  return Ok();
}

// The full name of `name` below `parent`, joined with the parent's delimiter ("/" when it has
// none); without a parent, below the server's personal prefix ("INBOX." where the user's folders
// live below the inbox). On servers whose inbox uses ".", every "/" becomes "." (also one typed
// in the name). Gives the full name and the delimiter the inbox reports (`fallback` without an
// inbox row).
std::pair<std::string, std::string> FullNameOf(const store::EmailAccount& account, const std::string& name,
                                               const std::optional<store::EmailFolder>& parent,
                                               const std::string& fallback, const imap::Namespace& personal) {
  std::string full = name;
  std::string delimiter = fallback;
  if (parent) {
    full = parent->FullName + (parent->Delimeter.empty() ? "/" : parent->Delimeter) + name;
    delimiter = parent->Delimeter;
  }
  auto inboxes = store::GetEmailInboxFolders(account.Id);
  if (inboxes && !inboxes->empty()) {
    delimiter = inboxes->front().Delimeter;
    if (delimiter == ".") {
      for (char& c : full) {
        if (c == '/') c = '.';
      }
    }
  }
  if (!parent) full = accounts::ServerNameAtTop(personal, full);
  return {full, delimiter};
}

// For the folder and each folder below it, the folder that takes the mail only this computer
// holds in it when they all go; the delete is refused, before the server is asked, when one of
// them holds such mail and no folder of its use stays (the mail would go with it).
Result<std::map<int64_t, std::optional<store::EmailFolder>>> LocalMailKeepers(
    const std::string& tag, const store::EmailFolder& folder, const std::vector<store::EmailFolder>& children) {
  std::vector<const store::EmailFolder*> all{&folder};
  std::vector<int64_t> leaving{folder.Id};
  for (const auto& child : children) {
    all.push_back(&child);
    leaving.push_back(child.Id);
  }
  std::map<int64_t, std::optional<store::EmailFolder>> out;
  for (const store::EmailFolder* f : all) {
    auto keeper = KEZ_TRY(store::LocalMailKeeper(*f, leaving));
    if (!keeper && KEZ_TRY(store::HoldsLocalEmails(f->Id))) {
      log::Error(tag, "folder", f->FullName, "refused:", store::kHoldsLocalMail);
      return Fail(ErrorKind::Invalid, "Folder " + f->Name + " is not deleted: " + store::kHoldsLocalMail + ".");
    }
    out[f->Id] = std::move(keeper);
  }
  return out;
}

// Whether the server's mailbox of the folder is still the one whose contents the user was shown.
// One made again by another client since (deleted and created, renamed away and created anew)
// has another numbering, and mail the user never saw: it is not deleted, and the folder is read
// again. Asked by a STATUS (a DELETE answers nothing of it, and a server may end the session that
// has the deleted mailbox selected) only of a folder whose numbering a pass kept: one never read
// showed nothing. An empty mailbox loses nothing and goes; one the server gives no status of is
// left to the DELETE's own answer.
Status CheckMailboxIsTheOneRead(Frame& frame, const store::EmailFolder& f) {
  auto state = store::GetFolderSyncState(f.Id);
  if (!state) return Fail(state.error());
  if (state->UidValidity == 0) return Ok();
  auto now = frame.Imap().StatusOf(f.FullName);
  if (!now) {
    log::Warning(frame.Tag(), "folder", f.FullName, "status not read:", now.error().message);
    return Ok();
  }
  if (now->messages == 0) return Ok();
  return frame.CheckStoredNumbering(f, now->uid_validity, "folder[" + f.FullName + "] status error ");
}

}  // namespace

Result<store::EmailFolder> CreateFolder(Context& ctx, const store::EmailAccount& account, const std::string& name,
                                        const std::optional<store::EmailFolder>& parent) {
  std::string tag = "CreateFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + name;
  tag += parent ? ", parentFolder: " + parent->FullName + "]" : "]";
  log::Info(tag, "Started");
  KEZ_CHECK(CheckFolderName(name));
  if (parent) KEZ_CHECK(CheckOwnFolder(account, *parent));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  const imap::Namespace personal = accounts::ReadPersonalNamespace(frame.Imap(), tag);
  auto [full, delimiter] = FullNameOf(account, name, parent, parent ? parent->Delimeter : "/", personal);
  log::Info(tag, "Creating new email folder", full);
  if (auto st = frame.Imap().Create(full); !st) {
    log::Error(tag, "Folder Create error", st.error().message);
    return Fail(st.error());
  }
  log::Info(tag, "Folder Create success");
  store::EmailFolder f;
  f.Name = accounts::ShownFolderName(name);
  f.FullName = full;
  f.Identifier = Md5Hex(full);
  f.Visible = 1;
  f.Restricted = 0;
  f.FolderEmailAccountId = static_cast<int>(account.Id);
  f.EmailAccountServerId = static_cast<int>(account.EmailAccountKezEmailAccountId);
  f.ParentId = parent ? parent->Id : 0;
  f.Type = 0;
  f.Extra = nlohmann::json::array({"\\HasNoChildren"}).dump();
  f.KezUserId = account.EmailAccountKezUserId;
  f.Ordering = 6;
  f.FolderType = "unknown";
  f.Delimeter = delimiter;
  f.Expanded = 0;
  auto id = store::AddEmailFolder(f);
  if (!id) return Fail(id.error());
  if (*id <= 0) return Fail(ErrorKind::Db, "the folder row got no id");
  f.Id = *id;
  return f;
}

Status RemoveFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder) {
  const std::string tag =
      "RemoveFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + folder.FullName + "]";
  log::Info(tag, "Started");
  KEZ_CHECK(CheckOwnFolder(account, folder));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  auto children = store::GetNestedEmailFolders(account.Id, folder.Id);
  if (!children) return Fail(children.error());
  log::Info(tag, "children folders ", children->size());
  auto keepers = KEZ_TRY(LocalMailKeepers(tag, folder, *children));
  std::vector<int64_t> leaving{folder.Id};
  for (const auto& child : *children) leaving.push_back(child.Id);
  // Every mailbox is checked before any goes: a refusal leaves the whole tree.
  for (const auto& child : *children) KEZ_CHECK(CheckMailboxIsTheOneRead(frame, child));
  KEZ_CHECK(CheckMailboxIsTheOneRead(frame, folder));
  for (const auto& child : *children) {
    if (auto st = frame.Imap().Delete(child.FullName); !st) {
      log::Error(tag, "children folder[" + child.FullName + "] remove error from imap", st.error().message);
      return Fail(ErrorKind::Protocol, kSubFolderDeletionFailed);
    }
    (void)DeleteEmailFolder(child, ctx.hub, keepers[child.Id], leaving);
    log::Info(tag, "delete sub folder", child.FullName);
  }
  if (!children->empty()) log::Info(tag, "children folders cleanup completed");
  log::Info(tag, "proceeding to delete the main folder");
  if (auto st = frame.Imap().Delete(folder.FullName); !st) {
    log::Error(tag, "Folder Remove imap error", st.error().message);
    return st;
  }
  if (Status st = DeleteEmailFolder(folder, ctx.hub, keepers[folder.Id], leaving);
      !st && st.error().message == store::kHoldsLocalMail) {
    // Mail only this computer holds reached the folder after the check: the row stays with it
    // (the next folder sync moves it once a folder of its use is listed).
    log::Error(tag, "the folder row stays", st.error().message);
    return st;
  }
  log::Info(tag, "Folder Remove success");
  return Ok();
}

Status RenameFolder(Context& ctx, const store::EmailAccount& account, const store::EmailFolder& folder,
                    const std::string& new_name, const std::optional<store::EmailFolder>& parent) {
  const std::string tag = "RenameFolder.Execute[email_account: " + account.EmailAccountEmail +
                          ", folderName: " + folder.FullName + ", newName: " + new_name + "]";
  log::Info(tag, "Started");
  KEZ_CHECK(CheckFolderName(new_name));
  KEZ_CHECK(CheckOwnFolder(account, folder));
  if (parent) KEZ_CHECK(CheckOwnFolder(account, *parent));
  Frame frame(ctx, account, tag);
  KEZ_CHECK(frame.Open());
  // The row as stored now: the rename must not bring back columns a synchronisation changed.
  auto row = store::GetEmailFolderById(folder.Id);
  if (!row) return Fail(row.error());
  const std::string old_full = row->FullName;
  const imap::Namespace personal = accounts::ReadPersonalNamespace(frame.Imap(), tag);
  const std::string new_full = FullNameOf(account, new_name, parent, row->Delimeter, personal).first;
  log::Info(tag, "renaming email folder from", old_full, "to", new_full);
  if (auto st = frame.Imap().Rename(old_full, new_full); !st) {
    log::Error(tag, "Folder Rename imap error", st.error().message);
    return st;
  }
  row->Name = accounts::ShownFolderName(new_name);
  row->FullName = new_full;
  row->Identifier = Md5Hex(new_full);
  row->ParentId = parent ? parent->Id : 0;
  // Read before the server calls: the rename's columns alone.
  if (auto st = store::SetEmailFolderNames(*row); !st) log::Error(tag, "folder row not renamed", st.error().message);

  auto children = store::GetNestedEmailFolders(account.Id, folder.Id);
  if (!children) return Fail(children.error());
  log::Info(tag, "children folder of ", account.EmailAccountEmail, new_full, children->size());
  for (auto child : *children) {
    // The server renamed the folders below with the folder: their names keep what follows the
    // old name, the folder's own delimiter included.
    if (child.FullName.size() <= old_full.size() || child.FullName.compare(0, old_full.size(), old_full) != 0) {
      log::Error(tag, "folder", child.Id, "is not named below", old_full, child.FullName);
      continue;
    }
    const std::string child_full = new_full + child.FullName.substr(old_full.size());
    log::Info(tag, "folder", child.Id, "old name", child.FullName, "new name", child_full);
    child.FullName = child_full;
    child.Identifier = Md5Hex(child_full);
    if (auto st = store::UpdateEmailFolderById(child); !st) log::Error(tag, "folder row not renamed", st.error().message);
  }
  log::Info(tag, "Folder Rename success");
  return Ok();
}

}  // namespace kez::mailbox
