// The allow-list HTML sanitiser with its CSS inliner, and plain text as an HTML document.
// Both work on one gumbo parse: the inliner computes each element's style, and the sanitiser
// serialises the same tree under the policy, so no text is ever edited after sanitising.
#include "mime/safe_html.h"

#include <gumbo.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <unordered_map>
#include <vector>

#include "util/encoding.h"
#include "util/html_escape.h"
#include "util/text.h"

namespace kez::mime {
namespace {

// ---- character classes ----

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Decodes one UTF-8 character at `i`, advancing it; a broken byte reads as U+FFFD.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool IsLetterOrNumber(uint32_t cp) { return iswalnum_l(static_cast<wint_t>(cp), Utf8Locale()) != 0; }
bool IsSpace(uint32_t cp) { return iswspace_l(static_cast<wint_t>(cp), Utf8Locale()) != 0; }

// Every character is a letter, a number, white space (when allowed) or one of `extra`.
bool OnlyWordChars(std::string_view v, bool space, std::string_view extra, bool may_be_empty) {
  if (v.empty()) return may_be_empty;
  for (size_t i = 0; i < v.size();) {
    uint32_t cp = NextCodePoint(v, i);
    if (IsLetterOrNumber(cp)) continue;
    if (space && IsSpace(cp)) continue;
    if (cp < 0x80 && extra.find(static_cast<char>(cp)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- attribute patterns ----

using Pattern = bool (*)(std::string_view);

bool AnyValue(std::string_view) { return true; }
bool ClassValue(std::string_view v) { return OnlyWordChars(v, true, "_-", false); }
bool TitleValue(std::string_view v) { return OnlyWordChars(v, true, "-_',[]!./\\()", true); }
bool NameValue(std::string_view v) { return OnlyWordChars(v, false, "_-", false); }
bool LangValue(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (IsAsciiLetter(v[i]) && IsAsciiLetter(v[i + 1])) return true;
  return false;
}
bool IdValue(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == ':' || c == '-' || c == '_' || c == '.';
  });
}
bool Digits(std::string_view v) { return !v.empty() && std::all_of(v.begin(), v.end(), IsAsciiDigit); }
bool Size(std::string_view v) {
  if (!v.empty() && v.back() == '%') v.remove_suffix(1);
  return Digits(v);
}
bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return EqualsIgnoreCase(v, w); });
}
bool Shape(std::string_view v) { return OneOf(v, {"default", "circle", "rect", "poly"}); }
bool Valign(std::string_view v) { return OneOf(v, {"baseline", "bottom", "middle", "top"}); }
bool ListType(std::string_view v) { return OneOf(v, {"circle", "disc", "square", "a", "i", "1"}); }
bool OpenValue(std::string_view v) { return v.empty() || EqualsIgnoreCase(v, "open"); }
bool Scope(std::string_view v) {
  std::string l = ToLower(v);
  return l.find("row") != std::string::npos || l.find("col") != std::string::npos;
}
bool Coords(std::string_view v) {
  static const std::regex re(R"(^-?[0-9]+(,-?[0-9]+)+$)");
  return std::regex_match(v.begin(), v.end(), re);
}
bool UseMap(std::string_view v) { return v.size() > 1 && v[0] == '#' && NameValue(v.substr(1)); }
bool Decimal(std::string_view v) {
  static const std::regex re(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
  return std::regex_match(v.begin(), v.end(), re);
}
bool DateTime(std::string_view v) {
  static const std::regex re(
      R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2})?)?([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([+-][0-9]{2}:[0-9]{2})?)?$)");
  return std::regex_match(v.begin(), v.end(), re);
}

struct AttrRule {
  std::string_view attr;
  Pattern pattern;
};
struct ElementRules {
  std::vector<std::string_view> elements;
  std::vector<AttrRule> attrs;
};

