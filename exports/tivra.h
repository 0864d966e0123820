/* tivra.h: the C interface of libtivra.so, usable from C11 and C++.
 *
 * The library offers the storage engine (key/value records in ".vrld" database files), the
 * knowledge index (indexing a folder, BM25, hybrid and keyword-graph search) and the AI
 * providers (chat, text extraction) through 30 functions with C linkage.
 *
 * Conventions:
 * - File paths and the embedding service address are NUL-terminated UTF-16 strings in native
 *   byte order (`tivra_char16`, C11 `char16_t`; write u"/tmp/a.vrld"). A path holding an
 *   unpaired surrogate is refused. Every other text is NUL-terminated UTF-8.
 * - Byte arguments are a pointer and an int length; a NULL pointer with length 0 is an empty
 *   key or value. A negative length, or NULL with a positive length, is refused.
 * - Failure values: -1 for int results, 0 for handles, "" or a JSON error object for texts,
 *   and nothing happens for the functions without a result. No function crashes on NULL.
 *   Every tivra_db_* call also sets the calling thread's tivra_db_error: why it failed, or ""
 *   (a success, or a key that is simply absent).
 * - Every returned `char*` is a fresh block owned by the caller, given back through
 *   `tivra_free_string` exactly once. NULL is returned only when memory runs out.
 * - Database handles start at 1 and are never reused while the library stays loaded; 0 means
 *   failure. After an unload and a new load they start at 1 again.
 * - Every function may be called from several threads at once. Stop indexing
 *   (`tivra_index_stop`) before unloading the library.
 */
#ifndef TIVRA_H
#define TIVRA_H

#include <stdint.h>

#ifdef __cplusplus
#define TIVRA_API extern "C" __attribute__((visibility("default")))
#else
#include <uchar.h>
#define TIVRA_API __attribute__((visibility("default")))
#endif

/* One UTF-16 code unit. */
typedef char16_t tivra_char16;

/* --- Databases and strings --- */

/* Creates (or empties) a database file; the new handle, 0 on failure. An existing file keeps
 * what is committed until it is emptied: its committed log is applied first, and a log that
 * cannot be applied (a damaged one, say) fails the create, naming the log
 * ("/tmp/a.vrld.wal: Corrupted log", see tivra_db_error), and leaves the file and the log as they
 * were. */
TIVRA_API uint64_t tivra_db_create(const tivra_char16* path);
/* Opens a database file (replaying a committed log first); the new handle, 0 on failure.
 * A file open elsewhere, in this or another process, cannot be opened again. */
TIVRA_API uint64_t tivra_db_open(const tivra_char16* path);
/* Flushes and closes the database; an unknown handle is ignored (tivra_db_error says so). A
 * running transaction is rolled back first. A final flush that fails is told only by
 * tivra_db_error, and the changes since the last successful flush may then be lost. To learn
 * whether they are kept before closing, end a transaction with tivra_db_commit, then call
 * tivra_db_flush and close once it returned 0; on -1 the changes are not durable. */
TIVRA_API void tivra_db_close(uint64_t handle);
/* Writes every change durably. -1 for an unknown handle, a refused write (see tivra_db_error),
 * or inside a transaction (commit ends a transaction). */
TIVRA_API int tivra_db_flush(uint64_t handle);
/* Starts a transaction; a begin inside one starts a new one at that point. An unknown handle
 * is ignored (tivra_db_error says so). */
TIVRA_API void tivra_db_begin(uint64_t handle);
/* Ends the transaction, making its changes durable: 0, or -1 for an unknown handle or a refused
 * write ("/tmp/a.vrld.wal: Permission denied", see tivra_db_error; the transaction then stays
 * open, for a retry or a rollback). A transaction that changed nothing writes nothing, so it
 * commits on a database the user may only read as well. */
TIVRA_API int tivra_db_commit(uint64_t handle);
/* Returns to the state at begin; does nothing outside a transaction or for an unknown handle
 * (tivra_db_error says so). */
TIVRA_API void tivra_db_rollback(uint64_t handle);
/* -1 when the key exists already, key_len + value_len exceeds 4056 bytes or the handle is
 * unknown, and also when the insert fails: a database the user may only read ("Failed to open
 * file: /tmp/a.vrld: Permission denied"), a damaged page on the way ("/tmp/a.vrld: Corrupted
 * page"). tivra_db_error says which. */
TIVRA_API int tivra_db_insert(uint64_t handle, const uint8_t* key, int key_len, const uint8_t* value,
                              int value_len);
