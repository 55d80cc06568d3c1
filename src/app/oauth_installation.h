// The OAuth provider settings of the installation file, in the form the accounts module reads.
#pragma once
#include "accounts/oauth.h"
#include "app/config.h"

namespace kez::app {

accounts::OAuthInstallation OAuthInstallationOf(const Configuration& config);

}  // namespace kez::app
