// Wire form of program events and the hub-only broadcast helpers.
#include "push/catalogue.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_text.h"
#include "util/log.h"

namespace kez::push {

namespace {

// "<", ">" and "&" never occur outside strings in JSON text, so escaping them over the
// whole dump only touches string contents.
std::string EscapeHtmlChars(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // Start of the text not yet copied. For "a<b", i = 1 copies "a" and the escape and sets this to
  // 2, and the tail append after the loop adds "b".
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '<' && c != '>' && c != '&') continue;
    out.append(text, run, i - run);
    out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    run = i + 1;
  }
  // Text ending in an escaped character leaves run equal to text.size(), which append accepts as a
  // start and copies nothing.
  out.append(text, run, std::string::npos);
  return out;
}

// A template so that each JSON type is dumped as it is: converting an ordered_json to
// nlohmann::json here would sort a record's fields and lose their declared order.
template <class J>
std::string Dump(const J& value) {
  return EscapeHtmlChars(JsonText(value));
}

template <class J>
std::string Content(std::string_view type, const J& data) {
  // Keys of the content dictionary in ascending order: "data" before "type".
  return "{\"data\":" + Dump(data) + ",\"type\":" + Dump(nlohmann::json(std::string(type))) + "}";
}

}  // namespace

// Sorts pointers to the members, so no value is copied until it goes into the result. The members
// live in the caller's initializer list, which outlasts the call.
nlohmann::ordered_json Dictionary(std::initializer_list<std::pair<std::string, nlohmann::ordered_json>> members) {
  std::vector<const std::pair<std::string, nlohmann::ordered_json>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  // std::string compares as unsigned bytes, the order the hub's dictionaries use.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so inserting in sorted order fixes the output order. For a
  // repeated key the last value given wins: b=1, a=2, b=3 gives a=2, b=3, because the stable sort
  // keeps b=1 ahead of b=3.
  for (auto* m : sorted) out[m->first] = m->second;
  return out;
}

std::string WireJson(const nlohmann::ordered_json& value) { return Dump(value); }
std::string WireJson(const nlohmann::json& value) { return Dump(value); }

std::string EventContent(std::string_view type, const nlohmann::ordered_json& data) { return Content(type, data); }
std::string EventContent(std::string_view type, const nlohmann::json& data) { return Content(type, data); }
std::string EventContent(std::string_view type) {
  return "{\"type\":" + Dump(nlohmann::json(std::string(type))) + "}";
}

// Built directly and not through NewEvent, which would stamp the current time instead of 0.
Event ProgramEvent(std::string content_json) { return Event{kJoin, "", 0, std::move(content_json)}; }

void PublishEvent(Hub& hub, std::string_view type, const nlohmann::json& data) {
  hub.Publish(ProgramEvent(EventContent(type, data)));
}
void PublishEvent(Hub& hub, std::string_view type, const nlohmann::ordered_json& data) {
  hub.Publish(ProgramEvent(EventContent(type, data)));
}
void PublishEvent(Hub& hub, std::string_view type) { hub.Publish(ProgramEvent(EventContent(type))); }

void BroadcastEmails(Hub& hub, const nlohmann::ordered_json& page) {
  log::Info("BroadcastEmails", "Started");
  PublishEvent(hub, kEmails, page);
}

void BroadcastConversations(Hub& hub, const nlohmann::ordered_json& page) {
  log::Info("BroadcastConversations", "Started");
  PublishEvent(hub, kConversations, page);
}

void BroadcastUnreadEmailNotification() {}

}  // namespace kez::push
