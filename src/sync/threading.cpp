// Threading of incoming messages: the reference rule, the subject rule with the sender's
// participation, and new conversations, each keeping the conversation's folder link.
#include "sync/threading.h"

#include <fmt/format.h>

#include <vector>

#include "mime/mail_helpers.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

std::string Value(const store::HeaderValues& header, const char* name) {
  auto it = header.find(name);
  return it == header.end() ? std::string() : it->second;
}

// The References ids in header order, then the In-Reply-To id. A folded header may separate
// its ids by any white space; empty elements are dropped, since an empty id would match every
// stored copy that has none.
std::vector<std::string> ThreadIds(const store::HeaderValues& header) {
  std::string refs = Value(header, "References");
  for (auto& c : refs)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  std::vector<std::string> ids;
  for (auto& id : mime::ReferenceMessageIds(refs))
    if (!id.empty()) ids.push_back(id);
  std::string in_reply_to = mime::CleanMessageId(Value(header, "In-Reply-To"));
  if (!in_reply_to.empty()) ids.push_back(in_reply_to);
  return ids;
}

// The address of an address list that holds exactly one mailbox; empty otherwise. The list is
// read as RFC 5322 addresses, so a quoted name with a comma stays one mailbox.
std::string SingleAddress(const std::string& value) {
  auto list = store::ParseAddressList(value);
  return list.size() == 1 ? list.front().address : std::string();
}

}  // namespace

bool CheckHasSameRecipients(const std::string& message_id, const std::string& from, const std::string& to,
                            const std::string& reply_to) {
  auto recipients = store::GetEmailRecipientsByMessageId(message_id);
  if (!recipients) return false;
  std::vector<std::string> tos, froms, reply_tos;
  for (auto& r : *recipients) {
    if (r.RecipientType == "To") tos.push_back(r.EmailAddress);
    else if (r.RecipientType == "From") froms.push_back(r.EmailAddress);
    else if (r.RecipientType == "Reply-To") reply_tos.push_back(r.EmailAddress);
  }
  if (tos.size() != 1 || tos.front() != to) return false;
  if (froms.size() != 1 || froms.front() != from) return false;
  if (reply_tos.size() == 1 && reply_tos.front() != reply_to) return false;
  return true;
}

Result<int64_t> getConversationID(int64_t account_id, int64_t folder_id, const store::HeaderValues& header,
                                  int64_t time_sent, const std::string& subject, const Clock& clock) {
  const std::string prefix = fmt::format("getConversationID[{}] messageId[{}]", account_id, Value(header, "Message-ID"));
  const std::string own_id = mime::CleanMessageId(Value(header, "Message-ID"));
  const std::vector<std::string> ids = ThreadIds(header);

  store::KezEmailConversationFolder link;
  link.EmailAccountId = account_id;
  link.FolderId = folder_id;
  link.LatestTimeSent = time_sent;
  // A failed link write is logged by the store; the conversation decided stands.
  auto keep_link = [&](int64_t conversation_id) {
    link.ConversationID = conversation_id;
    (void)store::CreateOrUpdateKezEmailConversationFolder(link);
  };

  // Reference rule: a stored copy that this message names, or that names this message.
  auto referenced = store::GetKezEmailByMessageIdsOrReferences(account_id, ids, own_id);
  if (!referenced) {
    log::Error(prefix + " GetKezEmailByMessageIdsOrReferences error", referenced.error().message);
  } else if (*referenced) {
    auto conversation = store::GetKezEmailConversationById((*referenced)->ConversationID);
    if (conversation) {
      conversation->NumMessages += 1;
      if (auto saved = store::UpdateKezEmailConversationById(*conversation); !saved)
        log::Error(prefix + " UpdateKezEmailConversationById error", saved.error().message);
      keep_link(conversation->Id);
      if (conversation->Id != 0) return conversation->Id;
    }
  }

  // Subject rule: the same subject, and a sender who already took part in that conversation.
  auto same_subject = store::GetKezEmailBySubject(account_id, subject);
  if (!same_subject) {
    if (same_subject.error().kind != ErrorKind::NotFound)
      log::Error(prefix + " GetKezEmailBySubject error", same_subject.error().message);
  } else if (same_subject->ConversationID > 0) {
    const std::string sender = SingleAddress(Value(header, "From"));
    if (!sender.empty()) {
      bool may_join = true;
      const std::string to = Value(header, "To");
      if (!to.empty()) {
        auto to_list = store::ParseAddressList(to);
        if (to_list.size() == 1 &&
            CheckHasSameRecipients(same_subject->MessageId, sender, to_list.front().address,
                                   SingleAddress(Value(header, "Reply-To")))) {
          // Mail of one sender to one address with one subject (a newsletter) is a new
          // conversation each time, unless it is the very same message seen again.
          may_join = time_sent == same_subject->TimeSent;
        }
      }
      if (may_join) {
        auto took_part = store::CheckEmailRecipientExistsForConversation(same_subject->ConversationID, sender);
        if (!took_part)
          log::Error(prefix + " CheckEmailRecipientExistsForConversation error", took_part.error().message);
        if (took_part && *took_part) {
          keep_link(same_subject->ConversationID);
          return same_subject->ConversationID;
        }
      }
    }
  }

  store::KezEmailConversation conversation;
  conversation.EmailAccountId = account_id;
  conversation.ConversationID = NewUniqueId() + "-" + std::to_string(clock.UnixSeconds());
  conversation.Subject = mime::GetCleanConversationSubject(subject);
  conversation.NumMessages = 1;
  auto id = store::AddKezEmailConversation(conversation);
  if (!id) {
    log::Error(prefix + " AddKezEmailConversation error", id.error().message);
    return Fail(id.error());
  }
  keep_link(*id);
  return *id;
}

}  // namespace kez::sync
