/*
 * Puts both refusals, no database and a failed verify, ahead of any change to the connection's
 * login state.
 */
#include "command/auth_seam.h"

#include "auth/auth.h"

#include "command/execute.h"
#include "command/resp_writer.h"

namespace skelda::core {

bool authenticate(const CommandExecutionOptions& options, std::string_view user, std::string_view password,
                  std::string& out) {
    if (options.auth_database == nullptr) {
        resp::append_error(out, kAuthWithoutDatabase);
        return false;
    }
    if (!options.auth_database->verify(user, password)) {
        resp::append_error(out, kWrongPass);
        return false;
    }
    // Either target may be null and is then skipped on its own; a later successful login
    // overwrites the earlier name.
    if (options.authenticated != nullptr) {
        *options.authenticated = true;
    }
    if (options.user != nullptr) {
        options.user->assign(user);
    }
    return true;
}

}  // namespace skelda::core