const std::vector<ElementRules>& ElementAttributeTable() {
  static const std::vector<ElementRules> table = {
      {{"a"}, {{"href", AnyValue}}},
      {{"area"},
       {{"href", AnyValue}, {"alt", TitleValue}, {"coords", Coords}, {"rel", ClassValue}, {"shape", Shape}}},
      {{"blockquote", "q"}, {{"cite", AnyValue}}},
      {{"del", "ins"}, {{"cite", TitleValue}, {"datetime", DateTime}}},
      {{"time"}, {{"datetime", DateTime}}},
      {{"details"}, {{"open", OpenValue}}},
      {{"map"}, {{"name", NameValue}}},
      {{"img"},
       {{"src", AnyValue}, {"alt", AnyValue}, {"height", Size}, {"width", Size}, {"usemap", UseMap}}},
      {{"ol", "ul"}, {{"type", ListType}}},
      {{"li"}, {{"type", ListType}, {"value", Digits}}},
      {{"table"},
       {{"height", Size}, {"width", Size}, {"summary", TitleValue}, {"cellpadding", Digits},
        {"cellspacing", Digits}}},
      {{"col", "colgroup"}, {{"height", Size}, {"width", Size}, {"span", Digits}, {"valign", Valign}}},
      {{"thead", "tr", "tbody", "tfoot"}, {{"valign", Valign}}},
      {{"td", "th"},
       {{"abbr", TitleValue}, {"colspan", Digits}, {"rowspan", Digits}, {"headers", ClassValue},
        {"height", Size}, {"width", Size}, {"scope", Scope}, {"valign", Valign}, {"nowrap", AnyValue}}},
      {{"meter"},
       {{"value", Decimal}, {"min", Decimal}, {"max", Decimal}, {"low", Decimal}, {"high", Decimal},
        {"optimum", Decimal}}},
      {{"progress"}, {{"value", Decimal}, {"max", Decimal}}},
      {{"html"}, {{"xmlns", AnyValue}, {"xml:lang", AnyValue}}},
      {{"font"}, {{"face", AnyValue}}},
  };
  return table;
}

const AttrRule kGlobalAttrs[] = {
    {"style", AnyValue}, {"background", AnyValue}, {"align", AnyValue}, {"bgcolor", AnyValue},
    {"color", AnyValue}, {"border", AnyValue},     {"dir", AnyValue},   {"class", ClassValue},
    {"title", TitleValue}, {"lang", LangValue},    {"id", IdValue},
};

bool DataAttribute(std::string_view attr) {
  if (!attr.starts_with("data-")) return false;
  std::string_view name = attr.substr(5);
  if (name.empty() || name.find(';') != std::string_view::npos) return false;
  return !(name.size() > 3 && StartsWithIgnoreCase(name, "xml"));
}

// Attributes whose value is an address that a browser may load or follow.
bool IsUrlAttribute(std::string_view element, std::string_view attr) {
  if (attr == "href") return element == "a" || element == "area";
  if (attr == "src") return element == "img";
  if (attr == "cite") return element == "blockquote" || element == "q";
  return attr == "background";
}

// ---- URLs ----

// Spaces other than ASCII ones, and the invisible format characters that render as nothing:
// a value starting with any of them looks like a scheme to whoever reads it, and some programs
// that take the link over (a mail viewer, an operating system's opener) trim them.
bool IsUnicodeSpaceOrInvisible(uint32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF;
}

// The value with blanks and control characters removed, as browsers read a scheme. C1 controls,
// every Unicode space and the replacement character (what the parser makes of a NUL or a C0
// control) go too, so no such character can hide a scheme from the check.
std::string StripBlanksAndControls(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t at = i;
    uint32_t cp = NextCodePoint(v, i);
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFD || IsUnicodeSpaceOrInvisible(cp)) continue;
    out.append(v.substr(at, i - at));
  }
  return out;
}

