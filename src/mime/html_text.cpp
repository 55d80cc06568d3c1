// A small HTML-to-text converter for the text alternative of outgoing mail.
#include "mime/html_text.h"

#include "util/text.h"

namespace kez::mime {

namespace {

// Converts HTML to text in two passes over plain strings. The first scans left to right, copying
// text and decoded entities, turning block tags into line breaks and dropping other tags; the
// second trims the lines and thins out empty ones. Nothing nests, so malformed markup cannot
// unbalance it.
bool IsBreakTag(const std::string& name) {
  static const char* names[] = {"br", "p", "/p", "div", "/div", "li", "tr", "/tr", "h1", "h2", "h3", "h4", "h5",
                                "h6", "/h1", "/h2", "/h3", "/h4", "/h5", "/h6", "blockquote", "/blockquote"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::string HtmlToText(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string tag = ToLower(html.substr(i + 1, end - i - 1));
      // For an end tag the search starts past its slash, so "/p" keeps it while "br/" becomes
      // "br".
      std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/", tag[0] == '/' ? 1 : 0));
      if (name == "script" || name == "style") {
        // The offset counts from `end`: in "<script>x</script>y", 7 + 2 = 9 is where the end tag
        // starts.
        size_t close = ToLower(html.substr(end)).find("</" + name);
        i = close == std::string::npos ? html.size() : end + close;
        size_t gt = html.find('>', i);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      if (IsBreakTag(name)) out += '\n';
      i = end + 1;
      continue;
    }
    if (c == '&') {
      static const std::pair<const char*, const char*> entities[] = {
          {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
      bool matched = false;
      for (auto [name, text] : entities) {
        std::string_view n(name);
        if (html.substr(i, n.size()) == n) {
          out += text;
          // Stepping past the whole entity decodes it once: "&amp;lt;" becomes "&lt;", not "<".
          i += n.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (c == '\r' || c == '\n') c = ' ';
    out += c;
    ++i;
  }
  // Trim each line and keep at most one empty line in a row.
  std::string result;
  int blank = 0;
  for (const auto& line : Split(out, "\n")) {
    std::string t = Trim(line);
    if (t.empty()) {
      // Leading empty lines go too: "<p>a</p><p>b</p>" gives "a", one empty line, "b".
      if (++blank > 1 || result.empty()) continue;
    } else {
      blank = 0;
    }
    result += t + "\n";
  }
  while (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

}  // namespace kez::mime
