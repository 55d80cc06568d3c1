// Page templates from the install folder's views/: "{{.Name}}" placeholders filled with
// HTML-escaped values.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "util/result.h"

namespace kez::http {

void SetViewsDir(const std::filesystem::path& dir);
std::filesystem::path ViewsDir();

// The template `name` (a file directly in the views folder) with every "{{.Key}}" replaced
// by the escaped value; an unknown key is left empty.
Result<std::string> RenderTemplate(const std::string& name, const std::map<std::string, std::string>& values);
std::string HtmlEscape(const std::string& text);

}  // namespace kez::http
