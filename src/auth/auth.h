#pragma once
// The auth file and the users loaded from it.
//
// File: the header line "skelda-core-auth-v1", then one "name<TAB>argon2id-hash" line per user.
// The server reads it once at start (AuthDatabase::load) and never rewrites it; skelda-core-auth
// edits it under an exclusive flock on "<path>.lock" and replaces it by rename, so a reader always
// sees a complete file.
//
// Every failure is a std::runtime_error whose text starts in lower case and carries no program
// prefix; file-system failures read: message, " '", path, "': ", strerror(errno).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core {

// Immutable after construction; verify() is safe to call from the one request thread.
class AuthDatabase {
public:
    struct Entry {
        std::string username;
        std::string hash;
    };

    explicit AuthDatabase(std::vector<Entry> entries);

    // Reads and checks the auth file; a missing file or one without users is an error.
    static AuthDatabase load(std::string_view path);

    // True only when the user exists and the password matches its hash. An unknown user costs
    // one verification against the first user's hash, so it cannot be told from a wrong password
    // by timing.
    // A verdict handed in by preset_verdict() for exactly this pair is used instead.
    bool verify(std::string_view username, std::string_view password) const;

    // The Argon2id check behind verify(), with the same decoy; it reads only the immutable
    // entries, so the verification worker may call it while the request thread runs.
    bool verify_password(std::string_view username, std::string_view password) const;

    // Request thread only: the verdict the worker reached for one pair, answering every verify()
    // of that pair until cleared (the AUTH replayed once its verification has finished, or every
    // AUTH of a transaction whose pairs were all verified before its EXEC runs). Several pairs may
    // be preset at once. The copies of the passwords are wiped when cleared.
    void preset_verdict(std::string_view username, std::string_view password, bool verdict) const;
    void clear_preset_verdict() const noexcept;

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::vector<Entry> entries_;
    std::string decoy_hash_;
    struct Preset {
        bool verdict = false;
        std::string username;
        std::string password;
    };
    // Never moved once made (a moved short string would leave its bytes behind): the vector is
    // reserved when it grows and the old elements are wiped. `preset_order_` sorts them by pair.
    mutable std::vector<Preset> presets_;
    mutable std::vector<std::uint32_t> preset_order_;
    mutable bool presets_sorted_ = true;
    const Preset* find_preset(std::string_view username, std::string_view password) const;
};

// Starts libsodium once per process; throws "libsodium initialization failed" on every call when
// that start failed.
void initialize_sodium();

// The system's one wiping function: a zeroing the compiler may not remove. Null or 0 does nothing.
void secure_zero_memory(void* data, std::size_t size) noexcept;

// 1 to 256 bytes, each in 0x21..0x7E.
bool valid_auth_username(std::string_view name) noexcept;

// Stores a fresh Argon2id hash for the user, creating the file when missing. True when the user
// existed (hash replaced), false when added. The file is unchanged on every failure.
bool upsert_auth_user(std::string_view path, std::string_view username, std::string_view password);

// Removes the user after checking its password; refuses to remove the last user.
void remove_auth_user(std::string_view path, std::string_view username, std::string_view password);

}  // namespace skelda::core
