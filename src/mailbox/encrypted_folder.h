// The virtual Encrypted folder as the web application pages through it: message and
// conversation list lines and the counts, for accounts of the logged-in user only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/encrypted_folder.h"
#include "util/result.h"

namespace kez::mailbox {

// A page of message lines; each line shows the real folder that holds its copy. An account
// that is not the logged-in user's gives the error "Email Account not found".
Result<std::vector<nlohmann::ordered_json>> GetAllFormattedEncryptedKezEmail(const store::EncryptedFilter& filter,
                                                                             const std::vector<std::string>& sortby,
                                                                             const std::vector<std::string>& order,
                                                                             int64_t offset, int64_t limit);
// A page of conversation lines (each shown in the folder of its newest message, counted in
// conversations); never an error: a failure gives an empty page.
std::vector<nlohmann::ordered_json> GetAllFormattedEncryptedKezEmailConversations(
    const store::EncryptedFilter& filter, const std::vector<std::string>& sortby,
    const std::vector<std::string>& order, int64_t offset, int64_t limit);
// The counts of the folder for the logged-in user's account.
Result<int64_t> GetEncryptedKezEmailTotal(const store::EncryptedFilter& filter);
Result<int64_t> GetEncryptedKezEmailConversationTotal(const store::EncryptedFilter& filter);

}  // namespace kez::mailbox
