#!/usr/bin/env python3
"""libtivra.so from Python through ctypes, as the README shows it.

Paths go in as UTF-16 (little-endian bytes ending in two NUL bytes); every returned string
is declared c_void_p so that its pointer can go back to tivra_free_string.
Usage: ctypes_test.py <path of libtivra.so>
"""
import ctypes
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

LIBRARY = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TIVRA_LIB", "libtivra.so")

U64, I32, F32, VP, TXT = ctypes.c_uint64, ctypes.c_int, ctypes.c_float, ctypes.c_void_p, ctypes.c_char_p
SIGNATURES = {
    "tivra_db_create": (U64, [TXT]), "tivra_db_open": (U64, [TXT]), "tivra_db_close": (None, [U64]),
    "tivra_db_flush": (I32, [U64]), "tivra_db_begin": (None, [U64]), "tivra_db_commit": (I32, [U64]),
    "tivra_db_rollback": (None, [U64]),
    "tivra_db_insert": (I32, [U64, TXT, I32, TXT, I32]), "tivra_db_remove": (I32, [U64, TXT, I32]),
    "tivra_db_search": (I32, [U64, TXT, I32, VP, I32, ctypes.POINTER(I32)]),
    "tivra_db_error": (VP, []), "tivra_free_string": (None, [VP]),
    "tivra_index_start": (I32, [TXT, TXT]), "tivra_index_stop": (None, []), "tivra_index_clear": (None, []),
    "tivra_index_running": (I32, []),
    "tivra_index_progress": (None, [ctypes.POINTER(I32), ctypes.POINTER(F32), ctypes.POINTER(U64),
                                    ctypes.POINTER(U64)]),
    "tivra_index_save": (I32, [TXT]), "tivra_index_load": (I32, [TXT]), "tivra_index_stats": (VP, []),
    "tivra_search_bm25": (VP, [TXT, I32]), "tivra_search_hybrid": (VP, [TXT, I32]),
    "tivra_search_graph": (VP, [TXT, I32]),
    "tivra_ai_add": (I32, [I32, TXT, TXT, TXT]), "tivra_ai_count": (I32, []), "tivra_ai_active": (I32, []),
    "tivra_ai_set_active": (None, [I32]), "tivra_ai_providers": (VP, []), "tivra_ai_chat": (VP, [TXT]),
    "tivra_extract_text": (VP, [TXT]),
}


def load():
    lib = ctypes.CDLL(LIBRARY)
    for name, (result, arguments) in SIGNATURES.items():
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments
    return lib


def utf16(text):
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


lib = load()


def take(pointer):
    """The bytes of a returned string, given back to the library."""
    assert pointer, "the library returned NULL"
    try:
        return ctypes.string_at(pointer)
    finally:
        lib.tivra_free_string(pointer)


