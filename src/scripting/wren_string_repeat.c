// String repetition ("ab" * 3) in linear time. Wren 0.4.0 defines String's `*` in its core Wren
// source as a loop of `result = result + this`, which copies the growing result on every step:
// "x" * 100000 held the server for seconds. The engine binds this primitive over that method
// once the VM is made; it answers exactly what the Wren method answers, abort text included.
// C, because the VM's own headers are C.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "wren_primitive.h"
#include "wren_vm.h"

static bool prim_string_repeat(WrenVM* vm, Value* args) {
    if (!IS_NUM(args[1])) RETURN_ERROR("Count must be a non-negative integer.");
    const double count = AS_NUM(args[1]);
    if (isnan(count) || isinf(count) || count < 0 || trunc(count) != count) {
        RETURN_ERROR("Count must be a non-negative integer.");
    }
    const ObjString* unit = AS_STRING(args[0]);
    if (unit->length == 0 || count == 0) RETURN_VAL(CONST_STRING(vm, ""));
    // A string's length is 32 bits: a longer result cannot be made.
    if (count > (double)(UINT32_MAX / unit->length)) {
        RETURN_ERROR("Result of string repetition is too long.");
    }
    const size_t length = (size_t)count * unit->length;

    char* bytes = (char*)wrenReallocate(vm, NULL, 0, length);
    if (bytes == NULL) RETURN_ERROR("Out of memory.");
    // Doubling: log2(times) copies, each from the part already made.
    memcpy(bytes, unit->value, unit->length);
    size_t made = unit->length;
    while (made < length) {
        const size_t step = made <= length - made ? made : length - made;
        memcpy(bytes + made, bytes, step);
        made += step;
    }
    // The receiver and count stay rooted in the fiber's stack while the result is allocated.
    const Value result = wrenNewStringLength(vm, bytes, length);
    wrenReallocate(vm, bytes, length, 0);
    RETURN_VAL(result);
}

bool skelda_wren_bind_string_repeat(WrenVM* vm) {
    const int symbol = wrenSymbolTableFind(&vm->methodNames, "*(_)", 4);
    if (symbol < 0) return false;
    Method method;
    method.type = METHOD_PRIMITIVE;
    method.as.primitive = prim_string_repeat;
    wrenBindMethod(vm, vm->stringClass, symbol, method);
    return true;
}
