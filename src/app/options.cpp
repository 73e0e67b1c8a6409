// The command-line loop: each argument is looked up in the option table (options_table.cpp),
// which takes its values; the first failure ends parsing with the usage exit status.

#include "app/options.h"

#include "app/options_parser.h"
#include "app/usage.h"

#include <string_view>
#include <vector>

namespace skelda::core {

using detail::kOptionsPrefix;
using detail::OptionParser;
using detail::OptionSpec;
using detail::Values;

// Help and failures return at once, so options further right are not looked at, while text already
// added to error_output, such as warnings, stays in front of the usage text. Help also goes to
// error_output but ends with kExitSuccess.
ParseResult parse_command_line(int argc, const char* const* argv) {
    ParseResult result;
    const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "skelda-core";
    OptionParser parser{result.command_line, result.error_output};
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            result.error_output += app::usage_text(program);
            result.exit_status = kExitSuccess;
            return result;
        }
        const OptionSpec* spec = detail::find_option(arg);
        if (spec == nullptr) {
            result.error_output.append(kOptionsPrefix).append("unknown option: ").append(arg).append("\n");
            result.error_output += app::usage_text(program);
            result.exit_status = kExitUsage;
            return result;
        }
        const auto needed = static_cast<std::size_t>(spec->values);
        // Since i is below args.size(), the subtraction cannot wrap. With the arguments "--ring
        // /a", 2 - 0 - 1 = 1 is less than the 2 needed, giving "--ring requires PATH and SIZE".
        if (args.size() - i - 1 < needed) {
            if (spec->missing.empty()) {
                result.error_output += app::usage_text(program);
            } else {
                result.error_output.append(kOptionsPrefix).append(arg).append(spec->missing).append("\n");
            }
            result.exit_status = kExitUsage;
            return result;
        }
        // The span points into args, which must not grow once this loop runs. Values are taken as
        // they stand, even when one looks like an option.
        const Values values(args.data() + i + 1, needed);
        if (!spec->apply(parser, arg, values)) {
            result.exit_status = kExitUsage;
            return result;
        }
        // Skips the values; the loop's own increment then steps past the option name.
        i += needed;
    }
    return result;
}

}  // namespace skelda::core
