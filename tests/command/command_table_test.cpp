/*
 * Pins how a command name becomes a type number and what is then known about that number. Many
 * tests loop over kCommandNames and send each name, altered or not, through the lookup; others
 * hold literal numbers, so inserting or reordering a type shows up as a mismatch. The hash tests
 * look beneath the lookup, at the slots of CommandDispatch, while the packed sorted set names are
 * tested through their own prefix splitter. The final tests check the write, key type and key
 * argument predicates number by number, and then the order of the name list itself.
 */
#include "command/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/keyspace.h"
#include "store/store_options.h"

namespace skelda::core {
namespace {

// A name that is not found gives 219, the number of kUnknown, which is why 219 stands for a
// refusal in the tables below.
std::uint32_t number_of(std::string_view name) { return to_number(lookup_command_type(name)); }

// Lowers the letter at position i when bit i % 64 of the pattern is set. With 0x5555555555555555
// the even positions change, so HGET becomes hGeT.
std::string mixed_case(std::string_view name, std::uint64_t pattern) {
    std::string out(name);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (((pattern >> (i % 64)) & 1U) != 0 && out[i] >= 'A' && out[i] <= 'Z') out[i] += 32;
    }
    return out;
}

// Folds ASCII letters only. Bytes such as 0x80 and 0xFF stay as they are, so a name holding them
// cannot turn into a real one.
std::string upper(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c -= 32;
    }
    return out;
}

TEST(CommandTable, EveryNameResolvesInAnyCase) {
    std::set<std::string> seen;
    std::set<std::uint32_t> types;
    for (const CommandName& name : kCommandNames) {
        std::string_view text(name.text, name.length);
        // Stops at the first repeated spelling, because two entries with one name could not both
        // be found by the lookup.
        ASSERT_TRUE(seen.insert(std::string(text)).second) << "duplicate " << text;
        types.insert(to_number(name.type));
        EXPECT_EQ(lookup_command_type(text), name.type) << text;
        std::string lower(text);
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, and plain char may be signed.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lookup_command_type(lower), name.type) << lower;
        EXPECT_EQ(lookup_command_type(mixed_case(text, 0x5555555555555555ULL)), name.type) << text;
    }
    EXPECT_EQ(seen.size(), 274u);
    // There are 274 spellings for 219 types, so 55 names are aliases.
    EXPECT_EQ(types.size(), 219u);
    // With 219 distinct unsigned numbers and a largest of 218, the types must fill 0 to 218
    // without a gap.
    EXPECT_EQ(*types.rbegin(), 218u);
}

TEST(CommandTable, TypesInTheirFixedOrder) {
    // Many of these entries sit at the ends of a run, such as ZADD at 41 and ZSCORE at 60. A type
    // inserted or removed earlier shifts all later numbers, so an entry after it fails.
    const std::map<std::uint32_t, std::string_view> expected = {
        {0, "PING"},
        {15, "SKELDA.FIREHOSE"},
        {16, "SKELDA.DUMPWORLD"},
        {22, "PUBSUB"},
        {23, "EVAL"},
        {40, "QUICKJS.SCRIPT"},
        {41, "ZADD"},
        {60, "ZSCORE"},
        {61, "HSET"},
        {76, "HSCAN"},
        {77, "SADD"},
        {93, "SSCAN"},
        {94, "SKELDA.RT.ARRESERVE"},
        {95, "ARSET"},
        {104, "ARSEEK"},
        {105, "LPUSH"},
        {117, "BLMPOP"},
        {124, "LINSERT"},
        {125, "SKELDA.PMA.LPUSH"},
        {144, "SKELDA.PMA.LINSERT"},
        {145, "SKELDA.SEGMENTED.LPUSH"},
        {164, "SKELDA.SEGMENTED.LINSERT"},
        {165, "SET"},
        {185, "DBSIZE"},
        {191, "SCAN"},
        {201, "PEXPIRETIME"},
        {204, "SAVE"},
        {209, "SKELDA.TD_LEADERBOARD_RESCORE"},
        {216, "SKELDA.CLAIM"},
        {217, "ECHO"},
        {218, "INFO"},
    };
    for (const auto& [number, name] : expected) {
        // Checks number to name and name to number separately, since either direction could be
        // wrong alone.
        EXPECT_EQ(command_type_name(static_cast<CommandType>(number)), name) << number;
        EXPECT_EQ(number_of(name), number) << name;
    }
    EXPECT_EQ(command_type_name(CommandType::kUnknown), "");
    // The plain list commands repeat at +20 and +40 under their prefixes.
    for (std::uint32_t t = 105; t <= 124; ++t) {
        std::string_view plain = command_type_name(static_cast<CommandType>(t));
        // LPUSH is 105, 125 and 145, and LINSERT is 124, 144 and 164. The second check sends a
        // lower-case prefix before an upper-case command, so case is folded across the whole name.
        EXPECT_EQ(number_of("SKELDA.PMA." + std::string(plain)), t + 20);
        EXPECT_EQ(number_of("skelda.segmented." + std::string(plain)), t + 40);
    }
}

