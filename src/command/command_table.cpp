#include "command/command_table.h"

#include <cstring>

#include "command/command_name_hash.h"
#include "command/command_rows.h"
#include "foundation/ascii.h"

// The 274 command names and their perfect hash: the slots and lengths are
// placed at compile time from the names and the association values of
// command_name_hash.h.

namespace skelda::core {

namespace {

using T = CommandType;

// Byte positions that enter the hash, besides the last byte.
constexpr std::size_t kCommandNameKeyPositions[] = {0, 1, 2, 3, 7, 11, 12, 13, 17, 18};

// The names in the order COMMAND lists them.
constexpr std::array<CommandName, kCommandNameCount> kCommandNameList = {{
    {4, "PING", T::kPing},
    {5, "HELLO", T::kHello},
    {4, "AUTH", T::kAuth},
    {7, "COMMAND", T::kCommand},
    {6, "CONFIG", T::kConfig},
    {6, "CLIENT", T::kClient},
    {6, "SELECT", T::kSelect},
    {4, "QUIT", T::kQuit},
    {5, "MULTI", T::kMulti},
    {4, "EXEC", T::kExec},
    {7, "DISCARD", T::kDiscard},
    {5, "WATCH", T::kWatch},
    {7, "UNWATCH", T::kUnwatch},
    {4, "TIME", T::kTime},
    {4, "ROLE", T::kRole},
    {15, "SKELDA.FIREHOSE", T::kSkeldaFirehose},
    {16, "SKELDA.DUMPWORLD", T::kSkeldaDumpworld},
    {9, "SUBSCRIBE", T::kSubscribe},
    {11, "UNSUBSCRIBE", T::kUnsubscribe},
    {10, "PSUBSCRIBE", T::kPsubscribe},
    {12, "PUNSUBSCRIBE", T::kPunsubscribe},
    {7, "PUBLISH", T::kPublish},
    {6, "PUBSUB", T::kPubsub},
    {4, "ECHO", T::kEcho},
    {4, "INFO", T::kInfo},
    {4, "EVAL", T::kEval},
    {7, "EVALSHA", T::kEvalsha},
    {6, "SCRIPT", T::kScript},
    {9, "LUAU.EVAL", T::kLuauEval},
    {12, "LUAU.EVALSHA", T::kLuauEvalsha},
    {11, "LUAU.SCRIPT", T::kLuauScript},
    {9, "WREN.EVAL", T::kWrenEval},
    {12, "WREN.EVALSHA", T::kWrenEvalsha},
    {11, "WREN.SCRIPT", T::kWrenScript},
    {8, "TCL.EVAL", T::kTclEval},
    {11, "TCL.EVALSHA", T::kTclEvalsha},
    {10, "TCL.SCRIPT", T::kTclScript},
    {12, "UPYTHON.EVAL", T::kUpythonEval},
    {15, "UPYTHON.EVALSHA", T::kUpythonEvalsha},
    {14, "UPYTHON.SCRIPT", T::kUpythonScript},
    {12, "QUICKJS.EVAL", T::kQuickjsEval},
    {15, "QUICKJS.EVALSHA", T::kQuickjsEvalsha},
    {14, "QUICKJS.SCRIPT", T::kQuickjsScript},
    {4, "ZADD", T::kZadd},
    {7, "ZINCRBY", T::kZincrby},
    {5, "ZCARD", T::kZcard},
    {6, "ZCOUNT", T::kZcount},
    {6, "ZRANGE", T::kZrange},
    {13, "ZRANGEBYSCORE", T::kZrangebyscore},
    {16, "ZREVRANGEBYSCORE", T::kZrevrangebyscore},
    {5, "ZRANK", T::kZrank},
    {9, "ZREVRANGE", T::kZrevrange},
    {8, "ZREVRANK", T::kZrevrank},
    {4, "ZREM", T::kZrem},
    {16, "ZREMRANGEBYSCORE", T::kZremrangebyscore},
    {15, "ZREMRANGEBYRANK", T::kZremrangebyrank},
    {11, "ZINTERSTORE", T::kZinterstore},
    {11, "ZUNIONSTORE", T::kZunionstore},
    {7, "ZMSCORE", T::kZmscore},
    {7, "ZPOPMIN", T::kZpopmin},
    {7, "ZPOPMAX", T::kZpopmax},
    {5, "ZSCAN", T::kZscan},
    {6, "ZSCORE", T::kZscore},
    {4, "HSET", T::kHset},
    {5, "HMSET", T::kHmset},
    {6, "HSETNX", T::kHsetnx},
    {4, "HGET", T::kHget},
    {5, "HMGET", T::kHmget},
    {4, "HDEL", T::kHdel},
    {7, "HGETALL", T::kHgetall},
    {5, "HKEYS", T::kHkeys},
    {5, "HVALS", T::kHvals},
    {4, "HLEN", T::kHlen},
    {7, "HEXISTS", T::kHexists},
    {7, "HSTRLEN", T::kHstrlen},
    {7, "HINCRBY", T::kHincrby},
    {12, "HINCRBYFLOAT", T::kHincrbyfloat},
    {10, "HRANDFIELD", T::kHrandfield},
    {5, "HSCAN", T::kHscan},
    {14, "SKELDA.RT.HSET", T::kHset},
    {15, "SKELDA.RT.HMSET", T::kHmset},
    {16, "SKELDA.RT.HSETNX", T::kHsetnx},
    {14, "SKELDA.RT.HGET", T::kHget},
    {15, "SKELDA.RT.HMGET", T::kHmget},
    {14, "SKELDA.RT.HDEL", T::kHdel},
    {17, "SKELDA.RT.HGETALL", T::kHgetall},
    {15, "SKELDA.RT.HKEYS", T::kHkeys},
    {15, "SKELDA.RT.HVALS", T::kHvals},
    {14, "SKELDA.RT.HLEN", T::kHlen},
    {17, "SKELDA.RT.HEXISTS", T::kHexists},
    {17, "SKELDA.RT.HSTRLEN", T::kHstrlen},
    {17, "SKELDA.RT.HINCRBY", T::kHincrby},
    {22, "SKELDA.RT.HINCRBYFLOAT", T::kHincrbyfloat},
    {20, "SKELDA.RT.HRANDFIELD", T::kHrandfield},
    {15, "SKELDA.RT.HSCAN", T::kHscan},
    {20, "SKELDA.EFFICENT.HSET", T::kHset},
    {21, "SKELDA.EFFICENT.HMSET", T::kHmset},
    {22, "SKELDA.EFFICENT.HSETNX", T::kHsetnx},
    {20, "SKELDA.EFFICENT.HGET", T::kHget},
    {21, "SKELDA.EFFICENT.HMGET", T::kHmget},
    {20, "SKELDA.EFFICENT.HDEL", T::kHdel},
    {23, "SKELDA.EFFICENT.HGETALL", T::kHgetall},
    {21, "SKELDA.EFFICENT.HKEYS", T::kHkeys},
    {21, "SKELDA.EFFICENT.HVALS", T::kHvals},
    {20, "SKELDA.EFFICENT.HLEN", T::kHlen},
    {23, "SKELDA.EFFICENT.HEXISTS", T::kHexists},
    {23, "SKELDA.EFFICENT.HSTRLEN", T::kHstrlen},
    {23, "SKELDA.EFFICENT.HINCRBY", T::kHincrby},
    {28, "SKELDA.EFFICENT.HINCRBYFLOAT", T::kHincrbyfloat},
    {26, "SKELDA.EFFICENT.HRANDFIELD", T::kHrandfield},
    {21, "SKELDA.EFFICENT.HSCAN", T::kHscan},
    {4, "SADD", T::kSadd},
    {4, "SREM", T::kSrem},
    {5, "SCARD", T::kScard},
    {9, "SISMEMBER", T::kSismember},
    {10, "SMISMEMBER", T::kSmismember},
    {8, "SMEMBERS", T::kSmembers},
    {4, "SPOP", T::kSpop},
    {11, "SRANDMEMBER", T::kSrandmember},
    {5, "SMOVE", T::kSmove},
    {6, "SINTER", T::kSinter},
    {11, "SINTERSTORE", T::kSinterstore},
    {10, "SINTERCARD", T::kSintercard},
    {6, "SUNION", T::kSunion},
    {11, "SUNIONSTORE", T::kSunionstore},
    {5, "SDIFF", T::kSdiff},
    {10, "SDIFFSTORE", T::kSdiffstore},
    {5, "SSCAN", T::kSscan},
    {19, "SKELDA.RT.ARRESERVE", T::kSkeldaRtArreserve},
    {5, "ARSET", T::kArset},
    {5, "ARGET", T::kArget},
    {6, "ARMSET", T::kArmset},
    {6, "ARMGET", T::kArmget},
    {5, "ARLEN", T::kArlen},
    {7, "ARCOUNT", T::kArcount},
    {5, "ARDEL", T::kArdel},
    {8, "ARINSERT", T::kArinsert},
    {6, "ARNEXT", T::kArnext},
    {6, "ARSEEK", T::kArseek},
    {15, "SKELDA.RT.ARSET", T::kArset},
    {15, "SKELDA.RT.ARGET", T::kArget},
    {16, "SKELDA.RT.ARMSET", T::kArmset},
    {16, "SKELDA.RT.ARMGET", T::kArmget},
    {15, "SKELDA.RT.ARLEN", T::kArlen},
    {17, "SKELDA.RT.ARCOUNT", T::kArcount},
    {15, "SKELDA.RT.ARDEL", T::kArdel},
    {18, "SKELDA.RT.ARINSERT", T::kArinsert},
    {16, "SKELDA.RT.ARNEXT", T::kArnext},
    {16, "SKELDA.RT.ARSEEK", T::kArseek},
    {20, "SKELDA.CLASSIC.ARSET", T::kArset},
    {20, "SKELDA.CLASSIC.ARGET", T::kArget},
    {21, "SKELDA.CLASSIC.ARMSET", T::kArmset},
    {21, "SKELDA.CLASSIC.ARMGET", T::kArmget},
    {20, "SKELDA.CLASSIC.ARLEN", T::kArlen},
    {22, "SKELDA.CLASSIC.ARCOUNT", T::kArcount},
    {20, "SKELDA.CLASSIC.ARDEL", T::kArdel},
    {23, "SKELDA.CLASSIC.ARINSERT", T::kArinsert},
    {21, "SKELDA.CLASSIC.ARNEXT", T::kArnext},
    {21, "SKELDA.CLASSIC.ARSEEK", T::kArseek},
    {5, "LPUSH", T::kLpush},
    {5, "RPUSH", T::kRpush},
    {6, "LPUSHX", T::kLpushx},
    {6, "RPUSHX", T::kRpushx},
    {4, "LPOP", T::kLpop},
    {4, "RPOP", T::kRpop},
    {5, "LMOVE", T::kLmove},
    {9, "RPOPLPUSH", T::kRpoplpush},
    {5, "BLPOP", T::kBlpop},
    {5, "BRPOP", T::kBrpop},
    {6, "BLMOVE", T::kBlmove},
    {5, "LMPOP", T::kLmpop},
    {6, "BLMPOP", T::kBlmpop},
    {4, "LLEN", T::kLlen},
    {6, "LINDEX", T::kLindex},
    {6, "LRANGE", T::kLrange},
    {4, "LSET", T::kLset},
    {5, "LTRIM", T::kLtrim},
    {4, "LREM", T::kLrem},
    {7, "LINSERT", T::kLinsert},
    {16, "SKELDA.PMA.LPUSH", T::kSkeldaPmaLpush},
    {16, "SKELDA.PMA.RPUSH", T::kSkeldaPmaRpush},
    {17, "SKELDA.PMA.LPUSHX", T::kSkeldaPmaLpushx},
    {17, "SKELDA.PMA.RPUSHX", T::kSkeldaPmaRpushx},
    {15, "SKELDA.PMA.LPOP", T::kSkeldaPmaLpop},
    {15, "SKELDA.PMA.RPOP", T::kSkeldaPmaRpop},
    {16, "SKELDA.PMA.LMOVE", T::kSkeldaPmaLmove},
    {20, "SKELDA.PMA.RPOPLPUSH", T::kSkeldaPmaRpoplpush},
    {16, "SKELDA.PMA.BLPOP", T::kSkeldaPmaBlpop},
    {16, "SKELDA.PMA.BRPOP", T::kSkeldaPmaBrpop},
    {17, "SKELDA.PMA.BLMOVE", T::kSkeldaPmaBlmove},
    {16, "SKELDA.PMA.LMPOP", T::kSkeldaPmaLmpop},
    {17, "SKELDA.PMA.BLMPOP", T::kSkeldaPmaBlmpop},
    {15, "SKELDA.PMA.LLEN", T::kSkeldaPmaLlen},
    {17, "SKELDA.PMA.LINDEX", T::kSkeldaPmaLindex},
    {17, "SKELDA.PMA.LRANGE", T::kSkeldaPmaLrange},
    {15, "SKELDA.PMA.LSET", T::kSkeldaPmaLset},
    {16, "SKELDA.PMA.LTRIM", T::kSkeldaPmaLtrim},
    {15, "SKELDA.PMA.LREM", T::kSkeldaPmaLrem},
    {18, "SKELDA.PMA.LINSERT", T::kSkeldaPmaLinsert},
    {22, "SKELDA.SEGMENTED.LPUSH", T::kSkeldaSegmentedLpush},
    {22, "SKELDA.SEGMENTED.RPUSH", T::kSkeldaSegmentedRpush},
    {23, "SKELDA.SEGMENTED.LPUSHX", T::kSkeldaSegmentedLpushx},
    {23, "SKELDA.SEGMENTED.RPUSHX", T::kSkeldaSegmentedRpushx},
    {21, "SKELDA.SEGMENTED.LPOP", T::kSkeldaSegmentedLpop},
    {21, "SKELDA.SEGMENTED.RPOP", T::kSkeldaSegmentedRpop},
    {22, "SKELDA.SEGMENTED.LMOVE", T::kSkeldaSegmentedLmove},
    {26, "SKELDA.SEGMENTED.RPOPLPUSH", T::kSkeldaSegmentedRpoplpush},
    {22, "SKELDA.SEGMENTED.BLPOP", T::kSkeldaSegmentedBlpop},
    {22, "SKELDA.SEGMENTED.BRPOP", T::kSkeldaSegmentedBrpop},
    {23, "SKELDA.SEGMENTED.BLMOVE", T::kSkeldaSegmentedBlmove},
    {22, "SKELDA.SEGMENTED.LMPOP", T::kSkeldaSegmentedLmpop},
    {23, "SKELDA.SEGMENTED.BLMPOP", T::kSkeldaSegmentedBlmpop},
    {21, "SKELDA.SEGMENTED.LLEN", T::kSkeldaSegmentedLlen},
    {23, "SKELDA.SEGMENTED.LINDEX", T::kSkeldaSegmentedLindex},
    {23, "SKELDA.SEGMENTED.LRANGE", T::kSkeldaSegmentedLrange},
    {21, "SKELDA.SEGMENTED.LSET", T::kSkeldaSegmentedLset},
    {22, "SKELDA.SEGMENTED.LTRIM", T::kSkeldaSegmentedLtrim},
    {21, "SKELDA.SEGMENTED.LREM", T::kSkeldaSegmentedLrem},
    {24, "SKELDA.SEGMENTED.LINSERT", T::kSkeldaSegmentedLinsert},
    {3, "SET", T::kSet},
    {3, "GET", T::kGet},
    {5, "GETEX", T::kGetex},
    {6, "GETSET", T::kGetset},
    {5, "SETNX", T::kSetnx},
    {6, "GETDEL", T::kGetdel},
    {6, "STRLEN", T::kStrlen},
    {6, "APPEND", T::kAppend},
    {4, "INCR", T::kIncr},
    {4, "DECR", T::kDecr},
    {6, "INCRBY", T::kIncrby},
    {6, "DECRBY", T::kDecrby},
    {11, "INCRBYFLOAT", T::kIncrbyfloat},
    {8, "GETRANGE", T::kGetrange},
    {8, "SETRANGE", T::kSetrange},
    {4, "MSET", T::kMset},
    {6, "MSETNX", T::kMsetnx},
    {4, "MGET", T::kMget},
    {3, "DEL", T::kDel},
    {6, "EXISTS", T::kExists},
    {6, "DBSIZE", T::kDbsize},
    {6, "RENAME", T::kRename},
    {8, "RENAMENX", T::kRenamenx},
    {4, "COPY", T::kCopy},
    {9, "RANDOMKEY", T::kRandomkey},
    {5, "TOUCH", T::kTouch},
    {4, "SCAN", T::kScan},
    {4, "TYPE", T::kType},
    {6, "EXPIRE", T::kExpire},
    {7, "PEXPIRE", T::kPexpire},
    {8, "EXPIREAT", T::kExpireat},
    {9, "PEXPIREAT", T::kPexpireat},
    {3, "TTL", T::kTtl},
    {4, "PTTL", T::kPttl},
    {7, "PERSIST", T::kPersist},
    {10, "EXPIRETIME", T::kExpiretime},
    {11, "PEXPIRETIME", T::kPexpiretime},
    {13, "SKELDA.MEMORY", T::kSkeldaMemory},
    {15, "SKELDA.OPTIMIZE", T::kSkeldaOptimize},
    {4, "SAVE", T::kSave},
    {6, "BGSAVE", T::kSave},
    {11, "SKELDA.SAVE", T::kSave},
    {13, "SKELDA.BGSAVE", T::kSave},
    {11, "SKELDA.LOAD", T::kSkeldaLoad},
    {10, "SKELDA.CAD", T::kSkeldaCad},
    {15, "SKELDA.CAEXPIRE", T::kSkeldaCaexpire},
    {10, "SKELDA.CAS", T::kSkeldaCas},
    {29, "SKELDA.TD_LEADERBOARD_RESCORE", T::kSkeldaTdLeaderboardRescore},
    {13, "SKELDA.INCREX", T::kSkeldaIncrex},
    {14, "SKELDA.ZWINDOW", T::kSkeldaZwindow},
    {16, "SKELDA.INCRBOUND", T::kSkeldaIncrbound},
    {14, "SKELDA.DECRPOS", T::kSkeldaDecrpos},
    {11, "SKELDA.HCAD", T::kSkeldaHcad},
    {13, "SKELDA.HSETGT", T::kSkeldaHsetgt},
    {12, "SKELDA.CLAIM", T::kSkeldaClaim},
}};

constexpr unsigned name_hash(const char* text, std::size_t length) {
  const auto value = [text](std::size_t position) {
    return static_cast<unsigned>(
        detail::kCommandNameAssoValues[static_cast<unsigned char>(text[position])]);
  };
  unsigned h = static_cast<unsigned>(length);
  for (std::size_t position : kCommandNameKeyPositions) {
    if (position < length) h += value(position);
  }
  return h + value(length - 1);
}

struct Placement {
  std::array<CommandTableEntry, CommandDispatch::kSlotCount> slots{};
  std::array<std::uint8_t, CommandDispatch::kSlotCount> lengths{};
  bool perfect = true;
};

constexpr Placement place_names() {
  Placement placement;
  for (const CommandName& name : kCommandNameList) {
    const unsigned slot = name_hash(name.text, name.length);
    if (slot >= CommandDispatch::kSlotCount || placement.lengths[slot] != 0) {
      placement.perfect = false;
      continue;
    }
    placement.slots[slot] = {std::string_view(name.text, name.length), name.type};
    placement.lengths[slot] = name.length;
  }
  return placement;
}

constexpr Placement kPlacement = place_names();
static_assert(kPlacement.perfect, "two command names share a slot: the association values need changing");

}  // namespace

const std::array<CommandName, kCommandNameCount> kCommandNames = kCommandNameList;
const std::array<std::uint16_t, 256> CommandDispatch::asso_values = detail::kCommandNameAssoValues;
const std::array<std::uint8_t, CommandDispatch::kSlotCount> CommandDispatch::lengthtable =
    kPlacement.lengths;
const std::array<CommandTableEntry, CommandDispatch::kSlotCount> CommandDispatch::wordlist =
    kPlacement.slots;

}  // namespace skelda::core

