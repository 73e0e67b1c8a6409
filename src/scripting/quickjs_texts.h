#pragma once
// Client and log texts of the JavaScript engine; the texts every engine shares are in
// script_commands.h and script_nested_call.h.

#include <string_view>

namespace skelda::core::quickjs_text {

inline constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'quickjs.eval' command";
inline constexpr std::string_view kEvalshaArity =
    "ERR wrong number of arguments for 'quickjs.evalsha' command";
inline constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'quickjs.script' command";
inline constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use QUICKJS.EVAL.";
inline constexpr std::string_view kCompileErrorPrefix = "ERR Error compiling script: ";
inline constexpr std::string_view kCannotSerialize = "ERR could not serialize script bytecode";
inline constexpr std::string_view kScriptError = "script error";
inline constexpr std::string_view kReplyTooDeep = "resp return too deep";
// The reply text of a null exception (see exception_message).
inline constexpr const char* kNullException = "out of memory, or the script threw null";
inline constexpr std::string_view kNullBulk = "$-1\r\n";
inline constexpr const char* kFileName = "<quickjs>";

inline constexpr const char* kCallNoArguments = "Please specify at least one argument for a redis call";
inline constexpr const char* kCallBadArgument = "redis call arguments must be strings or numbers";
inline constexpr const char* kSha1NotString = "redis.sha1hex expects a string";

inline constexpr std::string_view kLogPrefix = "skelda-core quickjs script (level ";

// Run once when the context is made, after `redis` is set: what every script shares becomes
// unchangeable, so no script can change what another runs. Every object reachable from the
// global object and from the intrinsics that no global names (generator, async and iterator
// prototypes, %TypedArray%, ...) is frozen; the global object's own properties become
// non-configurable and read-only, while scripts may still add globals of their own. KEYS and
// ARGV become accessors over per-run values that the engine sets before every run. A few
// inherited properties that scripts commonly assign on their own objects (toString, the name
// and message of errors, ...) are accessors whose setter defines the property on the object
// assigned to, as it would without the freeze.
inline constexpr std::string_view kLockdownSource = R"js((function () {
  'use strict';
  var keys = [], argv = [];
  Object.defineProperty(globalThis, 'KEYS', {get: function () { return keys; },
    set: function (v) { keys = v; }, enumerable: true, configurable: false});
  Object.defineProperty(globalThis, 'ARGV', {get: function () { return argv; },
    set: function (v) { argv = v; }, enumerable: true, configurable: false});
  function tame(o, k) {
    var d = Object.getOwnPropertyDescriptor(o, k);
    if (!d || !('value' in d) || !d.configurable) return;
    var value = d.value;
    Object.defineProperty(o, k, {
      get: function () { return value; },
      set: function (v) {
        if (this === o) throw new TypeError("Cannot assign to read only property '" + String(k) + "'");
        Object.defineProperty(this, k, {value: v, writable: true, enumerable: true, configurable: true});
      },
      enumerable: d.enumerable, configurable: false});
  }
  ['toString', 'valueOf', 'toLocaleString', 'constructor'].forEach(function (k) {
    tame(Object.prototype, k);
  });
  [Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError, AggregateError]
    .forEach(function (E) {
      ['name', 'message', 'toString', 'constructor'].forEach(function (k) { tame(E.prototype, k); });
    });
  var roots = [
    Object.getPrototypeOf(function* () {}), Object.getPrototypeOf(async function () {}),
    Object.getPrototypeOf(async function* () {}), Object.getPrototypeOf((function* () {})()),
    Object.getPrototypeOf((async function* () {})()), Object.getPrototypeOf([][Symbol.iterator]()),
    Object.getPrototypeOf(new Map().entries()), Object.getPrototypeOf(new Set().values()),
    Object.getPrototypeOf(''[Symbol.iterator]()), Object.getPrototypeOf(/a/[Symbol.matchAll]('a')),
    Object.getPrototypeOf(Int8Array), Object.getOwnPropertyDescriptor(Function.prototype, 'caller'),
    (function () { 'use strict'; return arguments; })()
  ];
  var seen = new Set([globalThis]), pending = [];
  function add(v) {
    if (((typeof v === 'object' && v !== null) || typeof v === 'function') && !seen.has(v)) {
      seen.add(v);
      pending.push(v);
    }
  }
  roots.forEach(add);
  function visit(o, freeze) {
    add(Object.getPrototypeOf(o));
    Reflect.ownKeys(o).forEach(function (k) {
      var d = Reflect.getOwnPropertyDescriptor(o, k);
      if ('value' in d) add(d.value); else { add(d.get); add(d.set); }
    });
    if (freeze) Object.freeze(o);
  }
  visit(globalThis, false);
  while (pending.length > 0) visit(pending.pop(), true);
  Reflect.ownKeys(globalThis).forEach(function (k) {
    var d = Reflect.getOwnPropertyDescriptor(globalThis, k);
    if (!d.configurable) return;
    if ('value' in d) Object.defineProperty(globalThis, k, {writable: false, configurable: false});
    else Object.defineProperty(globalThis, k, {configurable: false});
  });
})()
)js";

inline constexpr std::size_t kMemoryLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kStackLimit = 256 * 1024;

}  // namespace skelda::core::quickjs_text
