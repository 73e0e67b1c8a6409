/*
 * Runs JavaScript bodies in one lazily made QuickJS context and turns their results into RESP2
 * replies. A body is wrapped and compiled to bytecode, which a run reads back and evaluates after
 * setting KEYS and ARGV. While it runs, the redis functions find the engine through the context's
 * opaque pointer, send nested commands through it and convert the replies to JavaScript values.
 * All runtime memory passes through the engine's heap meter, whose refusals and reply limit decide
 * whether a run ends in the memory error.
 */
#include "scripting/quickjs_script.h"

#include <malloc.h>

#include "quickjs/quickjs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "store/store.h"
#include "scripting/quickjs_texts.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"
#include "scripting/script_stop.h"

namespace skelda::core {
namespace {

using namespace quickjs_text;
using script_shared::replace_line_breaks;

// Arrays longer than this are necessarily almost all holes under the 64 MiB heap; converting
// one would only fill the server's memory with null replies.
constexpr std::int64_t kMaxArrayLength = std::int64_t{1} << 24;

// Valid only once ensure_vm has stored the engine's address in the context; it is a plain pointer,
// so the engine has to stay where it is.
QuickJsEngine& engine_of(JSContext* context) {
    return *static_cast<QuickJsEngine*>(JS_GetContextOpaque(context));
}

// Taking the exception clears it from the context and hands over its reference, so it has to be
// freed even when nobody reads it.
void drop_exception(JSContext* context) { JS_FreeValue(context, JS_GetException(context)); }

// The UTF-8 text of a value; empty when it cannot be converted.
std::string js_to_string(JSContext* context, JSValueConst value) {
    std::size_t length = 0;
    // Asking for the length keeps text behind an embedded NUL, which a plain C string would cut
    // off.
    const char* text = JS_ToCStringLen2(context, &length, value, false);
    if (text == nullptr) {
        drop_exception(context);
        return {};
    }
    std::string result(text, length);
    JS_FreeCString(context, text);
    return result;
}

// The string property `name` of `value`, when it is one; a throwing getter counts as absent.
bool string_property(JSContext* context, JSValueConst value, const char* name, std::string& text) {
    // Reading a property can run a script's getter, so this may throw like any other script code.
    JSValue property = JS_GetPropertyStr(context, value, name);
    if (JS_IsException(property)) {
        drop_exception(context);
        return false;
    }
    // Nothing is converted here: a message of 42 counts as absent, not as "42".
    const bool found = JS_IsString(property);
    if (found) text = js_to_string(context, property);
    JS_FreeValue(context, property);
    return found;
}

// The pending exception as one text: "Name: message" for named errors, the message alone for
// plain Errors, the string form of anything else.
std::string exception_message(JSContext* context) {
    // Takes the pending exception, so the context has none afterwards and a second call would not
    // find it again.
    JSValue exception = JS_GetException(context);
    std::string text;
    if (JS_IsObject(exception)) {
        string_property(context, exception, "message", text);
        std::string name;
        // A TypeError with message "x is not a function" becomes "TypeError: x is not a function";
        // with an empty message the name is not used and the fallbacks below decide.
        if (string_property(context, exception, "name", name) && !name.empty() && name != "Error" &&
            !text.empty()) {
            text = name + ": " + text;
        }
    }
    // The library throws null when it cannot even make the error object of an exhausted
    // heap; a script's own `throw null` looks the same.
    if (text.empty() && JS_IsNull(exception)) text = kNullException;
    // Reached by throw 42, which gives "42", and by objects without a usable string message.
    if (text.empty()) text = js_to_string(context, exception);
    JS_FreeValue(context, exception);
    if (text.empty()) text = kScriptError;
    return text;
}

// The text a number is sent or replied as: its integer when it is one well inside 64 bits.
bool integral(double value) {
    // The bound lies just under 2^63 (about 9.223e18), so the callers' cast to a 64-bit integer is
    // always defined. 3.0 passes; 2.5, 1e19, NaN and the infinities do not.
    return std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18;
}

// Seventeen significant digits identify a double exactly, so 0.1 is written as
// 0.10000000000000001. The longest form has 24 characters and fits the buffer. The result points
// into the caller's buffer and lives no longer than it.
std::string_view double_text(double value, std::array<char, 32>& buffer) {
    const int written = std::snprintf(buffer.data(), buffer.size(), "%.17g", value);
    return std::string_view(buffer.data(), static_cast<std::size_t>(std::max(written, 0)));
}

// Builds the {ok: ...} or {err: ...} shape that js_value_to_resp recognises, so a status or error
// a script passes on becomes that kind of reply again. Setting the property takes over the new
// string's reference.
JSValue text_object(JSContext* context, const char* key, std::string_view text) {
    JSValue object = JS_NewObject(context);
    JS_SetPropertyStr(context, object, key, JS_NewStringLen(context, text.data(), text.size()));
    return object;
}

// The reader's next value to a new JavaScript value; nesting beyond the engine's bound yields
// null.
JSValue resp_to_js(JSContext* context, resp::ReplyReader& reader, int depth) {
    if (reader.at_end() || depth > QuickJsEngine::kMaxNesting) return JS_NULL;
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kBulk: return JS_NewStringLen(context, value.text.data(), value.text.size());
        case resp::ReplyKind::kArray: {
            JSValue array = JS_NewArray(context);
            // Stops at the end of the reply too, so a count larger than the data gives a shorter
            // array.
            for (std::int64_t i = 0; i < value.number && !reader.at_end(); ++i) {
                // The recursion shares one reader: each call consumes a whole element, nested ones
                // included, which leaves the reader at the next sibling.
                JS_SetPropertyUint32(context, array, static_cast<std::uint32_t>(i),
                                     resp_to_js(context, reader, depth + 1));
            }
            return array;
        }
        // JavaScript numbers are doubles, so integers are exact only up to 2^53: 9007199254740993
        // arrives as 9007199254740992.
        case resp::ReplyKind::kInteger: return JS_NewFloat64(context, static_cast<double>(value.number));
        case resp::ReplyKind::kStatus: return text_object(context, "ok", value.text);
        case resp::ReplyKind::kError: return text_object(context, "err", value.text);
        default: return JS_NULL;  // nulls and what RESP2 does not have
    }
}

// Appends the RESP2 form of `value`; on failure returns the reason (nesting or length beyond the
// engine's bounds) and leaves `out` partial. Once `out` is longer than `stop_at` no further array
// element is added (the caller refuses the reply).
const std::string_view* js_value_to_resp(JSContext* context, JSValueConst value, std::string& out,
                                         int depth, std::size_t stop_at) {
    static constexpr std::string_view kTooLarge = "resp return too large";
    // The outermost value has depth 0, so a value at depth 1001 is the first refused. This is also
    // what ends the walk through an array that contains itself.
    if (depth > QuickJsEngine::kMaxNesting) return &kReplyTooDeep;
    if (JS_IsUndefined(value) || JS_IsNull(value)) {
        out += kNullBulk;
        return nullptr;
    }
    if (JS_IsBool(value)) {
        // True becomes the integer 1 and false a null, the same mapping Redis uses for Lua
        // booleans.
        if (JS_ToBool(context, value) > 0) {
            resp::append_integer(out, 1);
        } else {
            out += kNullBulk;
        }
        return nullptr;
    }
    if (JS_IsNumber(value)) {
        double number = 0;
        JS_ToFloat64(context, &number, value);
        // 3 is replied as the integer 3, while 2.5 goes out as the bulk string "2.5" and so keeps
        // its fraction.
        if (integral(number)) {
            resp::append_integer(out, static_cast<std::int64_t>(number));
        } else {
            std::array<char, 32> buffer;
            resp::append_bulk_string(out, double_text(number, buffer));
        }
        return nullptr;
    }
    if (JS_IsString(value)) {
        resp::append_bulk_string(out, js_to_string(context, value));
        return nullptr;
    }
    if (JS_IsArray(value)) {
        JSValue length_value = JS_GetPropertyStr(context, value, "length");
        std::int64_t length = 0;
        // A length that cannot be read counts as zero, and the exception is dropped so that it
        // does not stay pending for later calls.
        if (JS_IsException(length_value) || JS_ToInt64(context, &length, length_value) < 0) {
            drop_exception(context);
            length = 0;
        }
        JS_FreeValue(context, length_value);
        if (length < 0) length = 0;
        // Checked before the header is written or an element is read: an empty array with
        // a[4000000000] = 1 has a length of 4000000001 and is refused at once.
        if (length > kMaxArrayLength) return &kTooLarge;
        resp::append_array_header(out, static_cast<std::uint64_t>(length));
        // Stopping at stop_at leaves fewer elements than the header promised. That is harmless
        // only because run discards any text longer than the limit.
        for (std::int64_t i = 0; i < length && out.size() <= stop_at; ++i) {
            // Holes read as undefined and become nulls; an element whose getter throws is treated
            // the same way.
            JSValue element = JS_GetPropertyUint32(context, value, static_cast<std::uint32_t>(i));
            if (JS_IsException(element)) {
                drop_exception(context);
                element = JS_UNDEFINED;
            }
            const std::string_view* failure = js_value_to_resp(context, element, out, depth + 1, stop_at);
            // The element is released before the failure is passed up, so an abandoned conversion
            // leaks no reference at any level.
            JS_FreeValue(context, element);
            if (failure != nullptr) return failure;
        }
        return nullptr;
    }
    std::string text;
    // err is tried before ok, so an object with both is an error reply. Both reply kinds end at
    // the first line break, hence the flattening; an object with neither becomes a null.
    if (string_property(context, value, "err", text)) {
        replace_line_breaks(text);
        resp::append_error(out, text);
    } else if (string_property(context, value, "ok", text)) {
        replace_line_breaks(text);
        resp::append_simple_string(out, text);
    } else {
        out += kNullBulk;
    }
    return nullptr;
}

// Checks and copies every argument before anything runs, so a bad one has no effect on the store.
// The copies in owned must outlive invoke, because the nested call works on views of them.
JSValue redis_call_impl(JSContext* context, int argc, JSValueConst* argv, bool raise_on_error) {
    if (argc == 0) return JS_ThrowTypeError(context, "%s", kCallNoArguments);
    std::vector<std::string> owned;
    owned.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        if (JS_IsString(argv[i])) {
            owned.push_back(js_to_string(context, argv[i]));
        } else if (JS_IsNumber(argv[i])) {
            double number = 0;
            JS_ToFloat64(context, &number, argv[i]);
            std::array<char, 32> buffer;
            if (integral(number)) {
                // Integers avoid the %.17g form, which would send 1e17 as "1e+17"; here it is
                // 100000000000000000.
                const int written =
                    std::snprintf(buffer.data(), buffer.size(), "%lld", static_cast<long long>(number));
                owned.emplace_back(buffer.data(), static_cast<std::size_t>(std::max(written, 0)));
            } else {
                owned.emplace_back(double_text(number, buffer));
            }
        } else {
            return JS_ThrowTypeError(context, "%s", kCallBadArgument);
        }
    }
    QuickJsEngine& engine = engine_of(context);
    // Comes before raise_on_error is looked at, so a command scripts may not call throws from
    // pcall as well.
    if (!engine.invoke(owned)) {
        // The shared text is a literal, so its view ends in a terminating zero.
        return JS_ThrowTypeError(context, "%s", script_shared::kNotAllowedFromScript.data());
    }
    resp::ReplyReader reader(engine.nested_reply());
    // Only an error at the top of the reply is thrown. One inside an array, or any error under
    // pcall, reaches the script as an {err: ...} object.
    if (!reader.at_end() && reader.peek_type() == '-' && raise_on_error) {
        const std::string_view text = reader.next().text;
        JSValue error = JS_NewError(context);
        JS_SetPropertyStr(context, error, "message", JS_NewStringLen(context, text.data(), text.size()));
        return JS_Throw(context, error);
    }
    return resp_to_js(context, reader, 0);
}

