// The mail store's table list.
#include "store/mail_store_tables.h"

#include "db/database.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/folder_sync_state.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/body_preview.h"
#include "store/recipient_email.h"
#include "store/removed_held_message.h"
#include "store/safe_body.h"

namespace kez::store {

// Gathers the schemas of the mail store's records into one list and registers them with the data
// layer in that order. Registration walks the whole list before it fills the recipient names,
// because that fill reads email_user and writes recipient_email. A record missing from the list is
// not registered here.
std::vector<const db::TableSchema*> MailStoreTables() {
  return {&AccountSettings::Table(),      &EmailAccount::Table(),         &EmailSettings::Table(),
          &EmailFolder::Table(),          &KezEmailConversation::Table(), &KezEmailConversationFolder::Table(),
          &KezEmail::Table(),             &KezEmailData::Table(),         &KezEmailMeta::Table(),
          &EmailAttachment::Table(),      &EmailUser::Table(),            &RecipientEmail::Table(),
          &FolderSyncState::Table(),     &BodyPreview::Table(),
          &SafeBody::Table(),            &KezEmailMoveWaiting::Table(), &RemovedHeldMessage::Table()};
}

// The first failure ends the run with its error, so the name fill starts only once every table in
// the list is registered.
Status RegisterMailStoreTables() {
  for (auto* t : MailStoreTables()) KEZ_CHECK(db::Register(*t));
  return FillRecipientPersonalStrings();
}

}  // namespace kez::store
