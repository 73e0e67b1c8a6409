#pragma once

// What the option table and the command-line loop share: the parse state
// every option writes into and the shape of an option's entry. Internal to
// the command line; nothing outside src/app includes it.

#include "app/options.h"
#include "foundation/log_line.h"

#include <span>
#include <string>
#include <string_view>

namespace skelda::core::detail {

// Every diagnostic line starts with it.
inline constexpr std::string_view kOptionsPrefix = kLogLinePrefix;

struct OptionParser {
    CommandLine& cl;
    std::string& err;

    bool fail(std::string_view line) {
        err.append(kOptionsPrefix).append(line).append("\n");
        return false;
    }
    void warn(std::string_view line) { err.append(kOptionsPrefix).append(line).append("\n"); }
};

using Values = std::span<const std::string_view>;
using Apply = bool (*)(OptionParser&, std::string_view option, Values values);

struct OptionSpec {
    std::string_view name;
    int values;                // arguments taken after the name
    std::string_view missing;  // after "skelda-core: <option>"; empty: the usage text alone
    Apply apply;
};

// The entry of an option spelled exactly `name`, or null.
[[nodiscard]] const OptionSpec* find_option(std::string_view name);

inline std::string str(std::string_view v) { return std::string(v); }

}  // namespace skelda::core::detail
