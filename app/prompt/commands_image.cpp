// Image description by the local model server, and the two ways files reach the prompt:
// files dropped on the window and images pasted while the panel is shown.
//
// The image command reads regular files only, at most kMaxImageBytes, so a FIFO, a
// device or a huge file can neither block the program nor exhaust its memory. Its worker
// holds copies of the path and the server address and a shared reference to the abort
// flag, which the window sets when it closes so that a pending request ends at once.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ai/http_client.h"
#include "ai/local_services.h"
#include "ai/provider_wire.h"
#include "app/editor.h"
#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "core/text.h"
#include "platform/app_path.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/file_system.h"

namespace tivra {
namespace {

constexpr const char* kVisionModel = "gemma3:4b";
constexpr int kImagePollMs = 200;
constexpr size_t kBmpFileHeaderBytes = 14;
constexpr size_t kMinDibHeaderBytes = 40;
constexpr size_t kMaxColourTableEntries = 256;
constexpr uint32_t kBitFieldsCompression = 3;

uint32_t read_u32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t read_u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The result text of the image worker for `path` (read now, on the worker's thread).
std::string describe_image(const std::string& path, const std::string& server,
                           const std::shared_ptr<std::atomic<bool>>& abort) {
    std::string bytes;
    // One byte past the cap tells a file that grew over it since the command looked; a
    // file that can no longer be read is not sent as an empty image.
    if (!read_regular_file(path, kMaxImageBytes + 1, bytes)) return "Image not found: " + path + "\n";
    if (bytes.size() > kMaxImageBytes) return "Image too large: " + path + "\n";
    const HttpResponse response = generate_with_local_model(server, image_request_body(bytes), abort.get());
    return image_reply_text(response);
}

}  // namespace

bool is_image_file(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = ascii_lowercase(std::string_view(path).substr(dot));
    static constexpr const char* kImageExtensions[] = {".png",  ".jpg",  ".jpeg", ".gif",
                                                       ".bmp",  ".webp", ".tiff", ".tif"};
    for (const char* known : kImageExtensions)
        if (ext == known) return true;
    return false;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                               static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(kAlphabet[group >> 18 & 63]);
        out.push_back(kAlphabet[group >> 12 & 63]);
        out.push_back(kAlphabet[group >> 6 & 63]);
        out.push_back(kAlphabet[group & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[group >> 18 & 63]);
        out.push_back(kAlphabet[group >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[group >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string image_request_body(std::string_view image_bytes) {
    return std::string("{\"model\":\"") + kVisionModel +
           "\",\"prompt\":\"Describe this image in detail. "
           "If it contains text, transcribe it. Respond in Korean if possible.\","
           "\"images\":[\"" +
           base64_encode(image_bytes) + "\"],\"stream\":false}";
}

std::string image_reply_text(const HttpResponse& response) {
    if (!response.ok()) return "[Error] " + response.error + "\n";
    // The "response" string decoded; an empty one is an answer too. Without one, the
    // providers' parse error quoting the start of the body.
    const std::optional<std::string> description = json_find_string(response.body, "response");
    if (!description)
        return "[Error] " + read_provider_reply(true, "", response.body, "response", kVisionModel).error;
    return std::string("[Image Analysis - ") + kVisionModel + "]\n\n" + *description;
}

std::optional<std::string> make_bmp_from_dib(const std::vector<uint8_t>& block) {
    if (block.size() < kMinDibHeaderBytes) return std::nullopt;
    const uint64_t header_bytes = read_u32(block, 0);
    if (header_bytes < kMinDibHeaderBytes || header_bytes > block.size()) return std::nullopt;
    const uint16_t bit_count = read_u16(block, 14);
    const uint32_t compression = read_u32(block, 16);
    const uint32_t colours_used = read_u32(block, 32);

    const uint64_t masks = header_bytes == kMinDibHeaderBytes && compression == kBitFieldsCompression ? 12 : 0;
    uint64_t colours = colours_used;
    if (colours == 0 && bit_count <= 8) colours = uint64_t{1} << bit_count;
    if (colours > kMaxColourTableEntries) return std::nullopt;
    const uint64_t pixel_offset = header_bytes + masks + 4 * colours;
    if (pixel_offset > block.size()) return std::nullopt;
    if (block.size() + kBmpFileHeaderBytes > UINT32_MAX) return std::nullopt;

    std::string file;
    file.reserve(kBmpFileHeaderBytes + block.size());
    file += "BM";
    put_u32(file, static_cast<uint32_t>(block.size() + kBmpFileHeaderBytes));
    put_u32(file, 0);  // two reserved 16-bit fields
    put_u32(file, static_cast<uint32_t>(kBmpFileHeaderBytes + pixel_offset));
    file.append(reinterpret_cast<const char*>(block.data()), block.size());
    return file;
}

void run_image_command_row(PromptCommand& cmd) {
    const std::string& path = cmd.arg;
    // The file is opened for reading now, so one the user cannot read (or a folder, FIFO
    // or device) is reported at once and no worker starts. The open never waits for a
    // FIFO's writer and takes regular files only.
    FileSystem& fs = posix_file_system();
    const int handle = fs.open(path, FileSystem::OpenOptions{.write = false});
    const int64_t file_size = handle >= 0 ? fs.size(handle) : -1;
    if (handle >= 0) fs.close(handle);
    if (file_size < 0) {
        cmd.out << "Image not found: " << path << "\n";
        return;
    }
    const uint64_t size = static_cast<uint64_t>(file_size);
    if (size > kMaxImageBytes) {
        cmd.out << "Image too large: " << path << "\n";
        return;
    }
    start_prompt_worker(
        cmd, "Analyzing image: " + path + " (" + std::to_string(size / 1024) + " KB)...\n",
        [path, server = g_local_services.model_server, abort = g_prompt_abort] {
            return describe_image(path, server, abort);
        },
        kImagePollMs);
}

void run_image_command(Shell& shell, const std::string& path) {
    PromptView* view = prompt_ports().view;
    if (view == nullptr) return;
    view->set_input_text("image " + path);
    do_ai_prompt_execute(shell);
}

void run_image_analysis_dialog(Shell& shell) {
    const std::optional<std::string> path = shell.dialogs().open_image_path();
    if (!path) return;
    show_prompt_panel(shell);
    run_image_command(shell, *path);
}

void on_files_dropped(Shell& shell, const std::vector<std::string>& paths) {
    if (paths.empty() || paths.front().empty()) return;
    const std::string& path = paths.front();
    show_prompt_panel(shell);
    if (is_image_file(path)) {
        run_image_command(shell, path);
        return;
    }
    PromptView* view = prompt_ports().view;
    if (view == nullptr) return;
    view->set_input_text("load " + path);
    do_ai_prompt_execute(shell);
}

bool paste_image_into_prompt(Shell& shell) {
    if (!g_panel_visible || prompt_ports().view == nullptr) return false;
    const std::vector<std::string> files = shell.clipboard_file_paths();
    if (!files.empty() && is_image_file(files.front())) {
        run_image_command(shell, files.front());
        return true;
    }
    if (shell.clipboard_has_text()) return false;
    const std::optional<std::vector<uint8_t>> block = shell.clipboard_image_dib();
    if (!block) return false;
    // From here on the paste is an image paste: a block that cannot be used does nothing.
    const std::optional<std::string> bmp = make_bmp_from_dib(*block);
    if (!bmp) return true;
    const std::string path = clipboard_image_path();
    if (!platform::write_file_atomically(path, *bmp, 0644)) return true;
    run_image_command(shell, path);
    return true;
}

void paste_into_editor_or_prompt(Shell& shell) {
    if (paste_image_into_prompt(shell) || edit_in_prompt_panel(PanelEdit::Paste)) return;
    editor_paste(shell);
}

std::string clipboard_image_path() {
    return app_path("logs/clipboard_image.bmp");
}

}  // namespace tivra
