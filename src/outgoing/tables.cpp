// Registration of the outgoing mail's tables.
#include "outgoing/tables.h"

#include "db/database.h"
#include "outgoing/saved_email_user.h"
#include "outgoing/sent_copy_refusal.h"
#include "outgoing/signature_attachment.h"

namespace kez::outgoing {

// Registers three tables with the data layer one after another; a failed registration is returned
// at once, leaving the later tables unregistered.
Status RegisterTables() {
  KEZ_CHECK(db::Register(SavedEmailUser::Table()));
  KEZ_CHECK(db::Register(SentCopyRefusal::Table()));
  return db::Register(SignatureAttachment::Table());
}

}  // namespace kez::outgoing
