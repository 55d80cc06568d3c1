// Content type of a file from its first bytes (the usual web sniffing table: markup, images,
// documents, text), for files whose stored name says nothing reliable about them.
#pragma once
#include <string>
#include <string_view>

namespace kez {

// Looks at no more than the first 512 bytes. "application/octet-stream" when nothing matches
// and the bytes are not text.
std::string SniffContentType(std::string_view data);

}  // namespace kez