// The scheme in lower case, or empty when the value has none.
std::string SchemeOf(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAsciiLetter(v[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    char c = v[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return ToLower(v.substr(0, colon));
}

bool IsImageDataUrl(std::string_view v) {
  // Compared on the text as given: "data:" then the type in lower case, exactly.
  std::string_view rest = v.substr(5);
  if (rest.find('?') != std::string_view::npos || rest.find('#') != std::string_view::npos) return false;
  for (std::string_view type : {"image/gif", "image/jpeg", "image/png", "image/webp"}) {
    std::string prefix = std::string(type) + ";base64,";
    if (rest.starts_with(prefix)) {
      std::string_view data = rest.substr(prefix.size());
      return !data.empty() && Base64DecodeStrict(data, Base64Form{.padded = true}).has_value();
    }
  }
  return false;
}

// True when the href names a host: "scheme://host..." or "//host...".
bool NamesHost(std::string_view v) {
  std::string s = StripBlanksAndControls(v);
  std::string scheme = SchemeOf(s);
  std::string_view rest = s;
  if (!scheme.empty()) rest.remove_prefix(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  return !rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#';
}

// ---- CSS ----

std::string StripCssComments(std::string_view css) {
  std::string out;
  for (size_t i = 0; i < css.size();) {
    if (css.substr(i, 2) == "/*") {
      size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
      out += ' ';
    } else {
      out += css[i++];
    }
  }
  return out;
}

// Calls `part` with each piece of `s` between `sep` outside quotes and parentheses, in order,
// until it returns true; says whether one did.
template <class Part>
bool EachCssPart(std::string_view s, char sep, Part&& part) {
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = std::max(0, depth - 1);
    } else if (c == sep && depth == 0) {
      if (part(s.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return part(s.substr(start));
}

// Splits at `sep` outside quotes and parentheses.
std::vector<std::string> SplitCss(std::string_view s, char sep) {
  std::vector<std::string> parts;
  EachCssPart(s, sep, [&](std::string_view p) {
    parts.emplace_back(p);
    return false;
  });
  return parts;
}

using Declarations = std::vector<std::pair<std::string, std::string>>;

// "p: v; q: w !important" as ordered pairs; "!important" dropped, later duplicates win in place.
void ParseDeclarations(std::string_view css, Declarations& into) {
  for (const auto& part : SplitCss(StripCssComments(css), ';')) {
    size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    std::string prop = ToLower(Trim(part.substr(0, colon)));
    std::string value = Trim(part.substr(colon + 1));
    std::string lower = ToLower(value);
    if (size_t imp = lower.rfind("!important"); imp != std::string::npos && Trim(lower.substr(imp + 10)).empty())
      value = Trim(value.substr(0, imp));
    if (prop.empty() || value.empty()) continue;
    auto it = std::find_if(into.begin(), into.end(), [&](const auto& d) { return d.first == prop; });
    if (it != into.end())
      it->second = value;
    else
      into.emplace_back(prop, value);
  }
}

bool SafeCssUrl(std::string_view arg) {
  std::string v = Trim(arg);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  v = StripBlanksAndControls(v);
  std::string scheme = SchemeOf(v);
  if (scheme == "http" || scheme == "https" || scheme == "cid") return true;
  return scheme == "data" && IsImageDataUrl(v);
}

bool SafeDeclaration(const std::string& prop, const std::string& value) {
  // Escapes could hide every name checked below; mail has no need of them in a declaration.
  if (prop.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) return false;
  if (value.find('\\') != std::string::npos) return false;
  if (prop == "z-index" || prop == "behavior" || prop == "-moz-binding") return false;
  std::string lower = ToLower(value);
  if (prop == "position" && OneOf(lower, {"fixed", "absolute", "sticky"})) return false;
  if (lower.find("expression") != std::string::npos || lower.find("-moz-binding") != std::string::npos)
    return false;
  for (size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
    size_t close = lower.find(')', at + 4);
    if (close == std::string::npos) return false;
    if (!SafeCssUrl(std::string_view(value).substr(at + 4, close - at - 4))) return false;
  }
  return true;
}

std::string JoinDeclarations(const Declarations& decls) {
  std::string out;
  for (const auto& [p, v] : decls) {
    if (!out.empty()) out += ';';
    out += p + ":" + v;
  }
  return out;
}

// ---- gumbo helpers ----

// The element's name in lower case: the parser's own name of a known element, else the written
// name lowered into `buf` (which the view then points into).
std::string_view TagName(const GumboNode* n, std::string& buf) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  buf.assign(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (auto& c : buf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return buf;
}

const GumboAttribute* FindAttr(const GumboNode* n, const char* name) {
  return gumbo_get_attribute(&n->v.element.attributes, name);
}

bool IsElement(const GumboNode* n) { return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE); }

// ---- the inliner ----

struct Compound {
  std::string tag;  // empty or "*": any
  std::string id;
  std::vector<std::string> classes;
};
struct Selector {
  std::vector<Compound> parts;     // left to right
  std::vector<char> combinators;   // between parts: ' ' or '>'
  int specificity = 0;
};
struct Rule {
  Selector selector;
  size_t order;
  Declarations decls;
};

std::optional<Compound> ParseCompound(std::string_view s) {
  Compound c;
  size_t i = 0;
  auto word = [&] {
    size_t st = i;
    while (i < s.size() && (IsAsciiLetter(s[i]) || IsAsciiDigit(s[i]) || s[i] == '-' || s[i] == '_')) ++i;
    return std::string(s.substr(st, i - st));
  };
  if (i < s.size() && s[i] == '*') {
    ++i;
  } else {
    c.tag = ToLower(word());
  }
  while (i < s.size()) {
    char k = s[i++];
    std::string w = word();
    if (w.empty()) return std::nullopt;
    if (k == '.')
      c.classes.push_back(w);
    else if (k == '#' && c.id.empty())
      c.id = w;
    else
      return std::nullopt;
  }
  return c;
}

// Only type, class, id, descendant and child selectors can be written into style attributes.
std::optional<Selector> ParseSelector(std::string_view text) {
  std::string s = Trim(text);
  if (s.empty() || s.find_first_of(":[]+~()\\\"'@") != std::string::npos) return std::nullopt;
  Selector sel;
  char pending = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '>') {
      if (s[i] == '>') pending = '>';
      else if (!pending) pending = ' ';
      ++i;
      continue;
    }
    size_t st = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '>' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
    auto c = ParseCompound(std::string_view(s).substr(st, i - st));
    if (!c) return std::nullopt;
    if (!sel.parts.empty()) sel.combinators.push_back(pending ? pending : ' ');
    else if (pending == '>') return std::nullopt;
    pending = 0;
    sel.specificity += (c->id.empty() ? 0 : 10000) + static_cast<int>(c->classes.size()) * 100 +
                       (c->tag.empty() ? 0 : 1);
    sel.parts.push_back(std::move(*c));
  }
  if (sel.parts.empty() || pending == '>') return std::nullopt;
  return sel;
}

// Whether `want` is one of the words of a class attribute: the value split at spaces outside
// quotes and parentheses (as SplitCss does), each part trimmed, empty parts ignored.
bool HasClassToken(std::string_view value, std::string_view want) {
  auto matches = [&](std::string_view part) {
    size_t b = 0, e = part.size();
    while (b < e && std::isspace(static_cast<unsigned char>(part[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(part[e - 1]))) --e;
    return e > b && part.substr(b, e - b) == want;
  };
  return EachCssPart(value, ' ', matches);
}

bool MatchesCompound(const GumboNode* n, const Compound& c) {
  if (!IsElement(n) || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  std::string buf;
  if (!c.tag.empty() && TagName(n, buf) != c.tag) return false;
  if (!c.id.empty()) {
    const GumboAttribute* id = FindAttr(n, "id");
    if (!id || c.id != id->value) return false;
  }
  if (!c.classes.empty()) {
    const GumboAttribute* cls = FindAttr(n, "class");
    if (!cls) return false;
    for (const auto& want : c.classes)
      if (!HasClassToken(cls->value, want)) return false;
  }
  return true;
}

bool MatchesFrom(const GumboNode* n, const Selector& s, size_t idx) {
  if (!MatchesCompound(n, s.parts[idx])) return false;
  if (idx == 0) return true;
  char comb = s.combinators[idx - 1];
  for (const GumboNode* p = n->parent; IsElement(p); p = p->parent) {
    if (MatchesFrom(p, s, idx - 1)) return true;
    if (comb == '>') return false;
  }
  return false;
}

std::vector<Rule> ParseStyleSheet(std::string_view css, size_t& order) {
  std::vector<Rule> rules;
  std::string text = StripCssComments(css);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    size_t semi = text.find(';', i);
    std::string head = Trim(std::string_view(text).substr(i, (open == std::string::npos ? text.size() : open) - i));
    if (head.starts_with("@") && semi != std::string::npos && (open == std::string::npos || semi < open)) {
      i = semi + 1;  // "@import ...;" and the like: not inlinable
      continue;
    }
    if (open == std::string::npos) break;
    int depth = 1;
    size_t j = open + 1;
    for (; j < text.size() && depth > 0; ++j) depth += text[j] == '{' ? 1 : text[j] == '}' ? -1 : 0;
    std::string_view body = std::string_view(text).substr(open + 1, j - open - 2 + (depth > 0 ? 1 : 0));
    i = j;
    if (head.starts_with("@")) continue;  // at-rules stay out of the inlined styles
    Declarations decls;
    ParseDeclarations(body, decls);
    for (const auto& one : SplitCss(head, ',')) {
      auto sel = ParseSelector(one);
      if (sel) rules.push_back({std::move(*sel), order++, decls});
    }
  }
  return rules;
}

struct Inlined {
  std::string style;
  std::optional<std::string> width, height;
};
using InlineMap = std::unordered_map<const GumboNode*, Inlined>;

void CollectStyles(const GumboNode* n, std::string& css) {
  if (!IsElement(n)) return;
  if (n->v.element.tag == GUMBO_TAG_STYLE) {
    for (unsigned k = 0; k < n->v.element.children.length; ++k) {
      auto* c = static_cast<const GumboNode*>(n->v.element.children.data[k]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
        css += std::string(c->v.text.text) + "\n";
    }
    return;
  }
  for (unsigned k = 0; k < n->v.element.children.length; ++k)
    CollectStyles(static_cast<const GumboNode*>(n->v.element.children.data[k]), css);
}

std::optional<std::string> SizeAttribute(const std::string& value) {
  if (value == "0") return value;
  if (value.size() > 2 && value.ends_with("px")) return value.substr(0, value.size() - 2);
  return std::nullopt;
}

void InlineElement(const GumboNode* n, const std::vector<Rule>& rules, InlineMap& out) {
  if (!IsElement(n)) return;
  Declarations merged;
  bool matched = false;
  for (const auto& r : rules) {
    if (MatchesFrom(n, r.selector, r.selector.parts.size() - 1)) {
      matched = true;
      for (const auto& d : r.decls) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == d.first; });
        if (it != merged.end()) it->second = d.second;
        else merged.push_back(d);
      }
    }
  }
  if (matched) {
    if (const GumboAttribute* own = FindAttr(n, "style")) ParseDeclarations(own->value, merged);
    Inlined in{JoinDeclarations(merged), {}, {}};
    for (const auto& [p, v] : merged) {
      if (p == "width") in.width = SizeAttribute(v);
      if (p == "height") in.height = SizeAttribute(v);
    }
    out[n] = std::move(in);
  }
  for (unsigned k = 0; k < n->v.element.children.length; ++k)
    InlineElement(static_cast<const GumboNode*>(n->v.element.children.data[k]), rules, out);
}

InlineMap InlineCss(const GumboOutput* doc) {
  std::string css;
  CollectStyles(doc->root, css);
  InlineMap out;
  if (css.empty()) return out;
  size_t order = 0;
  std::vector<Rule> rules = ParseStyleSheet(css, order);
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.selector.specificity < b.selector.specificity; });
  InlineElement(doc->root, rules, out);
  return out;
}

// ---- the serialiser ----

// Text and attribute values escaped; a no-break space goes back out as the entity it most
// often came in as.
void AppendEscaped(std::string& out, std::string_view text) {
  // Runs of plain bytes are appended whole.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    size_t used = 1;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      case '\'': entity = "&#39;"; break;
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          entity = "&nbsp;";
          used = 2;
        }
        break;
      default: break;
    }
    if (entity.empty()) continue;
    out.append(text.data() + plain, i - plain);
    out += entity;
    i += used - 1;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

bool IsVoid(std::string_view name) {
  return OneOf(name, {"area", "base", "br", "col", "hr", "img", "meta", "wbr"});
}

void AppendOrMergeRel(std::vector<std::pair<std::string, std::string>>& attrs, std::string_view token) {
  for (auto& [k, v] : attrs) {
    if (k != "rel") continue;
    for (const auto& t : Split(v, " "))
      if (EqualsIgnoreCase(t, token)) return;
    v += v.empty() ? std::string(token) : " " + std::string(token);
    return;
  }
  attrs.emplace_back("rel", std::string(token));
}

// Deepest element nesting the serialiser writes as markup; below it only the text is kept, so
// hostile nesting neither exhausts the stack nor makes style matching quadratic.
constexpr int kMaxMarkupDepth = 256;
// Largest body sanitised; the rest of a longer one is cut off.
constexpr size_t kMaxSafeHtmlInput = 16u << 20;

// The parser's cost grows with the depth of open elements at every tag, so a hostile body
// (thousands of nested or unclosed elements) is measured before it is parsed: start tags of
// elements that are neither void nor closed implicitly count one level, end tags take one off.
constexpr int kMaxParsedDepth = 1024;

// `name` is in lower case.
bool ClosesItself(std::string_view name) {
  static const std::set<std::string_view> kNames = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
      "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "tbody", "thead",
      "tfoot", "colgroup", "rp", "rt", "html", "head", "body"};
  return kNames.contains(name);
}

