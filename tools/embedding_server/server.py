#!/usr/bin/env python3
"""The local embedding service of the knowledge base.

Serves two requests on 127.0.0.1 only:

  GET  /health       200 and a small JSON status
  POST /embed_batch  body {"texts": [...], "batch_size": N}; reply
                     {"embeddings":[[...],...],"model":...,"dim":384}, one row of 384
                     numbers per text, in order, written compactly with "embeddings" first

When the sentence_transformers package and the named model can be loaded (offline), it
embeds with them. Otherwise it uses "hash-384": a deterministic lexical embedder (token and
byte-trigram feature hashing, L2-normalised, never all-zero) that needs nothing beyond the
standard library. The /health body names the backend that runs.

Request bodies are decoded leniently: chunks are cut at byte positions, so invalid UTF-8
(replaced by U+FFFD) and raw control bytes inside strings are accepted.

--port 0 picks a free port; the first line printed is "listening 127.0.0.1:<port> model=<backend>".
"""

import argparse
import json
import math
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIMENSION = 384
MAX_BODY_BYTES = 64 * 1024 * 1024
MAX_TEXTS = 16384
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK64 = 0xFFFFFFFFFFFFFFFF


def fnv1a64(data):
    h = FNV_OFFSET
    for b in data:
        h = ((h ^ b) * FNV_PRIME) & MASK64
    return h


def tokens_of(raw):
    """Runs of ASCII letters, digits and bytes >= 0x80, ASCII lower-cased (as the index tokenizes)."""
    tokens = []
    current = bytearray()
    for b in raw:
        if 0x30 <= b <= 0x39 or 0x61 <= b <= 0x7A or b >= 0x80:
            current.append(b)
        elif 0x41 <= b <= 0x5A:
            current.append(b + 32)
        elif current:
            tokens.append(bytes(current))
            current = bytearray()
    if current:
        tokens.append(bytes(current))
    return tokens


_FEATURE_CACHE = {}
_FEATURE_LOCK = threading.Lock()


def features_of(token):
    """(bucket, sign) of the token itself and of its byte trigrams with boundary marks."""
    with _FEATURE_LOCK:
        cached = _FEATURE_CACHE.get(token)
    if cached is not None:
        return cached
    result = []
    h = fnv1a64(b"w:" + token)
    result.append((h % DIMENSION, 1.0 if (h >> 63) & 1 else -1.0))
    marked = b"<" + token + b">"
    for i in range(len(marked) - 2):
        h = fnv1a64(b"t:" + marked[i:i + 3])
        result.append((h % DIMENSION, 0.5 if (h >> 63) & 1 else -0.5))
    with _FEATURE_LOCK:
        if len(_FEATURE_CACHE) < 200000:
            _FEATURE_CACHE[token] = result
    return result


def hash_embed(text):
    raw = text.encode("utf-8", errors="replace")
    counts = {}
    for token in tokens_of(raw):
        counts[token] = counts.get(token, 0) + 1
    vector = [0.0] * DIMENSION
    for token, tf in counts.items():
        weight = 1.0 + math.log(tf)
        for bucket, sign in features_of(token):
            vector[bucket] += sign * weight
    norm = math.sqrt(sum(v * v for v in vector))
    if norm == 0.0:
        # Text without words still gets a (fixed) unit vector: an all-zero row means
        # "not embedded" to the client.
        return [1.0 / math.sqrt(DIMENSION)] * DIMENSION
    return [v / norm for v in vector]


class HashBackend:
    name = "hash-384"
    device = "cpu"

    def embed(self, texts):
        return [hash_embed(t) for t in texts]


class ModelBackend:
    def __init__(self, model_name, device):
        os.environ.setdefault("HF_HUB_OFFLINE", "1")
        os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
        from sentence_transformers import SentenceTransformer  # noqa: only when installed

        try:
            self.model = SentenceTransformer(model_name, device=device)
            self.device = device
        except Exception:
            self.model = SentenceTransformer(model_name, device="cpu")
            self.device = "cpu"
        self.name = model_name
        if self.model.get_sentence_embedding_dimension() != DIMENSION:
            raise ValueError("model does not give 384 values")

    def embed(self, texts):
        rows = self.model.encode(texts, batch_size=64, convert_to_numpy=True, normalize_embeddings=True)
        return [[float(v) for v in row] for row in rows]


def choose_backend(model_name, device):
    try:
        return ModelBackend(model_name, device)
    except Exception:
        return HashBackend()


def format_row(row):
    return "[" + ",".join("%.9g" % (v if math.isfinite(v) else 0.0) for v in row) + "]"


def make_handler(backend):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "EmbeddingService/1.0"

        def log_message(self, format, *args):  # noqa: A002 - the base class's name
            pass

        def send_json(self, status, body):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path.split("?", 1)[0] != "/health":
                self.send_json(404, '{"error":"not found"}')
                return
            status = {"status": "ok", "model": backend.name, "device": backend.device, "dim": DIMENSION}
            self.send_json(200, json.dumps(status, separators=(",", ":")))

        def do_POST(self):
            if self.path.split("?", 1)[0] != "/embed_batch":
                self.send_json(404, '{"error":"not found"}')
                return
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                self.send_json(411, '{"error":"length required"}')
                return
            if length < 0 or length > MAX_BODY_BYTES:
                self.send_json(413, '{"error":"body too large"}')
                return
            raw = self.rfile.read(length)
            try:
                request = json.loads(raw.decode("utf-8", errors="replace"), strict=False)
                texts = request["texts"]
                if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
                    raise ValueError("texts must be a list of strings")
            except (ValueError, KeyError, TypeError):
                self.send_json(400, '{"error":"expected {\\"texts\\": [strings]}"}')
                return
            if len(texts) > MAX_TEXTS:
                self.send_json(413, '{"error":"too many texts"}')
                return
            # Lone surrogates from \ud800-style escapes cannot be encoded; replace them.
            texts = [t.encode("utf-8", errors="replace").decode("utf-8") for t in texts]
            rows = backend.embed(texts)
            body = ('{"embeddings":[' + ",".join(format_row(r) for r in rows) + '],"model":'
                    + json.dumps(backend.name) + ',"dim":' + str(DIMENSION) + "}")
            self.send_json(200, body)

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local embedding service (127.0.0.1 only)")
    parser.add_argument("--port", type=int, default=8765, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--model", default="all-MiniLM-L6-v2", help="sentence-transformers model name or folder")
    parser.add_argument("--device", default="cpu", help="device for the model backend (cpu, cuda)")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("port must lie in 0..65535")

    backend = choose_backend(args.model, args.device)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(backend))
    server.daemon_threads = True
    print("listening 127.0.0.1:%d model=%s" % (server.server_address[1], backend.name), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
