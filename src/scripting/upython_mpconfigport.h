// Interpreter configuration of the embedded MicroPython (copied to mpconfigport.h by
// scripts/build-micropython). Core language only: no file system, no import from files, no
// operating-system modules; the server adds its own module `redis` at run time.
#include <port/mpconfigport_common.h>

#define MICROPY_CONFIG_ROM_LEVEL (MICROPY_CONFIG_ROM_LEVEL_MINIMUM)

#define MICROPY_ENABLE_COMPILER (1)
#define MICROPY_ENABLE_GC (1)
#define MICROPY_PY_GC (1)
#define MICROPY_ERROR_REPORTING (MICROPY_ERROR_REPORTING_DETAILED)

#define MICROPY_FLOAT_IMPL (MICROPY_FLOAT_IMPL_DOUBLE)
#define MICROPY_LONGINT_IMPL (MICROPY_LONGINT_IMPL_MPZ)
#define MICROPY_PY_BUILTINS_COMPLEX (1)
#define MICROPY_PY_BUILTINS_EVAL_EXEC (1)

// Scripts recurse on the server's own thread: the interpreter checks its depth against the limit
// the engine sets, so deep recursion raises RuntimeError instead of overflowing the stack.
#define MICROPY_STACK_CHECK (1)
#define MICROPY_ENABLE_SOURCE_LINE (0)

// Modules come only from what is built in; nothing is read from a file system.
#define MICROPY_ENABLE_EXTERNAL_IMPORT (0)
#define MICROPY_READER_POSIX (0)
#define MICROPY_READER_VFS (0)
#define MICROPY_VFS (0)

// The KeyboardInterrupt object that a stop request makes pending (no allocation in a signal
// handler); the interpreter raises it at its next branch.
#define MICROPY_KBD_EXCEPTION (1)

// setjmp keeps the non-local return visible to the sanitizers.
#define MICROPY_NLR_SETJMP (1)
#define MICROPY_GCREGS_SETJMP (1)
