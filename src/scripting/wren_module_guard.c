// Module "main" holds the variables that every script's code reads: Redis, and the core classes
// that every module gets a copy of (Fn, System, List, ...). A script may assign them (Redis =
// null is legal Wren inside a function), which would break every later script, so the engine
// saves them once the VM is made and puts them back after every run. C, because the VM's own
// headers are C.
//
// The saved values stay alive without a root of their own: each is also held by the module that
// defined it (the core module, "skelda"), which no script can change.

#include <stdint.h>
#include <string.h>

#include "wren_vm.h"

_Static_assert(sizeof(Value) == sizeof(uint64_t), "the engine keeps module variables as 64-bit words");

// The module called `name`, or null.
void* skelda_wren_find_module(WrenVM* vm, const char* name) {
    const Value key = wrenNewString(vm, name);
    wrenPushRoot(vm, AS_OBJ(key));
    const Value module = wrenMapGet(vm->modules, key);
    wrenPopRoot(vm);
    return IS_UNDEFINED(module) ? NULL : AS_MODULE(module);
}

int skelda_wren_module_variable_count(const void* module) {
    return ((const ObjModule*)module)->variables.count;
}

// Copies the first `count` variables (count <= skelda_wren_module_variable_count) into `saved`.
void skelda_wren_save_module_variables(const void* module, uint64_t* saved, int count) {
    memcpy(saved, ((const ObjModule*)module)->variables.data, (size_t)count * sizeof(Value));
}

// Puts saved values back into the first `count` variables.
void skelda_wren_restore_module_variables(void* module, const uint64_t* saved, int count) {
    ObjModule* m = (ObjModule*)module;
    if (count > m->variables.count) count = m->variables.count;
    memcpy(m->variables.data, saved, (size_t)count * sizeof(Value));
}
