// Folder classification, names and order of listed mailboxes, flag states and address texts.
#include <gtest/gtest.h>

#include "accounts/folder_names.h"
#include "imap/mutf7.h"
#include "store/email_settings.h"

namespace kez::accounts {
namespace {

const std::string kYahoo(store::providers::kYahoo);
const std::string kOutlook(store::providers::kOutlook);
const std::string kGoogle(store::providers::kGoogle);

imap::MailboxInfo Box(std::string name, std::string delimiter, std::vector<std::string> attributes = {}) {
  imap::MailboxInfo m;
  m.name = std::move(name);
  m.wire_name = m.name;
  m.delimiter = std::move(delimiter);
  m.attributes = std::move(attributes);
  return m;
}

// A mailbox as the client hands it over from a LIST line: its wire name decoded from
// modified UTF-7.
imap::MailboxInfo WireBox(const std::string& wire, std::string delimiter, std::vector<std::string> attributes = {}) {
  auto decoded = imap::DecodeMailboxName(wire);
  EXPECT_TRUE(decoded) << wire;
  auto m = Box(decoded ? *decoded : wire, std::move(delimiter), std::move(attributes));
  m.wire_name = wire;
  return m;
}

TEST(FolderNames, TypeOrderingAndVisibilityFromAttributesThenName) {
  struct Case {
    imap::MailboxInfo box;
    MailboxProperty want;
  };
  const Case cases[] = {
      {Box("Papierkorb", "/", {"\\HasNoChildren", "\\Trash"}), {"trash", 5, 0}},
      {Box("Spam", "/", {"\\JUNK"}), {"junk", 4, 0}},
      {Box("Gesendet", "/", {"\\Sent"}), {"sent", 1, 0}},
      {Box("Entwürfe", "/", {"\\Drafts", "\\HasChildren"}), {"drafts", 2, 0}},
      {Box("[Gmail]/Alle Nachrichten", "/", {"\\All"}), {"all", 3, 0}},
      // The first special-use attribute listed wins.
      {Box("Odd", "/", {"\\Junk", "\\Trash"}), {"junk", 4, 0}},
      {Box("Mailbox", "/", {"\\Inbox"}), {"inbox", 0, 0}},
      // Attributes with any number of backslashes and in any case.
      {Box("x", "/", {"\\\\trash\\"}), {"trash", 5, 0}},
      // \Archive marks the archive wherever the server keeps it; \Flagged is not classified.
      {Box("INBOX.Archive", ".", {"\\HasNoChildren", "\\Archive"}), {"archive", 6, 0}},
      {Box("Starred", "/", {"\\Flagged"}), {"unknown", 6, 1}},
      {Box("INBOX", "/"), {"inbox", 0, 0}},
      // A name with blanks at its ends is another mailbox than INBOX.
      {Box(" inbox ", "/"), {"unknown", 6, 1}},
      {Box("INBOX ", "/"), {"unknown", 6, 1}},
      {Box("INBOX/Sub", "/"), {"unknown", 6, 1}},
      {Box("Sent", "/"), {"unknown", 6, 1}},
      // Non-English special-use names reach the classification decoded from modified UTF-7.
      {WireBox("&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "/", {"\\Sent"}), {"sent", 1, 0}},
      {WireBox("&XfJSIJZk-", "/", {"\\Trash"}), {"trash", 5, 0}},
      {WireBox("&BBoEPgRABDcEOAQ9BDA-", "/"), {"unknown", 6, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFolderTypeAndOrderingVisibility("imap.example.org", c.box), c.want) << c.box.name;
  }
}

// The user's folders where the server keeps them below a personal prefix, and where it keeps them
// at the top: the path shown from the server name, and the server name of a path made at the top.
TEST(FolderNames, PersonalPrefixMapsServerNamesAndPathsBothWays) {
  const imap::Namespace top{"", "/"};
  const imap::Namespace top_dotted{"", "."};
  const imap::Namespace below_inbox{"INBOX.", "."};
  const imap::Namespace below_inbox_slash{"INBOX/", "/"};
  const imap::Namespace below_mail{"Mail/", "/"};
  struct Case {
    imap::Namespace personal;
    std::string server;
    std::string path;
    bool made_at_top;  // the path made at the top gives the server name back
  };
  const Case cases[] = {
      {top, "Projects", "Projects", true},
      {top, "Projects/Q1", "Projects/Q1", true},
      {top, "INBOX", "INBOX", true},
      {top_dotted, "INBOX.Archive", "INBOX.Archive", true},
      {below_inbox, "INBOX.Archive", "Archive", true},
      {below_inbox, "INBOX.Projects.Q1", "Projects.Q1", true},
      {below_inbox, "INBOX.Entwürfe", "Entwürfe", true},
      {below_inbox, "INBOX", "INBOX", true},
      {below_inbox, "inbox", "inbox", true},
      // The INBOX part of the prefix matches in any case; the rest of it exactly.
      {below_inbox, "Inbox.Sent", "Sent", false},
      {below_inbox, "INBOXArchive", "INBOXArchive", false},
      // Names outside the personal namespace (shared folders) are shown whole.
      {below_inbox, "user.bob.Sent", "user.bob.Sent", false},
      {below_inbox_slash, "INBOX/Archive", "Archive", true},
      {below_mail, "Mail/Archive", "Archive", true},
      {below_mail, "Mail/", "Mail/", true},
      {below_mail, "INBOX", "INBOX", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + c.personal.prefix + ", server name " + c.server);
    EXPECT_EQ(NameBelowPrefix(c.personal, c.server), c.path);
    if (c.made_at_top) EXPECT_EQ(ServerNameAtTop(c.personal, c.path), c.server);
  }
  // A full name stored before the prefix was known is not given the prefix twice.
  EXPECT_EQ(ServerNameAtTop(below_inbox, "INBOX.Archive"), "INBOX.Archive");
  EXPECT_EQ(ServerNameAtTop(below_inbox, "inbox.Archive"), "inbox.Archive");
}

TEST(FolderNames, DisplayNameIsTheLastLevelWithProviderWords) {
  struct Case {
    std::string provider;
    imap::MailboxInfo box;
    std::string want;
  };
  const Case cases[] = {
      {"", Box("INBOX.Sent Mail", "."), "Sent"},
      {"", Box("INBOX.Sent Mail", ""), "INBOX.Sent"},  // no delimiter: split at "/"
      {"", Box("[Gmail]/Sent Mail", "/"), "Sent"},
      {"", Box("Work/ Projects ", "/"), "Projects"},
      {"", Box("Sent Mail Archive", "/"), "Sent Archive"},
      {"", Box("Bulk Mail", "/"), "Bulk Mail"},
      {kYahoo, Box("Bulk Mail", "/"), "Spam"},
      {kOutlook, Box("Junk Email", "/"), "Spam Email"},
      {kOutlook, Box("Deleted Items", "/"), "Trash Items"},
      {kYahoo, Box("Junk Email", "/"), "Junk Email"},
      {kGoogle, Box("Deleted Items", "/"), "Deleted Items"},
      // Decoded UTF-8 names split at their delimiter like any other.
      {"", WireBox("INBOX.&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "."), "Отправленные"},
      {"", WireBox("Archiv/2024/&ANY-ffentlich", "/"), "Öffentlich"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetNormalizedFolderName(c.provider, c.box), c.want) << c.provider << " " << c.box.name;
  }
}

TEST(FolderNames, OrderingAndVisibilityByFullName) {
  struct Case {
    std::string provider;
    std::string name;
    int ordering;
    int visibility;
  };
  const Case cases[] = {
      {"", "INBOX", 0, 0},
      {"", "Inbox", 0, 1},  // visibility compares exactly, ordering ignores case
      {"", "SENT", 1, 1},
      {"", "Sent", 1, 0},
      {"", "INBOX.Sent", 1, 0},
      {"", "[gmail]/sent mail", 1, 1},
      {"", "[Gmail]/Drafts", 2, 0},
      {"", "inbox.drafts", 2, 1},
      {"", "[Gmail]/All Mail", 3, 0},
      {"", "[Gmail]/Spam", 4, 0},
      {"", "spam", 4, 1},
      {"", "Trash", 5, 0},
      {"", "INBOX.Trash", 5, 0},
      {"", "[Gmail]", 6, 0},
      {"", "Junk", 6, 1},
      {kOutlook, "Junk", 4, 0},
      {kOutlook, "Deleted", 6, 0},
      {"", "Deleted", 6, 1},
      {"", "Bulk Mail", 6, 1},
      {kYahoo, "Bulk Mail", 4, 0},
      {kYahoo, "Junk", 6, 1},
      {"Outlook.com", "Junk", 6, 1},  // provider keys compare exactly
      {"", "Корзина", 6, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFolderOrdering(c.provider, c.name), c.ordering) << c.provider << " " << c.name;
    EXPECT_EQ(GetFolderVisibilityByName(c.provider, c.name), c.visibility) << c.provider << " " << c.name;
  }
}

TEST(FolderNames, NameHeuristicsAndFolderRules) {
  struct Case {
    std::string name;
    std::string type;  // the special folder the name says, "" for none
    bool inbox;
  };
  const Case cases[] = {
      {"DRAFTS", kFolderDrafts, false},
      {"INBOX.Drafts", kFolderDrafts, false},
      {"Sent Messages", kFolderSent, false},
      {"[gmail]/sent mail", kFolderSent, false},
      {"#SPAM", kFolderJunk, false},
      {"Bulk Mail", kFolderJunk, false},
      {"inbox.junk", kFolderJunk, false},
      {"Deleted Messages", kFolderTrash, false},
      {"deleted", kFolderTrash, false},
      {"ARCHIVE", kFolderArchive, false},
      {"InBoX", "", true},
      {"Sent Items", "", false},
      {"Papierkorb", "", false},
      {"INBOX/Trash", "", false},
      {"Archives", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpecialFolderTypeByName(c.name), c.type) << c.name;
    EXPECT_EQ(IsInboxFolder(c.name), c.inbox) << c.name;
  }
  EXPECT_EQ(IsRestrictedFolder("[Gmail]"), 1);
  EXPECT_EQ(IsRestrictedFolder("[Gmail]/Spam"), 0);
  EXPECT_EQ(IsRestrictedFolder("[gmail]"), 0);
  for (const char* t : {"trash", "drafts", "junk"}) EXPECT_TRUE(IsDirectDeletable(t)) << t;
  for (const char* t : {"Trash", "sent", "inbox", "unknown", ""}) EXPECT_FALSE(IsDirectDeletable(t)) << t;
}

TEST(FolderNames, FlagStates) {
  struct Case {
    std::vector<std::string> flags;
    int read, flagged, deleted;
  };
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{"\\Seen"}, 1, 0, 0},
      {{"SEEN"}, 1, 0, 0},
      {{"\\\\seen\\"}, 1, 0, 0},
      {{"\\Unseen"}, 0, 0, 0},
      {{"\\Flagged", "\\Deleted"}, 0, 1, 1},
      {{"\\flagged", "\\deleted"}, 0, 0, 0},
      {{"Flagged", "$Deleted"}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetEmailReadStatus(c.flags), c.read);
    EXPECT_EQ(GetEmailFlaggedStatus(c.flags), c.flagged);
    EXPECT_EQ(GetEmailDeletedStatus(c.flags), c.deleted);
  }
}

}  // namespace
}  // namespace kez::accounts
