/*
 * Sends connection, configuration and introspection commands through a RespHarness and compares
 * the raw reply bytes with expected ones built from small RESP helpers. The steps given to
 * run_steps share one connection, so a name, protocol or login set by one step is still there for
 * the next, and their order matters. After the steps the tests read the Connection's own fields,
 * because a refused command has to leave them unchanged and the reply alone cannot show that.
 * Server role, options and hooks are set on the harness, and hello_reply and descriptor build the
 * two replies too long to spell out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "auth/auth.h"
#include "command/auth_seam.h"
#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kSyntax = "ERR syntax error";
const std::string kNoAuthDatabase = "ERR AUTH called without any password configured for this server";
const std::string kWrongPass = "WRONGPASS invalid username-password pair or user is disabled.";
const std::string kBadName = "ERR Client names cannot contain spaces, newlines or special characters.";

// Builds the full HELLO reply. The seven name and value pairs are the same in both protocols and
// only the header differs: RESP3 announces a map of 7 pairs, RESP2 a flat array of 14 elements.
// The last value, for modules, is an empty array, so its header ends the reply.
std::string hello_reply(int proto, std::uint64_t id, const char* role = "master") {
    std::string s = proto == 3 ? "%7\r\n" : "*14\r\n";
    s += bulk("server") + bulk("skelda-core") + bulk("version") + bulk("0.10.6");
    s += bulk("proto") + integer(proto) + bulk("id") + integer(static_cast<long long>(id));
    s += bulk("mode") + bulk("standalone") + bulk("role") + bulk(role);
    s += bulk("modules") + "*0\r\n";
    return s;
}

TEST(ConnectionCommands, PingEchoSelectQuitTime) {
    RespHarness h;
    Connection& c = h.connect();
    // Arity errors do not spell the name alike: PING sent in upper case is reported as 'ping',
    // while Time comes back exactly as sent. A change that unifies the two would break one of
    // these lines.
    run_steps(h, c,
              {
                  {{"PING"}, simple("PONG")},
                  {{"PING", "hi"}, bulk("hi")},
                  {{"PING", "a", "b"}, err("ERR wrong number of arguments for 'ping' command")},
                  {{"ECHO", ""}, bulk("")},
                  {{"SELECT", "0"}, ok()},
                  {{"SELECT", "1"}, err("ERR DB index is out of range")},
                  {{"SELECT", "-1"}, err("ERR DB index is out of range")},
                  {{"SELECT", "x"}, err("ERR value is not an integer or out of range")},
                  {{"Time", "x"}, err("ERR wrong number of arguments for 'Time' command")},
              });
    // The clock makes the full reply unpredictable, so only its start is compared: an array of two
    // whose first element is ten bytes long, the length of a Unix time in seconds until the year
    // 2286.
    const std::string time = h.run(c, {"TIME"});
    ASSERT_EQ(time.rfind("*2\r\n$10\r\n", 0), 0u) << time;
    // Checked before QUIT as well as after, so that the flag is known to come from QUIT and not
    // from one of the failed steps above.
    EXPECT_FALSE(c.close_requested);
    EXPECT_EQ(h.run(c, {"QUIT"}), ok());
    EXPECT_TRUE(c.close_requested);
}

TEST(ConnectionCommands, HelloSwitchesProtocolAndName) {
    RespHarness h;
    Connection& c = h.connect();
    // Preset so that the refused HELLO calls below have a name they could wrongly overwrite.
    c.client_name = "old";
    // A bare HELLO reports the protocol in use, here 2. The three syntax errors are a stray word
    // after a complete option, AUTH with only one of its two arguments, and SETNAME given twice.
    run_steps(h, c,
              {
                  {{"HELLO"}, hello_reply(2, c.id)},
                  {{"HELLO", "4"}, err("NOPROTO unsupported protocol version")},
                  {{"HELLO", "three"}, err("NOPROTO unsupported protocol version")},
                  {{"HELLO", "2", "SETNAME", "a", "b"}, err(kSyntax)},
                  {{"HELLO", "2", "AUTH", "u"}, err(kSyntax)},
                  {{"HELLO", "2", "SETNAME", "x", "SETNAME", "y"}, err(kSyntax)},
                  {{"HELLO", "2", "SETNAME", "has space"}, err(kBadName)},
              });
    EXPECT_EQ(c.client_name, "old");
    // Option names match in any case, and an empty name is accepted and clears the old one. The
    // GET that follows shows that the switch reaches ordinary replies too, since a missing key now
    // yields the RESP3 null.
    EXPECT_EQ(h.run(c, {"HELLO", "3", "setname", ""}), hello_reply(3, c.id));
    EXPECT_EQ(c.version, resp::Version::kResp3);
    EXPECT_EQ(c.client_name, "");
    EXPECT_EQ(h.run(c, {"GET", "nope"}), null3());
    // HELLO without a version keeps protocol 3; only an explicit 2 goes back.
    EXPECT_EQ(h.run(c, {"HELLO"}), hello_reply(3, c.id));
    EXPECT_EQ(h.run(c, {"HELLO", "2"}), hello_reply(2, c.id));
    EXPECT_EQ(c.version, resp::Version::kResp2);
    // The role is looked up when the reply is built, so a connection opened while the server was a
    // master sees the change at once.
    h.server.replica.is_replica = true;
    EXPECT_EQ(h.run(c, {"HELLO"}), hello_reply(2, c.id, "slave"));
}

TEST(ConnectionCommands, AuthWithoutDatabase) {
    RespHarness h;
    Connection& c = h.connect();
    // The argument count is tested before the database: one or two arguments report the missing
    // database, three report the arity.
    run_steps(h, c,
              {
                  {{"AUTH", "pw"}, err(kNoAuthDatabase)},
                  {{"AUTH", "u", "pw"}, err(kNoAuthDatabase)},
                  {{"AUTH", "u", "pw", "x"}, err("ERR wrong number of arguments for 'auth' command")},
                  {{"HELLO", "3", "AUTH", "u", "pw"}, err(kNoAuthDatabase)},
              });
    // The failed AUTH inside HELLO 3 must stop the protocol switch too, although the version comes
    // first in the request.
    EXPECT_EQ(c.version, resp::Version::kResp2);
    EXPECT_FALSE(c.authenticated);
}

TEST(ConnectionCommands, AuthAgainstDatabase) {
    RespHarness h;
    // One user "alice" with the password "secret", hashed at the cheapest cost.
    initialize_sodium();
    // libsodium writes the hash as a zero-terminated string of at most crypto_pwhash_STRBYTES
    // bytes, which lets it be passed on as text below. The 6 is the length of the password without
    // its terminator, and a result other than 0 means that hashing failed.
    char hash[crypto_pwhash_STRBYTES] = {};
    ASSERT_EQ(crypto_pwhash_str_alg(hash, "secret", 6, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                                    crypto_pwhash_ALG_ARGON2ID13),
              0);
    const AuthDatabase database({{"alice", hash}});
    // The options keep only a pointer, so the database has to stay alive for as long as commands
    // run on this harness.
    h.base_options.auth_database = &database;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"AUTH", "secret"}, err(kWrongPass)},  // one argument means user "default"
                  {{"HELLO", "3", "AUTH", "alice", "wrong", "SETNAME", "x"}, err(kWrongPass)},
              });
    // HELLO is all or nothing: after the wrong password neither the protocol 3 nor the name x from
    // the same request may have been applied.
    EXPECT_FALSE(c.authenticated);
    EXPECT_EQ(c.version, resp::Version::kResp2);
    EXPECT_EQ(c.client_name, "");
    EXPECT_EQ(h.run(c, {"AUTH", "alice", "secret"}), ok());
    EXPECT_TRUE(c.authenticated);
    EXPECT_EQ(c.user, "alice");
    EXPECT_EQ(h.run(c, {"AUTH", "alice", "bad"}), err(kWrongPass));
    EXPECT_TRUE(c.authenticated) << "a failed AUTH keeps an earlier success";

    // A new connection is needed because c is already logged in, and its flag would prove nothing
    // about HELLO. Here one request logs in, switches the protocol and sets the name.
    Connection& d = h.connect();
    EXPECT_EQ(h.run(d, {"HELLO", "3", "AUTH", "alice", "secret", "SETNAME", "conn-d"}), hello_reply(3, d.id));
    EXPECT_TRUE(d.authenticated);
    EXPECT_EQ(d.client_name, "conn-d");
}

TEST(ConnectionCommands, ClientSubcommands) {
    RespHarness h;
    Connection& c = h.connect();
    // Consists of plain letters, so its length alone is what gets it refused. The error is the one
    // for bad characters, and CLIENT SETNAME and HELLO SETNAME agree on it.
    const std::string name257(257, 'n');
    // An unset name reads as null, not as an empty string, and setting an empty name returns to
    // that state, which is why the last GETNAME equals the first. SETINFO differs: there an empty
    // LIB-NAME is an error. Arity errors name the subcommand as 'client|setname', in lower case.
    run_steps(
        h, c,
        {
            {{"CLIENT", "GETNAME"}, null2()},
            {{"CLIENT", "SETNAME", "worker-1"}, ok()},
            {{"client", "getname"}, bulk("worker-1")},
            {{"CLIENT", "SETNAME", "a b"}, err(kBadName)},
            {{"CLIENT", "SETNAME", name257}, err(kBadName)},
            {{"HELLO", "2", "SETNAME", name257}, err(kBadName)},
            {{"CLIENT", "SETNAME"}, err("ERR wrong number of arguments for 'client|setname' command")},
            {{"CLIENT", "GETNAME", "x"}, err("ERR wrong number of arguments for 'client|getname' command")},
            {{"CLIENT", "ID"}, integer(static_cast<long long>(c.id))},
            {{"CLIENT", "ID", "x"}, err("ERR wrong number of arguments for 'client|id' command")},
            {{"CLIENT", "SETINFO", "LIB-NAME", "redis-py"}, ok()},
            {{"CLIENT", "SETINFO", "lib-ver", "5.0"}, ok()},
            {{"CLIENT", "SETINFO", "LIB-NAME", ""}, err("ERR invalid client library information")},
            {{"CLIENT", "SETINFO", "FOO", "bar"}, err("ERR unknown CLIENT SETINFO option")},
            {{"CLIENT", "SETINFO", "LIB-NAME"},
             err("ERR wrong number of arguments for 'client|setinfo' command")},
            {{"CLIENT", "KILL"}, err("ERR unknown subcommand for CLIENT")},
            {{"CLIENT", "SETNAME", ""}, ok()},
            {{"CLIENT", "GETNAME"}, null2()},
        });
    // The refused empty LIB-NAME came after the accepted one, so this also shows that it did not
    // clear the stored value.
    EXPECT_EQ(c.lib_name, "redis-py");
    EXPECT_EQ(c.lib_version, "5.0");
}

TEST(ConnectionCommands, ConfigGet) {
    StoreOptions options;
    options.maxmemory = 1048576;
    RespHarness h(options);
    Connection& c = h.connect();
    // The five settings in the order the server lists them. The text holds no header, so the same
    // string serves the RESP2 array and the RESP3 map.
    const std::string all = bulk("databases") + bulk("1") + bulk("appendonly") + bulk("no") + bulk("save") +
                            bulk("") + bulk("maxmemory") + bulk("1048576") + bulk("maxmemory-policy") +
                            bulk("noeviction");
    // Patterns ignore case and may overlap. For save, s* and databases the reply has two pairs,
    // hence array(4): save matches twice but is sent once, and databases comes first because the
    // order is that of the server's list, not of the request.
    run_steps(
        h, c,
        {
            {{"CONFIG", "GET", "*"}, array(10) + all},
            {{"CONFIG", "GET", "MAX*"},
             array(4) + bulk("maxmemory") + bulk("1048576") + bulk("maxmemory-policy") + bulk("noeviction")},
            {{"CONFIG", "GET", "save", "s*", "databases"},
             array(4) + bulk("databases") + bulk("1") + bulk("save") + bulk("")},
            {{"CONFIG", "GET", "nosuch"}, array(0)},
            {{"CONFIG", "GET"}, err("ERR unknown subcommand for CONFIG")},
            {{"CONFIG", "SET", "x", "y"}, err("ERR unknown subcommand for CONFIG")},
        });
    // RESP3 counts pairs where RESP2 counts elements, so the former array(10) becomes %5. With no
    // match the reply is still a map, an empty one.
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"CONFIG", "GET", "*"}), "%5\r\n" + all);
    EXPECT_EQ(h.run(c, {"CONFIG", "GET", "nosuch"}), "%0\r\n");
}

// Builds one COMMAND entry of ten elements: name, arity, one flag, first key, last key, key step,
// one category and three empty arrays. A negative arity is a minimum that includes the name, and a
// last key of -1 means the final argument. For mset with 1, -1, 2, the request MSET a 1 b 2 has
// its keys at positions 1 and 3.
std::string descriptor(std::string_view name, int arity, std::string_view flag, int first, int last, int step,
                       std::string_view category) {
    return array(10) + bulk(name) + integer(arity) + array(1) + bulk(flag) + integer(first) + integer(last) +
           integer(step) + array(1) + bulk(category) + array(0) + array(0) + array(0);
}

TEST(ConnectionCommands, CommandIntrospection) {
    RespHarness h;
    Connection& c = h.connect();
    // Entries come in the order asked, with names in lower case however they were sent. An unknown
    // name takes its place as a null, so the array stays as long as the list of names.
    run_steps(h, c,
              {
                  {{"COMMAND", "INFO", "get", "nosuch"},
                   array(2) + descriptor("get", 2, "readonly", 1, 1, 1, "@read") + null2()},
                  {{"COMMAND", "INFO", "MSET", "ping", "watch", "eval"},
                   array(4) + descriptor("mset", -3, "write", 1, -1, 2, "@write") +
                       descriptor("ping", -1, "fast", 0, 0, 0, "@connection") +
                       descriptor("watch", -2, "fast", 1, -1, 1, "@transaction") +
                       descriptor("eval", -3, "write", 3, -1, 1, "@scripting")},
                  {{"COMMAND", "INFO", "SKELDA.PMA.BLMOVE", "skelda.packed_uuid_float64.zadd", "skelda.load"},
                   array(3) + descriptor("skelda.pma.blmove", 6, "write", 1, 2, 1, "@write") +
                       descriptor("skelda.packed_uuid_float64.zadd", -4, "write", 1, 1, 1, "@write") +
                       descriptor("skelda.load", 2, "write", 0, 0, 0, "@write")},
                  {{"COMMAND", "INFO", "config", "info", "script", "skelda.memory"},
                   array(4) + descriptor("config", -2, "readonly", 0, 0, 0, "@read") +
                       descriptor("info", -1, "readonly", 0, 0, 0, "@read") +
                       descriptor("script", -2, "readonly", 0, 0, 0, "@scripting") +
                       descriptor("skelda.memory", 2, "readonly", 1, 1, 1, "@read")},
                  {{"COMMAND", "COUNT"}, err("ERR unknown subcommand for COMMAND")},
              });
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"COMMAND", "INFO", "nosuch"}), array(1) + null3());

    const std::string all = h.run(c, {"COMMAND"});
    ASSERT_EQ(all.rfind("*394\r\n", 0), 0u);
    // Every descriptor opens with "*10"; count them.
    std::size_t descriptors = 0;
    // The inner arrays of a descriptor have one element or none, so their headers cannot match
    // this pattern. The count therefore checks that the number announced in the header is the
    // number of entries really sent.
    for (std::size_t at = all.find("*10\r\n"); at != std::string::npos; at = all.find("*10\r\n", at + 1)) {
        ++descriptors;
    }
    EXPECT_EQ(descriptors, 394u);
    EXPECT_NE(all.find(descriptor("skelda.packed_int32_float32.zadd", -4, "write", 1, 1, 1, "@write")),
              std::string::npos);
    EXPECT_NE(all.find(descriptor("skelda.bgsave", -1, "readonly", 0, 0, 0, "@read")), std::string::npos);
}

TEST(ConnectionCommands, RoleWithoutHook) {
    RespHarness h;
    Connection& c = h.connect();
    h.store.set_replication_offset(42);
    EXPECT_EQ(h.run(c, {"ROLE"}), array(3) + bulk("master") + integer(42) + array(0));
    // The offset is unsigned but a RESP integer is signed. The largest unsigned value does not fit
    // and must come out capped at INT64_MAX instead of wrapping to -1.
    h.store.set_replication_offset(~0ull);
    EXPECT_EQ(h.run(c, {"ROLE"}), array(3) + bulk("master") + integer(INT64_MAX) + array(0));
    h.server.replica.is_replica = true;
    h.server.replica.replica_source = "tcp://10.0.0.1:6379";
    h.store.set_replication_offset(7);
    struct Case {
        ReplicaState state;
        const char* text;
    };
    // A replica answers with five elements: its role, the source string unsplit, a 0, the link
    // state and the offset. Connecting and reconnecting share one word, so a client cannot tell
    // them apart.
    for (const Case& s :
         {Case{ReplicaState::kLive, "connected"}, Case{ReplicaState::kDegraded, "down"},
          Case{ReplicaState::kConnecting, "connecting"}, Case{ReplicaState::kReconnecting, "connecting"}}) {
        h.server.replica.replica_state = s.state;
        EXPECT_EQ(h.run(c, {"ROLE"}), array(5) + bulk("slave") + bulk("tcp://10.0.0.1:6379") + integer(0) +
                                          bulk(s.text) + integer(7))
            << int(s.state);
    }
}

TEST(ConnectionCommands, RoleHookWritesTheWholeReply) {
    RespHarness h;
    // The hook appends finished protocol bytes, line ending included, and nothing is put around
    // them. It must therefore encode for the version it is handed, which follows the connection at
    // each call, as the switch to RESP3 below shows.
    h.base_options.role_hook = [](void*, std::string& out, resp::Version version) {
        out += version == resp::Version::kResp3 ? "+hooked3\r\n" : "+hooked2\r\n";
    };
    Connection& c = h.connect();
    EXPECT_EQ(h.run(c, {"ROLE"}), simple("hooked2"));
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"ROLE"}), simple("hooked3"));
}

}  // namespace
}  // namespace skelda::core::testing
