// `TIVRA_DCHECK(condition)`: an invariant the code itself guarantees, checked in the sanitizer
// builds (where TIVRA_CHECKS is defined) and compiled out of the others.
//
// A failed check prints the condition and its place and aborts. Use it only for what this
// program's own code makes true (the layout of a node it has just written, the clean-page list
// of the cache), never for data read from a file or a peer: those are checked and reported as
// errors, since a damaged file must not stop the program.
#pragma once

#if defined(TIVRA_CHECKS)
#include <cstdio>
#include <cstdlib>

#define TIVRA_DCHECK(condition)                                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
#else
// Not evaluated, but still compiled, so that a check cannot rot in the builds without checks.
#define TIVRA_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
