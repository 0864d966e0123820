// Starting the local embedding service from the prompt commands ("gpu start" and the
// service start offered by "index"). The service is the script kept beside the program,
// run by python3 in the program's folder through the process port (never a shell), on the
// port of the configured embedding-service address.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace tivra {

inline constexpr const char* kEmbeddingServiceScript = "tools/embedding_server/server.py";
inline constexpr const char* kEmbeddingModelName = "all-MiniLM-L6-v2";

// The script's full path beside the program.
std::string embedding_service_script();

// The port of g_local_services.embedding_service as text ("8765" for the default address;
// the scheme's port when the address names none).
std::string embedding_service_port();

// {"python3", <script>, "--port", <port>, "--model", "all-MiniLM-L6-v2", "--device", "cuda"}.
std::vector<std::string> embedding_service_argv();

// Starts the service detached, in the program's folder, through prompt_ports().processes.
ProcessStart start_embedding_service();

}  // namespace tivra
