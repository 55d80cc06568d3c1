// Removal of message copies and of a folder's copies, with files, conversations and push events.
#include "mailbox/removal.h"
#include "mailbox/broadcasts.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/copy_content.h"
#include "store/email_account.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/oauth_access_token.h"
#include "sync/decryption.h"
#include "sync/message_files_write.h"
#include "sync/service_import.h"
#include "util/log.h"

namespace kez::mailbox {
namespace {

// Drops the conversation's links to folders without a copy; then pushes the state of a
// conversation that still has messages, or deletes an emptied one and announces that.
void TidyConversation(const std::string& tag, int64_t conversation_id, push::Hub& hub) {
  if (auto s = store::DeleteEmptyConversationFolders(conversation_id); !s) {
    log::Error(tag, "DeleteEmptyConversationFolder error", s.error().message);
    return;
  }
  auto left = store::GetConversationNumMessages(conversation_id);
  if (!left) {
    log::Error(tag, left.error().message);
    return;
  }
  if (*left > 0) {
    push::BroadcastEmailConversationStatusNotification(hub, conversation_id);
    return;
  }
  auto conversation = store::GetKezEmailConversationById(conversation_id);
  if (!conversation) {
    if (conversation.error().kind != ErrorKind::NotFound) log::Error(tag, conversation.error().message);
    return;
  }
  if (auto s = store::DeleteKezEmailConversation(conversation_id); !s) {
    log::Error(tag, s.error().message);
    return;
  }
  push::PublishEvent(hub, push::kConversationRemove, nlohmann::json(conversation->ConversationID));
}

// DeleteSingleKezEmail, with `first` run in the transaction of the copy's delete (its failure
// keeps the copy). The copy's delete is what is returned; what follows it is logged only.
Status DeleteCopy(const store::KezEmail& email, const std::string& mail_dir_name, bool notify, push::Hub& hub,
                  const std::function<Status(const store::KezEmail&)>& first) {
  const std::string tag = "DeleteSingleKezEmail[" + email.MessageId + "]";
  // `first` judges the copy with its outbox state as it stands in the transaction.
  if (auto meta = store::GetKezEmailMetaByEmailId(email.Id); meta && !first) {
    if (auto s = store::DeleteKezEmailMeta(meta->Id); !s) log::Error(tag, s.error().message);
  } else if (!meta && meta.error().kind != ErrorKind::NotFound) {
    log::Error(tag, meta.error().message);
  }

  auto data = store::GetKezEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (!data && data.error().kind != ErrorKind::NotFound) log::Error(tag, data.error().message);
  // An opening of the message writes its decrypted parts and rows under this lock once it has
  // seen a copy stored: held here, the content goes either after such an opening or before it
  // looks.
  std::unique_lock<std::mutex> opening;
  if (data) opening = std::unique_lock(sync::MessageLock(data->Id));
  // Whether this is the last copy is decided by the store as the copy goes, not from a read made
  // before: a copy stored meanwhile keeps the content. The files go only with the record, once
  // its delete is committed.
  Status deleted = Ok();
  if (auto gone = store::DeleteKezEmailCopy(email.Id, first); !gone) {
    if (gone.error().kind != ErrorKind::NotFound) log::Error(tag, gone.error().message);
    deleted = Fail(gone.error());
  } else if (*gone) {
    sync::RemoveContentFiles(tag, **gone, mail_dir_name);
  }
  if (opening) opening.unlock();
  // The copy stays as it was: nothing of it changed.
  if (!deleted && first) return deleted;

  if (email.ConversationID > 0 && email.FolderId > 0) TidyConversation(tag, email.ConversationID, hub);
  if (notify) push::PublishEvent(hub, push::kEmailRemove, nlohmann::json(email.Identifier));
  return deleted;
}

}  // namespace

void DeleteSingleKezEmail(const store::KezEmail& email, const std::string& mail_dir_name, bool notify,
                          push::Hub& hub) {
  (void)DeleteCopy(email, mail_dir_name, notify, hub, {});
}

Status DeleteHeldMessageNoServerTook(const store::KezEmail& email, const std::string& mail_dir_name, bool notify,
                                     push::Hub& hub) {
  log::Info("DeleteSingleKezEmail[" + email.MessageId + "]", "the held message", email.KezMessageId,
            "that no server took is removed from this computer");
  return DeleteCopy(email, mail_dir_name, notify, hub, sync::RememberRemovedHeldMessage);
}

Status DeleteEmailFolder(const store::EmailFolder& folder, push::Hub& hub,
                         const std::optional<store::EmailFolder>& keeper, const std::vector<int64_t>& leaving) {
  auto deleted = store::DeleteEmailFolder(folder, keeper, leaving);
  if (!deleted) {
    if (keeper)
      log::Error("Deleting folder", folder.FullName, "the mail only this computer holds could not be moved; the folder stays",
                 deleted.error().message);
    return Fail(deleted.error());
  }
  const auto& row = deleted->row;
  auto account = store::GetEmailAccountById(row.FolderEmailAccountId);
  if (!account) {
    if (account.error().kind != ErrorKind::NotFound) log::Error("Deleting folder", row.FullName, account.error().message);
    return deleted->outcome;
  }
  if (!deleted->moved.empty() && deleted->keeper) {
    const store::EmailFolder& taker = *deleted->keeper;
    log::Info("Deleting folder", row.FullName, "moved", deleted->moved.size(), "messages only this computer holds to",
              taker.FullName);
    for (const auto& e : deleted->moved) {
      if (account->ConversationViewEnabled && e.ConversationID > 0) BroadcastSingleConversation(hub, e.ConversationID, taker.Id);
      else BroadcastSingleEmail(hub, e.Id);
    }
  }
  const std::string dir = store::GetEmailDir(*account);
  db::ListQuery q;
  q.filter = {{"FolderId", db::V(row.Id)}, {"KezUserId", db::V(store::GetCurrentKezUserId())}};
  q.limit = db::kDefaultRowCap;
  // Each pass reads at most one capped page; passes repeat until the folder is empty or a
  // pass removes nothing (so a copy that cannot be removed cannot loop for ever).
  for (;;) {
    auto before = store::GetAllKezEmailTotal(q.filter);
    auto page = store::GetAllKezEmail(q);
    if (!before || !page) {
      log::Error("Deleting folder", row.FullName, (!before ? before.error() : page.error()).message);
      break;
    }
    if (page->empty()) break;
    for (const auto& e : *page) DeleteSingleKezEmail(e, dir, false, hub);
    auto after = store::GetAllKezEmailTotal(q.filter);
    if (!after || *after >= *before) break;
  }
  return deleted->outcome;
}

}  // namespace kez::mailbox