class Library(unittest.TestCase):
    """The tests run in file order in one fresh process: handle numbers are process-wide."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def search(self, handle, key):
        size = I32(-7)
        if lib.tivra_db_search(handle, key, len(key), None, 0, ctypes.byref(size)) != 0:
            return None
        buffer = ctypes.create_string_buffer(size.value)
        self.assertEqual(lib.tivra_db_search(handle, key, len(key), buffer, size.value, None), 0)
        return buffer.raw[:size.value]

    def test_1_fresh_library(self):
        self.assertEqual(take(lib.tivra_index_stats()),
                         b'{"total_files":0,"text_files":0,"total_chunks":0,"total_bytes":0,"index_time":0}')
        self.assertEqual(take(lib.tivra_search_graph(b"x", 5)), b"[]")
        self.assertEqual(lib.tivra_ai_count(), 0)
        self.assertEqual(take(lib.tivra_ai_providers()), b"[]")
        self.assertEqual(json.loads(take(lib.tivra_ai_chat(b"hi"))), {"error": "No AI provider"})

    def test_2_records_and_handles(self):
        name = self.path("한글😀.vrld")
        handle = lib.tivra_db_create(utf16(name))
        self.assertEqual(handle, 1)
        self.assertTrue(os.path.exists(name))
        self.assertEqual(lib.tivra_db_insert(handle, b"k\0ey", 4, b"v\0alue", 6), 0)
        self.assertEqual(lib.tivra_db_insert(handle, b"k\0ey", 4, b"again", 5), -1)
        self.assertEqual(self.search(handle, b"k\0ey"), b"v\0alue")
        self.assertEqual(lib.tivra_db_insert(handle, b"k", -1, b"v", 1), -1)
        self.assertEqual(lib.tivra_db_insert(handle, None, 3, b"v", 1), -1)
        lib.tivra_db_close(handle)

        # Another process cannot open a file this one holds.
        again = lib.tivra_db_open(utf16(name))
        self.assertEqual(again, 2)
        child = subprocess.run([sys.executable, __file__, LIBRARY, "--try-open", name], env=os.environ)
        self.assertEqual(child.returncode, 3)  # refused
        lib.tivra_db_close(again)
        child = subprocess.run([sys.executable, __file__, LIBRARY, "--try-open", name], env=os.environ)
        self.assertEqual(child.returncode, 0)

        # A lone surrogate names no file and makes none.
        before = sorted(os.listdir(self.dir.name))
        self.assertEqual(lib.tivra_db_create(utf16(self.path("bad\ud800.vrld"))), 0)
        self.assertEqual(sorted(os.listdir(self.dir.name)), before)
        self.assertEqual(lib.tivra_db_create(None), 0)

    def test_3_index_and_search(self):
        folder = self.path("docs")
        os.mkdir(folder)
        with open(os.path.join(folder, "a.txt"), "w", encoding="utf-8") as f:
            f.write('apple "pie"\t\\ 사과\n')
        # Nothing answers at this address (a port just given back): the run ends after chunking.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        lib.tivra_index_start(utf16(folder), utf16(f"http://127.0.0.1:{port}"))
        for _ in range(600):
            if not lib.tivra_index_running():
                break
            time.sleep(0.05)
        phase, percent, files, chunks = I32(), F32(), U64(), U64()
        lib.tivra_index_progress(ctypes.byref(phase), ctypes.byref(percent), ctypes.byref(files), ctypes.byref(chunks))
        self.assertEqual((phase.value, percent.value, files.value, chunks.value), (4, 100.0, 1, 1))
        hits = json.loads(take(lib.tivra_search_bm25("사과".encode(), 5)))
        self.assertEqual([(h["path"], h["text"]) for h in hits],
                         [(os.path.join(folder, "a.txt"), 'apple "pie"\t\\ 사과\n')])
        self.assertEqual(take(lib.tivra_search_bm25(b"apple", 0)), b"[]")
        self.assertEqual(json.loads(take(lib.tivra_index_stats()))["total_files"], 1)

    def test_4_providers_and_extraction(self):
        self.assertEqual(lib.tivra_ai_add(3, None, b'm"x\n', None), 0)
        self.assertEqual(lib.tivra_ai_add(7, None, None, None), -1)
        self.assertEqual(json.loads(take(lib.tivra_ai_providers())),
                         [{"name": 'Ollama m"x\n', "model": 'm"x\n', "active": True}])
        text_file = self.path("t.txt")
        with open(text_file, "wb") as f:
            f.write(b"abc\0def \xed\x95\x9c\n")
        self.assertEqual(take(lib.tivra_extract_text(utf16(text_file))).decode(), "abc\ufffddef 한\n")
        self.assertEqual(take(lib.tivra_extract_text(utf16(self.path("missing.txt")))), b"")


def try_open(name):
    """Child process: 3 when the database cannot be opened, 0 when it can."""
    handle = lib.tivra_db_open(utf16(name))
    if handle == 0:
        return 3
    lib.tivra_db_close(handle)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "--try-open":
        sys.exit(try_open(sys.argv[3]))
    unittest.main(argv=[sys.argv[0]], verbosity=2)
