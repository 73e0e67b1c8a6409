/*
 * Checks the two parts that transactions rest on: the fixed-size byte buffer that holds queued
 * requests, and the registry that marks a client's state dirty when a watched key changes.
 * Requests are appended as length-prefixed records and read back by walking an offset through the
 * used bytes, with refusal expected on overflow or damage. Registry tests register states for
 * keys, report changes, and look at each state's dirty and registered flags. Both parts also run
 * long random sequences against plain containers, with their invariants checked after each step.
 */
#include "command/transaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core::detail {
namespace {

// The views point into the given strings, so the vector passed in must outlive their use. Callers
// here pass a named vector and not a temporary.
std::vector<std::string_view> views(const std::vector<std::string>& strings) {
    return {strings.begin(), strings.end()};
}

// Reads the records from the start; a successful decode moves offset to the next record, and the
// walk ends at used(). Each record is copied into strings because the argument vector is refilled
// on the next turn.
std::vector<std::vector<std::string>> decode_all(const TransactionBuffer& buffer) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string_view> arguments;
    std::uint64_t offset = 0;
    while (offset < buffer.used()) {
        EXPECT_TRUE(buffer.decode(offset, arguments)) << "at offset " << offset;
        records.emplace_back(arguments.begin(), arguments.end());
    }
    return records;
}

// The constructor itself refuses, so no buffer of capacity 0 comes to exist.
TEST(TransactionBuffer, ZeroCapacityIsRefused) { EXPECT_THROW(TransactionBuffer(0), std::bad_alloc); }

TEST(TransactionBuffer, RecordLayoutAndEmptyArguments) {
    TransactionBuffer buffer(4096);
    const std::vector<std::string> request = {"SET", "", "v"};
    ASSERT_TRUE(buffer.append(views(request)));
    // 8-byte header, then {4-byte length, bytes} per argument.
    EXPECT_EQ(buffer.used(), 8u + (4 + 3) + (4 + 0) + (4 + 1));
    EXPECT_EQ(buffer.count(), 1u);
    // The header is two 32-bit numbers: the length of the whole record, header included, and then
    // the argument count. Here they are 8 + 7 + 4 + 5 = 24 and 3. They are copied out with memcpy,
    // in the machine's own byte order.
    std::uint32_t length, count;
    std::memcpy(&length, buffer.data(), 4);
    std::memcpy(&count, buffer.data() + 4, 4);
    EXPECT_EQ(length, buffer.used());
    EXPECT_EQ(count, 3u);
    const auto records = decode_all(buffer);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], request);  // the empty argument survives
}

TEST(TransactionBuffer, RequestWithoutArgumentsIsAHeaderOnly) {
    TransactionBuffer buffer(4096);
    ASSERT_TRUE(buffer.append({}));
    EXPECT_EQ(buffer.used(), 8u);
    std::uint64_t offset = 0;
    // The old entry shows that decode replaces the contents of the vector and does not add to
    // them.
    std::vector<std::string_view> arguments{"stale"};
    ASSERT_TRUE(buffer.decode(offset, arguments));
    EXPECT_TRUE(arguments.empty());
    EXPECT_EQ(offset, 8u);
}

// An append is all or nothing. After a refusal, used() and count() are unchanged, so the three
// earlier records can still be run through, and clear() makes the full capacity available again.
TEST(TransactionBuffer, OverflowRefusesWholeRecordAndKeepsEarlierOnes) {
    TransactionBuffer buffer(64);
    const std::vector<std::string> small = {"INCR", "a"};  // 8 + 8 + 5 = 21 bytes
    ASSERT_TRUE(buffer.append(views(small)));
    ASSERT_TRUE(buffer.append(views(small)));
    ASSERT_TRUE(buffer.append(views(small)));
    const std::uint64_t used = buffer.used();
    EXPECT_FALSE(buffer.append(views(small)));  // 63 used, 21 more does not fit
    EXPECT_EQ(buffer.used(), used);
    EXPECT_EQ(buffer.count(), 3u);
    const std::vector<std::string> tiny = {};
    EXPECT_FALSE(buffer.append(views(tiny)));  // even 8 bytes do not fit in the last 1
    buffer.check_invariants();
    buffer.clear();
    EXPECT_EQ(buffer.used(), 0u);
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_TRUE(buffer.append(views(small)));
}

// Queued requests can carry passwords, so clear() must zero the bytes and not just reset the
// counters. The used length is saved first because clear() sets it to 0, and the memory stays
// readable afterwards.
TEST(TransactionBuffer, ClearWipesTheUsedBytes) {
    TransactionBuffer buffer(4096);
    const std::vector<std::string> request = {"AUTH", "user", "secret-password"};
    ASSERT_TRUE(buffer.append(views(request)));
    const std::uint64_t used = buffer.used();
    buffer.clear();
    for (std::uint64_t i = 0; i < used; ++i) {
        ASSERT_EQ(buffer.data()[i], 0) << "byte " << i;
    }
}

