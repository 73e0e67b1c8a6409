// The array commands through the request parser, the execution frame and the Store, compared
// byte for byte in RESP2 and RESP3: replies, argument errors that change nothing, refusals of the
// array replied with their text, implementation prefixes, WATCH, SKELDA.MEMORY, COPY and TYPE.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

// Error texts are compared word for word, so a changed message in the server needs the same change
// here.
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
// Real-time arrays with the default options take indexes up to 16777215; 16777216 gives this
// error.
const std::string kRtCapacity =
    "ERR array index exceeds fixed RT capacity (raise --array-slice-slots / --array-initial-depth)";
const std::string kTooLarge =
    "ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values";
const std::string kOom = "OOM command not allowed when used memory exceeds 'maxmemory'.";

// The test's steps share one store and one connection, so a step depends on the keys that earlier
// steps left behind.
class ArrayCommands : public ::testing::Test {
protected:
    // After each test the store checks its own structure, and the running memory count must equal
    // the total of a full report. A command that miscounts memory fails here even if its replies
    // were right.
    void TearDown() override {
        h.store.check_invariants();
        EXPECT_EQ(h.store.tracked_usage(), h.store.memory_report().total);
    }
    // h is declared before c because members are initialised in declaration order and c is bound
    // by calling h.connect().
    RespHarness h;
    Connection& c = h.connect();
};

// ARSET writes its values to consecutive indexes: from 5, the values a, b and c go to 5, 6 and 7.
// The length is then 8, the highest index plus one, while the count is 3. Gaps read as null, and a
// missing key reads as an array without elements.
TEST_F(ArrayCommands, ReadsAndWrites) {
    // A bad index is an error even when the key is missing. ARMSET with index 1 given twice
    // replies 2, the number of pairs, and the later value b wins. Index 2^63 - 1 may be read,
    // though it can hold nothing, and 2^63 is no longer an integer for these commands. SCAN leaves
    // out the string key s.
    run_steps(h, c,
              {
                  {{"ARGET", "k", "0"}, null2()},
                  {{"ARGET", "k", "-1"}, err(kNotInteger)},
                  {{"ARLEN", "k"}, integer(0)},
                  {{"ARCOUNT", "k"}, integer(0)},
                  {{"ARNEXT", "k"}, integer(0)},
                  {{"ARSET", "k", "5", "a", "b", "c"}, integer(3)},
                  {{"ARLEN", "k"}, integer(8)},
                  {{"ARCOUNT", "k"}, integer(3)},
                  {{"ARGET", "k", "6"}, bulk("b")},
                  {{"ARGET", "k", "4"}, null2()},
                  {{"ARMGET", "k", "4", "5", "7", "9223372036854775807"},
                   array(4) + null2() + bulk("a") + bulk("c") + null2()},
                  {{"ARMGET", "k", "1", "x", "2"}, err(kNotInteger)},
                  {{"ARMGET", "missing", "1", "2"}, array(2) + null2() + null2()},
                  {{"ARMSET", "k", "1", "a", "1", "b"}, integer(2)},
                  {{"ARGET", "k", "1"}, bulk("b")},
                  {{"ARSET", "k", "0", "", "12345", "-7"}, integer(3)},
                  {{"ARMGET", "k", "0", "1", "2"}, array(3) + bulk("") + bulk("12345") + bulk("-7")},
                  {{"TYPE", "k"}, simple("array")},
                  {{"ARSET", "n", "9223372036854775806", "top"}, integer(1)},
                  {{"ARGET", "n", "9223372036854775806"}, bulk("top")},
                  {{"ARGET", "n", "9223372036854775807"}, null2()},
                  {{"ARGET", "n", "9223372036854775808"}, err(kNotInteger)},
                  {{"SET", "s", "v"}, ok()},
                  {{"SCAN", "0", "TYPE", "array"}, array(2) + bulk("0") + array(2) + bulk("k") + bulk("n")},
              });
}

