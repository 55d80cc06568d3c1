// The structure of an RFC 5322 address list: mailboxes, groups, quoted names and comments are
// told apart before any text is decoded, so nothing inside a display name can become an address.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kez {

// One mailbox as written: the display name with its quotes and escapes removed but encoded
// words kept (the caller decodes them), and the bare address. The name is the comment of a
// mailbox written "addr (Name)". `address` is empty when the text names no address, or when
// what stands where the address belongs is an encoded word: decoding never yields an address.
struct AddressListEntry {
  std::string name;
  std::string address;
  std::string text;  // the mailbox as written, blanks around it kept (a group's name left out)
};

// Every mailbox of the list in order; group names are dropped and their members kept. Entries
// with neither a name nor an address are left out.
std::vector<AddressListEntry> ReadAddressListStructure(std::string_view value);

// The text of every entry of the list as written, split where the structure ends a mailbox:
// never at a comma inside quotes, angle brackets or a comment; a group's name is left out, its
// members kept. Entries that hold nothing are dropped.
std::vector<std::string> SplitAddressList(std::string_view value);

}  // namespace kez
