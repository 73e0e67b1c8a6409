// Wren 0.4.0's compiler can be collected while it sets up a function: initCompiler allocates
// the attribute map before that field is set, and a collection triggered by that allocation
// marks an uninitialised pointer. The engine therefore holds the collector for the length of a
// compile and lets it catch up afterwards. C, because the VM's own headers are C.

#include <stddef.h>

#include "wren_vm.h"

size_t skelda_wren_hold_gc(WrenVM* vm) {
    const size_t saved = vm->nextGC;
    vm->nextGC = (size_t)-1;
    return saved;
}

void skelda_wren_release_gc(WrenVM* vm, size_t saved) {
    vm->nextGC = saved;
    if (vm->bytesAllocated > vm->nextGC) wrenCollectGarbage(vm);
}