// ---- lookup and predicates -------------------------------------------------

namespace skelda::core {
namespace {

bool prefix_matches_ci(std::string_view name, const char* prefix, std::size_t length) {
  return starts_with_ascii_ci(name, std::string_view(prefix, length));
}

}  // namespace

const std::array<PackedZSetPrefix, 6> kPackedZSetPrefixes = {{
    {28, "SKELDA.PACKED_INT32_FLOAT32.", 1},
    {28, "SKELDA.PACKED_INT32_FLOAT64.", 2},
    {28, "SKELDA.PACKED_INT64_FLOAT32.", 3},
    {28, "SKELDA.PACKED_INT64_FLOAT64.", 4},
    {27, "SKELDA.PACKED_UUID_FLOAT32.", 5},
    {27, "SKELDA.PACKED_UUID_FLOAT64.", 6},
}};

const std::array<std::string_view, 20> kPackedZSetCommandSuffixes = {{
    "ZADD", "ZINCRBY", "ZCARD", "ZCOUNT", "ZRANGE", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE",
    "ZRANK", "ZREVRANGE", "ZREVRANK", "ZREM", "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK",
    "ZINTERSTORE", "ZUNIONSTORE", "ZMSCORE", "ZPOPMIN", "ZPOPMAX", "ZSCAN", "ZSCORE",
}};

unsigned CommandDispatch::hash(const char* text, std::size_t length) {
  return name_hash(text, length);
}

const CommandTableEntry* CommandDispatch::lookup(const char* text, std::size_t length) {
  if (length < kMinWordLength || length > kMaxWordLength) return nullptr;
  unsigned key = hash(text, length);
  if (key > kMaxHashValue) return nullptr;
  if (lengthtable[key] != length) return nullptr;
  const CommandTableEntry& entry = wordlist[key];
  if (entry.name[0] != text[0]) return nullptr;
  if (std::memcmp(entry.name.data() + 1, text + 1, length - 1) != 0) return nullptr;
  return &entry;
}

std::optional<PackedZSetName> packed_zset_command_name(std::string_view name) {
  // Every prefix starts "SKELDA.PACKED_"; a quick reject keeps plain names cheap.
  if (name.size() <= 27 || ascii_upper(name[0]) != 'S') return std::nullopt;
  for (const PackedZSetPrefix& prefix : kPackedZSetPrefixes) {
    if (name.size() > prefix.length && prefix_matches_ci(name, prefix.text, prefix.length)) {
      return PackedZSetName{static_cast<PackedZSetKind>(prefix.kind),
                            name.substr(prefix.length)};
    }
  }
  return std::nullopt;
}

CommandType lookup_plain_command_type(std::string_view name) {
  if (name.size() > kMaxCommandNameBytes) return CommandType::kUnknown;
  char upper[kMaxCommandNameBytes + 1];
  for (std::size_t i = 0; i < name.size(); ++i) upper[i] = ascii_upper(name[i]);
  const CommandTableEntry* entry = CommandDispatch::lookup(upper, name.size());
  return entry ? entry->type : CommandType::kUnknown;
}

CommandType lookup_command_type(std::string_view name) {
  if (std::optional<PackedZSetName> packed = packed_zset_command_name(name)) {
    CommandType type = lookup_plain_command_type(packed->rest);
    return command_row(type).has(command_flag::kPackedForm) ? type : CommandType::kUnknown;
  }
  return lookup_plain_command_type(name);
}

std::uint8_t implementation_selector(std::string_view name) {
  if (prefix_matches_ci(name, kRealTimePrefix.data(), kRealTimePrefix.size())) {
    return kImplementationRealTime;
  }
  if (prefix_matches_ci(name, kEfficientPrefix.data(), kEfficientPrefix.size()) ||
      prefix_matches_ci(name, kClassicPrefix.data(), kClassicPrefix.size())) {
    return kImplementationEfficient;
  }
  return kImplementationDefault;
}

}  // namespace skelda::core
