// The objects of the views are built key by key and written with their keys in ascending order,
// the order every answer and push event of the web application carries them in.
#pragma once
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "store/kez_email.h"
#include "store/kez_email_data.h"

namespace kez::mailbox {

using ViewMap = std::map<std::string, nlohmann::ordered_json>;

inline nlohmann::ordered_json SortedView(ViewMap v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The map's keys are unique and in order: they are appended as they come, without the search
  // for an existing key that inserting by key makes.
  using Object = nlohmann::ordered_json::object_t;
  auto& items = static_cast<Object::Container&>(out.get_ref<Object&>());
  items.reserve(v.size());
  for (auto& [k, value] : v) items.emplace_back(k, std::move(value));
  return out;
}

// The keys every message object starts from (header facts, flags, empty preview and body), each
// with its plain value before a view's own rules; "is_signed" is left to the view.
void SetMessageKeys(ViewMap& v, const store::KezEmail& e, const store::KezEmailData& d);

}  // namespace kez::mailbox
