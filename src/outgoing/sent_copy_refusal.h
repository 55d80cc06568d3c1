// The server's refusals of a message's copy into Sent or Drafts, or of a service-held message's
// append (table sent_copy_refusal, by the copy's row): the last answer and how often in a row it
// came. The row says that the user was told (once, whatever the restarts and logouts that delete
// job rows) and keeps the reason with the message; one whose answer cannot pass for the message
// says the copy ended.
#pragma once
#include <cstdint>
#include <string>

#include "db/entity.h"
#include "util/result.h"

namespace kez::outgoing {

struct SentCopyRefusal {
  int64_t Id = 0;
  int64_t EmailId = 0;
  std::string Reason;
  int Times = 0;
  static const db::Table<SentCopyRefusal>& Table();
};

// Notes that the server refused the message's copy with `reason`; true when it is the first
// refusal noted for the message (the user is not told yet).
Result<bool> NoteCopyRefusal(int64_t email_id, const std::string& reason);

// Whether the message's copy was refused with an answer that cannot pass for it.
bool EndedByRefusal(int64_t email_id);

// Whether a refusal of the message's copy is noted, whatever its answer (false when the table
// cannot be read).
bool CopyRefused(int64_t email_id);

}  // namespace kez::outgoing
