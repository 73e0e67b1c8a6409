#include "command/auth_seam.h"

#include "command/execute.h"
#include "command/resp_writer.h"

namespace skelda::core {

// Used only while no auth library is linked in; the strong definition there replaces it.
__attribute__((weak)) bool verify_auth_credentials(const AuthDatabase&, std::string_view,
                                                   std::string_view) {
    return false;
}

bool authenticate(const CommandExecutionOptions& options, std::string_view user,
                  std::string_view password, std::string& out) {
    if (options.auth_database == nullptr) {
        resp::append_error(out, kAuthWithoutDatabase);
        return false;
    }
    if (!verify_auth_credentials(*options.auth_database, user, password)) {
        resp::append_error(out, kWrongPass);
        return false;
    }
    if (options.authenticated != nullptr) {
        *options.authenticated = true;
    }
    if (options.user != nullptr) {
        options.user->assign(user);
    }
    return true;
}

}  // namespace skelda::core