JSValue js_redis_call(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    return redis_call_impl(context, argc, argv, true);
}

JSValue js_redis_pcall(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    return redis_call_impl(context, argc, argv, false);
}

// A missing or non-string argument gives an empty text and no exception.
std::string first_string_argument(JSContext* context, int argc, JSValueConst* argv) {
    return argc > 0 && JS_IsString(argv[0]) ? js_to_string(context, argv[0]) : std::string();
}

// Returns an object and throws nothing; it turns into an error reply only if the script returns it
// as its result.
JSValue js_redis_error(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    return text_object(context, "err", first_string_argument(context, argc, argv));
}

JSValue js_redis_status(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    return text_object(context, "ok", first_string_argument(context, argc, argv));
}

JSValue js_redis_sha1hex(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    if (argc == 0 || !JS_IsString(argv[0])) return JS_ThrowTypeError(context, "%s", kSha1NotString);
    script_shared::DigestHex digest;
    script_shared::sha1_hex_into(js_to_string(context, argv[0]), digest.data());
    return JS_NewStringLen(context, digest.data(), digest.size());
}

JSValue js_redis_log(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
    std::int64_t level = 0;
    // Converting the level may run a script's valueOf and fail; the level is then 0, and the line
    // is still logged.
    if (argc > 0 && JS_ToInt64(context, &level, argv[0]) < 0) {
        drop_exception(context);
        level = 0;
    }
    std::string message = argc > 1 && JS_IsString(argv[1]) ? js_to_string(context, argv[1]) : "";
    // Up to the first NUL, with line breaks flattened so that a script cannot forge log lines.
    message.resize(std::strlen(message.c_str()));
    replace_line_breaks(message);
    const std::string line =
        std::string(kLogPrefix) + std::to_string(static_cast<std::int32_t>(level)) + "): " + message + "\n";
    // The line is assembled first and handed over in one write, not piece by piece.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return JS_UNDEFINED;
}

