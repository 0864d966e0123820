/* A C11 caller of libtivra.so that knows nothing but tivra.h. It runs in a fresh process, so
 * it also checks what a freshly loaded library holds: handles from 1, an empty index, no
 * providers. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tivra.h"

/* Counts failed checks; main's exit status depends on it. */
static int failures = 0;

/* Records the failure and carries on, so one run reports every failing check. */
#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

/* Compares a returned string with the expected text and gives it back to the library. */
static void check_text(char* returned, const char* expected, int line) {
    /* A NULL return counts as a failure. It is still passed to tivra_free_string, which accepts
       NULL. */
    if (returned == NULL || strcmp(returned, expected) != 0) {
        fprintf(stderr, "line %d: got %s, expected %s\n", line, returned ? returned : "NULL", expected);
        ++failures;
    }
    tivra_free_string(returned);
}
#define CHECK_TEXT(returned, expected) check_text((returned), (expected), __LINE__)

/* dir + name as UTF-16; name is ASCII. */
static void path16(tivra_char16* out, const char* dir, const char* name) {
    size_t n = 0;
    /* Widening each byte is only correct for ASCII. out must hold both strings plus the
       terminator. */
    for (const char* p = dir; *p; ++p) out[n++] = (tivra_char16)(unsigned char)*p;
    for (const char* p = name; *p; ++p) out[n++] = (tivra_char16)(unsigned char)*p;
    out[n] = 0;
}

static void append16(tivra_char16* path, const tivra_char16* tail) {
    size_t n = 0;
    while (path[n]) ++n;
    /* The do-while copies the tail's terminating 0 as well, because the test comes after the copy. */
    do path[n++] = *tail; while (*tail++);
}

int main(void) {
    /* mkdtemp needs a writable template ending in XXXXXX. */
    char dir[64] = "/tmp/tivra_c_XXXXXX";
    if (mkdtemp(dir) == NULL) return 2;
    /* With the trailing slash, file names can simply be appended to dir. */
    strcat(dir, "/");
    tivra_char16 a[512], b[512], named[512], missing[512];
    path16(a, dir, "a.vrld");
    path16(b, dir, "b.vrld");
    path16(missing, dir, "missing.vrld");
    path16(named, dir, "");
    append16(named, u"\uD55C\uAE00\U0001F600.vrld"); /* Hangul and an emoji */

    /* Handles start at 1; a failed open consumes none. */
    CHECK(tivra_db_create(a) == 1);
    /* The failed open returns 0, and the next create still gets 2. */
    CHECK(tivra_db_open(missing) == 0);
    CHECK(tivra_db_create(b) == 2);

    const uint8_t key[] = {'k'};
    const uint8_t value[] = {'a', 'b', 'c'};
    CHECK(tivra_db_insert(1, key, 1, value, 3) == 0);
    /* The -7 sentinel shows whether search wrote the size. */
    int size = -7;
    uint8_t small[2] = {0xEE, 0xEE}, exact[3] = {0, 0, 0};
    /* A NULL buffer with length 0 only reports the value's size. */
    CHECK(tivra_db_search(1, key, 1, NULL, 0, &size) == 0 && size == 3);
    /* A buffer too small still succeeds but leaves its bytes untouched. */
    CHECK(tivra_db_search(1, key, 1, small, 2, &size) == 0 && small[0] == 0xEE && small[1] == 0xEE);
    CHECK(tivra_db_search(1, key, 1, exact, 3, &size) == 0 && memcmp(exact, value, 3) == 0);

    tivra_db_begin(1);
    CHECK(tivra_db_insert(1, (const uint8_t*)"t", 1, value, 3) == 0);
    tivra_db_rollback(1);
    size = -7;
    /* A record rolled back is absent: the search returns -1 and size keeps the sentinel. */
    CHECK(tivra_db_search(1, (const uint8_t*)"t", 1, NULL, 0, &size) == -1 && size == -7);
    tivra_db_close(1);
    /* A second close is harmless; afterwards the handle is refused. */
    tivra_db_close(1);
    CHECK(tivra_db_flush(1) == -1);
    /* Reopening gets a new handle, 3, rather than reusing 1. The record inserted outside a
       transaction survived the close. */
    CHECK(tivra_db_open(a) == 3);
    CHECK(tivra_db_search(3, key, 1, NULL, 0, &size) == 0 && size == 3);
    tivra_db_close(3);
    tivra_db_close(2);

    const uint64_t h = tivra_db_create(named);
    CHECK(h == 4);
    tivra_db_close(h);
    char named_utf8[600];
    /* The same name in UTF-8. access checks that the UTF-16 path created a file under that name. */
    snprintf(named_utf8, sizeof named_utf8, "%s\xED\x95\x9C\xEA\xB8\x80\xF0\x9F\x98\x80.vrld", dir);
    CHECK(access(named_utf8, F_OK) == 0);

    /* A fresh index and provider list. */
    CHECK_TEXT(tivra_index_stats(), "{\"total_files\":0,\"text_files\":0,\"total_chunks\":0,\"total_bytes\":0,\"index_time\":0}");
    CHECK_TEXT(tivra_search_bm25("apple", 5), "[]");
    CHECK(tivra_index_running() == 0);
    int phase = -1;
    float percent = -1.0f;
    /* The two NULL out-pointers are accepted. */
    tivra_index_progress(&phase, &percent, NULL, NULL);
    CHECK(phase == 0 && percent == 0.0f);
    CHECK(tivra_ai_count() == 0 && tivra_ai_active() == 0);
    CHECK_TEXT(tivra_ai_providers(), "[]");
    CHECK_TEXT(tivra_ai_chat("hi"), "{\"error\":\"No AI provider\"}");
    /* All NULL arguments give the default Ollama provider. */
    CHECK(tivra_ai_add(3, NULL, NULL, NULL) == 0);
    CHECK_TEXT(tivra_ai_providers(), "[{\"name\":\"Ollama qwen2.5:7b\",\"model\":\"qwen2.5:7b\",\"active\":true}]");
    CHECK_TEXT(tivra_extract_text(missing), "");
    tivra_free_string(NULL);

    char command[600];
    /* The single quotes cover the path; mkdtemp only fills in its six X's. */
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0) ++failures;
    if (failures == 0) printf("all C checks passed\n");
    /* Exits with 1 on any failure; 2 was used above when the folder could not be made. */
    return failures == 0 ? 0 : 1;
}