int EstimatedDepth(std::string_view html) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i + 1 < html.size(); ++i) {
    if (html[i] != '<') continue;
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 2;
      continue;
    }
    bool closing = html[i + 1] == '/';
    size_t start = i + (closing ? 2 : 1);
    size_t j = start;
    while (j < html.size() && (IsAsciiLetter(html[j]) || IsAsciiDigit(html[j]))) ++j;
    if (j == start) continue;
    std::string name = ToLower(html.substr(start, j - start));
    size_t end = html.find('>', j);
    bool self_closed = end != std::string_view::npos && end > 0 && html[end - 1] == '/';
    if (closing) {
      if (!ClosesItself(name)) depth = std::max(0, depth - 1);
    } else if (!self_closed && !ClosesItself(name)) {
      deepest = std::max(deepest, ++depth);
    }
    if (end == std::string_view::npos) break;
    i = end;
  }
  return deepest;
}

// Where the tag that opens at `lt` ends: past its ">", or the end of the text. A ">" inside a
// quoted attribute value does not end it, unless the quote is never closed: then the first ">"
// does, so one stray quote cannot swallow the rest of the mail, and `*well_formed` is false.
size_t TagEnd(std::string_view html, size_t lt, bool* well_formed) {
  char quote = 0;
  char last = 0;  // the last character outside quotes that was not a blank
  *well_formed = true;
  for (size_t i = lt + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0, last = c;
      continue;
    }
    if ((c == '"' || c == '\'') && last == '=') quote = c;
    else if (c == '>') return i + 1;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') last = c;
  }
  *well_formed = false;
  size_t gt = quote ? html.find('>', lt) : std::string_view::npos;
  return gt == std::string_view::npos ? html.size() : gt + 1;
}

