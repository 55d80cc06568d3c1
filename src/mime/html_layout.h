// The layout of a composed HTML body before it is stored: one element or text per line,
// indented by nesting, with the raw content of pre, textarea, script and style kept as it is.
#pragma once
#include <string>
#include <string_view>

namespace kez::mime {

// Lays the HTML out one tag, comment or text per line, two blanks of indentation per open
// element. Void elements and self-closing tags open nothing; an end tag closes up to its
// element when that is open and is laid out at the outer level; an end tag of no open element
// changes no nesting. Text is kept as written (whitespace-only runs between tags are dropped).
// A "<" that does not start a tag, comment or declaration is text. The layout's own line
// breaks are "\n".
std::string LayOutHtml(std::string_view html);

// Every line break (CR LF, CR or LF) of the text made a blank, or "<br>" in the content of a pre
// or textarea element, so that the lines stay apart where they were written.
std::string ReplaceLineBreaks(std::string_view html);

// The form a composed body is stored in: line breaks replaced, laid out, and the layout's own
// line breaks removed again, so the stored body holds no line break at all.
std::string CleanUpComposedContent(std::string_view html);

// Whether the element keeps its content as written (pre, textarea, script, style).
bool IsRawContentElement(std::string_view lower_name);

}  // namespace kez::mime
