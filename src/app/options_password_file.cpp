#include "app/options_password_file.h"

#include <string.h>

#include <fstream>
#include <string_view>

namespace skelda::core {

namespace {

constexpr std::uint64_t kMaxPasswordFileBytes = 65536;

}  // namespace

std::optional<std::string> read_password_file(const std::string& path, std::string& error) {
    constexpr std::string_view kEmpty = "replica password file must contain one non-empty line";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open replica password file";
        return std::nullopt;
    }
    // Read into one buffer sized up front so that no reallocation leaves a
    // copy of the secret behind in freed memory.
    std::string content(kMaxPasswordFileBytes + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad() || got > kMaxPasswordFileBytes) {
        wipe_secret(content);
        error = "cannot read replica password file or file is too large";
        return std::nullopt;
    }
    content.resize(got);
    auto refuse = [&]() -> std::optional<std::string> {
        wipe_secret(content);
        error = kEmpty;
        return std::nullopt;
    };
    if (content.empty() || content.back() != '\n') {
        // No line end to strip; a lone trailing CR stays and is refused below.
        if (content.empty()) return refuse();
    } else {
        content.pop_back();
        if (content.empty()) return refuse();
        if (content.back() == '\r') {
            content.pop_back();
            if (content.empty()) return refuse();
        }
    }
    if (content.find_first_of("\r\n") != std::string::npos) return refuse();
    return content;
}

void wipe_secret(std::string& secret) noexcept {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace skelda::core