// A body too deeply nested to parse, flattened: the text as written (entities untouched, so the
// parser decodes them once), links, images and line breaks as written, every other tag and
// comment dropped, and the content of scripts, styles and the like dropped with them. What is
// left nests no deeper than a link, so it parses cheaply and goes through the same policy.
std::string FlattenedMarkup(std::string_view html) {
  static constexpr std::string_view kDropped[] = {"script", "style", "title", "iframe", "object", "noscript",
                                                  "noembed", "noframes", "frameset", "frame", "nostyle"};
  static constexpr std::string_view kKept[] = {"a", "img", "br"};
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    out.append(html.substr(i, (lt == std::string_view::npos ? html.size() : lt) - i));
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      size_t end = html.find("-->", lt + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const size_t start = lt + (closing ? 2 : 1);
    size_t j = start;
    while (j < html.size() && (IsAsciiLetter(html[j]) || IsAsciiDigit(html[j]))) ++j;
    std::string name = ToLower(html.substr(start, j - start));
    if (j == lt + 1 && (j >= html.size() || (html[j] != '/' && html[j] != '!' && html[j] != '?'))) {
      out += "&lt;";  // a lone "<" is text
      i = lt + 1;
      continue;
    }
    bool well_formed = true;
    i = TagEnd(html, lt, &well_formed);
    if (std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) {
      // A tag with a quote left open is dropped: copied, it would swallow what follows.
      if (well_formed) out.append(html.substr(lt, i - lt));
      continue;
    }
    if (!closing && std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) {
      size_t close = html.find("</", i);
      while (close != std::string_view::npos && !EqualsIgnoreCase(html.substr(close + 2, name.size()), name)) {
        close = html.find("</", close + 2);
      }
      if (close == std::string_view::npos) break;
      size_t close_end = html.find('>', close);
      i = close_end == std::string_view::npos ? html.size() : close_end + 1;
    }
  }
  return out;
}

