// A small tokenizer-driven layout of HTML; it never reorders or repairs the markup, it only
// places line breaks and indentation between the pieces.
#include "mime/html_layout.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace kez::mime {
namespace {

bool IsVoidElement(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kVoid = {"area", "base", "br",    "col",   "embed",  "hr",    "img",
                                                             "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Whether the "<" at `lt` starts a tag, comment or declaration (else it is text).
bool StartsTag(std::string_view html, size_t lt) {
  const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
  return std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' || next == '?';
}

// The end of the tag that starts at `pos` ("<"): the index after its ">", skipping quoted
// attribute values; npos when the tag never ends.
size_t TagEnd(std::string_view html, size_t pos) {
  char quote = 0;
  for (size_t i = pos + 1; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The element name of a tag text ("<div class=x>", "</P>"), lower-cased.
std::string TagName(std::string_view tag) {
  size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  size_t j = i;
  while (j < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[j])) || tag[j] == '-' || tag[j] == ':')) ++j;
  return Lower(tag.substr(i, j - i));
}

// The index of the case-insensitive "</name" that closes a raw element, from `from`; npos if none.
size_t FindRawClose(std::string_view html, size_t from, const std::string& name) {
  const std::string needle = "</" + name;
  for (size_t i = from; i + needle.size() <= html.size(); ++i) {
    if (html[i] != '<') continue;
    if (Lower(html.substr(i, needle.size())) != needle) continue;
    const size_t after = i + needle.size();
    if (after == html.size() || !std::isalnum(static_cast<unsigned char>(html[after]))) return i;
  }
  return std::string_view::npos;
}

class Layout {
 public:
  void Line(std::string_view piece) {
    if (!out_.empty()) out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
    out_ += piece;
  }
  void Open(std::string name) { stack_.push_back(std::move(name)); }
  // Closes up to the named element when it is open; true when it was.
  bool Close(const std::string& name) {
    auto it = std::find(stack_.rbegin(), stack_.rend(), name);
    if (it == stack_.rend()) return false;
    stack_.erase(std::prev(it.base()), stack_.end());
    return true;
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::vector<std::string> stack_;
};

}  // namespace

bool IsRawContentElement(std::string_view lower_name) {
  return lower_name == "pre" || lower_name == "textarea" || lower_name == "script" || lower_name == "style";
}

std::string LayOutHtml(std::string_view html) {
  Layout layout;
  size_t pos = 0;
  auto text = [&](size_t end) {
    std::string_view t = html.substr(pos, end - pos);
    if (!IsBlank(t)) layout.Line(t);
    pos = end;
  };
  size_t text_start = 0;
  while (pos < html.size()) {
    const size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
    if (!StartsTag(html, lt)) {
      pos = lt + 1;
      continue;
    }
    size_t end;
    if (html.substr(lt, 4) == "<!--") {
      const size_t close = html.find("-->", lt + 4);
      end = close == std::string_view::npos ? std::string_view::npos : close + 3;
    } else {
      end = TagEnd(html, lt);
    }
    if (end == std::string_view::npos) break;  // the rest is text
    pos = text_start;
    text(lt);
    const std::string_view tag = html.substr(lt, end - lt);
    if (next == '!' || next == '?') {
      layout.Line(tag);
    } else if (next == '/') {
      const std::string name = TagName(tag);
      layout.Close(name);
      layout.Line(tag);
    } else {
      const std::string name = TagName(tag);
      if (IsRawContentElement(name)) {
        const size_t close = FindRawClose(html, end, name);
        const size_t close_end = close == std::string_view::npos ? std::string_view::npos : TagEnd(html, close);
        if (close_end == std::string_view::npos) {
          // Never closed: the rest of the document is its content.
          layout.Line(html.substr(lt));
          pos = text_start = html.size();
          break;
        }
        layout.Line(html.substr(lt, close_end - lt));
        end = close_end;
      } else {
        layout.Line(tag);
        const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
        if (!IsVoidElement(name) && !self_closing) layout.Open(name);
      }
    }
    pos = text_start = end;
  }
  pos = text_start;
  text(html.size());
  return layout.Take();
}

std::string ReplaceLineBreaks(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  int keep_lines = 0;  // depth of open pre and textarea elements
  auto breaks = [&](std::string_view piece, const char* with) {
    for (size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      if (c == '\r' || c == '\n') {
        if (c == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
        out += with;
      } else {
        out += c;
      }
    }
  };
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    while (lt != std::string_view::npos && !StartsTag(html, lt)) lt = html.find('<', lt + 1);
    const size_t end = lt == std::string_view::npos ? std::string_view::npos : TagEnd(html, lt);
    if (end == std::string_view::npos) {
      breaks(html.substr(pos), keep_lines > 0 ? "<br>" : " ");
      break;
    }
    breaks(html.substr(pos, lt - pos), keep_lines > 0 ? "<br>" : " ");
    const std::string_view tag = html.substr(lt, end - lt);
    breaks(tag, " ");  // a break inside a tag only separates attributes
    const std::string name = TagName(tag);
    if (name == "pre" || name == "textarea") {
      if (tag[1] == '/') {
        if (keep_lines > 0) --keep_lines;
      } else if (tag[tag.size() - 2] != '/') {
        ++keep_lines;
      }
    }
    pos = end;
  }
  return out;
}

std::string CleanUpComposedContent(std::string_view html) {
  std::string laid_out = LayOutHtml(ReplaceLineBreaks(html));
  std::erase(laid_out, '\n');
  return laid_out;
}

}  // namespace kez::mime