/* -1 when the key is absent (tivra_db_error then gives ""), and for an unknown handle, a
 * refused write or a damaged page on the way (tivra_db_error then says why). */
TIVRA_API int tivra_db_remove(uint64_t handle, const uint8_t* key, int key_len);
/* Looks the key up. On success (0) *out_len (when given) receives the value's size, and the
 * value is copied into buffer (when given) only if it fits in buffer_len bytes; no NUL is
 * added. -1 for an absent key (tivra_db_error then gives ""), and also when the key cannot be
 * looked up: an unknown handle, a page on the way that is damaged ("/tmp/a.vrld: Corrupted
 * page") or cannot be read (tivra_db_error then says why). On -1 neither buffer nor out_len is
 * touched. */
TIVRA_API int tivra_db_search(uint64_t handle, const uint8_t* key, int key_len, uint8_t* buffer,
                              int buffer_len, int* out_len);
/* Why the calling thread's last tivra_db_* call (other than this one) failed, naming the file
 * that stopped it and the reason: "/tmp/a.vrld.wal: Corrupted log" (the log beside the file keeps
 * it closed until it is moved aside), "/tmp/a.vrld: Corrupted tree page", "Failed to create WAL
 * file: /tmp/a.vrld.wal: File name too long", "Failed to open file: /tmp/a.vrld: Permission
 * denied". "" when that call succeeded, when it was a search or remove whose key is simply
 * absent, or when none was made: so -1 with "" is an absent key, and -1 with a text a failure.
 * A refused argument (a negative length, say) or an unknown handle is told without a file. */
TIVRA_API char* tivra_db_error(void);
/* Gives back a string returned by the library; NULL is accepted. */
TIVRA_API void tivra_free_string(char* s);

/* --- Indexing and search --- */

/* Starts indexing the folder in the background; the address of the embedding service is
 * optional (NULL: http://127.0.0.1:8765). Ignored while a run goes on. Always 0. */
TIVRA_API int tivra_index_start(const tivra_char16* root, const tivra_char16* embedding_url);
/* Stops a run and waits for its thread to end. */
TIVRA_API void tivra_index_stop(void);
/* Stops a run and empties the index in memory. A file it was saved to stays as it is: the
 * caller, who named that file, removes it. */
TIVRA_API void tivra_index_clear(void);
/* 1 while an indexing run goes on, else 0. */
TIVRA_API int tivra_index_running(void);
/* One snapshot: phase (0 no run yet, 1 scan, 2 extract and chunk, 3 embed, 4 complete),
 * percent (-1 during the scan), files done and chunks. Each pointer may be NULL. */
TIVRA_API void tivra_index_progress(int* phase, float* percent, uint64_t* files_done, uint64_t* chunks);
TIVRA_API int tivra_index_save(const tivra_char16* path);
/* -1 when the file cannot be read or is not an index file; the index is then unchanged. */
TIVRA_API int tivra_index_load(const tivra_char16* path);
/* {"total_files":N,"text_files":N,"total_chunks":N,"total_bytes":N,"index_time":S} */
TIVRA_API char* tivra_index_stats(void);
/* Hits as [{"score":S,"path":"...","text":"..."},...], best first; [] for none. */
TIVRA_API char* tivra_search_bm25(const char* query, int top_k);
TIVRA_API char* tivra_search_hybrid(const char* query, int top_k);
TIVRA_API char* tivra_search_graph(const char* query, int top_k);

/* --- AI providers, chat and extraction --- */

/* kind 0 OpenAI, 1 Claude, 2 Gemini, 3 Ollama (base_url used by kind 3 only); the new
 * provider becomes the active one. -1 for any other kind. */
TIVRA_API int tivra_ai_add(int kind, const char* api_key, const char* model, const char* base_url);
TIVRA_API int tivra_ai_count(void);
TIVRA_API int tivra_ai_active(void);
/* An index outside the list is ignored. */
TIVRA_API void tivra_ai_set_active(int index);
/* [{"name":"...","model":"...","active":true},...]; keys are never included. */
TIVRA_API char* tivra_ai_providers(void);
/* The reply text of the active provider, or {"error":"..."}. Blocks for the whole request. */
TIVRA_API char* tivra_ai_chat(const char* message);
/* The text of a document or text file (at most 50 MiB read); "" when nothing can be read.
 * NUL bytes of the text come back as U+FFFD. */
TIVRA_API char* tivra_extract_text(const tivra_char16* path);

#endif /* TIVRA_H */
