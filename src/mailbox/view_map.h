// The objects of the views are built key by key and written with their keys in ascending order,
// the order every answer and push event of the web application carries them in.
#pragma once
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kez::mailbox {

using ViewMap = std::map<std::string, nlohmann::ordered_json>;

inline nlohmann::ordered_json SortedView(ViewMap v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, value] : v) out[k] = std::move(value);
  return out;
}

}  // namespace kez::mailbox
