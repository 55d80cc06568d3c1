// Sender avatars of the message views: a brand's picture by the sender's domain, and the one or
// two letters shown in the round badge when there is no picture.
#pragma once
#include <string>
#include <string_view>

#include "store/kez_email_data.h"

namespace kez::mailbox {

// Folder of the web application's brand pictures (served from the install's static folder).
inline constexpr std::string_view kBrandedAvatarPath = "/static/assets/images/branded_avatars/";

// The brand picture's address for the domain between the address's first and second "@", or
// empty. Domains compare whole and without case; only Apple's main domain also matches its
// subdomains ("."-suffix), never as a bare substring.
std::string GetSenderAvatarByDomain(std::string_view address);

// The initials of the sender's display name (words are runs of ASCII letters, digits and "_"),
// else the first character of the address, else empty.
std::string FormatKezEmailSenderAvatarText(const store::KezEmailData& data);

}  // namespace kez::mailbox
