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
#include "persistence/codec/fd_stream.h"
#include "persistence/codec/snapshot_codec.h"
#include "persistence/codec/snapshot_files.h"
#include "persistence/codec/snapshot_format.h"
#include "persistence/codec/snapshot_paths.h"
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

namespace {

// Writes one snapshot through the Store's public reads: the file header, then per section its
// header, one record per key of the section's type (per deadline for the expiries, one for the
// metadata) and the section's end.
class SnapshotSectionWriter {
public:
    SnapshotSectionWriter(const Store& store, std::ostream& out, bool accelerators)
        : store_(store),
          keyspace_(store.keyspace()),
          out_(out),
          accelerators_(accelerators),
          flag_(accelerators ? 1 : 0),
          probe_(hash_probe()) {
        // The file header goes out with the first section's header.
        header_.append(snapshot::kMagic, 4);
        put_u32(header_, snapshot::kVersion);
        put_u32(header_, 0);
        put_u32(header_, snapshot::kSectionCount);
    }

    void write(std::uint32_t section) {
        write_header(section);
        write_records(section);
        snapshot::write_section_end(out_);
    }

private:
    void write_header(std::uint32_t section) {
        switch (section) {
            case snapshot::kSectionZSet:
            case snapshot::kSectionHash:
            case snapshot::kSectionSet: put_section_header(header_, section, flag_, probe_); break;
            case snapshot::kSectionList: put_section_header(header_, section, flag_, 0); break;
            case snapshot::kSectionMetadata: put_section_header(header_, section, 1, 0); break;
            default: put_section_header(header_, section, 0, 0); break;
        }
        out_.write(header_.data(), static_cast<std::streamsize>(header_.size()));
        header_.clear();
    }

    void write_records(std::uint32_t section) {
        switch (section) {
            case snapshot::kSectionZSet:
                each_key(KeyType::zset, [&](std::uint64_t id) {
                    writer_.str(keyspace_.key_at(id));
                    detail::zset_in(keyspace_.slot_at(id)).save(writer_, accelerators_, &store_.zset_options);
                });
                break;
            case snapshot::kSectionPackedZSet:
                each_key(KeyType::packed_zset,
                         [&](std::uint64_t id) { store_.save_packed_zset_payload(id, writer_); });
                break;
            case snapshot::kSectionHash:
                each_key(KeyType::hash, [&](std::uint64_t id) {
                    writer_.str(keyspace_.key_at(id));
                    store_.save_hash_payload(id, writer_, accelerators_);
                });
                break;
            case snapshot::kSectionList:
                each_key(KeyType::list, [&](std::uint64_t id) {
                    writer_.str(keyspace_.key_at(id));
                    save_list_payload(*Store::list_in(keyspace_.slot_at(id)), writer_, accelerators_);
                });
                break;
            case snapshot::kSectionSet:
                each_key(KeyType::set, [&](std::uint64_t id) {
                    writer_.str(keyspace_.key_at(id));
                    Store::set_in(keyspace_.slot_at(id))->save(writer_, accelerators_);
                });
                break;
            case snapshot::kSectionArray:
                each_key(KeyType::array, [&](std::uint64_t id) { store_.save_array_payload(id, writer_); });
                break;
            case snapshot::kSectionString:
                each_key(KeyType::string, [&](std::uint64_t id) {
                    writer_.str(keyspace_.key_at(id));
                    const EncodedStringView value = keyspace_.string_view_of(keyspace_.string_at(id));
                    writer_.u32(static_cast<std::uint32_t>(value.size()));
                    value.append_to(payload_);
                });
                break;
            case snapshot::kSectionExpiry: write_expiries(); break;
            case snapshot::kSectionMetadata: write_metadata(); break;
            default: break;
        }
    }

    void emit() { snapshot::write_record(out_, payload_, payload_crc(payload_)); }

