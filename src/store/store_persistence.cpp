// The Store's native snapshots: writing and reading the nine sections, durable snapshot files,
// and the forked children of background saves and streamed snapshots.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>

#include "foundation/member_index.h"
#include "foundation/page_block.h"
#include "foundation/simd.h"
#include "persistence/fd_stream.h"
#include "persistence/snapshot_codec.h"
#include "persistence/snapshot_files.h"
#include "persistence/snapshot_format.h"
#include "persistence/snapshot_paths.h"
#include "store/store.h"
#include "store/ttl_set.h"
#include "types/list/list_snapshot.h"

namespace skelda::core {
namespace {

using snapshot::snapshot_error;

constexpr std::size_t kFileWriteBufferBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxKafkaField = std::uint64_t{1} << 63;

std::uint32_t payload_crc(std::string_view payload) { return simd::checksum(payload); }

// The member-index hash of the probe text; a reader whose hash differs cannot use stored indexes.
std::uint64_t hash_probe() {
    const std::string_view text = snapshot::kProbeText;
    return detail::member_index_hash64(text.data(), text.size());
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_section_header(std::string& out, std::uint32_t type, std::uint32_t flag, std::uint64_t probe) {
    put_u32(out, type);
    put_u32(out, flag);
    put_u64(out, probe);
}

// What one save writes into every section header that carries it: the accelerator choice
// (sorted sets, hashes, lists, sets) and the writer's member-index probe (sorted sets, hashes,
// sets). Taken from the first section that has it; every later one must agree.
struct SharedSectionFields {
    std::optional<std::uint32_t> flag;
    std::optional<std::uint64_t> probe;
};

// A current-version section header: the fixed order, each section once, and the flag and probe
// its writer gives it. A probe unlike this build's own is a file of another build and only
// withdraws the stored indexes; probes that disagree within one file are damage.
void check_section_header(std::uint32_t index, std::uint32_t type, std::uint32_t flag, std::uint64_t probe,
                          SharedSectionFields& shared) {
    if (type < 1 || type > 9) throw snapshot_error(snapshot::kSectionTypeInvalidText);
    if (type != snapshot::kSectionOrder[index]) throw snapshot_error(snapshot::kSectionOrderText);
    auto same = [](auto& first, auto value) {
        if (!first) first = value;
        return *first == value;
    };
    bool flag_ok = false;
    bool probe_ok = false;
    switch (type) {
        case snapshot::kSectionZSet:
        case snapshot::kSectionHash:
        case snapshot::kSectionSet:
            flag_ok = flag <= 1 && same(shared.flag, flag);
            probe_ok = same(shared.probe, probe);
            break;
        case snapshot::kSectionList:
            flag_ok = flag <= 1 && same(shared.flag, flag);
            probe_ok = probe == 0;
            break;
        case snapshot::kSectionMetadata:
            flag_ok = flag == 1;
            probe_ok = probe == 0;
            break;
        default:
            flag_ok = flag == 0;
            probe_ok = probe == 0;
            break;
    }
    if (!flag_ok) throw snapshot_error(snapshot::kSectionFlagText);
    if (!probe_ok) throw snapshot_error(snapshot::kSectionProbeText);
}

}  // namespace

// ---------------------------------------------------------------- writing

void Store::save(std::ostream& out, bool accelerators) const {
    const std::uint64_t probe = hash_probe();
    const std::uint32_t flag = accelerators ? 1 : 0;
    std::string header;
    header.append(snapshot::kMagic, 4);
    put_u32(header, snapshot::kVersion);
    put_u32(header, 0);
    put_u32(header, snapshot::kSectionCount);

    std::string payload;
    snapshot::Writer writer{&payload};
    const std::uint64_t n = keyspace_.size();
    auto emit = [&] { snapshot::write_record(out, payload, payload_crc(payload)); };
    auto each_key = [&](KeyType type, auto&& body) {
        for (std::uint64_t id = 0; id < n; ++id) {
            if (keyspace_.type_at(id) != type) continue;
            payload.clear();
            body(id);
            emit();
        }
    };

    for (const std::uint32_t section : snapshot::kSectionOrder) {
        switch (section) {
            case snapshot::kSectionZSet:
            case snapshot::kSectionHash:
            case snapshot::kSectionSet: put_section_header(header, section, flag, probe); break;
            case snapshot::kSectionList: put_section_header(header, section, flag, 0); break;
            case snapshot::kSectionMetadata: put_section_header(header, section, 1, 0); break;
            default: put_section_header(header, section, 0, 0); break;
        }
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        header.clear();

        switch (section) {
            case snapshot::kSectionZSet:
                each_key(KeyType::zset, [&](std::uint64_t id) {
                    writer.str(keyspace_.key_at(id));
                    detail::zset_in(keyspace_.slot_at(id)).save(writer, accelerators, &zset_options);
                });
                break;
            case snapshot::kSectionPackedZSet:
                each_key(KeyType::packed_zset,
                         [&](std::uint64_t id) { save_packed_zset_payload(id, writer); });
                break;
            case snapshot::kSectionHash:
                each_key(KeyType::hash, [&](std::uint64_t id) {
                    writer.str(keyspace_.key_at(id));
                    save_hash_payload(id, writer, accelerators);
                });
                break;
            case snapshot::kSectionList:
                each_key(KeyType::list, [&](std::uint64_t id) {
                    writer.str(keyspace_.key_at(id));
                    save_list_payload(*list_in(keyspace_.slot_at(id)), writer, accelerators);
                });
                break;
            case snapshot::kSectionSet:
                each_key(KeyType::set, [&](std::uint64_t id) {
                    writer.str(keyspace_.key_at(id));
                    set_in(keyspace_.slot_at(id))->save(writer, accelerators);
                });
                break;
            case snapshot::kSectionArray:
                each_key(KeyType::array, [&](std::uint64_t id) { save_array_payload(id, writer); });
                break;
            case snapshot::kSectionString:
                each_key(KeyType::string, [&](std::uint64_t id) {
                    writer.str(keyspace_.key_at(id));
                    const EncodedStringView value = keyspace_.string_view_of(keyspace_.string_at(id));
                    writer.u32(static_cast<std::uint32_t>(value.size()));
                    value.append_to(payload);
                });
                break;
            case snapshot::kSectionExpiry: {
                const TtlSet::Table& table = ttl_.deadlines();
                for (std::uint64_t slot = 0; slot < table.capacity(); ++slot) {
                    if (!table.is_full(slot)) continue;
                    const auto& entry = table.slot_at(slot);
                    payload.clear();
                    writer.str(keyspace_.key_at(entry.first.value()));
                    writer.u64(entry.second.value());
                    emit();
                }
                break;
            }
            case snapshot::kSectionMetadata:
                payload.clear();
                writer.u8(identity_.present ? 1 : 0);
                writer.bytes(identity_.id.bytes.data(), identity_.id.bytes.size());
                writer.u64(identity_.offset);
                writer.u64(
                    identity_.kafka_offset < 0 ? 0 : static_cast<std::uint64_t>(identity_.kafka_offset) + 1);
                // Appended fields: readers that predate them stop after the Kafka field.
                writer.u8(identity_.digest_known ? 1 : 0);
                writer.u64(identity_.digest_known ? identity_.digest : 0);
                emit();
                break;
            default: break;
        }
        snapshot::write_section_end(out);
    }
    if (!out) throw snapshot_error(snapshot::kWriteFailedText);
}

// ---------------------------------------------------------------- reading

SnapshotLoadResult Store::load_native(std::istream& in) {
    forget_lookup();
    keyspace_.clear();
    ttl_.clear_all();
    value_bytes_ = 0;
    bool identity = identity_.present;
    ReplicationId id_copy = identity_.id;
    std::uint64_t offset_copy = identity_.offset;
    std::int64_t kafka_copy = identity_.kafka_offset;
    bool digest_known_copy = identity_.digest_known;
    std::uint64_t digest_copy = identity_.digest;

    SnapshotLoadResult result;
    try {
        char head[snapshot::kFileHeaderBytes];
        in.read(head, sizeof head);
        if (in.gcount() != static_cast<std::streamsize>(sizeof head)) snapshot::throw_truncated();
        if (std::memcmp(head, snapshot::kMagic, 4) != 0) throw snapshot_error(snapshot::kNotSnapshotText);
        snapshot::Reader header(head, head + sizeof head);
        header.u32();
        const std::uint32_t version = header.u32();
        if (version < 2 || version > snapshot::kVersion)
            throw snapshot_error(snapshot::kUnsupportedVersionText);
        header.u32();
        const std::uint32_t sections = header.u32();
        // The current version always has all nine sections; damage to the count must not end
        // the load early with keys silently missing.
        const bool strict = version == snapshot::kVersion;
        if (strict && sections != snapshot::kSectionCount)
            throw snapshot_error(snapshot::kSectionCountInvalidText);

        const std::uint64_t probe = hash_probe();
        SharedSectionFields shared;
        std::uint64_t metadata_records = 0;
        std::string payload;
        auto refuse_duplicate = [&](std::string_view key) {
            if (keyspace_.find_id(key)) throw snapshot_error(snapshot::kDuplicateKeyText);
        };
        for (std::uint32_t s = 0; s < sections; ++s) {
            char sh[snapshot::kSectionHeaderBytes];
            in.read(sh, sizeof sh);
            if (in.gcount() != static_cast<std::streamsize>(sizeof sh)) snapshot::throw_truncated();
            snapshot::Reader sr(sh, sh + sizeof sh);
            const std::uint32_t type = sr.u32();
            const std::uint32_t flag = sr.u32();
            const std::uint64_t section_probe = sr.u64();
            if (strict) check_section_header(s, type, flag, section_probe, shared);
            const bool indexes_allowed = flag == 1 && section_probe == probe;

            for (;;) {
                const snapshot::RecordRead read = snapshot::read_record(in, payload, &payload_crc);
                if (read == snapshot::RecordRead::kSectionEnd) break;
                if (read == snapshot::RecordRead::kIgnored) {
                    if (strict) throw snapshot_error(snapshot::kRecordMarkerInvalidText);
                    continue;
                }
                snapshot::Reader r(payload);
                switch (type) {
                    case snapshot::kSectionZSet: {
                        const std::string_view key = r.str();
                        refuse_duplicate(key);
                        ZSet set = ZSet::load(r, indexes_allowed, &zset_options);
                        result.accelerated |= indexes_allowed;
                        const std::uint64_t members = set.size();
                        KeyObjectSlot built{};
                        detail::construct_zset_in(built, std::move(set));
                        keyspace_.place_value(key, KeyType::zset, built);
                        result.members += members;
                        ++result.keys;
                        break;
                    }
                    case snapshot::kSectionPackedZSet:
                        load_packed_zset_payload(payload, result.keys, result.members);
                        break;
                    case snapshot::kSectionString: {
                        const std::string_view key = r.str();
                        const std::string_view value = r.str();
                        // One index lookup per key: a key that did not add an id was there
                        // already (the load then fails and is cleared as a whole).
                        const std::uint64_t before = keyspace_.size();
                        keyspace_.set_string(key, value);
                        if (keyspace_.size() == before) throw snapshot_error(snapshot::kDuplicateKeyText);
                        ++result.keys;
                        break;
                    }
                    case snapshot::kSectionHash: {
                        const std::string_view key = r.str();
                        refuse_duplicate(key);
                        load_hash_payload(key, r, indexes_allowed, version > 2);
                        result.accelerated |= indexes_allowed;
                        result.members += find_hash(key)->size();
                        ++result.keys;
                        break;
                    }
                    case snapshot::kSectionList: {
                        const std::string_view key = r.str();
                        refuse_duplicate(key);
                        bool created = false;
                        List& list = get_or_create_list(key, std::nullopt, created);
                        const std::uint64_t before = list_value_bytes(list);
                        bool accelerated = false;
                        const std::uint64_t count = load_list_payload(r, flag == 1, list, accelerated);
                        if (count == 0) {
                            erase_key(key);  // an empty list is no key
                            break;
                        }
                        keyspace_.note_value_bytes(before, list_value_bytes(list));
                        result.accelerated |= accelerated;
                        result.members += count;
                        ++result.keys;
                        break;
                    }
                    case snapshot::kSectionSet: {
                        const std::string_view key = r.str();
                        refuse_duplicate(key);
                        std::unique_ptr<Set> set = Set::load(r, indexes_allowed, *keyspace_.set_options());
                        result.accelerated |= indexes_allowed;
                        result.members += set->size();
                        place_loaded_set(key, std::move(set));
                        ++result.keys;
                        break;
                    }
                    case snapshot::kSectionArray: {
                        snapshot::Reader peek = r;
                        refuse_duplicate(peek.str());
                        load_array_payload(payload, result.keys, result.members);
                        break;
                    }
                    case snapshot::kSectionExpiry: {
                        const std::string_view key = r.str();
                        const std::uint64_t deadline = r.u64();
                        // The TTL set keeps 48 bits; a larger deadline is damage, not a far future.
                        if (deadline > kMaxDeadlineMs) throw snapshot_error(snapshot::kExpiryOutOfRangeText);
                        const auto key_id = keyspace_.find_id(key);
                        if (!key_id) break;
                        if (deadline > now_ms()) {
                            ttl_.set(*key_id, deadline);
                        } else {
                            ttl_.clear(*key_id);
                            erase_keyspace_at(*key_id);
                            if (result.keys != 0) --result.keys;
                        }
                        break;
                    }
                    case snapshot::kSectionMetadata: {
                        ++metadata_records;
                        r.need(1);
                        const bool has = *r.cur++ != 0;
                        const std::string_view id_bytes = r.bytes(16);
                        const std::uint64_t offset = r.u64();
                        const std::uint64_t kafka = r.u64();
                        if (kafka > kMaxKafkaField) throw snapshot_error(snapshot::kKafkaOffsetText);
                        ReplicationId id;
                        std::memcpy(id.bytes.data(), id_bytes.data(), 16);
                        if (has && id == ReplicationId{})
                            throw snapshot_error(snapshot::kEmptyReplicationIdText);
                        identity = has;
                        id_copy = id;
                        offset_copy = offset;
                        kafka_copy = static_cast<std::int64_t>(kafka - 1);
                        if (kafka == 0) kafka_copy = -1;
                        // A record written before the history digest existed ends here.
                        digest_known_copy = false;
                        digest_copy = 0;
                        if (r.remaining() != 0) {
                            digest_known_copy = r.u8() != 0;
                            const std::uint64_t digest = r.u64();
                            if (digest_known_copy) digest_copy = digest;
                        }
                        break;
                    }
                    default: break;  // an unknown section of an older version: verified and skipped
                }
            }
        }
        if (strict && metadata_records != 1) throw snapshot_error(snapshot::kMetadataCountText);
    } catch (...) {
        forget_lookup();
        keyspace_.clear();
        ttl_.clear_all();
        value_bytes_ = 0;
        throw;
    }
    identity_ =
        ReplicationIdentity{id_copy, offset_copy, kafka_copy, identity, digest_copy, digest_known_copy};
    // Loaded data is written on by a new writer: what it adds is another history than whatever
    // another copy of the same snapshot adds.
    replication_writer_ = make_replication_writer();
    return result;
}

void Store::swap_contents(Store& staged) noexcept {
    forget_lookup();
    staged.forget_lookup();
    keyspace_.swap_contents(staged.keyspace_);
    ttl_.swap(staged.ttl_);
    std::swap(value_bytes_, staged.value_bytes_);
    // Each store's arenas now hold the other's hashes: each hash moves to its new owner's context.
    adopt_hash_context(&staged.hash_context());
    staged.adopt_hash_context(&hash_context());
}

// ---------------------------------------------------------------- files

bool Store::write_snapshot_file(int fd, bool accelerators) const {
    bool ok = false;
    {
        FdOutputStreambuf buffer(fd, kFileWriteBufferBytes);
        std::ostream stream(&buffer);
        try {
            save(stream, accelerators);
            stream.flush();
            ok = stream.good();
        } catch (...) {
            ok = false;
        }
    }
    return ok && ::fsync(fd) == 0;
}

bool Store::save_to_file(const std::string& path, bool accelerators) const {
    std::optional<SnapshotTemporary> temporary = SnapshotTemporary::create(path);
    if (!temporary) return false;
    if (!write_snapshot_file(temporary->fd(), accelerators)) return false;  // the temporary goes
    return temporary->install();
}

}  // namespace skelda::core
