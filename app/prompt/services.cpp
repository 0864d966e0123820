/*
 * Builds the python3 command line for the embedding service and starts it detached through the
 * process port, in the program's folder.
 */
#include "app/prompt/services.h"

#include "ai/http_client.h"
#include "app/globals.h"
#include "app/prompt/ports.h"
#include "platform/app_path.h"

namespace tivra {

std::string embedding_service_script() {
    return app_path(kEmbeddingServiceScript);
}

std::string embedding_service_port() {
    return std::to_string(HttpClient::parse_url(g_local_services.embedding_service).port);
}

std::vector<std::string> embedding_service_argv() {
    return {"python3", embedding_service_script(), "--port", embedding_service_port(), "--model",
            kEmbeddingModelName, "--device", "cuda"};
}

ProcessStart start_embedding_service() {
    std::string folder = app_path("");
    // Drops a trailing slash but keeps a lone "/": "/opt/app/" becomes "/opt/app", while "/" stays
    // "/".
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return prompt_ports().processes->start_detached(embedding_service_argv(), folder);
}

}  // namespace tivra
