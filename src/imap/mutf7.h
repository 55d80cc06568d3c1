// Modified UTF-7 (RFC 3501 section 5.1.3): how mailbox names travel on the IMAP wire.
#pragma once
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez::imap {

// UTF-8 name -> wire form. Fails on text that is not valid UTF-8.
Result<std::string> EncodeMailboxName(std::string_view utf8);
// Wire form -> UTF-8. Fails on a malformed shifted run ("&" without "-", bad base64,
// a lone surrogate, or an encoded run that only holds printable ASCII).
Result<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace kez::imap