// The greatest element depth of the document, walked without recursion.
int TreeDepth(const GumboNode* root) {
  int deepest = 0;
  std::vector<std::pair<const GumboNode*, int>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    if (!IsElement(n) && n->type != GUMBO_NODE_DOCUMENT) continue;
    deepest = std::max(deepest, d);
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned k = 0; k < kids.length; ++k) todo.emplace_back(static_cast<const GumboNode*>(kids.data[k]), d + 1);
  }
  return deepest;
}

struct Serializer {
  const HtmlPolicy& policy;
  const SafeHtmlOptions& options;
  const InlineMap& inlined;
  std::string out;
  int depth = 0;

  void Children(const GumboNode* n) {
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    if (depth >= kMaxMarkupDepth) {
      for (unsigned k = 0; k < kids.length; ++k) Flat(static_cast<const GumboNode*>(kids.data[k]));
      return;
    }
    ++depth;
    for (unsigned k = 0; k < kids.length; ++k) Node(static_cast<const GumboNode*>(kids.data[k]));
    --depth;
  }

  // The content below `root` without its structure, walked without recursion: the text, and
  // the links, images and line breaks the policy keeps, so a deeply nested mail still shows
  // them.
  void Flat(const GumboNode* root) {
    static constexpr std::string_view kKept[] = {"a", "img", "br"};
    struct Step {
      const GumboNode* node;
      std::string_view close;  // when set, the end tag to write instead of a node
    };
    std::vector<Step> todo{{root, {}}};
    while (!todo.empty()) {
      Step step = todo.back();
      todo.pop_back();
      if (!step.close.empty()) {
        out += "</";
        out += step.close;
        out += '>';
        continue;
      }
      const GumboNode* n = step.node;
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        AppendEscaped(out, n->v.text.text);
        continue;
      }
      std::string buf;
      if (!IsElement(n)) continue;
      const std::string_view name = TagName(n, buf);
      if (policy.removed_with_content.contains(name)) continue;
      const auto kept = std::find(std::begin(kKept), std::end(kKept), name);
      if (kept != std::end(kKept) && StartTag(n, name)) {
        if (IsVoid(name)) continue;
        todo.push_back({nullptr, *kept});
      }
      const GumboVector& kids = n->v.element.children;
      for (unsigned k = kids.length; k > 0; --k) todo.push_back({static_cast<const GumboNode*>(kids.data[k - 1]), {}});
    }
  }

  void Node(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        AppendEscaped(out, n->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        Element(n);
        return;
      default:
        return;  // comments; the doctype is not a node
    }
  }

  std::string ResolveCid(std::string value) const {
    if (options.resolve_cid && StartsWithIgnoreCase(value, "cid:")) {
      if (auto to = options.resolve_cid(std::string_view(value).substr(4))) return *to;
    }
    return value;
  }

  void Element(const GumboNode* n) {
    std::string name_buf;
    const std::string_view name = TagName(n, name_buf);
    if (policy.removed_with_content.contains(name)) return;
    if (!StartTag(n, name)) {
      Children(n);
      return;
    }
    if (IsVoid(name)) return;
    Children(n);
    out += "</";
    out += name;
    out += '>';
  }

  // Writes the start tag of `n` with the attributes the policy keeps; false, writing nothing,
  // when the element is not allowed or needs attributes and none is left.
  bool StartTag(const GumboNode* n, std::string_view name) {
    bool html = n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
    if (!html || !policy.elements.contains(name)) return false;
    auto found = inlined.find(n);
    const Inlined* in = found == inlined.end() ? nullptr : &found->second;

    std::vector<std::pair<std::string, std::string>> attrs;
    const GumboVector& list = n->v.element.attributes;
    for (unsigned k = 0; k < list.length; ++k) {
      auto* a = static_cast<const GumboAttribute*>(list.data[k]);
      // The parser already lowers the names of HTML attributes; only the rare others need it.
      std::string attr = a->name;
      if (std::any_of(attr.begin(), attr.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        attr = ToLower(attr);
      std::string value = a->value;
      if (std::any_of(attrs.begin(), attrs.end(), [&](const auto& p) { return p.first == attr; })) continue;
      if (attr == "style" && in) value = in->style;
      if ((attr == "width" && in && in->width) || (attr == "height" && in && in->height)) continue;
      if ((attr == "src" && name == "img") || attr == "href") value = ResolveCid(value);
      attrs.emplace_back(attr, value);
    }
    if (in && !FindAttr(n, "style") && !in->style.empty()) attrs.emplace_back("style", in->style);
    if (in && in->width) attrs.emplace_back("width", *in->width);
    if (in && in->height) attrs.emplace_back("height", *in->height);

    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& [attr, value] : attrs) {
      if (!policy.AllowsAttribute(name, attr, value)) continue;
      if (IsUrlAttribute(name, attr) && !IsSafeUrlValue(value)) continue;
      if (attr == "style") {
        value = SanitizeStyleDeclarations(value);
        if (value.empty()) continue;
      }
      if (attr == "id" || (attr == "name" && name == "map")) value = std::string(kSafeHtmlIdPrefix) + value;
      if (attr == "usemap") value = "#" + std::string(kSafeHtmlIdPrefix) + value.substr(1);
      kept.emplace_back(std::move(attr), std::move(value));
    }
    if (name == "a" || name == "area") {
      auto href = std::find_if(kept.begin(), kept.end(), [](const auto& p) { return p.first == "href"; });
      if (href != kept.end()) {
        bool external = name == "a" && NamesHost(href->second);
        AppendOrMergeRel(kept, "nofollow");
        if (external) {
          kept.emplace_back("target", "_blank");
          AppendOrMergeRel(kept, "noopener");
        }
      }
    }
    if (kept.empty() && policy.need_attributes.contains(name)) return false;
    out += '<';
    out += name;
    for (const auto& [attr, value] : kept) {
      out += ' ';
      out += attr;
      out += "=\"";
      AppendEscaped(out, value);
      out += '"';
    }
    out += '>';
    return true;
  }
};

}  // namespace

