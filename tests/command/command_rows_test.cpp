#include "command/command_rows.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace skelda::core {
namespace {

using namespace command_flag;

std::set<std::string_view> names_with(std::uint32_t flag, bool present) {
    std::set<std::string_view> names;
    for (const CommandRow& row : command_rows()) {
        if (row.has(flag) == present) names.insert(row.name);
    }
    return names;
}

TEST(CommandRows, SessionRulesNameExactlyTheirCommands) {
    EXPECT_EQ(names_with(kBeforeLogin, true), (std::set<std::string_view>{"HELLO", "AUTH", "QUIT"}));
    EXPECT_EQ(names_with(kSubscribed, true),
              (std::set<std::string_view>{"PING", "QUIT", "SUBSCRIBE", "UNSUBSCRIBE", "PSUBSCRIBE",
                                          "PUNSUBSCRIBE"}));
    EXPECT_EQ(names_with(kInScripts, false),
              (std::set<std::string_view>{"HELLO",        "MULTI",           "EXEC",
                                          "WATCH",        "SUBSCRIBE",       "UNSUBSCRIBE",
                                          "PSUBSCRIBE",   "PUNSUBSCRIBE",    "PUBSUB",
                                          "EVAL",         "EVALSHA",         "SCRIPT",
                                          "LUAU.EVAL",    "LUAU.EVALSHA",    "LUAU.SCRIPT",
                                          "WREN.EVAL",    "WREN.EVALSHA",    "WREN.SCRIPT",
                                          "TCL.EVAL",     "TCL.EVALSHA",     "TCL.SCRIPT",
                                          "UPYTHON.EVAL", "UPYTHON.EVALSHA", "UPYTHON.SCRIPT",
                                          "QUICKJS.EVAL", "QUICKJS.EVALSHA", "QUICKJS.SCRIPT"}));
    // Refused on a read-only server: every write, and SKELDA.LOAD, which replaces the keyspace.
    std::set<std::string_view> refused = names_with(kWrites, true);
    refused.insert("SKELDA.LOAD");
    EXPECT_EQ(names_with(kRefusedReadOnly, true), refused);
}

TEST(CommandRows, EveryRowHasAHandlerAndEveryNameLeadsBackToItsRow) {
    for (const CommandRow& row : command_rows()) {
        EXPECT_NE(row.handler, nullptr) << row.name;
        EXPECT_EQ(lookup_command_type(row.name), row.type) << row.name;
        for (std::string_view alias : row.aliases) {
            if (!alias.empty()) {
                EXPECT_EQ(lookup_command_type(alias), row.type) << alias;
            }
        }
    }
    const CommandRow& unknown = command_row(CommandType::kUnknown);
    EXPECT_EQ(unknown.family, CommandFamily::kUnknown);
    EXPECT_NE(unknown.handler, nullptr);
    EXPECT_EQ(&command_row(static_cast<CommandType>(4000)), &unknown);
}

TEST(CommandRows, ListCommandsRunAsTheStoreImplementationsForm) {
    struct Case {
        CommandType plain, pma, segmented;
    };
    const Case cases[] = {
        {CommandType::kLpush, CommandType::kSkeldaPmaLpush, CommandType::kSkeldaSegmentedLpush},
        {CommandType::kBlmpop, CommandType::kSkeldaPmaBlmpop, CommandType::kSkeldaSegmentedBlmpop},
        {CommandType::kLinsert, CommandType::kSkeldaPmaLinsert, CommandType::kSkeldaSegmentedLinsert},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list_command_form(c.plain, ListImplementation::pma), c.pma);
        EXPECT_EQ(list_command_form(c.plain, ListImplementation::segmented), c.segmented);
        EXPECT_EQ(plain_list_command(c.pma), c.plain);
        EXPECT_EQ(plain_list_command(c.segmented), c.plain);
        // A prefixed form is already explicit and stays as it is.
        EXPECT_EQ(list_command_form(c.pma, ListImplementation::segmented), c.pma);
    }
    EXPECT_EQ(list_command_form(CommandType::kGet, ListImplementation::pma), CommandType::kGet);
    EXPECT_EQ(plain_list_command(CommandType::kZadd), CommandType::kZadd);
}

}  // namespace
}  // namespace skelda::core
