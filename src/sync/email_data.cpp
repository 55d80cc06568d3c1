// Builds the message-data record from the parsed header of a message.
#include "sync/email_data.h"

#include "mime/mail_helpers.h"
#include "util/ids.h"
#include "util/text.h"

namespace kez::sync {
namespace {

// Strips the whole run of double quotes at each end and keeps those inside; a string of nothing
// but quotes, or an empty one, gives an empty result.
std::string TrimQuotes(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('"');
  // A non-quote exists here, so e is valid and not below b: for "Ann" in its quotes b is 1, e is 3
  // and the length 3.
  return s.substr(b, e - b + 1);
}

}  // namespace

store::KezEmailData NewKezEmailDataWithEmailHeader(const store::KezUser& user, int64_t account_id,
                                                   const mime::IncomingMessage& message,
                                                   const std::string& message_id) {
  store::KezEmailData d;
  d.EmailAccountId = account_id;
  // Fresh on every call, so two records built from one message share MessageId but not Identifier.
  d.Identifier = NewUniqueId();
  d.MessageId = message_id;
  d.InReplyToMessageId = mime::CleanMessageId(message.GetHeader("In-Reply-To"));
  // Read from the fields as written: the structure first, names decoded after.
  auto sender = mime::MessageSender(message);
  d.FromEmailAddress = TrimQuotes(sender.Address);
  d.FromPersonalString = TrimQuotes(sender.Name.empty() ? sender.Address : sender.Name);
  std::vector<std::string> addresses;
  // Entries without an address are dropped, and the names of the rest are not kept.
  for (const auto& a : mime::ReadAddressList(message.GetRawHeader("To")))
    if (!a.Address.empty()) addresses.push_back(a.Address);
  d.ToEmailAddress = Join(addresses, ",");
  d.TimeSent = mime::extractEmailTimeSent(message.GetHeader("Date"), message.GetHeader("Received"));
  d.Subject = message.GetHeader("Subject");
  d.ContentType = message.GetHeader("Content-Type");
  d.KezUserId = user.KezId;
  d.KezMessageId = message.GetHeader("KEZ-Message-ID");
  // Not passed through CleanMessageId, unlike In-Reply-To above.
  d.References = message.GetHeader("References");
  return d;
}

}  // namespace kez::sync