TEST(CommandTable, AliasesAndUnknownSpellings) {
    // A prefix counts only with the family it belongs to: SKELDA.EFFICENT. works for HGET but not
    // for ARGET, and SKELDA.CLASSIC. the other way round. ARRESERVE is unknown both bare and under
    // SKELDA.CLASSIC., though SKELDA.RT.ARRESERVE is type 94. Packed names must resolve although
    // they can exceed 29 bytes, as SKELDA.PACKED_INT64_FLOAT64.ZADD does with 32, so a length
    // limit taken from the plain names must not refuse them.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"get", 166},
        {"Get", 166},
        {"GET", 166},
        {"skelda.rt.hset", 61},
        {"SKELDA.EFFICENT.HGET", 64},
        {"skelda.efficent.hscan", 76},
        {"SKELDA.EFFICIENT.HGET", 219},  // the prefix is spelled EFFICENT
        {"SKELDA.RT.ARGET", 96},
        {"SKELDA.CLASSIC.ARSEEK", 104},
        {"SKELDA.CLASSIC.ARRESERVE", 219},
        {"SKELDA.CLASSIC.HGET", 219},
        {"SKELDA.EFFICENT.ARGET", 219},
        {"SKELDA.RT.GET", 219},
        {"ARRESERVE", 219},
        {"bgsave", 204},
        {"SKELDA.SAVE", 204},
        {"skelda.bgsave", 204},
        {"skelda.packed_int64_float64.zadd", 41},
        {"SKELDA.PACKED_UUID_FLOAT32.ZSCORE", 60},
        {"SKELDA.PACKED_INT64_FLOAT64.GET", 219},
        {"SKELDA.PACKED_INT64_FLOAT64.", 219},
        {"SKELDA.PACKED_INT64_FLOAT64", 219},
        {"SKELDA.PACKED_INT64_FLOAT64.ZADDX", 219},
        {"", 219},
        {"GE", 219},
        {"G\xC9T", 219},
        {"SKELDA.SEGMENTED.RPOPLPUSHXYZW", 219},  // 30 bytes
        {"SKELDA.TD_LEADERBOARD_RESCORE", 209},   // 29 bytes, the longest name
        {"SKELDA.SEGMENTED.RPOPLPUSH.EXTRA.TEXT", 219},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(number_of(name), type) << name;
}

TEST(CommandTable, PackedPrefixes) {
    for (const PackedZSetPrefix& prefix : kPackedZSetPrefixes) {
        std::string_view text(prefix.text, prefix.length);
        for (std::size_t s = 0; s < kPackedZSetCommandSuffixes.size(); ++s) {
            std::string name = std::string(text) + std::string(kPackedZSetCommandSuffixes[s]);
            // This pattern lowers the first four of every eight positions, giving for example
            // skelDA.PackeD_, so the case changes within both words of the prefix.
            const std::string sent = mixed_case(name, 0x0F0F0F0F0F0F0F0FULL);
            auto packed = packed_zset_command_name(sent);
            ASSERT_TRUE(packed.has_value()) << name;
            EXPECT_EQ(static_cast<unsigned>(packed->kind), prefix.kind);
            // The rest is folded before comparing, so the test does not fix the case in which it
            // is returned.
            EXPECT_EQ(upper(packed->rest), kPackedZSetCommandSuffixes[s]);
            // Ties the order of the suffixes to the type numbers: index 0 must be ZADD at 41, and
            // index s must be type 41 + s. Reordering the suffixes alone would send packed names
            // to the wrong command.
            EXPECT_EQ(number_of(name), 41 + s) << name;
        }
        // A prefix with no command after it is not a packed name.
        EXPECT_FALSE(packed_zset_command_name(text).has_value());
    }
    // Anchors the raw number stored in the prefix table to the enum, which the loop above cannot
    // do because it compares against the table's own value.
    EXPECT_EQ(kPackedZSetPrefixes[3].kind, static_cast<std::uint8_t>(PackedZSetKind::int64_float64));
    EXPECT_FALSE(packed_zset_command_name("ZADD").has_value());
}

