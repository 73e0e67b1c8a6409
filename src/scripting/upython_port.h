#pragma once
// Shared between the engine and the interpreter's port hooks: the engine's collector roots.
#ifdef __cplusplus
extern "C" {
#endif

enum { SKELDA_UPYTHON_ROOT_COUNT = 4 };
extern void* skelda_upython_roots[SKELDA_UPYTHON_ROOT_COUNT];

#ifdef __cplusplus
}
#endif
