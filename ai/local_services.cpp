/*
 * Thin wrappers that give each local-service request a fresh HttpClient with its own timeout and
 * append the service's path to the caller's base address.
 */
#include "ai/local_services.h"

namespace tivra {
namespace {

HttpResponse get_with_timeout(const std::string& url, uint32_t timeout_ms) {
    HttpClient http;
    http.set_timeout(timeout_ms);
    return http.get(url, {});
}

}  // namespace

HttpResponse list_local_models(const std::string& base, uint32_t timeout_ms) {
    return get_with_timeout(base + "/api/tags", timeout_ms);
}

HttpResponse generate_with_local_model(const std::string& base, const std::string& json_body,
                                       const std::atomic<bool>* abort) {
    HttpClient http;
    // Image description ignores caller time-outs, and it is the only request here that takes an
    // abort flag.
    http.set_timeout(kImageDescribeTimeoutMs);
    http.set_abort_flag(abort);
    return http.post_json(base + "/api/generate", json_body, {});
}

HttpResponse probe_embedding_service(const std::string& base, uint32_t timeout_ms) {
    return get_with_timeout(base + "/health", timeout_ms);
}

}  // namespace tivra
