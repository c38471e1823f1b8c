// Counts the heap allocations of a process: preloaded (LD_PRELOAD) by
// bench/instructions.mjs, it forwards every allocation to glibc's own entry
// points and, when the process exits, writes the count to the file named by
// ALLOC_COUNT_FILE. Build: cc -O2 -shared -fPIC -o alloc_count.so alloc_count.c
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

static atomic_ullong allocations;

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

// A realloc that moves or grows a block is an allocation; one that frees is not.
void* realloc(void* p, size_t size) {
    if (size != 0) count();
    return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return 12;  // ENOMEM
    *out = p;
    return 0;
}

// Read at load: a process may clear its environment before it exits.
static char file[4096];

__attribute__((constructor)) static void setup(void) {
    const char* name = getenv("ALLOC_COUNT_FILE");
    if (name != NULL) snprintf(file, sizeof file, "%s", name);
}

__attribute__((destructor)) static void report(void) {
    if (file[0] == 0) return;
    FILE* f = fopen(file, "w");
    if (f == NULL) return;
    fprintf(f, "%llu\n", (unsigned long long)atomic_load(&allocations));
    fclose(f);
}