// A byte the hash does not read changed: the name lands on the same slot, and only the full
// comparison refuses it.
TEST(CommandTable, NamesDifferingOutsideTheHashedBytesAreUnknown) {
    std::set<std::string> real;
    for (const CommandName& name : kCommandNames) real.emplace(name.text, name.length);
    std::size_t tried = 0;
    for (const CommandName& name : kCommandNames) {
        const std::string text(name.text, name.length);
        // Writing the bound as p + 1 < size avoids unsigned underflow for an empty name. The first
        // and last bytes are not tried, so a four-byte name is changed at positions 1 and 2.
        for (std::size_t p = 1; p + 1 < text.size(); ++p) {
            const auto& keys = detail::kCommandNameKeyPositions;
            // Bytes at the key positions feed the hash, and changing one could move the name to
            // another slot.
            if (std::find(keys.begin(), keys.end(), p) != keys.end()) continue;
            std::string near = text;
            // Picks J when the byte is already Q, so the name really changes.
            near[p] = near[p] == 'Q' ? 'J' : 'Q';
            // A changed name may happen to be another real command, which must not be expected to
            // be unknown.
            if (real.count(near) != 0) continue;
            // Equal hashes are the premise of the next check. Without them the lookup could refuse
            // the name for reaching some other slot, and the full comparison would go untested.
            ASSERT_EQ(CommandDispatch::hash(near.data(), near.size()),
                      CommandDispatch::hash(text.data(), text.size()));
            EXPECT_EQ(lookup_command_type(near), CommandType::kUnknown) << near;
            ++tried;
        }
    }
    // Guards against a loop that skips nearly everything and passes without having tested
    // anything.
    EXPECT_GT(tried, 1000u);
}

TEST(CommandTable, PerfectHashSlots) {
    std::size_t filled = 0;
    for (std::size_t slot = 0; slot < CommandDispatch::kSlotCount; ++slot) {
        const CommandTableEntry& entry = CommandDispatch::wordlist[slot];
        // The separate length table must agree with the names slot by slot, including a length of
        // 0 for empty slots.
        EXPECT_EQ(CommandDispatch::lengthtable[slot], entry.name.size()) << slot;
        if (entry.name.empty()) continue;
        ++filled;
        // Each entry has to sit in the slot its own name hashes to, and the lookup must return the
        // address of that entry. Two names therefore never compete for one slot.
        EXPECT_EQ(CommandDispatch::hash(entry.name.data(), entry.name.size()), slot) << entry.name;
        EXPECT_EQ(CommandDispatch::lookup(entry.name.data(), entry.name.size()), &entry);
    }
    // Equals the number of distinct names counted in EveryNameResolvesInAnyCase, so no name was
    // dropped when the table was built.
    EXPECT_EQ(filled, 274u);
}

// Mutations of real names (one byte changed, cut, extended, prefixes swapped)
// against a plain set of the upper-case names.
TEST(CommandTable, RandomNamesAgreeWithASetOfNames) {
    std::map<std::string, CommandType> model;
    for (const CommandName& name : kCommandNames) model[std::string(name.text, name.length)] = name.type;
    // The fixed seed repeats the same sequence of random numbers on each run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(7);
    const std::string bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcxyz._0123456789\x80\xFF";
    for (int i = 0; i < 200000; ++i) {
        std::string name(kCommandNames[rng() % kCommandNames.size()].text);
        switch (rng() % 4) {
            case 0: name[rng() % name.size()] = bytes[rng() % bytes.size()]; break;
            // The new length lies between 0 and size - 1, so the name gets shorter and may become
            // empty, which the lookup must also handle.
            case 1: name.resize(rng() % name.size()); break;
            case 2: name.push_back(bytes[rng() % bytes.size()]); break;
            // When both positions are equal or hold the same byte the name stays real, so known
            // names are tested along with unknown ones.
            default: std::swap(name[rng() % name.size()], name[rng() % name.size()]); break;
        }
        auto found = model.find(upper(name));
        const CommandType expected = found == model.end() ? CommandType::kUnknown : found->second;
        // The model knows only the names in kCommandNames, so it is compared with the plain lookup
        // and not with the one that also accepts packed names.
        ASSERT_EQ(lookup_plain_command_type(name), expected) << name;
    }
}

