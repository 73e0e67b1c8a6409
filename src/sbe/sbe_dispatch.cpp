#include "sbe/sbe_dispatch.h"

#include <stdexcept>

#include "command/glob.h"
#include "foundation/memory.h"
#include "sbe/sbe_replies.h"
#include "sbe/sbe_texts.h"
#include "store/store.h"
#include "store/string_encoding.h"

namespace skelda::core {

using skelda_sbe::MessageDecoder;

namespace {

// Installs the Store's memory budget for one frame unless one for the same ceiling is active.
class FrameBudget {
public:
    explicit FrameBudget(Store& store) : previous_(detail::active_memory_budget) {
        if (previous_ == nullptr || previous_->ceiling != &store.memory_ceiling()) {
            own_.ceiling = &store.memory_ceiling();
            detail::active_memory_budget = &own_;
            installed_ = true;
        }
    }
    ~FrameBudget() {
        if (installed_) detail::active_memory_budget = previous_;
    }
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

private:
    detail::ActiveMemoryBudget* previous_;
    detail::ActiveMemoryBudget own_{};
    bool installed_ = false;
};

std::uint32_t frame_length(std::string_view input) {
    return skelda_sbe::load_le<std::uint32_t>(input.data());
}

// After a template failed: one ErrorReply unless it had already answered.
void answer_failure(std::string& out, std::size_t before, const char* what) {
    if (out.size() == before) sbe::reply_error(out, sbe_text::kErr, what);
}

}  // namespace

std::size_t sbe_dispatch_one(Store& store, std::string_view frame, std::string& out,
                             const CommandExecutionOptions& options) {
    if (frame.size() < 4) return 0;
    const std::uint32_t length = frame_length(frame);
    if (frame.size() - 4 < length) return 0;
    const std::size_t before = out.size();
    FrameBudget budget(store);
    try {
        if (length < skelda_sbe::kHeaderBytes)
            skelda_sbe::codec_error(skelda_sbe::codec_text::kFlyweightTooShort);
        sbe::handle(store, frame.data() + 4, length, out, options);
    } catch (const MaxMemoryExceeded&) {
        out.resize(before);
        sbe::reply_error(out, sbe_text::kOomCode, sbe_text::kOom);
    } catch (const std::exception& e) {
        answer_failure(out, before, e.what());
    }
    return std::size_t{length} + 4;
}

namespace sbe {

// ---- template sets -------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kWriteMaskLow = 0x1a04c9e7f7820000ull;   // bit id, ids 17..60
constexpr std::uint64_t kWriteMaskHigh = 0x22714303c7c07f73ull;  // bit id - 62, ids 62..123

struct ClassTable {
    KeyClass by_id[128] = {};
    bool key_first[128] = {};
    constexpr ClassTable() {
        for (int id : {24, 26, 27, 28, 29, 30, 31, 32, 33, 61, 62, 66, 67, 68, 70, 72, 73})
            by_id[id] = KeyClass::kString;
        for (int id : {47, 48, 51, 52, 53, 54, 55, 56, 57, 74, 75, 127}) by_id[id] = KeyClass::kHash;
        for (int id : {87, 88, 89, 90, 91, 92, 93, 94, 95}) by_id[id] = KeyClass::kList;
        for (int id : {104, 105, 107, 108, 109, 118}) by_id[id] = KeyClass::kSet;
        for (int id : {18, 19, 20, 21, 58, 60, 119, 120, 121, 123, 124}) by_id[id] = KeyClass::kAnyZSet;
        for (int id : {69, 71}) by_id[id] = KeyClass::kStandardZSet;
        for (int id : {17,  22,  23,  46,  49,  50,  59,  85,  86,  102, 103,
                       106, 110, 111, 112, 113, 114, 115, 116, 117, 122}) {
            by_id[id] = KeyClass::kInTemplate;
        }
        // Templates whose first var-data field is the key they act on (lazy expiry of it).
        for (int id = 18; id <= 33; ++id) key_first[id] = true;
        for (int id = 36; id <= 45; ++id) key_first[id] = true;
        for (int id : {47, 48, 51, 52, 53, 54, 55, 56, 57, 58, 60, 61, 62}) key_first[id] = true;
        for (int id = 66; id <= 77; ++id) key_first[id] = true;
        key_first[82] = true;
        for (int id = 87; id <= 95; ++id) key_first[id] = true;
        for (int id : {104, 105, 107, 108, 109, 118, 119, 120, 121, 123, 124, 127}) key_first[id] = true;
    }
};
constexpr ClassTable kClasses{};

HandlerTable build_handler_table() {
    HandlerTable table;
    register_string_requests(table);
    register_extension_requests(table);
    register_admin_requests(table);
    register_hash_requests(table);
    register_zset_requests(table);
    register_list_requests(table);
    register_set_requests(table);
    return table;
}

}  // namespace

void HandlerTable::add(std::uint16_t id, TemplateHandler handler) {
    if (id < 16 || id >= handlers_.size() || (id >= 96 && id <= 101) || id == 125) {
        throw std::logic_error("SBE handler for a template id the handler does not serve");
    }
    if (handlers_[id] != nullptr) throw std::logic_error("SBE template handler registered twice");
    handlers_[id] = handler;
}

const HandlerTable& handler_table() {
    static const HandlerTable table = build_handler_table();
    return table;
}

KeyClass key_class(std::uint16_t id) noexcept { return id < 128 ? kClasses.by_id[id] : KeyClass::kNone; }

bool first_field_is_key(std::uint16_t id) noexcept { return id < 128 && kClasses.key_first[id]; }

bool is_write_template(std::uint16_t id) noexcept {
    if (id >= 17 && id <= 60) return (kWriteMaskLow >> id) & 1u;
    if (id >= 62 && id <= 123) return (kWriteMaskHigh >> (id - 62)) & 1u;
    return false;
}

// ---- handle --------------------------------------------------------------------------------

namespace {

// Whether a key of `type` may be the first key of a template of the class.
bool key_class_accepts(KeyClass key_class, KeyType type) noexcept {
    switch (key_class) {
        case KeyClass::kString: return type == KeyType::string;
        case KeyClass::kHash: return type == KeyType::hash;
        case KeyClass::kList: return type == KeyType::list;
        case KeyClass::kSet: return type == KeyType::set;
        case KeyClass::kAnyZSet: return type == KeyType::zset || type == KeyType::packed_zset;
        case KeyClass::kStandardZSet: return type == KeyType::zset;
        default: return true;
    }
}

}  // namespace

void handle(Store& store, const char* message, std::size_t length, std::string& out,
            const CommandExecutionOptions& options) {
    const std::uint16_t id = skelda_sbe::load_le<std::uint16_t>(message + 2);
    if (options.read_only && is_write_template(id)) {
        return reply_error(out, sbe_text::kReadOnlyCode, sbe_text::kReadOnly);
    }
    if (id == 84 && options.write_hook != nullptr)
        return reply_error(out, sbe_text::kErr, sbe_text::kLoadRefused);
    const TemplateHandler handler = handler_table().find(id);
    const skelda_sbe::TemplateInfo* info = skelda_sbe::find_request_template(id);
    if (handler == nullptr || info == nullptr) {
        std::string text(sbe_text::kUnknownTemplate);
        text += std::to_string(id);
        return reply_error(out, sbe_text::kErr, text);
    }
    // The template's own fixed block must be inside the frame: every fixed read is then inside
    // it, whatever block length the sender announced.
    if (length < skelda_sbe::kHeaderBytes + std::uint64_t{info->block_length}) {
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);
    }
    MessageDecoder decoder(message, length);
    if (decoder.block_length() < info->block_length)
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);

    // One probe of the first key serves its lazy expiry, the type test and the handler's Store
    // operation, which finds the kept answer through the same view into the frame.
    const std::optional<std::string_view> key =
        first_field_is_key(id) ? skelda_sbe::peek_first_var_data(message, length) : std::nullopt;
    const KeptLookup kept(store, true);  // also for the keys a template reads through expire_if_due
    if (key) {
        if (const auto found = store.lookup(*key); found && !key_class_accepts(key_class(id), found->type)) {
            return reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
        }
    }
    Request request{store, decoder, out, options, id};
    if (options.write_hook != nullptr && is_write_template(id)) store.mark_write_start();
    handler(request);
}

