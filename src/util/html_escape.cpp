// Escaping of text for HTML.
#include "util/html_escape.h"

namespace kez {

// Copies text byte by byte, swapping special characters for entities; an entity already present
// has its ampersand escaped again, so escape once.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace kez
