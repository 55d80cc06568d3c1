// What the outgoing mail needs of modules it may not include (mailbox operations, the job
// queue, the push hub): a set of functions the composition root binds once at start-up.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/email_account.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::outgoing {

struct Services {
  // Mailbox operations: remove one stored message (on the server when it has a UID, and
  // locally; `read_under`: the UIDVALIDITY its UID was read under, 0 when not known), and
  // synchronise one folder of an account for its owner.
  std::function<Status(const store::EmailAccount& account, const store::KezEmail& email, uint32_t read_under)>
      RemoveEmail;
  std::function<void(int64_t kez_user_id, int64_t account_id, const std::string& folder_full_name)> ReloadEmailbox;
  // Removes one stored copy from this computer alone, with the pushes of its removal: a second
  // row of a server copy that another row stands for already.
  std::function<void(const store::EmailAccount& account, const store::KezEmail& email)> RemoveStoredCopy;
  // The job queue: each queues one job of its kind unless the same one is pending, running
  // or waiting for a retry.
  std::function<Status(int64_t email_id)> ScheduleUploadedEmailsTask;
  std::function<Status(int64_t email_id)> ScheduleSendKezEncryptedEmailTask;
  std::function<Status(int64_t email_id, const std::string& folder, int update_status)> ScheduleCopyToImapFolderTask;
  // Whether the message's latest job that did not succeed has used up its attempts.
  std::function<Result<bool>(int64_t email_id)> AttemptsUsedUp;
  // Push events: {"type": type, "data": data} to every client.
  std::function<void(std::string_view type, const nlohmann::json& data)> Publish;
  // The list item of one message, or of one conversation in one folder, pushed to the clients.
  std::function<void(int64_t email_id)> BroadcastSingleEmail;
  std::function<void(int64_t conversation_id, int64_t folder_id)> BroadcastSingleConversation;
};

// Replaces the bound set (start-up, and tests).
void SetServices(Services services);
Services GetServices();
// The names of the members left unbound, in declaration order; start-up refuses to run with any.
std::vector<std::string> UnboundServices(const Services& services);

// Shorthands that do nothing while the member is unbound.
void PublishEvent(std::string_view type, const nlohmann::json& data);
void PublishIdentifierEvent(std::string_view type, const std::string& identifier);

}  // namespace kez::outgoing