TEST(TransactionBuffer, DecodeRefusesMalformedRecords) {
    TransactionBuffer buffer(4096);
    const std::vector<std::string> request = {"SET", "key", "value"};
    ASSERT_TRUE(buffer.append(views(request)));
    // data() gives read-only access, so the const is cast away to damage the record in place. The
    // record is 8 + 7 + 7 + 9 = 31 bytes long.
    auto* raw = const_cast<unsigned char*>(buffer.data());
    std::vector<std::string_view> arguments;

    std::uint64_t offset = buffer.used();
    EXPECT_FALSE(buffer.decode(offset, arguments));  // at the end
    // Four bytes read from offset 3 mix the length with the count. On a little-endian machine they
    // are 00 03 00 00, a length of 768, far more than the 28 bytes left.
    offset = 3;
    EXPECT_FALSE(buffer.decode(offset, arguments));  // inside the record
    EXPECT_EQ(offset, 3u);

    // One damaged 32-bit field: where it starts in the record, the value written there, and the
    // text shown on failure.
    struct Corruption {
        std::size_t at;
        std::uint32_t value;
        const char* what;
    };
    const std::uint32_t length = static_cast<std::uint32_t>(buffer.used());
    // Offset 0 is the record length, 4 the argument count and 8 the length of the first argument.
    // A count of 2 would end at byte 22 of 31, so decode must also refuse bytes left over after
    // the last argument.
    const Corruption corruptions[] = {
        {0, 7, "record length below the header"},       {0, length + 1, "record length past the used bytes"},
        {4, 4, "more arguments than the record holds"}, {4, 2, "fewer arguments than the record holds"},
        {8, 1000, "argument length past the record"},
    };
    // The original bytes are put back after each turn, so every case has just one fault. A refused
    // decode must leave the offset where it was and the argument vector empty, so a caller cannot
    // run half a request.
    for (const Corruption& c : corruptions) {
        unsigned char saved[4];
        std::memcpy(saved, raw + c.at, 4);
        std::memcpy(raw + c.at, &c.value, 4);
        offset = 0;
        EXPECT_FALSE(buffer.decode(offset, arguments)) << c.what;
        EXPECT_EQ(offset, 0u) << c.what;
        EXPECT_TRUE(arguments.empty()) << c.what;
        std::memcpy(raw + c.at, saved, 4);
    }
    offset = 0;
    // The restored record decodes again, which shows that the refusals came from the damage alone.
    EXPECT_TRUE(buffer.decode(offset, arguments));
}

// The moved-from buffer has a null data pointer and must refuse appends, since the memory now
// belongs to the new one. The record and its count go along with it.
TEST(TransactionBuffer, MoveTransfersTheMapping) {
    TransactionBuffer a(4096);
    const std::vector<std::string> request = {"PING"};
    ASSERT_TRUE(a.append(views(request)));
    TransactionBuffer b(std::move(a));
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_FALSE(a.append(views(request)));
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(decode_all(b).at(0), request);
}

// A clear comes about once in 50 steps. Records average roughly 215 bytes, so some 38 of them fill
// the 8192 bytes and refusals turn up between clears as well as successes.
TEST(TransactionBuffer, RandomizedAgainstVectorModel) {
    std::mt19937 rng(777);
    TransactionBuffer buffer(8192);
    std::vector<std::vector<std::string>> model;
    std::uint64_t model_used = 0;
    for (int step = 0; step < 3000; ++step) {
        if (rng() % 50 == 0) {
            buffer.clear();
            model.clear();
            model_used = 0;
        } else {
            // Between 0 and 4 arguments of 0 to 199 bytes each, so header-only records and empty
            // arguments occur. The largest record is 8 + 4 * 203 = 820 bytes.
            std::vector<std::string> request(rng() % 5);
            std::uint64_t length = 8;
            for (auto& argument : request) {
                argument.assign(rng() % 200, static_cast<char>('a' + rng() % 26));
                length += 4 + argument.size();
            }
            // The subtraction cannot wrap, because model_used grows only by records that fitted. A
            // record that fills the space exactly is accepted.
            const bool fits = length <= buffer.capacity() - model_used;
            ASSERT_EQ(buffer.append(views(request)), fits) << "step " << step;
            if (fits) {
                model.push_back(request);
                model_used += length;
            }
        }
        buffer.check_invariants();
        ASSERT_EQ(buffer.used(), model_used);
        ASSERT_EQ(buffer.count(), model.size());
    }
    EXPECT_EQ(decode_all(buffer), model);
}

