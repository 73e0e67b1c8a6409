#pragma once
// What every command handler of the execution frame receives, and the handlers the command rows
// name. Internal to the command layer.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/command.h"
#include "command/execute.h"
#include "command/resp_writer.h"
#include "types/packed/packed_zset_kind.h"

namespace skelda::core {

class Store;

namespace detail {

struct CommandContext {
    Store& store;
    const Command& command;
    std::string& out;
    const CommandExecutionOptions& options;
    std::uint32_t type;  // the effective type (list commands rerouted to their implementation)
    resp::Version version;
    // The sorted set a sorted-set command runs on: standard, or the packed kind the frame chose.
    PackedZSetKind zset_kind{};

    bool packed() const { return zset_kind != PackedZSetKind::standard; }

    CommandType command_type() const { return static_cast<CommandType>(type); }

    std::string_view arg(std::size_t i) const { return command.args[i]; }
    std::size_t arg_count() const { return command.args.size(); }
};

// The error text for an exception that left a handler: its text as it stands when it opens
// with an upper-case code word, else "ERR " + text; CR and LF become spaces.
std::string exception_reply_text(std::string_view what);

// The handler of each command row (command_rows.cpp names one per row); each appends exactly one
// reply. Rows share a handler only where the commands differ in a word the handler reads from the
// type or the parsed command: the transaction and subscription commands refused outside a
// connection, the script commands (the engine follows from the type), the four range forms and
// each list command with its implementation forms. The handlers live in their family's file.
namespace handlers {
// connection_commands.cpp
void ping(CommandContext& ctx);
void hello(CommandContext& ctx);
void auth(CommandContext& ctx);
void command(CommandContext& ctx);
void config(CommandContext& ctx);
void client(CommandContext& ctx);
void select(CommandContext& ctx);
void quit(CommandContext& ctx);
void time(CommandContext& ctx);
void role(CommandContext& ctx);
void echo(CommandContext& ctx);
// MULTI .. UNWATCH reaching the frame: they need the client's own connection.
void transaction_needs_connection(CommandContext& ctx);
// server_side_commands.cpp
void skelda_firehose(CommandContext& ctx);
void skelda_dumpworld(CommandContext& ctx);
void publish(CommandContext& ctx);
// SUBSCRIBE .. PUBSUB reaching the frame.
void pubsub_needs_connection(CommandContext& ctx);
// EVAL .. QUICKJS.SCRIPT: the engine follows from the type.
void script(CommandContext& ctx);
void skelda_optimize(CommandContext& ctx);
void save(CommandContext& ctx);
void skelda_load(CommandContext& ctx);
// zset_commands.cpp: on the standard or the packed sorted set that ctx.zset_kind names.
void zadd(CommandContext& ctx);
void zincrby(CommandContext& ctx);
void zcard(CommandContext& ctx);
void zcount(CommandContext& ctx);
// ZRANGE, ZRANGEBYSCORE, ZREVRANGEBYSCORE, ZREVRANGE: parse_command read the form.
void zrange(CommandContext& ctx);
void zrank(CommandContext& ctx);
void zrevrank(CommandContext& ctx);
void zrem(CommandContext& ctx);
void zremrangebyscore(CommandContext& ctx);
void zremrangebyrank(CommandContext& ctx);
void zinterstore(CommandContext& ctx);
void zunionstore(CommandContext& ctx);
void zmscore(CommandContext& ctx);
void zpopmin(CommandContext& ctx);
void zpopmax(CommandContext& ctx);
void zscan(CommandContext& ctx);
void zscore(CommandContext& ctx);
void skelda_td_leaderboard_rescore(CommandContext& ctx);
void skelda_zwindow(CommandContext& ctx);
// hash_commands.cpp
void hset(CommandContext& ctx);
void hmset(CommandContext& ctx);
void hsetnx(CommandContext& ctx);
void hget(CommandContext& ctx);
void hmget(CommandContext& ctx);
void hdel(CommandContext& ctx);
void hgetall(CommandContext& ctx);
void hkeys(CommandContext& ctx);
void hvals(CommandContext& ctx);
void hlen(CommandContext& ctx);
void hexists(CommandContext& ctx);
void hstrlen(CommandContext& ctx);
void hincrby(CommandContext& ctx);
void hincrbyfloat(CommandContext& ctx);
void hrandfield(CommandContext& ctx);
void hscan(CommandContext& ctx);
void skelda_hcad(CommandContext& ctx);
void skelda_hsetgt(CommandContext& ctx);
// set_commands.cpp
void sadd(CommandContext& ctx);
void srem(CommandContext& ctx);
void scard(CommandContext& ctx);
void sismember(CommandContext& ctx);
void smismember(CommandContext& ctx);
void smembers(CommandContext& ctx);
void spop(CommandContext& ctx);
void srandmember(CommandContext& ctx);
void smove(CommandContext& ctx);
void sinter(CommandContext& ctx);
void sinterstore(CommandContext& ctx);
void sintercard(CommandContext& ctx);
void sunion(CommandContext& ctx);
void sunionstore(CommandContext& ctx);
void sdiff(CommandContext& ctx);
void sdiffstore(CommandContext& ctx);
void sscan(CommandContext& ctx);
// array_commands.cpp
void skelda_rt_arreserve(CommandContext& ctx);
void arset(CommandContext& ctx);
void arget(CommandContext& ctx);
void armset(CommandContext& ctx);
void armget(CommandContext& ctx);
void arlen(CommandContext& ctx);
void arcount(CommandContext& ctx);
void ardel(CommandContext& ctx);
void arinsert(CommandContext& ctx);
void arnext(CommandContext& ctx);
void arseek(CommandContext& ctx);
// list_commands.cpp: the plain, SKELDA.PMA. and SKELDA.SEGMENTED. rows of a command share one.
void lpush(CommandContext& ctx);
void rpush(CommandContext& ctx);
void lpushx(CommandContext& ctx);
void rpushx(CommandContext& ctx);
void lpop(CommandContext& ctx);
void rpop(CommandContext& ctx);
void lmove(CommandContext& ctx);
void rpoplpush(CommandContext& ctx);
void blpop(CommandContext& ctx);
void brpop(CommandContext& ctx);
void blmove(CommandContext& ctx);
void lmpop(CommandContext& ctx);
void blmpop(CommandContext& ctx);
void llen(CommandContext& ctx);
void lindex(CommandContext& ctx);
void lrange(CommandContext& ctx);
void lset(CommandContext& ctx);
void ltrim(CommandContext& ctx);
void lrem(CommandContext& ctx);
void linsert(CommandContext& ctx);
// string_commands.cpp
void set(CommandContext& ctx);
void get(CommandContext& ctx);
void getex(CommandContext& ctx);
void getset(CommandContext& ctx);
void setnx(CommandContext& ctx);
void getdel(CommandContext& ctx);
void strlen(CommandContext& ctx);
void append(CommandContext& ctx);
void incr(CommandContext& ctx);
void decr(CommandContext& ctx);
void incrby(CommandContext& ctx);
void decrby(CommandContext& ctx);
void incrbyfloat(CommandContext& ctx);
void getrange(CommandContext& ctx);
void setrange(CommandContext& ctx);
void mset(CommandContext& ctx);
void msetnx(CommandContext& ctx);
void mget(CommandContext& ctx);
void skelda_cad(CommandContext& ctx);
void skelda_cas(CommandContext& ctx);
void skelda_increx(CommandContext& ctx);
void skelda_incrbound(CommandContext& ctx);
void skelda_decrpos(CommandContext& ctx);
void skelda_claim(CommandContext& ctx);
// key_commands.cpp
void del(CommandContext& ctx);
void exists(CommandContext& ctx);
void dbsize(CommandContext& ctx);
void rename(CommandContext& ctx);
void renamenx(CommandContext& ctx);
void copy(CommandContext& ctx);
void randomkey(CommandContext& ctx);
void touch(CommandContext& ctx);
void scan(CommandContext& ctx);
void type(CommandContext& ctx);
void expire(CommandContext& ctx);
void pexpire(CommandContext& ctx);
void expireat(CommandContext& ctx);
void pexpireat(CommandContext& ctx);
void ttl(CommandContext& ctx);
void pttl(CommandContext& ctx);
void persist(CommandContext& ctx);
void expiretime(CommandContext& ctx);
void pexpiretime(CommandContext& ctx);
void skelda_caexpire(CommandContext& ctx);
// memory_commands.cpp
void skelda_memory(CommandContext& ctx);
// info.cpp
void info(CommandContext& ctx);
// execute.cpp: "ERR unknown command '<name>'" with the name made safe to echo.
void unknown(CommandContext& ctx);
}  // namespace handlers

// The sorted-set commands that also run on packed sorted sets choose their form before they
// parse: under a packed prefix the named kind (WRONGTYPE for a key of another kind), else the
// kind of the packed key they name, else, for a new key or a store command, the store's default
// kind. Sets ctx.zset_kind and returns true, or answers WRONGTYPE and returns false.
bool choose_sorted_set_form(CommandContext& ctx);

}  // namespace detail
}  // namespace skelda::core
