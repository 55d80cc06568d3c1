// Builds the message-data record from the parsed header of a message.
#include "sync/email_data.h"

#include "mime/mail_helpers.h"
#include "util/ids.h"
#include "util/text.h"

namespace kez::sync {
namespace {

std::string TrimQuotes(std::string s) {
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('"');
  return s.substr(b, e - b + 1);
}

}  // namespace

store::KezEmailData NewKezEmailDataWithEmailHeader(const store::KezUser& user, int64_t account_id,
                                                   const mime::IncomingMessage& message,
                                                   const std::string& message_id) {
  store::KezEmailData d;
  d.EmailAccountId = account_id;
  d.Identifier = NewUniqueId();
  d.MessageId = message_id;
  d.InReplyToMessageId = mime::CleanMessageId(message.GetHeader("In-Reply-To"));
  auto [name, address] = mime::SplitMailAddress(message.GetHeader("From"));
  d.FromEmailAddress = TrimQuotes(address);
  d.FromPersonalString = TrimQuotes(name);
  const std::string& to = message.GetHeader("To");
  if (!to.empty()) {
    // A comma inside a quoted display name does not start another recipient.
    std::vector<std::string> addresses;
    for (const auto& element : mime::SplitAddressList(to)) addresses.push_back(mime::SplitMailAddress(element).second);
    d.ToEmailAddress = Join(addresses, ",");
  }
  d.TimeSent = mime::extractEmailTimeSent(message.GetHeader("Date"), message.GetHeader("Received"));
  d.Subject = message.GetHeader("Subject");
  d.ContentType = message.GetHeader("Content-Type");
  d.KezUserId = user.KezId;
  d.KezMessageId = message.GetHeader("KEZ-Message-ID");
  d.References = message.GetHeader("References");
  return d;
}

}  // namespace kez::sync
