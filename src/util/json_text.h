// The compact JSON text of a value as the program sends it: byte for byte what
// `dump(-1, ' ', false, error_handler_t::replace)` gives (no blanks, UTF-8 kept as it is, text
// that is not UTF-8 answered with U+FFFD), written a run of plain characters at a time. The large
// answers (opened messages of a megabyte, pages of list lines) spent most of their writing in the
// library's character-by-character escaping.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kez {

std::string JsonText(const nlohmann::ordered_json& value);
std::string JsonText(const nlohmann::json& value);

}  // namespace kez
