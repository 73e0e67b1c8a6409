#pragma once
// The global operator new of a test program that watches or refuses allocations: include it in
// the one test file of a program of its own (SEPARATE in the folder's skelda_unit_tests), which
// defines on_operator_new. Every request is shown to it before malloc serves it; it may throw
// std::bad_alloc to refuse the request.

#include <cstddef>
#include <cstdlib>
#include <new>

void on_operator_new(std::size_t n);

void* operator new(std::size_t n) {
    on_operator_new(n);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The replaced operator new takes its blocks from malloc, so free is the matching release; gcc
// cannot see that across the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
