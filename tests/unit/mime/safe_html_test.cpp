// The message HTML sanitiser, its CSS inliner, and plain text wrapped as HTML.
#include "mime/safe_html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace kez::mime {
namespace {

// The body of a sanitised fragment: SafeHtml parses a whole document, so a fragment comes back
// inside html/head/body.
std::string Body(std::string_view fragment, const SafeHtmlOptions& options = {}) {
  std::string out = SafeHtml(fragment, options);
  const std::string open = "<body>", close = "</body>";
  // Searching forward for the opening tag and backward for the closing one takes the widest span.
  // The opening match is exact, so a body that keeps attributes ends in the NO BODY branch.
  size_t a = out.find(open), b = out.rfind(close);
  // Returning the full output instead of an empty string makes the failed comparison print what
  // came back, and keeps a missing body apart from an empty one.
  if (a == std::string::npos || b == std::string::npos) return "NO BODY: " + out;
  // For "<html><head></head><body>x</body></html>", a is 19 and b is 26, so the slice starts at 25
  // and has length 26 - 19 - 6 = 1, which is "x".
  return out.substr(a + open.size(), b - a - open.size());
}

struct Case {
  const char* in;
  const char* out;
};

// Expected strings mix policy with ordinary HTML parsing. The parser adds tbody, drops a td
// outside a table, and turns the stray end tag after an hr into an empty paragraph. The policy
// drops bad attributes one by one, then unwraps a font, bdo or meter left with no attribute,
// keeping its text. Names and ids gain the prefix "kez-msg-", and usemap gains it too, so an image
// still finds its map.
TEST(SafeHtmlTest, PolicyOnOrdinaryMarkup) {
  const Case cases[] = {
      {"<p>Hello</p>", "<p>Hello</p>"},
      {"<b>bold</b> <i>it</i> <u>u</u> <strike>s</strike> <tt>t</tt>",
       "<b>bold</b> <i>it</i> <u>u</u> <strike>s</strike> <tt>t</tt>"},
      {"<table><tr><td align=\"middle\" colspan=\"2\" width=\"50%\">x</td></tr></table>",
       "<table><tbody><tr><td align=\"middle\" colspan=\"2\" width=\"50%\">x</td></tr></tbody></table>"},
      {"<td colspan=\"x\">", ""},
      {"<table><tr><td colspan=\"two\" nowrap>x</td></tr></table>",
       "<table><tbody><tr><td nowrap=\"\">x</td></tr></tbody></table>"},
      {"<font size=\"3\">text</font>", "text"},
      {"<font color=\"red\" size=\"3\">text</font>", "<font color=\"red\">text</font>"},
      {"<span>plain</span>", "<span>plain</span>"},
      {"<form action=\"https://x.test/\"><input name=\"q\">keep</form>", "keep"},
      {"<p>a<!-- secret -->b</p>", "<p>ab</p>"},
      {"<div class=\"a b_c-d\">x</div>", "<div class=\"a b_c-d\">x</div>"},
      {"<div class=\"a;b\">x</div>", "<div>x</div>"},
      {"<div class=\"\">x</div>", "<div>x</div>"},
      {"<div title=\"It's [ok] (1/2).\">x</div>", "<div title=\"It&#39;s [ok] (1/2).\">x</div>"},
      {"<div title=\"a<b\">x</div>", "<div>x</div>"},
      {"<div lang=\"en\">x</div><div lang=\"e1\">y</div>", "<div lang=\"en\">x</div><div>y</div>"},
      {"<div data-foo=\"any &quot;thing\" data-a;b=\"1\" data-=\"2\" data-xmlx=\"3\">x</div>",
       "<div data-foo=\"any &#34;thing\">x</div>"},
      {"<div id=\"main\">x</div><div id=\"!!\">y</div>",
       "<div id=\"kez-msg-main\">x</div><div>y</div>"},
      {"<map name=\"m1\"><area shape=\"RECT\" coords=\"1,2,3,4\" href=\"#a\"></map><img src=\"a.png\" usemap=\"#m1\">",
       "<map name=\"kez-msg-m1\"><area shape=\"RECT\" coords=\"1,2,3,4\" href=\"#a\" rel=\"nofollow\"></map>"
       "<img src=\"a.png\" usemap=\"#kez-msg-m1\">"},
      {"<ol type=\"I\"><li value=\"3\" type=\"x\">a</li></ol>", "<ol type=\"I\"><li value=\"3\">a</li></ol>"},
      {"<time datetime=\"2024-01-02T03:04:05.123Z\">t</time><time datetime=\"yesterday\">u</time>",
       "<time datetime=\"2024-01-02T03:04:05.123Z\">t</time><time>u</time>"},
      {"<ins datetime=\"2024-01-02 03:04+01:00\">i</ins>", "<ins datetime=\"2024-01-02 03:04+01:00\">i</ins>"},
      {"<meter value=\"-1.5e3\" max=\"abc\">m</meter><meter max=\"x\">n</meter>",
       "<meter value=\"-1.5e3\">m</meter>n"},
      {"<details open=\"OPEN\"><summary>s</summary>d</details>",
       "<details open=\"OPEN\"><summary>s</summary>d</details>"},
      {"<bdo>x</bdo><bdo dir=\"rtl\">y</bdo>", "x<bdo dir=\"rtl\">y</bdo>"},
      {"<p>x<br/>y<wbr>z<hr></p>", "<p>x<br>y<wbr>z</p><hr><p></p>"},
      {"<unknown-el foo=\"1\">k</unknown-el>", "k"},
      {"Tom &amp; Jerry &lt;3 &quot;q&quot; caf&eacute;", "Tom &amp; Jerry &lt;3 &#34;q&#34; café"},
      {"<p><b>unclosed <i>nest</p>", "<p><b>unclosed <i>nest</i></b></p>"},
  };
  // Streaming the input names the failing row, since one loop checks the whole table and carries
  // on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(Body(c.in), c.out) << c.in;
}

// Unlike unknown elements, which lose their tags but keep their text, these lose both. In the last
// row the script's raw text ends at the first closing tag, so "still script?" is already ordinary
// text and stays, while the second closing tag matches nothing and vanishes.
TEST(SafeHtmlTest, RemovedWithContent) {
  const Case cases[] = {
      {"a<script>alert(1)</script>b", "ab"},
      {"a<style>p{}</style>b", "ab"},
      {"a<iframe src=\"https://x.test\">inner</iframe>b", "ab"},
      {"a<object data=\"x\"><param name=\"a\">fallback</object>b", "ab"},
      {"a<noscript><p>no</p></noscript>b", "ab"},
      {"a<nostyle>x<b>y</b></nostyle>b", "ab"},
      {"a<noembed>x</noembed><noframes>y</noframes>b", "ab"},
      {"a<script><script>x</script>still script?</script>b", "astill script?b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.in), c.out) << c.in;
}

TEST(SafeHtmlTest, WholeDocumentStructure) {
  // The title and the lang attribute stay, while the doctype, meta and base go. The title's entity
  // is decoded by the parser and escaped again once on output.
  EXPECT_EQ(SafeHtml("<!DOCTYPE html><html lang=\"en\"><head><title>T &amp; U</title>"
                     "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.test\">"
                     "<base href=\"https://evil.test/\"></head><body>x</body></html>"),
            "<html lang=\"en\"><head><title>T &amp; U</title></head><body>x</body></html>");
  // Blank input comes back unchanged, without the html, head and body that parsing would otherwise
  // add.
  for (const char* blank : {"", "   ", "\n\t "}) EXPECT_EQ(SafeHtml(blank), blank);
}

// Links to http, https or "//" addresses gain noopener and a new-tab target; relative and mailto
// links gain only nofollow, and a sender's own target is dropped. A link whose href is refused is
// unwrapped unless another attribute such as title remains, and an img without an accepted src
// disappears. Data images need a lower-case listed type, complete base64 padding and no fragment:
// "iVBORw0KGgo" has 11 characters, so it fails where the 12-character form with "=" passes.
TEST(SafeHtmlTest, UrlRules) {
  const Case cases[] = {
      {"<a href=\"attachment/download/12\">f</a>", "<a href=\"attachment/download/12\" rel=\"nofollow\">f</a>"},
      {"<a href=\"https://example.org/x\">f</a>",
       "<a href=\"https://example.org/x\" rel=\"nofollow noopener\" target=\"_blank\">f</a>"},
      {"<a href=\"HTTP://EXAMPLE.ORG\">f</a>",
       "<a href=\"HTTP://EXAMPLE.ORG\" rel=\"nofollow noopener\" target=\"_blank\">f</a>"},
      {"<a href=\"//example.org/x\">f</a>",
       "<a href=\"//example.org/x\" rel=\"nofollow noopener\" target=\"_blank\">f</a>"},
      {"<a href=\"mailto:a@b.test\" target=\"_top\">m</a>", "<a href=\"mailto:a@b.test\" rel=\"nofollow\">m</a>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "x"},
      {"<a href=\" \tjava\nscript:alert(1)\">x</a>", "x"},
      {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "x"},
      {"<a href=\"&#106;avascript&colon;alert(1)\">x</a>", "x"},
      {"<a href=\"\x01javascript:alert(1)\">x</a>", "x"},
      // Unicode spaces and invisible characters before or inside the scheme.
      {"<a href=\"\u00A0javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"&nbsp;javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"\u1680javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"\u2000\u200Ajavascript:alert(1)\">x</a>", "x"},
      {"<a href=\"\u2028javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"\u3000javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"java\u200Bscript:alert(1)\">x</a>", "x"},
      {"<a href=\"\uFEFFjavascript:alert(1)\">x</a>", "x"},
      {"<a href=\"\u0085javascript:alert(1)\">x</a>", "x"},
      // The same spaces inside an ordinary address leave it alone.
      {"<a href=\"https://s.test/a\u00A0b\">f</a>",
       "<a href=\"https://s.test/a&nbsp;b\" rel=\"nofollow noopener\" target=\"_blank\">f</a>"},
      {"<a href=\"vbscript:msgbox\">x</a>", "x"},
      {"<a href=\"data:text/html,<script>alert(1)</script>\">x</a>", "x"},
      {"<a href=\"javascript:alert(1)\" title=\"t\">x</a>", "<a title=\"t\">x</a>"},
      {"<img src=\"cid:part1@x\">", "<img src=\"cid:part1@x\">"},
      {"<img src=\"https://img.test/a.png\" alt=\"A\" width=\"10\" height=\"5%\">",
       "<img src=\"https://img.test/a.png\" alt=\"A\" width=\"10\" height=\"5%\">"},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
      {"<img src=\"data:text/html;base64,PHNjcmlwdD4=\">", ""},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", ""},
      {"<img src=\"data:IMAGE/PNG;base64,iVBORw0KGgo=\">", ""},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo\">", ""},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo=#x\">", ""},
      {"<img src=\"javascript:alert(1)\" onerror=\"alert(1)\">", ""},
      {"<img src=\"x.png\" onerror=\"alert(1)\" onload=\"alert(2)\">", "<img src=\"x.png\">"},
      {"<blockquote cite=\"javascript:x\">q</blockquote>", "<blockquote>q</blockquote>"},
      {"<q cite=\"https://s.test\">q</q>", "<q cite=\"https://s.test\">q</q>"},
      {"<div background=\"javascript:alert(1)\">d</div>", "<div>d</div>"},
      {"<table background=\"https://i.test/bg.png\"><tr><td>x</td></tr></table>",
       "<table background=\"https://i.test/bg.png\"><tbody><tr><td>x</td></tr></tbody></table>"},
      {"<area href=\"https://x.test\" rel=\"help\">", "<area href=\"https://x.test\" rel=\"help nofollow\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.in), c.out) << c.in;
}

TEST(SafeHtmlTest, IsSafeUrlValueTable) {
  const struct {
    const char* url;
    bool safe;
  } cases[] = {
      {"", true},
      {"relative/path", true},
      {"#frag", true},
      {"http://a", true},
      {"cid:x", true},
      {"MAILTO:x@y", true},
      {"ftp://x", false},
      {"javascript:x", false},
      {"java script:x", false},
      {" javascript:x", false},
      {"\u00A0javascript:x", false},
      {"\u1680javascript:x", false},
      {"\u2003\u2009javascript:x", false},
      {"\u2028javascript:x", false},
      {"\u3000javascript:x", false},
      {"\u00A0https://a", true},
      {"\u00A0relative", true},
      {"file:///etc/passwd", false},
      {"data:image/gif;base64,R0lGODlhAQABAAAAACw=", true},
      {"data:image/webp;base64,UklGRg==", true},
      {"data:image/jpeg;base64,/9j/", true},
      {"data:image/png,rawdata", false},
      {"data:image/png;base64,!!!!", false},
      {"data:image/png;base64,iVBO?x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeUrlValue(c.url), c.safe) << c.url;
}

// Declarations are judged one at a time, so a refused one leaves its neighbours: "position: fixed;
// top: 0" gives "top:0". Accepted ones are rejoined without the space after the colon and without
// a final semicolon, and "!important" is removed. A semicolon inside quotes does not split, as the
// font-family row shows. The row with a backslash spells "url" through a CSS escape, so names must
// be compared after unescaping. A "//" address is refused here although links accept it.
TEST(SafeHtmlTest, StyleDeclarations) {
  const Case cases[] = {
      {"color: red; font-size: 12px", "color:red;font-size:12px"},
      {"position: fixed; top: 0", "top:0"},
      {"position: ABSOLUTE", ""},
      {"position: relative", "position:relative"},
      {"position: sticky !important", ""},
      {"z-index: 9999; color: blue", "color:blue"},
      {"width: expression(alert(1))", ""},
      {"width: EXPRESSION (alert(1))", ""},
      {"behavior: url(x.htc)", ""},
      {"-moz-binding: url(http://x.test/xbl)", ""},
      {"background: url(javascript:alert(1))", ""},
      {"background: url( 'https://i.test/a.png' ) no-repeat", "background:url( 'https://i.test/a.png' ) no-repeat"},
      {"background-image: url(cid:img1)", "background-image:url(cid:img1)"},
      {"background-image: url(\"data:image/png;base64,iVBORw0KGgo=\")",
       "background-image:url(\"data:image/png;base64,iVBORw0KGgo=\")"},
      {"background-image: url(data:text/html;base64,PHNjcmlwdD4=)", ""},
      {"background-image: url(//tracker.test/a.png)", ""},
      {"background: u\\72l(javascript:alert(1))", ""},
      {"color: red !important", "color:red"},
      {"color:/* c */red", "color:red"},
      {"font-family: \"a;b\", serif; color: red", "font-family:\"a;b\", serif;color:red"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeStyleDeclarations(c.in), c.out) << c.in;
  // These two go through the whole sanitiser to show that the style attribute uses the same rules,
  // and that it is left out altogether when no declaration survives.
  EXPECT_EQ(Body("<p style=\"position:fixed;color:red\">x</p>"), "<p style=\"color:red\">x</p>");
  EXPECT_EQ(Body("<p style=\"z-index:1\">x</p>"), "<p>x</p>");
}

// Payloads that try to run script or reach out of the page; none may leave an event handler, a
// script element or a dangerous URL in the output.
TEST(SafeHtmlTest, InjectionVectorsLeaveNothingActive) {
  // No exact output is listed for these, because how broken markup is repaired matters less than
  // what must be absent. The loop below applies the same checks to each result.
  const char* vectors[] = {
      "<svg><script>alert(1)</script></svg>",
      "<svg onload=alert(1)><circle r=1 /></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<math href=\"javascript:alert(1)\">x</math>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
      "<img src=x onerror=alert(1)//",
      "<<script>alert(1)//<</script>",
      "<a href=\"javas&#99;ript:alert(1)\">x</a>",
      "<a href=\"&#x6A;avascript:alert(1)\">x</a>",
      "<a href=\"java&Tab;script:alert(1)\">x</a>",
      "<a href=\"java&NewLine;script:alert(1)\">x</a>",
      "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
      "<body onload=alert(1)>",
      "<div style=\"background:url(javascript:alert(1))\">x</div>",
      "<div style=\"width:expression(alert(1))\">x</div>",
      "<style>p{background:url(javascript:alert(1))}</style><p>x</p>",
      "<style>p{color:red;x:expression(alert(1))}</style><p>x</p>",
      "<form><button formaction=javascript:alert(1)>x</button></form>",
      "<input autofocus onfocus=alert(1)>",
      "<details open ontoggle=alert(1)>",
      "<object data=\"javascript:alert(1)\"></object>",
      "<embed src=\"javascript:alert(1)\">",
      "<link rel=stylesheet href=\"https://evil.test/x.css\">",
      "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\">",
      "<base href=\"javascript:alert(1)//\">",
      "<textarea><img src=x onerror=alert(1)></textarea>",
      "<title><img src=x onerror=alert(1)></title>",
      "<xmp><img src=x onerror=alert(1)></xmp>",
      "<plaintext><img src=x onerror=alert(1)>",
      "<template><img src=x onerror=alert(1)></template>",
      "<a href=\"x\" \"onclick=alert(1)\">y</a>",
      "<img src=\"x\" alt=\"\\\" onerror=alert(1)\">",
      "<img src=\"x` `<script>alert(1)</script>\"` `>",
  };
  for (const char* v : vectors) {
    std::string out = SafeHtml(v);
    std::string lower;
    // Lower-casing first lets one search catch any letter case. The cast is needed because output
    // may hold UTF-8 bytes, and passing a negative char to tolower is undefined.
    for (char c : out) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(std::string(v) + " -> " + out);
    // Only live tags match these searches: a "<" kept as text is written as "&lt;", so
    // "&lt;script" does not contain "<script".
    EXPECT_EQ(lower.find("<script"), std::string::npos);
    EXPECT_EQ(lower.find("<svg"), std::string::npos);
    EXPECT_EQ(lower.find("<iframe"), std::string::npos);
    EXPECT_EQ(lower.find("<meta"), std::string::npos);
    EXPECT_EQ(lower.find("<base"), std::string::npos);
    EXPECT_EQ(lower.find("<link"), std::string::npos);
    EXPECT_EQ(lower.find("<style"), std::string::npos);
    // This search covers text as well as attributes, so the scheme may not appear anywhere in the
    // output.
    EXPECT_EQ(lower.find("javascript:"), std::string::npos);
    EXPECT_EQ(lower.find("expression("), std::string::npos);
    // Any "on...=" left must be inside escaped text, never an attribute of a tag.
    for (size_t lt = lower.find('<'); lt != std::string::npos; lt = lower.find('<', lt + 1)) {
      // Cuts from "<" up to, not including, the next ">". That is the tag's real end because ">"
      // inside an attribute value is written as "&gt;". With no ">" left, the oversized length
      // makes substr stop at the end of the string.
      std::string tag = lower.substr(lt, lower.find('>', lt) - lt);
      // The leading space marks the start of an attribute name. The check is strict: a value
      // containing a word that starts with "on" would fail as well, so new vectors should avoid
      // one in attributes that are kept.
      EXPECT_EQ(tag.find(" on"), std::string::npos) << tag;
    }
  }
}

TEST(SafeHtmlTest, CidReferencesAreRewrittenOnTheTree) {
  SafeHtmlOptions opts;
  // The resolver receives the id with entities already decoded, which is why the second branch
  // compares against real quotes and angle brackets. Returning nullopt leaves the cid address as
  // it was.
  opts.resolve_cid = [](std::string_view id) -> std::optional<std::string> {
    if (id == "img1@x") return "attachment/download/7";
    if (id == "evil\"><script>") return "attachment/download/8\"><script>alert(1)</script>";
    return std::nullopt;
  };
  EXPECT_EQ(Body("<img src=\"cid:img1@x\"><img src=\"CID:other\">", opts),
            "<img src=\"attachment/download/7\"><img src=\"CID:other\">");
  // A resolver result is treated as an attribute value and escaped when written, so its quote
  // cannot end src and its tags stay inert characters.
  EXPECT_EQ(Body("<img src=\"cid:evil&quot;&gt;&lt;script&gt;\">", opts),
            "<img src=\"attachment/download/8&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">");
  // Text that merely looks like a cid address is not rewritten; only attributes of the parsed tree
  // are.
  EXPECT_EQ(Body("<p>cid:img1@x</p>", opts), "<p>cid:img1@x</p>");
}

// The parser turns the entity into U+00A0, so the serialiser has to write it back as an entity.
// The second check repeats this with a style attribute present.
TEST(SafeHtmlTest, NoBreakSpaceStaysAnEntity) {
  EXPECT_EQ(Body("a&nbsp;b&nbsp;&nbsp;c"), "a&nbsp;b&nbsp;&nbsp;c");
  EXPECT_EQ(Body("<p style=\"color:red\">x&nbsp;y</p>"), "<p style=\"color:red\">x&nbsp;y</p>");
}

// Covers selector matching, precedence and the clean-up of the result in one document. The
// pseudo-class, media and import rules must leave no trace: the first paragraph stays red although
// the media rule for p comes later. The style element itself is gone from the output.
TEST(CssInlinerTest, RulesAreWrittenIntoStyleAttributes) {
  const char* doc =
      "<html><head><style>"
      "p { color: red }\n"
      "/* comment */ .note { color: blue; font-weight: bold !important }\n"
      "#top { color: green }\n"
      "td { width: 600px; height: 0 }\n"
      "td.half { width: 50% }\n"
      "div > span { font-style: italic }\n"
      "a:hover { color: pink }\n"
      "@media screen { p { color: black } }\n"
      "@import url(https://evil.test/x.css);\n"
      "h1, h2 { margin: 0 }\n"
      "</style></head><body>"
      "<p>one</p><p class=\"note\" style=\"font-size:10px\">two</p><p id=\"top\" class=\"note\">three</p>"
      "<p style=\"color: orange\">four</p>"
      "<table><tr><td>w</td><td class=\"half\">h</td></tr></table>"
      "<div><span>child</span></div><span>alone</span><a href=\"https://x.test\">l</a>"
      "<h1>a</h1><h2>b</h2>"
      "</body></html>";
  std::string out = SafeHtml(doc);
  // Paragraph three takes green from "#top", which outranks ".note", but keeps bold from the
  // class; "#top" matches although the id is written with a prefix. Inline declarations win, so
  // paragraph four stays orange. Pixel sizes on cells are also copied to attributes, 600px
  // becoming width="600", while the 50% cell gets no width attribute.
  EXPECT_EQ(out,
            "<html><head></head><body>"
            "<p style=\"color:red\">one</p>"
            "<p class=\"note\" style=\"color:blue;font-weight:bold;font-size:10px\">two</p>"
            "<p id=\"kez-msg-top\" class=\"note\" style=\"color:green;font-weight:bold\">three</p>"
            "<p style=\"color:orange\">four</p>"
            "<table><tbody><tr><td style=\"width:600px;height:0\" width=\"600\" height=\"0\">w</td>"
            "<td class=\"half\" style=\"width:50%;height:0\" height=\"0\">h</td></tr></tbody></table>"
            "<div><span style=\"font-style:italic\">child</span></div><span>alone</span>"
            "<a href=\"https://x.test\" rel=\"nofollow noopener\" target=\"_blank\">l</a>"
            "<h1 style=\"margin:0\">a</h1><h2 style=\"margin:0\">b</h2>"
            "</body></html>");
}

// The wrapper is compared byte for byte, tabs included, and is present even for empty input.
// "\r\n", "\n" and "\r" each make one break, with the pair matched first: "\n\r\n\r" reads as
// "\n", "\r\n", "\r" and gives three, and "\r\r\n" gives two. Quotes stay as they are here,
// whereas the sanitiser writes double quotes as "&#34;".
TEST(PlainTextHtmlTest, EscapesAndBreaksLines) {
  const std::string head =
      "<html lang=\"en\">\n\t\t\t\t\t\t<head>\n\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=utf-8\">\n\t\t\t\t\t\t</head>\n\t\t\t\t\t\t<body>\n\t\t\t\t\t\t";
  const std::string tail = "\n\t\t\t\t\t\t</body>\n\t\t\t\t\t</html>\n";
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\nc\rd", "a<br>b<br>c<br>d"},
      {"\n\r\n\r", "<br><br><br>"},
      {"\r\r\n", "<br><br>"},
      {"John <j@x.test> & co", "John &lt;j@x.test&gt; &amp; co"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"see https://x.test/?a=1&b=2", "see https://x.test/?a=1&amp;b=2"},
      {"caf\xC3\xA9 \"q\" 'a'", "caf\xC3\xA9 \"q\" 'a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHtmlEmailFromPlainText(c.in), head + c.out + tail) << c.in;
  // The wrapped text survives the sanitiser as written.
  EXPECT_NE(SafeHtml(GetHtmlEmailFromPlainText("John <j@x.test>")).find("John &lt;j@x.test&gt;"),
            std::string::npos);
}

TEST(SafeHtmlTest, HostileNestingGivesAClearResultQuickly) {
  auto nested = [](const std::string& open, const std::string& close, int n) {
    // The descendant rule makes the inliner look at ancestors, so depth costs time in style
    // matching as well as in parsing and writing.
    std::string html = "<style>div p { color: red }</style>";
    for (int i = 0; i < n; ++i) html += open;
    html += "core & text";
    for (int i = 0; i < n; ++i) html += close;
    return html;
  };
  const struct {
    const char* name;
    std::string html;
  } cases[] = {
      {"divs", nested("<div>", "</div>", 100000)},
      {"divs within the parsed depth", nested("<div>", "</div>", 1000)},
      {"formatting elements", nested("<b><i>", "</i></b>", 20000)},
      {"tables", nested("<table><tr><td>", "</td></tr></table>", 5000)},
      {"unclosed spans", nested("<span>", "", 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A steady clock cannot jump when the system time is adjusted. The limit is generous for slow
    // machines, yet work that grows with the square of the depth should exceed it.
    auto start = std::chrono::steady_clock::now();
    std::string out = SafeHtml(c.html);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_NE(out.find("core &amp; text"), std::string::npos);
    // Markup is kept to a bounded depth: far fewer tags than the input had.
    EXPECT_LT(std::count(out.begin(), out.end(), '<'), 2 * 300 * 3);
  }
  // Shallow documents keep their markup and their inlined styles.
  EXPECT_EQ(SafeHtml("<div><p>x</p></div><style>div p { color: red }</style>"),
            "<html><head></head><body><div><p style=\"color:red\">x</p></div></body></html>");
}

// Past the depth the serialiser keeps as markup, and past the depth the parser is given at all,
// the text keeps its entities decoded once and the links, images and line breaks stay.
TEST(SafeHtmlTest, DeepNestingKeepsTextLinksAndImagesOnce) {
  // Packs one example of each concern into a single string: entities, a line break, accepted and
  // refused addresses, an event handler, a script, and a ">" inside a quoted href that must not
  // end the tag.
  const std::string inner =
      "&lt;x&gt; &amp; caf&eacute;<br><a href=\"https://s.test/p?a=1&amp;b=2\">link</a>"
      "<img src=\"cid:logo\" alt=\"L\"><a href=\"javascript:alert(1)\">bad</a>"
      "<img src=\"x\" onerror=\"alert(1)\"><script>hidden()</script><a href=\"a>b\">q</a>";
  const std::string expected =
      "&lt;x&gt; &amp; caf\u00E9<br><a href=\"https://s.test/p?a=1&amp;b=2\" rel=\"nofollow noopener\" "
      "target=\"_blank\">link</a><img src=\"attachment/download/7\" alt=\"L\">bad<img src=\"x\">"
      "<a href=\"a&gt;b\" rel=\"nofollow\">q</a>";
  SafeHtmlOptions options;
  options.resolve_cid = [](std::string_view id) -> std::optional<std::string> {
    if (id == "logo") return "attachment/download/7";
    return std::nullopt;
  };
  // One expected string serves both depths, so the two fallback routes have to agree on text,
  // attributes and attribute order, and both have to call resolve_cid.
  for (int levels : {400, 5000}) {  // beyond the kept markup; beyond what is parsed
    SCOPED_TRACE(levels);
    std::string html;
    for (int i = 0; i < levels; ++i) html += "<div>";
    html += inner;
    for (int i = 0; i < levels; ++i) html += "</div>";
    const std::string out = SafeHtml(html, options);
    // On failure only the last 2000 bytes are printed, since the deep content sits near the end.
    // The size test keeps the subtraction from wrapping on shorter output.
    EXPECT_NE(out.find(expected), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    // "&amp;lt;" would appear if text already escaped were escaped again.
    EXPECT_EQ(out.find("&amp;lt;"), std::string::npos);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(out.find("javascript"), std::string::npos);
    EXPECT_EQ(out.find("onerror"), std::string::npos);
  }
  // A link whose quote is never closed, in a body too deep to parse, takes no text with it.
  std::string unclosed;
  for (int i = 0; i < 5000; ++i) unclosed += "<div>";
  // The open quote would swallow the rest of the input as an href. The expected text shows that
  // only the tag is given up, while the words on both sides and the entity stay.
  const std::string kept = SafeHtml(unclosed + "before <a href=\"x>inside</a> after &amp; more");
  EXPECT_NE(kept.find("before inside after &amp; more"), std::string::npos) << kept;
  // Many links left open in a body too deep to parse stay cheap and never nest.
  std::string open_links;
  // With 100000 links, work repeated for each link still open would become very slow. A new link
  // has to close the one before it, and the end of input closes the last, hence "end</a>".
  for (int i = 0; i < 100000; ++i) open_links += "<div><a href=\"https://s.test/\">";
  const std::string out = SafeHtml(open_links + "end");
  EXPECT_NE(out.find("end</a>"), std::string::npos);
  EXPECT_EQ(out.find("<a href=\"https://s.test/\" rel=\"nofollow noopener\" target=\"_blank\"><a"),
            std::string::npos);
}

// Paragraphs leave no separator, so two of them give "ab". Title, script, style and iframe lose
// their content too. A "<" followed by a space is text, not a tag, and both kinds of quote are
// escaped numerically.
TEST(HtmlToEscapedTextTest, TextOnlyEscaped) {
  const struct {
    std::string html, text;
  } cases[] = {
      {"<p>a</p><p>b</p>", "ab"},
      {"<title>t</title><script>s</script><style>p{}</style><iframe>f</iframe>x", "x"},
      {"Tom & \"Jerry\" 'x' 1 < 2", "Tom &amp; &#34;Jerry&#34; &#39;x&#39; 1 &lt; 2"},
      {"<a href=\"javascript:x()\" onclick=\"y()\">link</a>", "link"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToEscapedText(c.html), c.text) << c.html;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  // The divs are never closed and go far beyond ordinary nesting, so text has to be found without
  // recursing once per level. The next check shows that entities are still decoded once and link
  // tags still removed at that depth.
  EXPECT_EQ(HtmlToEscapedText(deep + "end"), "end");
  EXPECT_EQ(HtmlToEscapedText(deep + "&lt;x&gt; &amp; <a href=\"y\">z</a>"), "&lt;x&gt; &amp; z");
}

}  // namespace
}  // namespace kez::mime
