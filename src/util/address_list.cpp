// The RFC 5322 address-list reader shared by the header and the whole-message roads.
#include "util/address_list.h"

#include <algorithm>
#include <cctype>

namespace kez {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An RFC 2047 word ("=?charset?x?text?="), which only ever stands for display text.
bool HoldsEncodedWord(std::string_view s) {
  size_t open = s.find("=?");
  return open != std::string_view::npos && s.find("?=", open + 2) != std::string_view::npos;
}

std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (IsBlank(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!IsBlank(c)) out += c;
  return out;
}

// The mailbox being read: its words as a phrase (blanks kept between tokens) and as an
// addr-spec (blanks dropped), the first comment, and the text between angle brackets.
struct Pending {
  std::string phrase;
  std::string spec;
  std::string comment;
  std::string angle;
  bool has_angle = false;
  int tokens = 0;
  bool gap = false;  // blank seen since the last token

  void Token(std::string_view text) {
    if (!phrase.empty() && gap) phrase += ' ';
    phrase += text;
    spec += text;
    ++tokens;
    gap = false;
  }

  void Flush(std::vector<AddressListEntry>& out, std::string_view text) {
    AddressListEntry e;
    e.text = std::string(text);
    std::string name = CollapseBlanks(phrase);
    std::string note = CollapseBlanks(comment);
    if (has_angle) {
      std::string addr = WithoutBlanks(angle);
      // An obsolete source route ("@relay:addr") is not part of the address.
      if (size_t colon = addr.rfind(':'); colon != std::string::npos && !addr.empty() && addr.front() == '@')
        addr = addr.substr(colon + 1);
      e.address = addr;
      e.name = name.empty() ? note : name;
    } else if (tokens > 1 && spec.find('@') == std::string::npos) {
      e.name = name;  // words and no address: a name alone
    } else {
      e.address = spec;
      e.name = note;
    }
    if (HoldsEncodedWord(e.address)) {
      // The text where the address belongs is display text; it never turns into an address.
      if (e.name.empty()) e.name = has_angle ? CollapseBlanks(angle) : name;
      e.address.clear();
    }
    if (!e.name.empty() || !e.address.empty()) out.push_back(std::move(e));
    *this = Pending{};
  }
};

}  // namespace

std::vector<AddressListEntry> ReadAddressListStructure(std::string_view value) {
  std::vector<AddressListEntry> out;
  Pending cur;
  std::string word;
  size_t start = 0;  // where the text of the mailbox being read begins
  auto end_word = [&] {
    if (word.empty()) return;
    cur.Token(word);
    word.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (IsBlank(c)) {
      end_word();
      cur.gap = true;
      continue;
    }
    switch (c) {
      case '"': {
        end_word();
        std::string text;
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          text += value[i];
        }
        // A quoted local part ("a b"@x) keeps its quotes in the address.
        bool before_at = i + 1 < value.size() && value[i + 1] == '@';
        if (before_at) {
          cur.spec += '"' + text + '"';
          if (!cur.phrase.empty() && cur.gap) cur.phrase += ' ';
          cur.phrase += text;
          ++cur.tokens;
          cur.gap = false;
        } else {
          cur.Token(text);
        }
        break;
      }
      case '(': {
        end_word();
        std::string text;
        int depth = 1;
        for (++i; i < value.size(); ++i) {
          char d = value[i];
          if (d == '\\' && i + 1 < value.size()) {
            text += value[++i];
            continue;
          }
          if (d == '(') ++depth;
          else if (d == ')' && --depth == 0) break;
          text += d;
        }
        if (cur.comment.empty()) cur.comment = text;
        cur.gap = true;
        break;
      }
      case '<': {
        end_word();
        size_t close = value.find('>', i + 1);
        cur.angle = std::string(value.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
        cur.has_angle = true;
        i = close == std::string_view::npos ? value.size() : close;
        cur.gap = true;
        break;
      }
      case ',':
      case ';':
        end_word();
        cur.Flush(out, value.substr(start, i - start));
        start = i + 1;
        break;
      case ':':
        // The display name of a group: what came before names the group, not a mailbox.
        end_word();
        if (cur.has_angle) break;
        cur = Pending{};
        start = i + 1;
        break;
      default:
        word += c;
    }
  }
  end_word();
  cur.Flush(out, value.substr(std::min(start, value.size())));
  return out;
}

std::vector<std::string> SplitAddressList(std::string_view value) {
  std::vector<std::string> out;
  for (auto& e : ReadAddressListStructure(value)) {
    if (!e.text.empty()) out.push_back(std::move(e.text));
  }
  return out;
}

}  // namespace kez