    template <class Body>
    void each_key(KeyType type, Body&& body) {
        const std::uint64_t n = keyspace_.size();
        for (std::uint64_t id = 0; id < n; ++id) {
            if (keyspace_.type_at(id) != type) continue;
            payload_.clear();
            body(id);
            emit();
        }
    }

    void write_expiries() {
        // The table's iteration also covers the entries a growth has not moved yet.
        for (const auto& entry : store_.ttl().deadlines()) {
            payload_.clear();
            writer_.str(keyspace_.key_at(entry.first.value()));
            writer_.u64(entry.second.value());
            emit();
        }
    }

    void write_metadata() {
        const ReplicationIdentity& identity = store_.replication_identity();
        payload_.clear();
        writer_.u8(identity.present ? 1 : 0);
        writer_.bytes(identity.id.bytes.data(), identity.id.bytes.size());
        writer_.u64(identity.offset);
        writer_.u64(identity.kafka_offset < 0 ? 0 : static_cast<std::uint64_t>(identity.kafka_offset) + 1);
        // Appended fields: readers that predate them stop after the Kafka field.
        writer_.u8(identity.digest_known ? 1 : 0);
        writer_.u64(identity.digest_known ? identity.digest : 0);
        emit();
    }

    const Store& store_;
    const Keyspace& keyspace_;
    std::ostream& out_;
    const bool accelerators_;
    const std::uint32_t flag_;
    const std::uint64_t probe_;
    std::string header_;
    std::string payload_;
    snapshot::Writer writer_{&payload_};
};

}  // namespace

void Store::save(std::ostream& out, bool accelerators) const {
    SnapshotSectionWriter sections(*this, out, accelerators);
    for (const std::uint32_t section : snapshot::kSectionOrder) sections.write(section);
    if (!out) throw snapshot_error(snapshot::kWriteFailedText);
}

// ---------------------------------------------------------------- reading

namespace detail {

// One native load into a Store that load_native has emptied: the file header, then each
// section's records, one function per section kind. The identity the metadata section names is
// held here; load_native puts it in place only once the whole file has been read.
class NativeSnapshotLoader {
public:
    NativeSnapshotLoader(Store& store, std::istream& in)
        : identity(store.identity_), store_(store), in_(in), probe_(hash_probe()) {}

    // Throws snapshot::snapshot_error for a damaged or unsupported file, leaving what it placed.
    void read() {
        read_file_header();
        for (std::uint32_t s = 0; s < sections_; ++s) read_section(s);
        if (strict_ && metadata_records_ != 1) throw snapshot_error(snapshot::kMetadataCountText);
    }

    SnapshotLoadResult result;
    ReplicationIdentity identity;

private:
    void read_file_header();
    void read_section(std::uint32_t index);
    void load_record(std::uint32_t type, bool accelerators, bool indexes_allowed, snapshot::Reader& r);
    void load_zset(snapshot::Reader& r, bool indexes_allowed);
    void load_string(snapshot::Reader& r);
    void load_hash(snapshot::Reader& r, bool indexes_allowed);
    void load_list(snapshot::Reader& r, bool accelerators);
    void load_set(snapshot::Reader& r, bool indexes_allowed);
    void load_array(snapshot::Reader& r);
    void load_expiry(snapshot::Reader& r);
    void load_metadata(snapshot::Reader& r);
    void refuse_duplicate(std::string_view key) const {
        if (store_.keyspace_.find_id(key)) throw snapshot_error(snapshot::kDuplicateKeyText);
    }