// Replaces the array the previous run left under this global name. The global object takes over
// the array's reference, so nothing is freed here.
void set_string_array(JSContext* context, JSValueConst global, const char* name,
                      std::span<const std::string_view> values) {
    JSValue array = JS_NewArray(context);
    for (std::size_t i = 0; i < values.size(); ++i) {
        JS_SetPropertyUint32(context, array, static_cast<std::uint32_t>(i),
                             JS_NewStringLen(context, values[i].data(), values[i].size()));
    }
    JS_SetPropertyStr(context, global, name, array);
}


// The runtime's allocator: counted against the engine's ceilings; a refused growth makes the
// runtime raise its out-of-memory error.
void* js_meter_malloc(void* meter, std::size_t size) {
    // A size of zero means release to the meter, as js_meter_free shows, so an empty request asks
    // for one byte.
    return static_cast<ScriptHeapMeter*>(meter)->reallocate(nullptr, size == 0 ? 1 : size);
}
void* js_meter_calloc(void* meter, std::size_t count, std::size_t size) {
    // Without this check a count of 2^62 with size 8 would wrap to zero bytes, and the caller
    // would write far past the block.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    void* block = js_meter_malloc(meter, count * size);
    if (block != nullptr) std::memset(block, 0, count * size);
    return block;
}
void js_meter_free(void* meter, void* block) {
    if (block != nullptr) static_cast<ScriptHeapMeter*>(meter)->reallocate(block, 0);
}
void* js_meter_realloc(void* meter, void* block, std::size_t size) {
    return static_cast<ScriptHeapMeter*>(meter)->reallocate(block, size);
}
std::size_t js_meter_usable_size(const void* block) {
    // malloc_usable_size accepts only pointers that malloc itself returned, so the meter must not
    // put a header of its own before the block.
    return block != nullptr ? malloc_usable_size(const_cast<void*>(block)) : 0;
}
// Filled by position: calloc comes before malloc in this structure.
constexpr JSMallocFunctions kMeteredAllocator{js_meter_calloc, js_meter_malloc, js_meter_free, js_meter_realloc,
                                              js_meter_usable_size};

