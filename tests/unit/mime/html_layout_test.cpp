// The layout of composed HTML and the clean-up that stores a composed body without line breaks.
#include "mime/html_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace kez::mime {
namespace {

struct Case {
  const char* in;
  const char* out;
};

TEST(HtmlLayoutTest, OnePiecePerLineIndentedByNesting) {
  const Case cases[] = {
      {"<div><p>Hi</p></div>", "<div>\n  <p>\n    Hi\n  </p>\n</div>"},
      // Void and self-closing elements open nothing.
      {"<p>a<br>b<img src=x/></p>", "<p>\n  a\n  <br>\n  b\n  <img src=x/>\n</p>"},
      // An end tag closes the elements left open inside it.
      {"<div><p>x</div><p>y</p>", "<div>\n  <p>\n    x\n</div>\n<p>\n  y\n</p>"},
      // A stray end tag changes no nesting.
      {"</span><b>x</b>", "</span>\n<b>\n  x\n</b>"},
      // A ">" inside a quoted attribute value does not end the tag.
      {"<a title=\"1>0\">x</a>", "<a title=\"1>0\">\n  x\n</a>"},
      // Comments and declarations are pieces of their own; "<" before a blank is text.
      {"<!DOCTYPE html><!-- a <b> -->1 < 2", "<!DOCTYPE html>\n<!-- a <b> -->\n1 < 2"},
      // Raw content stays as written, on the line of its element.
      {"<div><pre>  a <b>x</b>\n</pre></div>", "<div>\n  <pre>  a <b>x</b>\n</pre>\n</div>"},
      {"<style>p > a {}</style><p>x</p>", "<style>p > a {}</style>\n<p>\n  x\n</p>"},
      // Whitespace-only text between tags is dropped; other text is kept as written.
      {"<p> a  b </p>\n \n<p>c</p>", "<p>\n   a  b \n</p>\n<p>\n  c\n</p>"},
      // A tag that never ends, and an unclosed raw element, are kept whole.
      {"x<b", "x<b"},
      {"<pre>a<b>", "<pre>a<b>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LayOutHtml(c.in), c.out) << c.in;
}

TEST(HtmlLayoutTest, LineBreaksBecomeBlanksOrBreakElements) {
  const Case cases[] = {
      {"Hello\nWorld", "Hello World"},
      {"a\r\nb\rc\nd", "a b c d"},
      {"<pre>a\nb</pre>c\nd", "<pre>a<br>b</pre>c d"},
      {"<TEXTAREA>a\r\nb</textarea>", "<TEXTAREA>a<br>b</textarea>"},
      // Nested pre elements: the lines inside the outer one still break.
      {"<pre><pre>a</pre>\nb</pre>\nc", "<pre><pre>a</pre><br>b</pre> c"},
      // A break inside a tag only separates its attributes, even inside pre.
      {"<pre><span\nclass=x>a</span></pre>", "<pre><span class=x>a</span></pre>"},
      // A self-closing pre opens nothing; a "<" that starts no tag is text.
      {"<pre/>a\nb", "<pre/>a b"},
      {"<pre>1 < 2\n3 > 2</pre>", "<pre>1 < 2<br>3 > 2</pre>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceLineBreaks(c.in), c.out) << c.in;
}

TEST(HtmlLayoutTest, CleanUpKeepsWordsApartAndStoresNoLineBreak) {
  const Case cases[] = {
      {"Hello\nWorld", "Hello World"},
      {"<div>Hello\r\nWorld</div>", "<div>  Hello World</div>"},
      {"<div>\n<p>a</p>\n<p>b</p>\n</div>", "<div>  <p>    a  </p>  <p>    b  </p></div>"},
      {"<p>x</p><pre>l1\nl2\n</pre>", "<p>  x</p><pre>l1<br>l2<br></pre>"},
  };
  for (const auto& c : cases) {
    const std::string out = CleanUpComposedContent(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace kez::mime