TEST_F(ArrayCommands, ArgumentErrorsChangeNothing) {
    // 70,000 bytes is over the 65,535-byte limit on an encoded value.
    const std::string big(70000, 'x');
    // In several steps a valid value comes before the bad argument, so the EXISTS reply of 0 shows
    // that arguments are checked before anything is written. ARRESERVE takes the highest index,
    // the number of values and the number of value bytes; a count of 0, a count of 4294967295 and
    // a byte size of 4294967296 are refused as out of range.
    run_steps(h, c,
              {
                  {{"ARSET", "k", "-1", "a"}, err(kNotInteger)},
                  {{"ARSET", "k", "x", "a"}, err(kNotInteger)},
                  {{"ARSET", "k", "1", "a", big}, err(kTooLarge)},
                  {{"ARMSET", "k", "1", "a", "x", "b"}, err(kNotInteger)},
                  {{"ARMSET", "k", "1", "a", "2", big}, err(kTooLarge)},
                  {{"ARINSERT", "k", "a", big}, err(kTooLarge)},
                  {{"ARSEEK", "k", "-3"}, err(kNotInteger)},
                  {{"SKELDA.RT.ARRESERVE", "k", "100", "0", "10"}, err(kNotInteger)},
                  {{"SKELDA.RT.ARRESERVE", "k", "100", "1", "4294967296"}, err(kNotInteger)},
                  {{"SKELDA.RT.ARRESERVE", "k", "100", "4294967295", "1"}, err(kNotInteger)},
                  {{"SKELDA.RT.ARRESERVE", "k", "-1", "1", "1"}, err(kNotInteger)},
                  {{"EXISTS", "k"}, integer(0)},
                  // Arity errors: fixed names, or the name as sent for the three one-key readers.
                  {{"skelda.rt.ARSET", "k", "1"}, err("ERR wrong number of arguments for 'arset' command")},
                  {{"ARMSET", "k", "1", "a", "2"}, err("ERR wrong number of arguments for 'armset' command")},
                  {{"skelda.classic.arlen"},
                   err("ERR wrong number of arguments for 'skelda.classic.arlen' command")},
                  {{"SKELDA.RT.ARRESERVE", "k", "1", "1"},
                   err("ERR wrong number of arguments for 'skelda.rt.arreserve' command")},
                  {{"ARDEL", "k"}, err("ERR wrong number of arguments for 'ardel' command")},
              });
}

// An element may sit no higher than 2^63 - 2, so that the length (highest + 1) and the insert
// cursor after it are positive 64-bit integers; a write that would pass that is refused whole.
TEST_F(ArrayCommands, WritesStayWhereLengthsAndCursorsCanBeReplied) {
    // A separate text from kNotInteger: the index parses as a number, but the write may not go
    // there.
    const std::string kPast = "ERR array index out of range";
    // Three values from 2^63 - 3 would need 2^63 - 3, 2^63 - 2 and 2^63 - 1. The last is too high,
    // so index 2^63 - 3 stays null as well. ARINSERT follows the same rule: with the cursor at
    // 2^63 - 2 two values are refused and the cursor stays, then one value fits and moves it to
    // 2^63 - 1. The cursor may rest there, but a further insert fails.
    run_steps(h, c,
              {
                  {{"ARSET", "n", "9223372036854775807", "v"}, err(kPast)},
                  {{"EXISTS", "n"}, integer(0)},
                  {{"ARSET", "n", "9223372036854775806", "v"}, integer(1)},
                  {{"ARLEN", "n"}, integer(std::numeric_limits<std::int64_t>::max())},
                  {{"ARSET", "n", "9223372036854775805", "a", "b", "c"}, err(kPast)},
                  {{"ARGET", "n", "9223372036854775805"}, null2()},
                  {{"ARMSET", "n", "1", "a", "9223372036854775807", "b"}, err(kPast)},
                  {{"ARGET", "n", "1"}, null2()},
                  {{"ARCOUNT", "n"}, integer(1)},
                  {{"ARSEEK", "m", "9223372036854775806"}, integer(1)},
                  {{"ARINSERT", "m", "a", "b"}, err(kPast)},
                  {{"ARCOUNT", "m"}, integer(0)},
                  {{"ARINSERT", "m", "a"}, integer(9223372036854775806)},
                  {{"ARNEXT", "m"}, integer(std::numeric_limits<std::int64_t>::max())},
                  {{"ARLEN", "m"}, integer(std::numeric_limits<std::int64_t>::max())},
                  {{"ARINSERT", "m", "b"}, err(kPast)},
                  {{"ARNEXT", "m"}, integer(std::numeric_limits<std::int64_t>::max())},
                  {{"ARCOUNT", "m"}, integer(1)},
                  {{"ARSEEK", "m", "9223372036854775807"}, integer(1)},
                  {{"ARINSERT", "m", "c"}, err(kPast)},
                  {{"ARGET", "m", "9223372036854775807"}, null2()},
                  // The three one-key readers quote the name as sent, lower-cased.
                  {{"SKELDA.RT.ARLEN"}, err("ERR wrong number of arguments for 'skelda.rt.arlen' command")},
                  {{"ArCount", "a", "b"}, err("ERR wrong number of arguments for 'arcount' command")},
                  {{"SKELDA.CLASSIC.ARNEXT"},
                   err("ERR wrong number of arguments for 'skelda.classic.arnext' command")},
              });
}