// ---- shared helpers --------------------------------------------------------------------------

bool wrong_type(Store& store, KeyType expected, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == expected) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

bool wrong_zset_type(Store& store, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == KeyType::zset || *type == KeyType::packed_zset) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

void expire_if_due(Store& store, std::string_view key) {
    // Kept for the type test and the operation that follow on the same view.
    store.lookup(key);
}

std::optional<PackedZSetKind> sbe_packed_zset_kind(const Store& store, std::string_view key) {
    const auto type = store.type_of(key);
    if (!type) {
        if (store.options.zset_implementation == PackedZSetKind::standard) return std::nullopt;
        return store.options.zset_implementation;
    }
    if (*type != KeyType::packed_zset) return std::nullopt;
    return store.packed_zset_kind(key);
}

bool value_fits(const Store& store, std::string_view value) {
    return string_value_fits(value, store.options.string_encoding, StringCompressionMode::allow);
}

void reply_value_too_large(std::string& out) {
    reply_error(out, client_text::kValueTooLarge.code(), client_text::kValueTooLarge.message());
}

void reply_int_or_range_error(std::string& out, std::optional<std::int64_t> value) {
    if (value) return reply_int(out, *value);
    reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
}

void replicate_sbe_command(const CommandExecutionOptions& options, Store& store, CommandType type,
                           std::string_view name, std::span<const std::string_view> args,
                           std::string_view reply) {
    if (options.write_hook == nullptr) return;
    Command command;
    command.type = type;
    command.name = name;
    command.args = args;
    options.write_hook(options.hook_context, store, command, reply);
}

void replicate_sbe_string(const CommandExecutionOptions& options, Store& store, std::string_view key,
                          std::string_view reply) {
    replicate_sbe_command(options, store, CommandType::kSet, "SET",
                          std::span<const std::string_view>(&key, 1), reply);
}

void replicate_sbe_ttl(const CommandExecutionOptions& options, Store& store, std::string_view key) {
    replicate_sbe_command(options, store, CommandType::kPersist, "PERSIST",
                          std::span<const std::string_view>(&key, 1));
}

void replicate_sbe_hash_fields(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> fields, std::string_view reply) {
    if (options.write_hook == nullptr) return;
    for (std::string_view field : fields) {
        const std::string_view args[] = {key, field, std::string_view()};
        replicate_sbe_command(options, store, CommandType::kHset, "HSET", args, reply);
    }
}

bool scan_glob_match_sbe(std::string_view pattern, std::string_view text) noexcept {
    return scan_glob_match(pattern, text);
}

}  // namespace sbe
}  // namespace skelda::core