bool HtmlPolicy::AllowsAttribute(std::string_view element, std::string_view attr, std::string_view value) const {
  for (const auto& row : ElementAttributeTable()) {
    if (std::find(row.elements.begin(), row.elements.end(), element) == row.elements.end()) continue;
    for (const auto& r : row.attrs)
      if (r.attr == attr && r.pattern(value)) return true;
  }
  for (const auto& r : kGlobalAttrs)
    if (r.attr == attr) return r.pattern(value);
  return DataAttribute(attr);
}

HtmlPolicy SanitizationPolicy() {
  HtmlPolicy p;
  // meta and base are left out: either can redirect or re-base the page the message shows in.
  p.elements = {"a",      "abbr",   "acronym", "area",   "article", "aside",    "b",      "bdi",   "bdo",
                "blockquote", "body", "br",    "caption", "center", "cite",    "code",   "col",   "colgroup",
                "dd",     "del",    "details", "dfn",    "div",     "dl",       "dt",     "em",    "figcaption",
                "figure", "font",   "h1",      "h2",     "h3",      "h4",       "h5",     "h6",    "head",
                "hgroup", "hr",     "html",    "i",      "img",     "ins",      "li",     "map",   "mark",
                "meter",  "ol",     "p",       "pre",    "progress", "q",       "rp",     "rt",    "ruby",
                "s",      "samp",   "section", "small",  "span",    "strike",   "strong", "sub",   "summary",
                "sup",    "table",  "tbody",   "td",     "tfoot",   "th",       "thead",  "time",  "title",
                "tr",     "tt",     "u",       "ul",     "var",     "wbr"};
  p.need_attributes = {"a", "area", "bdo", "font", "img", "map", "meter", "progress"};
  p.removed_with_content = {"frame",  "frameset", "iframe", "noembed", "noframes",
                            "noscript", "nostyle", "object", "script",  "style"};
  return p;
}