// Indexes are parsed in full before the first deletion, so a bad last index leaves both elements
// in place and does not trip a WATCH on the key. A tripped watch would make EXEC reply null
// instead of an array.
TEST_F(ArrayCommands, ArdelChecksEveryIndexBeforeDeletingAny) {
    // ARSEEK alone creates an array that has a cursor and no elements. ARDEL on it deletes nothing
    // and replies 0, yet it finds the array empty and removes the key.
    run_steps(h, c,
              {
                  {{"ARDEL", "missing", "x"}, integer(0)},  // no array: the indexes are not examined
                  {{"ARSET", "k", "1", "a", "b"}, integer(2)},
                  {{"WATCH", "k"}, ok()},
                  {{"ARDEL", "k", "1", "2", "x"}, err(kNotInteger)},
                  {{"ARCOUNT", "k"}, integer(2)},
                  {{"MULTI"}, ok()},
                  {{"ARCOUNT", "k"}, simple("QUEUED")},
                  {{"EXEC"}, array(1) + integer(2)},  // nothing changed, so the watch held
                  {{"ARDEL", "k", "1", "7"}, integer(1)},
                  {{"ARDEL", "k", "2"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},  // the emptied array went with its key
                  {{"ARSEEK", "s", "10"}, integer(1)},
                  {{"TYPE", "s"}, simple("array")},
                  {{"ARDEL", "s", "3"}, integer(0)},
                  {{"EXISTS", "s"}, integer(0)},
              });
}

// ARINSERT writes at the cursor and replies with the index of its first value: with the cursor at
// 10, a goes to 10 and b to 11, the reply is 10 and the cursor becomes 12. Moving the cursor does
// not change the length, which depends on stored elements.
TEST_F(ArrayCommands, CursorAndInsert) {
    // After the seek back to 11, c replaces b. The count therefore stays 2 while the cursor moves
    // on to 12 again.
    run_steps(h, c,
              {
                  {{"ARINSERT", "n", "x"}, integer(0)},
                  {{"ARSEEK", "k", "10"}, integer(1)},
                  {{"ARNEXT", "k"}, integer(10)},
                  {{"ARLEN", "k"}, integer(0)},
                  {{"ARINSERT", "k", "a", "b"}, integer(10)},
                  {{"ARGET", "k", "11"}, bulk("b")},
                  {{"ARNEXT", "k"}, integer(12)},
                  {{"ARSEEK", "k", "11"}, integer(1)},
                  {{"ARINSERT", "k", "c"}, integer(11)},  // overwrites and still advances
                  {{"ARCOUNT", "k"}, integer(2)},
                  {{"ARNEXT", "k"}, integer(12)},
              });
}

// The capacity limit of a real-time array is met while values are being written, unlike the 2^63 -
// 2 limit, which is checked first. From 16777214, a and b land on 16777214 and 16777215, c is
// refused, and the count is 2.
TEST_F(ArrayCommands, RealtimeRefusalsAndPrefixes) {
    // The reservation "100 2 65536" allows indexes up to 100, two values and 65,536 value bytes.
    // Index 101 therefore fails on the range and a third value fails on the capacity, with the
    // first two kept. COPY carries the reservation over, which is why q2 cannot be reserved again.
    // ARRESERVE does not convert an existing classic array, whatever its prefix.
    run_steps(h, c,
              {
                  {{"SKELDA.RT.ARSET", "r", "16777216", "v"}, err(kRtCapacity)},
                  {{"EXISTS", "r"}, integer(0)},  // a refused write leaves no empty array behind
                  {{"SKELDA.RT.ARSET", "r", "16777214", "a", "b", "c"}, err(kRtCapacity)},
                  {{"ARCOUNT", "r"}, integer(2)},  // the values before the refusal stay
                  // The prefix only chooses the kind of a new array: this one stays real-time.
                  {{"SKELDA.CLASSIC.ARSET", "r", "16777216", "v"}, err(kRtCapacity)},
                  {{"SKELDA.CLASSIC.ARSET", "c", "16777216", "v"}, integer(1)},
                  {{"SKELDA.RT.ARRESERVE", "c", "10", "1", "10"}, err("ERR ARRESERVE requires an RT array")},
                  {{"ARCOUNT", "c"}, integer(1)},
                  {{"SKELDA.RT.ARRESERVE", "new", "16777216", "1", "10"},
                   err("ERR RT array reservation exceeds fixed index capacity")},
                  {{"EXISTS", "new"}, integer(0)},
                  {{"SKELDA.RT.ARRESERVE", "q", "100", "2", "65536"}, integer(1)},
                  {{"SKELDA.RT.ARRESERVE", "q", "100", "2", "65536"},
                   err("ERR ARRESERVE requires an unreserved RT array")},
                  {{"ARSET", "q", "101", "v"}, err("ERR RT array reserved index range exhausted")},
                  {{"ARSET", "q", "1", "a", "b", "c"}, err("ERR RT array reserved value capacity exhausted")},
                  {{"ARMGET", "q", "1", "2", "3"}, array(3) + bulk("a") + bulk("b") + null2()},
                  {{"ARDEL", "q", "1", "2"}, integer(2)},
                  {{"TYPE", "q"}, simple("array")},  // reserved: the key stays while empty
                  {{"COPY", "q", "q2"}, integer(1)},
                  {{"SKELDA.RT.ARRESERVE", "q2", "100", "2", "65536"},
                   err("ERR ARRESERVE requires an unreserved RT array")},
                  {{"SET", "s", "v"}, ok()},
                  {{"ARGET", "s", "0"}, err(kWrongType)},
                  {{"ARSET", "s", "0", "v"}, err(kWrongType)},
                  {{"ARLEN", "s"}, err(kWrongType)},
              });
}

// With realtime_arrays set, a plain ARSET makes a real-time array. The refused write must leave no
// key behind, or the classic ARSET that follows would meet a real-time array and fail too.
TEST_F(ArrayCommands, DefaultImplementationFromTheOptions) {
    StoreOptions o;
    o.realtime_arrays = true;
    // This harness has its own store; the fixture's teardown checks look at h alone.
    RespHarness rt(o);
    Connection& rc = rt.connect();
    run_steps(rt, rc,
              {
                  {{"ARSET", "k", "16777216", "v"}, err(kRtCapacity)},
                  {{"SKELDA.CLASSIC.ARSET", "k", "16777216", "v"}, integer(1)},
              });
}

TEST_F(ArrayCommands, Resp3NullsAndMemoryReport) {
    // The protocol version belongs to the connection, and changing it changes how nulls and maps
    // are encoded from the next reply on.
    c.version = resp::Version::kResp3;
    run_steps(h, c,
              {
                  {{"ARGET", "k", "0"}, null3()},
                  {{"ARSET", "k", "2", "v"}, integer(1)},
                  {{"ARMGET", "k", "1", "2"}, array(2) + null3() + bulk("v")},
                  {{"SKELDA.MEMORY", "missing"}, null3()},
              });
    const std::string report = h.run(c, {"SKELDA.MEMORY", "k"});
    // Three sizes depend on how the store allocates, so their expected values come from the store
    // itself; the others are fixed by the single element.
    const auto s = *h.store.array_memory_stats("k");
    // The order matters, because the pairs are joined into one reply and compared as a whole. The
    // element at index 2 gives a logical length of 3.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"implementation", "classic"},
        {"element_count", "1"},
        {"logical_length", "3"},
        {"slice_count", "1"},
        {"sparse_slices", "1"},
        {"dense_slices", "0"},
        {"directory_depth", "1"},
        {"directory_nodes", "1"},
        {"value_live_bytes", "2"},
        {"value_dead_bytes", "0"},
        {"value_allocated_bytes", std::to_string(s.value_allocated_bytes)},
        {"leaf_table_bytes", std::to_string(s.leaf_table_bytes)},
        {"realtime_reserved", "0"},
        {"reserved_max_index", "0"},
        {"reserved_value_capacity", "0"},
        {"reserved_value_bytes", "0"},
        {"total_allocated_bytes", std::to_string(s.total_allocated_bytes)},
    };
    // RESP3 sends a map whose header gives the number of pairs, 17. A field added to the report
    // changes this number and the flat RESP2 count of 34 below.
    std::string expected = "%17\r\n";
    for (const auto& [name, value] : pairs) expected += bulk(name) + bulk(value);
    EXPECT_EQ(report, expected);
    c.version = resp::Version::kResp2;
    // RESP2 has no map type, so names and values follow each other in an array of 2 * 17 = 34
    // items. The beginning is enough here, since the fields were compared above.
    const std::string head = array(34) + bulk("implementation") + bulk("classic");
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "k"}).substr(0, head.size()), head);
}

TEST_F(ArrayCommands, MemoryCeilingRefusesAndLeavesNoKey) {
    h.store.memory_ceiling().limit = h.store.tracked_usage() + 1;  // no room for anything more
    // Both ways of creating an array are tried. EXISTS counts the keys it finds, so one reply of 0
    // covers k and r.
    run_steps(h, c,
              {
                  {{"ARSET", "k", "1", "v"}, err(kOom)},
                  {{"SKELDA.RT.ARRESERVE", "r", "10", "1", "10"}, err(kOom)},
                  {{"EXISTS", "k", "r"}, integer(0)},
              });
    h.store.memory_ceiling().limit = 0;
}

}  // namespace
}  // namespace skelda::core::testing