// The engine polls its interrupt handler every few thousand branches and calls whatever is set;
// a stop request makes the running script throw the engine's uncatchable "interrupted" error.
int js_stop_requested(JSRuntime*, void*) { return script_stop::requested() ? 1 : 0; }

}  // namespace

QuickJsEngine::QuickJsEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store), nested_(dispatch), heap_(script_heaps_of(store), ScriptEngineKind::quickjs) {}

// The context lives inside the runtime and goes first. Members are destroyed after this body, so
// heap_ can still take back every block freed here.
QuickJsEngine::~QuickJsEngine() {
    if (context_ != nullptr) JS_FreeContext(context_);
    if (runtime_ != nullptr) JS_FreeRuntime(runtime_);
}

// Stores views of args, so the caller's strings must stay unchanged until run returns.
bool QuickJsEngine::invoke(std::span<const std::string> args) {
    nested_.begin(args.size()).assign(args.begin(), args.end());
    return nested_.run(store_);
}

// Does nothing once a context exists. Every failure leaves both pointers null, so callers test
// context_ alone and the next command tries again.
void QuickJsEngine::ensure_vm() {
    if (context_ != nullptr) return;
    runtime_ = JS_NewRuntime2(&kMeteredAllocator, &heap_);
    if (runtime_ == nullptr) return;
    // The limits are set before the context is made, so its built-in objects count towards them.
    JS_SetMemoryLimit(runtime_, kMemoryLimit);
    JS_SetMaxStackSize(runtime_, kStackLimit);
    JS_SetInterruptHandler(runtime_, &js_stop_requested, nullptr);
    context_ = JS_NewContext(runtime_);
    if (context_ == nullptr) {
        JS_FreeRuntime(runtime_);
        runtime_ = nullptr;
        return;
    }
    // Must precede the first script, since the redis functions reach the engine through this
    // pointer.
    JS_SetContextOpaque(context_, this);
    JSValue redis = JS_NewObject(context_);
    const struct {
        const char* name;
        JSCFunction* function;
        int length;
    } functions[] = {
        {"call", js_redis_call, 1},     {"pcall", js_redis_pcall, 1},     {"error", js_redis_error, 1},
        {"status", js_redis_status, 1}, {"sha1hex", js_redis_sha1hex, 1}, {"log", js_redis_log, 2},
    };
    // The length is only what a script sees as the function's length property; each function
    // checks argc itself.
    for (const auto& f : functions) {
        JS_SetPropertyStr(context_, redis, f.name,
                          JS_NewCFunction2(context_, f.function, f.name, f.length, JS_CFUNC_generic, 0));
    }
    JSValue global = JS_GetGlobalObject(context_);
    JS_SetPropertyStr(context_, global, "redis", redis);
    JS_FreeValue(context_, global);
    // Runs after redis is installed, so the lockdown source finds the finished global object.
    if (!lock_down()) {
        // Without the freeze one script could change what every other runs: no context.
        JS_FreeContext(context_);
        context_ = nullptr;
        JS_FreeRuntime(runtime_);
        runtime_ = nullptr;
    }
}

