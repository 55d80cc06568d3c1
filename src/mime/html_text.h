// The plain-text alternative of an HTML body: what outgoing mail sends beside it, and what an
// incoming HTML body is compared with when a signature covers only the text alternative.
#pragma once
#include <string>
#include <string_view>

namespace kez::mime {

// Text of the HTML: tags dropped (script and style with their content), line breaks for
// <br>, paragraphs, list items and block ends, the common entities decoded, runs of blank
// lines collapsed.
std::string HtmlToText(std::string_view html);

}  // namespace kez::mime
