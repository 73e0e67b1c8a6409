// skelda-core-auth: adds, updates and removes users of the server's auth file.
//
//   skelda-core-auth [--file PATH] add|remove USERNAME PASSWORD
//
// PASSWORD "-" reads the password from standard input (one line, its line end stripped), so
// scripts can keep it out of the process's argument vector, which every local user can read.

#include "auth/auth.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using skelda::core::secure_zero_memory;

constexpr std::string_view kDefaultFile = "skelda-core.auth";

int usage(const char* program) {
    std::cerr << "usage: " << program << " [--file PATH] add|remove USERNAME PASSWORD\n";
    return 2;
}

// Wipes a byte range on every way out of a scope.
class WipeGuard {
public:
    WipeGuard(void* data, std::size_t size) : data_(data), size_(size) {}
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;
    ~WipeGuard() { secure_zero_memory(data_, size_); }

private:
    void* data_;
    std::size_t size_;
};

// Reads one line from standard input without leaving copies behind in reallocated buffers.
void read_password_line(std::string& out) {
    out.reserve(1024);
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (out.size() == out.capacity()) {
            std::string bigger;
            bigger.reserve(out.capacity() * 2);
            bigger.assign(out);
            secure_zero_memory(out.data(), out.size());
            out.swap(bigger);
        }
        out.push_back(static_cast<char>(c));
    }
    if (c == '\n' && !out.empty() && out.back() == '\r') out.pop_back();
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "skelda-core-auth";
    if (argc - 1 < 2) return usage(program);

    int first_word = 1;
    std::string_view path = kDefaultFile;
    if (std::strcmp(argv[1], "--file") == 0) {
        path = argv[2];
        first_word = 3;
    }
    if (argc - first_word != 3) return usage(program);

    const std::string_view command = argv[first_word];
    const std::string_view username = argv[first_word + 1];
    char* password_arg = argv[first_word + 2];

    // The argument is copied and wiped at once, before any hashing; the copy is wiped on every
    // way out.
    std::string password;
    if (std::strcmp(password_arg, "-") == 0) {
        read_password_line(password);
    } else {
        const std::size_t length = std::strlen(password_arg);
        password.reserve(length + 1);
        password.assign(password_arg, length);
        secure_zero_memory(password_arg, length);
    }
    // Capacity, not size: the buffer may hold more than the final text.
    WipeGuard copy_guard(password.data(), password.capacity());

    try {
        if (command == "add") {
            const bool existed = skelda::core::upsert_auth_user(path, username, password);
            std::cout << (existed ? "updated " : "added ") << username << " in " << path << '\n';
            return 0;
        }
        if (command == "remove") {
            skelda::core::remove_auth_user(path, username, password);
            std::cout << "removed " << username << " from " << path << '\n';
            return 0;
        }
        return usage(program);
    } catch (const std::exception& e) {
        std::cerr << "skelda-core-auth: " << e.what() << '\n';
        return 1;
    }
}