bool QuickJsEngine::lock_down() {
    JSValue done = JS_Eval(context_, kLockdownSource.data(), kLockdownSource.size(), "<lockdown>",
                           JS_EVAL_TYPE_GLOBAL);
    const bool ok = !JS_IsException(done);
    if (!ok) drop_exception(context_);
    JS_FreeValue(context_, done);
    return ok;
}

bool QuickJsEngine::compile(std::string_view body, std::string& bytecode, std::string& out) {
    ensure_vm();
    if (context_ == nullptr) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return false;
    }
    // The stack bound counts from where the engine is entered now.
    JS_UpdateStackTop(runtime_);
    std::string source = "(function(){\n";
    source.append(body).append("\n})()");
    // Only parses and compiles; no part of the body runs here.
    JSValue function = JS_Eval(context_, source.c_str(), source.size(), kFileName,
                               JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(function)) {
        std::string message = exception_message(context_);
        replace_line_breaks(message);
        resp::append_error(out, std::string(kCompileErrorPrefix) + message);
        return false;
    }
    std::size_t size = 0;
    std::uint8_t* buffer = JS_WriteObject(context_, &size, function, JS_WRITE_OBJ_BYTECODE);
    JS_FreeValue(context_, function);
    if (buffer == nullptr) {
        drop_exception(context_);
        resp::append_error(out, kCannotSerialize);
        return false;
    }
    // The buffer belongs to the runtime's allocator, so the bytes are copied out and it is
    // returned with js_free.
    bytecode.assign(reinterpret_cast<const char*>(buffer), size);
    js_free(context_, buffer);
    return true;
}

