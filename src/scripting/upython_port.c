// The port hooks of the embedded MicroPython, compiled into its library by
// scripts/build-micropython in place of the sample port's own.
#include <stdio.h>
#include <stdlib.h>

#include "py/gc.h"
#include "py/mphal.h"
#include "shared/runtime/gchelper.h"
#include "upython_port.h"

void *skelda_upython_roots[SKELDA_UPYTHON_ROOT_COUNT];

// Output of print: to standard error, without a prefix; a zero byte ends the write. print hands
// over its own line end as a write of "\n" alone, which stays a line end; every CR and LF inside
// a longer write becomes a space, so printed values carry no line breaks of their own.
void mp_hal_stdout_tx_strn_cooked(const char *str, size_t len) {
    if (len == 1 && str[0] == '\n') {
        fputc('\n', stderr);
        return;
    }
    for (size_t i = 0; i < len && str[i] != '\0'; ++i) {
        const char c = str[i];
        fputc(c == '\r' || c == '\n' ? ' ' : c, stderr);
    }
}

// The engine's roots (globals, keep-alive list, module) are held here, outside every object a
// script can reach, so no script can make a cached function unreachable.
void gc_collect(void) {
    gc_collect_start();
    gc_collect_root(skelda_upython_roots, SKELDA_UPYTHON_ROOT_COUNT);
    gc_helper_collect_regs_and_stack();
    gc_collect_end();
}

// An error with no handler left means the engine itself is broken.
void nlr_jump_fail(void *val) {
    (void)val;
    fputs("skelda-core: MicroPython error outside any handler\n", stderr);
    abort();
}
