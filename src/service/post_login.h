// The background work a successful login or token renewal starts for the user who logged in:
// the first mail fetch with IMAP IDLE, the support contact, the contact import, the version
// notice and provider catalogue, the device registration, the key's user ids and the check for
// a private key kept by the service. Each task runs on a thread the background owner keeps.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace kez::jobs {
class Background;
}
namespace kez::push {
class Hub;
}

namespace kez::service {

// The service user id of the support contact fetched after every login.
inline constexpr int64_t supportKezUserId = 2;

struct PostLoginDelays {
  std::chrono::milliseconds mail_fetch{5000};
  std::chrono::milliseconds support_contact{5000};
  std::chrono::milliseconds contact_request{20000};
  std::chrono::milliseconds version_notice{15000};
  std::chrono::milliseconds uid_check{20000};
  std::chrono::milliseconds private_key_check{20000};
};

struct PostLoginWork {
  PostLoginDelays delays;
  // The local notification about a newer version, once per version (application core).
  std::function<void(int64_t user)> InsertVersionUpdateNotification;
};

// The job wiring of a login for service user `user`: the periodic mail jobs follow the user's
// mail-check interval from the account settings (no settings: none), the settings are logged,
// and the other kinds are scheduled once (see jobs::Background::RecreateLoginJobs).
void RewireLoginJobs(jobs::Background& background, int64_t user);

// Starts the tasks for service user `user`; the operations they call come from the background
// owner's bound operations. Tasks still waiting end when the background stops.
void StartPostLoginWork(jobs::Background& background, push::Hub& hub, int64_t user, const PostLoginWork& work);

}  // namespace kez::service