void QuickJsEngine::flush() {
    // Clearing the cache works without a runtime; collection needs one, and flush does not create
    // it.
    scripts_.clear();
    if (runtime_ != nullptr) {
        JS_RunGC(runtime_);
        give_back_script_memory();
    }
}

// False means only that there was no context to run in. A script that throws or exceeds its memory
// still returns true, with the error reply in out.
bool QuickJsEngine::run(std::string_view bytecode, std::span<const std::string_view> keys,
                        std::span<const std::string_view> argv, std::string& out) {
    ensure_vm();
    if (context_ == nullptr) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return false;
    }
    JS_UpdateStackTop(runtime_);
    JSValue global = JS_GetGlobalObject(context_);
    set_string_array(context_, global, "KEYS", keys);
    set_string_array(context_, global, "ARGV", argv);
    JS_FreeValue(context_, global);
    JSValue function = JS_ReadObject(context_, reinterpret_cast<const std::uint8_t*>(bytecode.data()),
                                     bytecode.size(), JS_READ_OBJ_BYTECODE);
    // Drops a refusal noted before this point, so the check after the run does not blame the
    // script for an earlier one.
    heap_.take_refusal();
    // Bytecode that could not be read leaves an exception here and takes the same path as one
    // thrown by the script.
    JSValue result = function;
    if (!JS_IsException(function)) {
        const script_stop::RunningScript running("JavaScript", nullptr, this);
        // Consumes the function's reference whether the script succeeds or throws, so it is not
        // freed again.
        result = JS_EvalFunction(context_, function);
    }
    if (JS_IsException(result)) {
        // Fetched before the memory check because this also takes the exception out of the
        // context, which would otherwise keep its objects alive through the collection.
        std::string message = exception_message(context_);
        if (heap_.take_refusal()) {
            resp::append_error(out, kScriptMemoryExceededText);
            // The failed script's objects are garbage now; free them at once.
            JS_RunGC(runtime_);
            give_back_script_memory();
            return true;
        }
        replace_line_breaks(message);
        resp::append_error(out, script_shared::ensure_error_code(message));
        return true;
    }
    // Built apart from out, so a conversion that fails halfway leaves no partial reply there.
    std::string converted;
    const std::size_t limit = heap_.reply_limit();
    const std::string_view* failure = js_value_to_resp(context_, result, converted, 0, limit);
    JS_FreeValue(context_, result);
    // With a limit of 100 bytes, a reply of exactly 100 passes and one of 101 is refused, even
    // when it is a single long string that the converter never cut short.
    if (failure == nullptr && converted.size() > limit) {
        resp::append_error(out, kScriptMemoryExceededText);
    } else if (failure == nullptr) {
        out += converted;
    } else {
        resp::append_error(out, script_shared::ensure_error_code(*failure));
    }
    return true;
}

namespace {
// Filled by position, so the order has to match the fields of ScriptCommandTexts.
constexpr script_shared::ScriptCommandTexts kTexts{kEvalArity, kEvalshaArity, kScriptArity, kNoScript};
}  // namespace

// Hands the engine and its cache to the command code shared between engines; this class supplies
// only the engine-specific steps.
void QuickJsEngine::eval(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_command(*this, scripts_, kTexts, args, out);
}

void QuickJsEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_sha_command(*this, scripts_, kTexts, args, out);
}

void QuickJsEngine::script(std::span<const std::string_view> args, std::string& out) {
    script_shared::script_command(*this, scripts_, kTexts, args, out);
}

}  // namespace skelda::core