// Two spellings lead to the efficient implementation, SKELDA.EFFICENT. for hashes and
// SKELDA.CLASSIC. for arrays. SKELDA.RT without the dot and a command selects nothing and gives
// the default.
TEST(CommandTable, ImplementationSelector) {
    EXPECT_EQ(implementation_selector("SKELDA.RT.HGET"), kImplementationRealTime);
    EXPECT_EQ(implementation_selector("skelda.rt.arget"), kImplementationRealTime);
    EXPECT_EQ(implementation_selector("skelda.efficent.hget"), kImplementationEfficient);
    EXPECT_EQ(implementation_selector("SKELDA.CLASSIC.ARGET"), kImplementationEfficient);
    EXPECT_EQ(implementation_selector("HGET"), kImplementationDefault);
    EXPECT_EQ(implementation_selector("SKELDA.RT"), kImplementationDefault);
}

TEST(CommandTable, WriteMask) {
    const char* mutating[] = {"ZADD",
                              "ZINCRBY",
                              "ZREM",
                              "ZREMRANGEBYSCORE",
                              "ZREMRANGEBYRANK",
                              "ZINTERSTORE",
                              "ZUNIONSTORE",
                              "ZPOPMIN",
                              "ZPOPMAX",
                              "HSET",
                              "HMSET",
                              "HSETNX",
                              "HDEL",
                              "HINCRBY",
                              "HINCRBYFLOAT",
                              "SADD",
                              "SREM",
                              "SPOP",
                              "SMOVE",
                              "SINTERSTORE",
                              "SUNIONSTORE",
                              "SDIFFSTORE",
                              "SKELDA.RT.ARRESERVE",
                              "ARSET",
                              "ARMSET",
                              "ARDEL",
                              "ARINSERT",
                              "ARSEEK",
                              "SET",
                              "GETEX",
                              "GETSET",
                              "SETNX",
                              "GETDEL",
                              "APPEND",
                              "INCR",
                              "DECR",
                              "INCRBY",
                              "DECRBY",
                              "INCRBYFLOAT",
                              "SETRANGE",
                              "MSET",
                              "MSETNX",
                              "DEL",
                              "RENAME",
                              "RENAMENX",
                              "COPY",
                              "EXPIRE",
                              "PEXPIRE",
                              "EXPIREAT",
                              "PEXPIREAT",
                              "PERSIST",
                              "SKELDA.CAD",
                              "SKELDA.CAEXPIRE",
                              "SKELDA.CAS",
                              "SKELDA.INCREX",
                              "SKELDA.ZWINDOW",
                              "SKELDA.INCRBOUND",
                              "SKELDA.DECRPOS",
                              "SKELDA.HCAD",
                              "SKELDA.HSETGT",
                              "SKELDA.CLAIM"};
    const char* list_mutating[] = {"LPUSH",  "RPUSH",     "LPUSHX", "RPUSHX", "LPOP",   "RPOP",
                                   "LMOVE",  "RPOPLPUSH", "BLPOP",  "BRPOP",  "BLMOVE", "LMPOP",
                                   "BLMPOP", "LSET",      "LTRIM",  "LREM",   "LINSERT"};
    // Names are turned into numbers before comparing, so the lists above stay readable while the
    // check runs over types.
    std::set<std::uint32_t> expected;
    for (const char* name : mutating) expected.insert(number_of(name));
    for (const char* prefix : {"", "SKELDA.PMA.", "SKELDA.SEGMENTED."}) {
        for (const char* name : list_mutating) expected.insert(number_of(std::string(prefix) + name));
    }
    // 61 general commands plus 17 list commands in 3 forms make 112. A name listed twice would
    // lower the count and stop the test here.
    ASSERT_EQ(expected.size(), 112u);
    // Runs past the last type, 218, so that kUnknown and numbers above it are also shown not to
    // count as writes.
    for (std::uint32_t t = 0; t <= 230; ++t) {
        EXPECT_EQ(command_mutates_store(static_cast<CommandType>(t)), expected.count(t) == 1) << t;
    }
    EXPECT_FALSE(command_mutates_store(lookup_command_type("SKELDA.TD_LEADERBOARD_RESCORE")));
    EXPECT_FALSE(command_mutates_store(lookup_command_type("ARNEXT")));
    EXPECT_FALSE(command_mutates_store(lookup_command_type("BGSAVE")));
}

