// The end of a login on this device: what a logout stops and forgets besides the browser's
// session, which the handler clears.
#pragma once
#include <cstdint>

namespace kez::jobs {
class Background;
}

namespace kez::app {

// Logs the service user `user` out: the IDLE watchers stop, the login-token rows go and no
// login is current any more, the user's periodic jobs, queued jobs, waiting post-login tasks
// and the scheduler stop, unlocked private keys are forgotten, every account's IMAP connection
// pool is dropped and the menu's login-only items are hidden. A later login starts it all again.
void LogoutUser(jobs::Background& background, int64_t user);

}  // namespace kez::app