    Store& store_;
    std::istream& in_;
    const std::uint64_t probe_;
    std::uint32_t version_ = 0;
    std::uint32_t sections_ = 0;
    // The current version always has all nine sections; damage to the count must not end the
    // load early with keys silently missing.
    bool strict_ = false;
    SharedSectionFields shared_;
    std::uint64_t metadata_records_ = 0;
    std::string payload_;
};

void NativeSnapshotLoader::read_file_header() {
    char head[snapshot::kFileHeaderBytes];
    in_.read(head, sizeof head);
    if (in_.gcount() != static_cast<std::streamsize>(sizeof head)) snapshot::throw_truncated();
    if (std::memcmp(head, snapshot::kMagic, 4) != 0) throw snapshot_error(snapshot::kNotSnapshotText);
    snapshot::Reader header(head, head + sizeof head);
    header.u32();
    version_ = header.u32();
    if (version_ < 2 || version_ > snapshot::kVersion)
        throw snapshot_error(snapshot::kUnsupportedVersionText);
    header.u32();
    sections_ = header.u32();
    strict_ = version_ == snapshot::kVersion;
    if (strict_ && sections_ != snapshot::kSectionCount)
        throw snapshot_error(snapshot::kSectionCountInvalidText);
}

void NativeSnapshotLoader::read_section(std::uint32_t index) {
    char sh[snapshot::kSectionHeaderBytes];
    in_.read(sh, sizeof sh);
    if (in_.gcount() != static_cast<std::streamsize>(sizeof sh)) snapshot::throw_truncated();
    snapshot::Reader sr(sh, sh + sizeof sh);
    const std::uint32_t type = sr.u32();
    const std::uint32_t flag = sr.u32();
    const std::uint64_t section_probe = sr.u64();
    if (strict_) check_section_header(index, type, flag, section_probe, shared_);
    const bool indexes_allowed = flag == 1 && section_probe == probe_;
    for (;;) {
        const snapshot::RecordRead read = snapshot::read_record(in_, payload_, &payload_crc);
        if (read == snapshot::RecordRead::kSectionEnd) break;
        if (read == snapshot::RecordRead::kIgnored) {
            if (strict_) throw snapshot_error(snapshot::kRecordMarkerInvalidText);
            continue;
        }
        snapshot::Reader r(payload_);
        load_record(type, flag == 1, indexes_allowed, r);
    }
}

void NativeSnapshotLoader::load_record(std::uint32_t type, bool accelerators, bool indexes_allowed,
                                       snapshot::Reader& r) {
    switch (type) {
        case snapshot::kSectionZSet: load_zset(r, indexes_allowed); break;
        case snapshot::kSectionPackedZSet:
            store_.load_packed_zset_payload(payload_, result.keys, result.members);
            break;
        case snapshot::kSectionString: load_string(r); break;
        case snapshot::kSectionHash: load_hash(r, indexes_allowed); break;
        case snapshot::kSectionList: load_list(r, accelerators); break;
        case snapshot::kSectionSet: load_set(r, indexes_allowed); break;
        case snapshot::kSectionArray: load_array(r); break;
        case snapshot::kSectionExpiry: load_expiry(r); break;
        case snapshot::kSectionMetadata: load_metadata(r); break;
        default: break;  // an unknown section of an older version: verified and skipped
    }
}

void NativeSnapshotLoader::load_zset(snapshot::Reader& r, bool indexes_allowed) {
    const std::string_view key = r.str();
    refuse_duplicate(key);
    ZSet set = ZSet::load(r, indexes_allowed, &store_.zset_options);
    result.accelerated |= indexes_allowed;
    const std::uint64_t members = set.size();
    KeyObjectSlot built{};
    detail::construct_zset_in(built, std::move(set));
    store_.keyspace_.place_value(key, KeyType::zset, built);
    result.members += members;
    ++result.keys;
}

void NativeSnapshotLoader::load_string(snapshot::Reader& r) {
    const std::string_view key = r.str();
    const std::string_view value = r.str();
    // One index lookup per key: a key that did not add an id was there already (the load then
    // fails and is cleared as a whole).
    const std::uint64_t before = store_.keyspace_.size();
    store_.keyspace_.set_string(key, value);
    if (store_.keyspace_.size() == before) throw snapshot_error(snapshot::kDuplicateKeyText);
    ++result.keys;
}

void NativeSnapshotLoader::load_hash(snapshot::Reader& r, bool indexes_allowed) {
    const std::string_view key = r.str();
    refuse_duplicate(key);
    store_.load_hash_payload(key, r, indexes_allowed, version_ > 2);
    result.accelerated |= indexes_allowed;
    result.members += store_.find_hash(key)->size();
    ++result.keys;
}

void NativeSnapshotLoader::load_list(snapshot::Reader& r, bool accelerators) {
    const std::string_view key = r.str();
    refuse_duplicate(key);
    bool created = false;
    List& list = store_.get_or_create_list(key, std::nullopt, created);
    const std::uint64_t before = Store::list_value_bytes(list);
    bool accelerated = false;
    const std::uint64_t count = load_list_payload(r, accelerators, list, accelerated);
    if (count == 0) {
        store_.erase_key(key);  // an empty list is no key
        return;
    }
    store_.keyspace_.note_value_bytes(before, Store::list_value_bytes(list));
    result.accelerated |= accelerated;
    result.members += count;
    ++result.keys;
}

void NativeSnapshotLoader::load_set(snapshot::Reader& r, bool indexes_allowed) {
    const std::string_view key = r.str();
    refuse_duplicate(key);
    std::unique_ptr<Set> set = Set::load(r, indexes_allowed, *store_.keyspace_.set_options());
    result.accelerated |= indexes_allowed;
    result.members += set->size();
    store_.place_loaded_set(key, std::move(set));
    ++result.keys;
}

void NativeSnapshotLoader::load_array(snapshot::Reader& r) {
    snapshot::Reader peek = r;
    refuse_duplicate(peek.str());
    store_.load_array_payload(payload_, result.keys, result.members);
}

void NativeSnapshotLoader::load_expiry(snapshot::Reader& r) {
    const std::string_view key = r.str();
    const std::uint64_t deadline = r.u64();
    // The TTL set keeps 48 bits; a larger deadline is damage, not a far future.
    if (deadline > kMaxDeadlineMs) throw snapshot_error(snapshot::kExpiryOutOfRangeText);
    const auto key_id = store_.keyspace_.find_id(key);
    if (!key_id) return;
    if (deadline > store_.now_ms()) {
        store_.ttl_.set(*key_id, deadline);
    } else {
        store_.ttl_.clear(*key_id);
        store_.erase_keyspace_at(*key_id);
        if (result.keys != 0) --result.keys;
    }
}

void NativeSnapshotLoader::load_metadata(snapshot::Reader& r) {
    ++metadata_records_;
    r.need(1);
    const bool has = *r.cur++ != 0;
    const std::string_view id_bytes = r.bytes(16);
    const std::uint64_t offset = r.u64();
    const std::uint64_t kafka = r.u64();
    if (kafka > kMaxKafkaField) throw snapshot_error(snapshot::kKafkaOffsetText);
    ReplicationId id;
    std::memcpy(id.bytes.data(), id_bytes.data(), 16);
    if (has && id == ReplicationId{}) throw snapshot_error(snapshot::kEmptyReplicationIdText);
    identity.present = has;
    identity.id = id;
    identity.offset = offset;
    identity.kafka_offset = kafka == 0 ? -1 : static_cast<std::int64_t>(kafka - 1);
    // A record written before the history digest existed ends here.
    identity.digest_known = false;
    identity.digest = 0;
    if (r.remaining() != 0) {
        identity.digest_known = r.u8() != 0;
        const std::uint64_t digest = r.u64();
        if (identity.digest_known) identity.digest = digest;
    }
}

}  // namespace detail

SnapshotLoadResult Store::load_native(std::istream& in) {
    forget_lookup();
    keyspace_.clear();
    ttl_.clear_all();
    value_bytes_ = 0;
    detail::NativeSnapshotLoader loader(*this, in);
    try {
        loader.read();
    } catch (...) {
        forget_lookup();
        keyspace_.clear();
        ttl_.clear_all();
        value_bytes_ = 0;
        throw;
    }
    identity_ = loader.identity;
    // Loaded data is written on by a new writer: what it adds is another history than whatever
    // another copy of the same snapshot adds.
    replication_writer_ = make_replication_writer();
    return loader.result;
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