// k1 is listed twice for one state but counts as a single watch, so two distinct keys are
// registered. A change marks only the states that watch that key.
TEST(WatchRegistry, WatchModifiedAndRemove) {
    WatchRegistry registry;
    TransactionState a(4096), b(4096);
    const std::vector<std::string_view> keys_a = {"k1", "k2", "k1"};
    const std::vector<std::string_view> keys_b = {"k2"};
    registry.watch(a, keys_a);
    registry.watch(b, keys_b);
    registry.check_invariants();
    EXPECT_TRUE(a.registered);
    EXPECT_EQ(registry.watched_key_count(), 2u);

    registry.modified("k3");
    EXPECT_FALSE(a.dirty);
    registry.modified("k1");
    EXPECT_TRUE(a.dirty);
    EXPECT_FALSE(b.dirty);

    // Removal drops all of the state's watches and resets both flags, while k2 stays because b
    // still watches it.
    registry.remove(a);
    EXPECT_FALSE(a.dirty);
    EXPECT_FALSE(a.registered);
    EXPECT_EQ(registry.watched_key_count(), 1u);  // k1 went with its only watcher
    EXPECT_FALSE(registry.is_watching(a, "k2"));
    EXPECT_TRUE(registry.is_watching(b, "k2"));

    // Marks the states that are registered at this moment; a has been removed and must stay
    // unmarked.
    registry.modified_all();
    EXPECT_TRUE(b.dirty);
    EXPECT_FALSE(a.dirty);
    registry.remove(b);
    EXPECT_EQ(registry.watched_key_count(), 0u);
    registry.check_invariants();
}

// Removing a state that never watched anything is allowed and still resets its dirty flag, so a
// caller need not check registered first.
TEST(WatchRegistry, RemoveOfUnregisteredStateOnlyClearsDirty) {
    WatchRegistry registry;
    TransactionState a(4096);
    a.dirty = true;
    registry.remove(a);
    EXPECT_FALSE(a.dirty);
    EXPECT_FALSE(a.registered);
}

// The model maps each key to the indexes of the states watching it, beside one dirty flag per
// state.
TEST(WatchRegistry, RandomizedAgainstSetModel) {
    std::mt19937 rng(99);
    WatchRegistry registry;
    // Held by pointer, so each state keeps one address for the whole run.
    std::vector<std::unique_ptr<TransactionState>> states;
    for (int i = 0; i < 6; ++i) states.push_back(std::make_unique<TransactionState>(4096));
    std::map<std::string, std::set<int>> model;
    std::vector<bool> dirty(states.size(), false);
    const std::string names[] = {"a", "b", "c", "d", "", "long-key-name"};
    for (int step = 0; step < 5000; ++step) {
        const int who = static_cast<int>(rng() % states.size());
        switch (rng() % 4) {
            case 0: {
                // Up to three keys, possibly none or the same one twice; the views point into
                // names, which outlives the loop. Watching again adds to the earlier watches and
                // does not replace them.
                std::vector<std::string_view> keys;
                for (unsigned n = rng() % 4; n > 0; --n) keys.push_back(names[rng() % 6]);
                registry.watch(*states[who], keys);
                for (auto key : keys) model[std::string(key)].insert(who);
                break;
            }
            case 1: {
                const std::string& key = names[rng() % 6];
                registry.modified(key);
                // Uses find, because operator[] would add a key without watchers and upset the
                // size comparison below.
                if (auto it = model.find(key); it != model.end()) {
                    for (int s : it->second) dirty[s] = true;
                }
                break;
            }
            case 2:
                registry.remove(*states[who]);
                // A key disappears with its last watcher, as in the registry. The iterator
                // returned by erase is used there because the erased one is no longer valid.
                for (auto it = model.begin(); it != model.end();) {
                    it->second.erase(who);
                    it = it->second.empty() ? model.erase(it) : std::next(it);
                }
                dirty[who] = false;
                break;
            default:
                // Only about one step in 40 marks everyone; otherwise nearly all flags would stay
                // set and hide errors in the marking of single keys.
                if (rng() % 10 == 0) {
                    registry.modified_all();
                    for (auto& [key, watchers] : model) {
                        for (int s : watchers) dirty[s] = true;
                    }
                }
                break;
        }
        registry.check_invariants();
        ASSERT_EQ(registry.watched_key_count(), model.size()) << "step " << step;
        // Compares every state and key after each step, so a change that leaks to another state is
        // caught in the step that caused it.
        for (std::size_t s = 0; s < states.size(); ++s) {
            ASSERT_EQ(states[s]->dirty, dirty[s]) << "state " << s << " step " << step;
            for (const std::string& key : names) {
                const auto it = model.find(key);
                const bool expected = it != model.end() && it->second.count(static_cast<int>(s));
                ASSERT_EQ(registry.is_watching(*states[s], key), expected);
            }
        }
    }
}

// The error is appended to the output as a complete RESP error line, with the capacity written in
// decimal.
TEST(TransactionLimitError, NamesTheCapacity) {
    std::string out;
    append_transaction_limit_error(out, 4096);
    EXPECT_EQ(out, "-ERR transaction exceeds the configured 4096-byte buffer limit\r\n");
}

}  // namespace
}  // namespace skelda::core::detail
