// The server's refusals of a delivered message's copy into Sent (table sent_copy_refusal): the
// last answer and how often in a row it came, so that the same refusal over and over ends the
// copy across restarts and logouts (which delete job rows), and the reason stays with the message.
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

// Notes that the server refused the message's copy into Sent with `reason`; answers how many
// times in a row it has now given that same answer.
Result<int> NoteSentCopyRefusal(int64_t email_id, const std::string& reason);

}  // namespace kez::outgoing
