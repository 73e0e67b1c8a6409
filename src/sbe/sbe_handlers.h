/*
 * Declares free functions that share one signature, so a table can hold them as plain function
 * pointers and call them all alike. Everything travels through the Request: a handler reads its
 * fields from the message, acts on the store, appends to the output and passes applied writes on
 * with the options. The variable fields are read in sequence, so a handler runs once per decoded
 * message. The separate handlers namespace lets a definition forward to a helper of the same name
 * in the enclosing namespace, as hset does.
 */
#pragma once
// The handler of every request template, by family; the template table (sbe_dispatch.cpp) names
// one per row. Each appends exactly one reply frame for its request; see sbe_dispatch.h for what
// handle() has checked before one runs. Pub/Sub templates have none: the session answers them.

#include "sbe/sbe_dispatch.h"

namespace skelda::core::sbe::handlers {

// Strings, keys and expiry (sbe_string_requests.cpp).
void ping(Request& request);
void get(Request& request);
void set(Request& request);
void get_set(Request& request);
void set_nx(Request& request);
void get_del(Request& request);
void str_len(Request& request);
void append(Request& request);
void incr(Request& request);
void decr(Request& request);
void incr_by(Request& request);
void decr_by(Request& request);
void incr_by_float(Request& request);
void del(Request& request);
void exists(Request& request);
void type(Request& request);
void expire(Request& request);
void pexpire(Request& request);
void expire_at(Request& request);
void pexpire_at(Request& request);
void ttl(Request& request);
void pttl(Request& request);
void persist(Request& request);
void expire_time(Request& request);
void pexpire_time(Request& request);
void get_range(Request& request);
void set_range(Request& request);
void mset(Request& request);
void mget(Request& request);
void echo(Request& request);
void scan(Request& request);

// The SKELDA.* extensions (sbe_extension_requests.cpp).
void cad(Request& request);
// Takes its lifetime in milliseconds, unlike incr_ex, zwindow and claim, which take seconds.
void ca_expire(Request& request);
void cas(Request& request);
void td_rescore(Request& request);
void incr_ex(Request& request);
void zwindow(Request& request);
void incr_bound(Request& request);
void decr_pos(Request& request);
void hcad(Request& request);
void hset_gt(Request& request);
void claim(Request& request);
// Replies nil when the store returns no figure for the key, and does not replicate.
void optimize(Request& request);

// Scripts and administration (sbe_admin_requests.cpp).
void info(Request& request);
void eval(Request& request);
void eval_sha(Request& request);
void script(Request& request);
void memory(Request& request);
void save(Request& request);
void load(Request& request);

// Hashes (sbe_hash_requests.cpp).
void hset(Request& request);
void hsetnx(Request& request);
void hget(Request& request);
void hmget(Request& request);
void hdel(Request& request);
// Shares one walk with hkeys and hvals. The reply limit counts fields and values separately, so a
// hash can be too large for this one and still fit the other two.
void hgetall(Request& request);
void hkeys(Request& request);
void hvals(Request& request);
void hlen(Request& request);
void hexists(Request& request);
void hstrlen(Request& request);
void hincrby(Request& request);
void hscan(Request& request);

// Sorted sets, standard and packed (sbe_zset_requests.cpp).
void zadd(Request& request);
void zcard(Request& request);
void zscore(Request& request);
void zrank(Request& request);
void zrange(Request& request);
void zrevrank(Request& request);
void zrem(Request& request);
void zremrangebyscore(Request& request);
void zincrby(Request& request);
void zrangebyscore(Request& request);
void zcount(Request& request);
void zmscore(Request& request);
void zpop(Request& request);
void zscan(Request& request);

// Lists (sbe_list_requests.cpp).
void lpush(Request& request);
void rpush(Request& request);
// A count of -1 asks for one bare element, and any count from 0 up for an array, so -1 and 1
// remove the same element but reply in different shapes. rpop follows the same rule.
void lpop(Request& request);
void rpop(Request& request);
void llen(Request& request);
void lindex(Request& request);
void lrange(Request& request);
void lset(Request& request);
void ltrim(Request& request);
void lrem(Request& request);
void linsert(Request& request);

// Sets (sbe_set_requests.cpp).
void sadd(Request& request);
void srem(Request& request);
void scard(Request& request);
void sismember(Request& request);
void smismember(Request& request);
void smembers(Request& request);
void spop(Request& request);
void srandmember(Request& request);
void smove(Request& request);
void sinter(Request& request);
void sunion(Request& request);
void sdiff(Request& request);
void sinterstore(Request& request);
void sunionstore(Request& request);
void sdiffstore(Request& request);
void sintercard(Request& request);
void sscan(Request& request);

}  // namespace skelda::core::sbe::handlers
