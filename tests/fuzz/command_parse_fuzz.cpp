// libFuzzer target for parse_command: a request is the input after two
// steering bytes, cut at 0x00 bytes, its first piece mostly a real name. Whatever the
// arguments, parsing must not read outside the request, a failure must leave
// the all-zero command, and a success must describe the request as sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/command.h"

namespace {

using namespace skelda::core;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\0') {
            pieces.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    // The first two bytes pick a real name (or, one time in five, keep the
    // fuzzer's own first piece), so that every command's option parser runs.
    const unsigned pick = data[0] | (static_cast<unsigned>(data[1]) << 8);
    if (pick % 5 != 0) {
        const CommandName& name = kCommandNames[pick % kCommandNames.size()];
        pieces[0] = std::string(name.text, name.length);
        if ((pick & 0x8000) != 0) pieces[0] = lowercase_ascii(pieces[0]);
    }
    // Copy each argument to its own allocation so ASan sees reads past its end.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<std::string_view> request;
    for (const std::string& piece : pieces) {
        storage.emplace_back(new char[piece.size() == 0 ? 1 : piece.size()]);
        std::memcpy(storage.back().get(), piece.data(), piece.size());
        request.emplace_back(storage.back().get(), piece.size());
    }

    CommandParseResult result = parse_command(request);
    const Command& command = result.command;
    if (!result.ok) {
        check(!result.error.empty() && result.error.rfind("ERR ", 0) == 0);
        check(to_number(command.type) == 0 && command.name.empty() && command.args.empty());
        check(!command.withscores && !command.has_limit && command.count == 0);
        return 0;
    }
    check(result.error.empty());
    check(command.name.data() == request[0].data() && command.name.size() == request[0].size());
    check(command.args.size() + 1 == request.size());
    check(command.args.empty() || command.args.data() == request.data() + 1);
    check(to_number(command.type) <= 219);
    check(command.limit_offset >= 0 && command.timeout_seconds >= 0);
    if (command.type != CommandType::kUnknown) {
        check(lookup_command_type(command.name) == command.type);
    }
    if (command.key_count != 0 && command.first_key_index != 0) {
        check(command.first_key_index + command.key_count < command.args.size());
    }
    return 0;
}
