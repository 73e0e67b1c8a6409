/*
 * Compares the command row table with expectations written out by hand, so that a flag, alias or
 * handler changed in a row fails until the matching list changes too. Most tests walk
 * command_rows() and build sets, whose equality catches a missing member as well as an extra one.
 * Those sets are then held against the functions that read the same facts: lookup_command_type,
 * command_row and script_may_call. The last test covers the mapping between plain list commands
 * and their prefixed forms, which the handler test also relies on to build its expected groups.
 */
#include "command/command_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace skelda::core {
namespace {

using namespace command_flag;

// Gathers the main name of each row whose flag state equals present, leaving aliases out. Passing
// false yields the complement, which suits a flag that is easier to list by its exceptions.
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
    // Asked with false, so this lists the commands a script may not call. A new row without
    // kInScripts must be added here.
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
    // Equality with the enlarged set means that each row marked kWrites must carry
    // kRefusedReadOnly as well.
    refused.insert("SKELDA.LOAD");
    EXPECT_EQ(names_with(kRefusedReadOnly, true), refused);
}

TEST(CommandRows, EveryRowHasAHandlerAndEveryNameLeadsBackToItsRow) {
    for (const CommandRow& row : command_rows()) {
        EXPECT_NE(row.handler, nullptr) << row.name;
        // The round trip from name to type must end at the same row, so two rows cannot claim one
        // name under different types.
        EXPECT_EQ(lookup_command_type(row.name), row.type) << row.name;
        for (std::string_view alias : row.aliases) {
            // Unused alias slots are empty views. Looking one up would give kUnknown rather than
            // the row's type.
            if (!alias.empty()) {
                EXPECT_EQ(lookup_command_type(alias), row.type) << alias;
            }
        }
    }
    const CommandRow& unknown = command_row(CommandType::kUnknown);
    EXPECT_EQ(unknown.family, CommandFamily::kUnknown);
    EXPECT_NE(unknown.handler, nullptr);
    // Addresses are compared, so a type beyond the table must yield the very row of kUnknown, with
    // its handler, and not an equal copy.
    EXPECT_EQ(&command_row(static_cast<CommandType>(4000)), &unknown);
}

// A script may call exactly the commands whose row carries the in-scripts flag, by any of their
// names in any letter case; a name that is no command is left to the dispatcher's own error.
TEST(CommandRows, ScriptsMayCallWhatTheRowsAllow) {
    // Folds ASCII letters by adding 32, as in 'A' (65) to 'a' (97), and leaves dots, digits and
    // underscores alone.
    const auto lower = [](std::string_view name) {
        std::string text(name);
        for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        return text;
    };
    for (const CommandRow& row : command_rows()) {
        const bool allowed = row.has(kInScripts);
        EXPECT_EQ(script_may_call(row.name), allowed) << row.name;
        EXPECT_EQ(script_may_call(lower(row.name)), allowed) << row.name;
        for (std::string_view alias : row.aliases) {
            if (!alias.empty()) {
                EXPECT_EQ(script_may_call(alias), allowed) << alias;
            }
        }
    }
    // EV and EVALX differ from the refused EVAL by a cut and by an extra letter, so a refusal must
    // rest on the whole name and not on a shared beginning.
    for (std::string_view name : {"", "EV", "EVALX", "SCRIPTS", "NOSUCH", "SKELDA.PACKED_INT32_FLOAT32.ZADD"}) {
        EXPECT_TRUE(script_may_call(name)) << name;
    }
}

// Rows share a handler only where their commands differ in nothing but a word the handler reads
// from the type or the parsed command; any other sharing is a row naming another command's handler.
TEST(CommandRows, EveryRowHasAHandler) {
    for (const CommandRow& row : command_rows()) EXPECT_NE(row.handler, nullptr) << row.name;
}

TEST(CommandRows, OnlyTwinCommandsShareAHandler) {
    // Inverts the table: each handler collects the names of the rows that point to it. Groups of
    // one are dropped below, which leaves just the shared handlers.
    std::map<CommandHandler, std::set<std::string_view>> by_handler;
    for (const CommandRow& row : command_rows()) by_handler[row.handler].insert(row.name);
    std::set<std::set<std::string_view>> shared;
    for (const auto& [handler, names] : by_handler) {
        if (names.size() > 1) shared.insert(names);
    }
    std::set<std::set<std::string_view>> expected = {
        {"MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH"},
        {"SUBSCRIBE", "UNSUBSCRIBE", "PSUBSCRIBE", "PUNSUBSCRIBE", "PUBSUB"},
        {"EVAL", "EVALSHA", "SCRIPT", "LUAU.EVAL", "LUAU.EVALSHA", "LUAU.SCRIPT", "WREN.EVAL",
         "WREN.EVALSHA", "WREN.SCRIPT", "TCL.EVAL", "TCL.EVALSHA", "TCL.SCRIPT", "UPYTHON.EVAL",
         "UPYTHON.EVALSHA", "UPYTHON.SCRIPT", "QUICKJS.EVAL", "QUICKJS.EVALSHA", "QUICKJS.SCRIPT"},
        {"ZRANGE", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZREVRANGE"},
    };
    // Each list command with its SKELDA.PMA. and SKELDA.SEGMENTED. forms.
    for (const CommandRow& row : command_rows()) {
        // Prefixed rows map back to a different plain type and are skipped, so each trio is added
        // once, from its plain row. LPUSH, for example, adds LPUSH, SKELDA.PMA.LPUSH and
        // SKELDA.SEGMENTED.LPUSH.
        if (row.family != CommandFamily::kList || plain_list_command(row.type) != row.type) continue;
        expected.insert({row.name, command_type_name(list_command_form(row.type, ListImplementation::pma)),
                         command_type_name(list_command_form(row.type, ListImplementation::segmented))});
    }
    // This fails both when unrelated commands share a handler and when an expected group is split
    // over several.
    EXPECT_EQ(shared, expected);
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
    // Each case is followed in both directions, from the plain type to its two forms and from each
    // form back to the plain type.
    for (const Case& c : cases) {
        EXPECT_EQ(list_command_form(c.plain, ListImplementation::pma), c.pma);
        EXPECT_EQ(list_command_form(c.plain, ListImplementation::segmented), c.segmented);
        EXPECT_EQ(plain_list_command(c.pma), c.plain);
        EXPECT_EQ(plain_list_command(c.segmented), c.plain);
        // A prefixed form is already explicit and stays as it is.
        EXPECT_EQ(list_command_form(c.pma, ListImplementation::segmented), c.pma);
    }
    // Types outside the list family pass through both functions unchanged, so a caller can apply
    // them without checking the family first.
    EXPECT_EQ(list_command_form(CommandType::kGet, ListImplementation::pma), CommandType::kGet);
    EXPECT_EQ(plain_list_command(CommandType::kZadd), CommandType::kZadd);
}

}  // namespace
}  // namespace skelda::core
