// Escaping of text for HTML: the five characters that can end text or a quoted attribute.
#pragma once
#include <string>
#include <string_view>

namespace kez {

// Appends `text` with & < > " ' written as entities.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace kez
