// The outgoing mail's bound services.
#include "outgoing/services.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace kez::outgoing {

namespace {
// Keeps one process-wide set of callbacks behind a mutex and hands out copies of it, so a callback
// runs after the lock is released and may itself ask for the set without a deadlock.
std::mutex mu;
Services bound;
}  // namespace

// The whole set is replaced, so a member left empty in the new one becomes unbound even if it was
// bound before.
void SetServices(Services services) {
  std::lock_guard lk(mu);
  bound = std::move(services);
}

Services GetServices() {
  std::lock_guard lk(mu);
  return bound;
}

// An empty std::function tests false. A member added to Services needs its own line here, or its
// missing binding goes unreported.
std::vector<std::string> UnboundServices(const Services& s) {
  std::vector<std::string> out;
  if (!s.RemoveEmail) out.push_back("RemoveEmail");
  if (!s.ReloadEmailbox) out.push_back("ReloadEmailbox");
  if (!s.RemoveStoredCopy) out.push_back("RemoveStoredCopy");
  if (!s.ScheduleUploadedEmailsTask) out.push_back("ScheduleUploadedEmailsTask");
  if (!s.ScheduleSendKezEncryptedEmailTask) out.push_back("ScheduleSendKezEncryptedEmailTask");
  if (!s.ScheduleCopyToImapFolderTask) out.push_back("ScheduleCopyToImapFolderTask");
  if (!s.AttemptsUsedUp) out.push_back("AttemptsUsedUp");
  if (!s.Publish) out.push_back("Publish");
  if (!s.BroadcastSingleEmail) out.push_back("BroadcastSingleEmail");
  if (!s.BroadcastSingleConversation) out.push_back("BroadcastSingleConversation");
  return out;
}

void PublishEvent(std::string_view type, const nlohmann::json& data) {
  const Services s = GetServices();
  if (s.Publish) s.Publish(type, data);
}

void PublishIdentifierEvent(std::string_view type, const std::string& identifier) {
  PublishEvent(type, nlohmann::json{{"identifier", identifier}});
}

}  // namespace kez::outgoing
