// Message HTML made safe to show inside the web application's page: the allow-list sanitiser,
// the small CSS inliner that runs before it, and plain text wrapped as an HTML document.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kez::mime {

// Prefix given to every kept id and map name, so that message markup cannot clobber or be
// reached through the page's own element ids.
inline constexpr std::string_view kSafeHtmlIdPrefix = "kez-msg-";

// The allow-list the sanitiser applies. Built fresh by SanitizationPolicy(); never changed after.
struct HtmlPolicy {
  std::set<std::string, std::less<>> elements;               // allowed element names
  std::set<std::string, std::less<>> need_attributes;        // dropped when no attribute survives
  std::set<std::string, std::less<>> removed_with_content;   // dropped with everything inside
  // Whether `value` may stay as attribute `attr` of element `element` (names in lower case).
  bool AllowsAttribute(std::string_view element, std::string_view attr, std::string_view value) const;
};
HtmlPolicy SanitizationPolicy();

struct SafeHtmlOptions {
  // Maps the text after "cid:" of an img src or a href to the address to use instead (the
  // attachment's download address). Applied on the parsed document before the policy runs;
  // nullopt leaves the reference as it is.
  std::function<std::optional<std::string>(std::string_view content_id)> resolve_cid;
};

// The message body with its style sheets inlined and everything outside the policy removed.
// Empty or blank input comes back unchanged. Never fails.
std::string SafeHtml(std::string_view html, const SafeHtmlOptions& options = {});
// Names the sanitiser this program was built with: it changes with the sources that decide the
// output of SafeHtml and GetHtmlEmailFromPlainText and with the HTML parser's version, so what
// was kept from an earlier build is never taken for the output of this one.
std::string_view SafeHtmlMark();

// The text of an HTML fragment with every element and attribute removed (the allow-nothing
// policy of list previews): no space where a tag was, the content of script, style, title,
// frames, objects and the no-script elements dropped with them, the text written back
// HTML-escaped (& < > " ' and the carriage return). Deep nesting is walked without recursion.
std::string HtmlToEscapedText(std::string_view html);

// Wraps plain text into a small HTML document: &, < and > escaped, line ends as <br>.
std::string GetHtmlEmailFromPlainText(std::string_view text);

// Helpers of the policy, exposed for the views and for tests.
// Whether a URL attribute value may stay: no scheme, or mailto/http/https/cid, or an image data
// address (gif, jpeg, png, webp; strict padded base64; no query or fragment).
bool IsSafeUrlValue(std::string_view value);
// The CSS declarations of a style attribute with the dangerous ones removed ("p:v;p:v").
std::string SanitizeStyleDeclarations(std::string_view css);

}  // namespace kez::mime