TEST(CommandTable, KeyTypeAndKeyArgument) {
    // Both ends are included, so range(41, 53) yields 13 types.
    const auto range = [](std::uint32_t a, std::uint32_t b) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t t = a; t <= b; ++t) out.push_back(t);
        return out;
    };
    std::map<std::uint32_t, KeyType> required;
    const auto put = [&](std::vector<std::uint32_t> types, KeyType type) {
        for (std::uint32_t t : types) required[t] = type;
    };
    put(range(41, 53), KeyType::zset);
    put(range(56, 60), KeyType::zset);
    put({209, 211}, KeyType::zset);
    put(range(61, 76), KeyType::hash);
    put({214, 215}, KeyType::hash);
    // The list ranges follow the +20 and +40 repetition, so 118 to 135 covers the end of the plain
    // commands and the start of the SKELDA.PMA. ones. The hole at 116 and 117, where BLMPOP is
    // 117, returns at 136 and 137 and again at 156 and 157.
    put(range(105, 115), KeyType::list);
    put(range(118, 135), KeyType::list);
    put(range(138, 155), KeyType::list);
    put(range(158, 164), KeyType::list);
    put(range(77, 86), KeyType::set);
    put({89, 91, 93}, KeyType::set);
    put(range(94, 104), KeyType::array);
    put({167, 168}, KeyType::string);
    put(range(170, 179), KeyType::string);
    put({206, 207, 208, 210, 212, 213}, KeyType::string);
    // Types for which command_has_key_arg must be false. A type in neither this set nor the map,
    // such as SET at 165, has a key argument but demands no particular key type.
    std::set<std::uint32_t> without_key = {88,  116, 117, 136, 137, 156, 157, 185,
                                           189, 191, 204, 205, 216, 217, 218, 219};
    for (std::uint32_t t = 0; t <= 40; ++t) without_key.insert(t);
    for (std::uint32_t t = 0; t <= 219; ++t) {
        auto type = command_requires_type(static_cast<CommandType>(t));
        auto it = required.find(t);
        if (it == required.end()) {
            EXPECT_FALSE(type.has_value()) << t;
        } else {
            // Must be an ASSERT, because the next line dereferences the optional.
            ASSERT_TRUE(type.has_value()) << t;
            EXPECT_EQ(*type, it->second) << t;
        }
        EXPECT_EQ(command_has_key_arg(static_cast<CommandType>(t)), without_key.count(t) == 0) << t;
    }
}

TEST(CommandTable, CommandListingOrder) {
    // List positions are not type numbers. ECHO and INFO are types 217 and 218 but stand at 23 and
    // 24, which pushes EVAL, type 23, to position 25 and HSET, type 61, to 63. The 16 hash
    // commands then repeat under each prefix, at 79 and 95.
    auto at = [](std::size_t i) { return std::string_view(kCommandNames[i].text, kCommandNames[i].length); };
    EXPECT_EQ(at(0), "PING");
    EXPECT_EQ(at(22), "PUBSUB");
    EXPECT_EQ(at(23), "ECHO");
    EXPECT_EQ(at(24), "INFO");
    EXPECT_EQ(at(25), "EVAL");
    EXPECT_EQ(at(63), "HSET");
    EXPECT_EQ(at(79), "SKELDA.RT.HSET");
    EXPECT_EQ(at(95), "SKELDA.EFFICENT.HSET");
    EXPECT_EQ(at(kCommandNames.size() - 1), "SKELDA.CLAIM");
    auto save = std::find_if(kCommandNames.begin(), kCommandNames.end(),
                             [](const CommandName& n) { return std::string_view(n.text) == "SAVE"; });
    // Stops before save is read when the name is absent. The aliases are expected directly behind
    // SAVE, so the following lines index forward from it.
    ASSERT_NE(save, kCommandNames.end());
    EXPECT_EQ(std::string_view(save[1].text), "BGSAVE");
    EXPECT_EQ(std::string_view(save[2].text), "SKELDA.SAVE");
    EXPECT_EQ(std::string_view(save[3].text), "SKELDA.BGSAVE");
    EXPECT_EQ(std::string_view(save[4].text), "SKELDA.LOAD");
    // The stored length must match the terminated text, since some tests build names from text and
    // length and others from text alone.
    for (const CommandName& n : kCommandNames) EXPECT_EQ(std::string_view(n.text).size(), n.length);
}

}  // namespace
}  // namespace skelda::core