bool IsSafeUrlValue(std::string_view value) {
  std::string v = StripBlanksAndControls(value);
  std::string scheme = SchemeOf(v);
  if (scheme.empty() || scheme == "mailto" || scheme == "http" || scheme == "https" || scheme == "cid") return true;
  return scheme == "data" && IsImageDataUrl(v);
}

std::string SanitizeStyleDeclarations(std::string_view css) {
  Declarations decls;
  ParseDeclarations(css, decls);
  std::erase_if(decls, [](const auto& d) { return !SafeDeclaration(d.first, d.second); });
  return JoinDeclarations(decls);
}

std::string SafeHtml(std::string_view html, const SafeHtmlOptions& options) {
  if (Trim(html).empty()) return std::string(html);
  if (html.size() > kMaxSafeHtmlInput) {
    size_t cut = kMaxSafeHtmlInput;
    while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;  // a whole character
    html = html.substr(0, cut);
  }
  std::string flattened;
  if (EstimatedDepth(html) > kMaxParsedDepth) html = flattened = FlattenedMarkup(html);
  HtmlPolicy policy = SanitizationPolicy();
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  // Style sheets are not inlined into a document nested deeper than the markup the serialiser
  // keeps: matching them there would cost the depth at every element.
  InlineMap inlined = TreeDepth(doc->document) > kMaxMarkupDepth ? InlineMap{} : InlineCss(doc);
  Serializer s{policy, options, inlined, {}};
  // The output is about as long as the input: grown once instead of by doubling.
  s.out.reserve(html.size() + html.size() / 4);
  s.Children(doc->document);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return std::move(s.out);
}

std::string_view SafeHtmlMark() { return KEZ_SAFE_HTML_MARK; }

std::string HtmlToEscapedText(std::string_view html) {
  static const std::set<std::string, std::less<>> kDropped = {
      "frame", "frameset", "iframe", "noembed", "noframes", "noscript", "nostyle", "object", "script", "style", "title"};
  if (html.empty()) return {};
  std::string flattened;
  if (EstimatedDepth(html) > kMaxParsedDepth) html = flattened = FlattenedMarkup(html);
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string out;
  std::vector<const GumboNode*> todo{doc->document};
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      // Runs of plain bytes are appended whole; a carriage return becomes its reference.
      std::string_view text = n->v.text.text;
      size_t plain = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') continue;
        out.append(text.data() + plain, i - plain);
        if (c == '\r') out += "&#13;";
        else AppendHtmlEscaped(out, text.substr(i, 1));
        plain = i + 1;
      }
      out.append(text.data() + plain, text.size() - plain);
      continue;
    }
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (std::string buf; IsElement(n) && !kDropped.contains(TagName(n, buf))) {
      kids = &n->v.element.children;
    }
    if (!kids) continue;
    for (unsigned k = kids->length; k > 0; --k) todo.push_back(static_cast<const GumboNode*>(kids->data[k - 1]));
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

std::string GetHtmlEmailFromPlainText(std::string_view text) {
  std::string body;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      body += "<br>";
    } else if (c == '\n') {
      body += "<br>";
    } else if (c == '&') {
      body += "&amp;";
    } else if (c == '<') {
      body += "&lt;";
    } else if (c == '>') {
      body += "&gt;";
    } else {
      body += c;
    }
  }
  return "<html lang=\"en\">\n\t\t\t\t\t\t<head>\n\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" "
         "content=\"text/html; charset=utf-8\">\n\t\t\t\t\t\t</head>\n\t\t\t\t\t\t<body>\n\t\t\t\t\t\t" +
         body + "\n\t\t\t\t\t\t</body>\n\t\t\t\t\t</html>\n";
}

}  // namespace kez::mime
