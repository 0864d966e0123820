// Requests to the services that run beside the program on the loopback interface: the local
// model server (model list, image description) and the embedding service (health probe).
//
// Their base addresses are settings; the defaults are IP literals so that a request never
// depends on how "localhost" resolves and never goes through a proxy. Chat with the model
// server goes through an OpenAI-style provider whose endpoint is the model server's base,
// and batch embedding through the knowledge index; both append their paths to these bases.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ai/http_client.h"

namespace tivra {

inline constexpr const char* kDefaultModelServerBase = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultLlamaCppBase = "http://127.0.0.1:8080";
inline constexpr const char* kDefaultEmbeddingServiceBase = "http://127.0.0.1:8765";

// The time-outs (milliseconds) the callers wait on these services.
inline constexpr uint32_t kStartupProbeTimeoutMs = 1500;       // model list at session start
inline constexpr uint32_t kStatusProbeTimeoutMs = 2000;        // GPU status and index command probes
inline constexpr uint32_t kServiceStartProbeTimeoutMs = 1500;  // repeated probes while a service starts
inline constexpr uint32_t kEmbedHealthTimeoutMs = 3000;        // probe before the embed phase
inline constexpr uint32_t kEmbedRequestTimeoutMs = 30000;      // one batch embedding request
inline constexpr uint32_t kImageDescribeTimeoutMs = 120000;    // image description

// The base addresses of the local services, all settings.
struct LocalServiceSettings {
    std::string model_server = kDefaultModelServerBase;
    std::string llama_cpp = kDefaultLlamaCppBase;
    std::string embedding_service = kDefaultEmbeddingServiceBase;
};

// GET base + "/api/tags". ok() means the server runs; the body names each model after a
// "name" key.
HttpResponse list_local_models(const std::string& base, uint32_t timeout_ms);

// POST base + "/api/generate" with a JSON body (model, prompt, images, "stream" false),
// waiting kImageDescribeTimeoutMs; the reply's "response" string holds the answer. While
// `abort` (when given) is true the request is abandoned (see HttpClient::set_abort_flag).
HttpResponse generate_with_local_model(const std::string& base, const std::string& json_body,
                                       const std::atomic<bool>* abort = nullptr);

// GET base + "/health". ok() means the service runs; the GPU status looks for "cuda" in the body.
HttpResponse probe_embedding_service(const std::string& base, uint32_t timeout_ms);

}  // namespace tivra
