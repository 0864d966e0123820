// Image description against a local test server standing in for the model server, the
// pieces it is built from (Base64, the request body, the reply, bitmap files), and the
// ways files reach it: dropped files, pasted files and pasted bitmaps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai/http_client.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

// Writes v little-endian, lowest byte first, as bitmap headers store their fields.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// Reads four bytes little-endian, for checking a built bitmap file.
uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

// A device-independent bitmap block: a header of `header_bytes` (40 = BITMAPINFOHEADER),
// then `tail` more bytes (masks, colour table, pixels).
std::vector<uint8_t> dib(uint32_t header_bytes, uint16_t bits, uint32_t compression, uint32_t colours_used,
                         size_t tail) {
    // At least 40 bytes, so the header fields written below fit even when header_bytes claims
    // fewer.
    std::vector<uint8_t> b(header_bytes + tail, 0);
    if (b.size() < 40) b.resize(40, 0);
    put32(b, 0, header_bytes);
    put32(b, 4, 2);  // width
    put32(b, 8, 2);  // height
    b[12] = 1;       // planes
    b[14] = static_cast<uint8_t>(bits);
    put32(b, 16, compression);
    put32(b, 32, colours_used);
    return b;
}

// Drops the end of a block, to make one shorter than its header claims.
std::vector<uint8_t> cut(std::vector<uint8_t> block, size_t size) {
    block.resize(size);
    return block;
}

TEST(ImagePieces, Base64) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},          {"M", "TQ=="},         {"Ma", "TWE="},           {"Man", "TWFu"},
        {"foobar", "Zm9vYmFy"}, {std::string(1, '\0'), "AA=="}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
    };
    // = padding covers inputs whose length isn't a multiple of three. The zero and high bytes
    // check binary input and the + and / digits.
    for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.out;
}

TEST(ImagePieces, ImageFileNames) {
    const struct {
        const char* path;
        bool image;
    } cases[] = {
        {"x.JPG", true},        {"/a/b/photo.png", true}, {"scan.TiFf", true},     {"x.tif", true},
        {"a.webp", true},       {"a.png/file", false},    {"noext", false},        {"/tmp/v1.2/readme", false},
        {"notes.txt", false},   {".bmp", true},           {"archive.png.zip", false},
    };
    // Only the extension of the last path part counts, in any letter case. A name that is all
    // extension, such as .bmp, still counts.
    for (const auto& c : cases) EXPECT_EQ(is_image_file(c.path), c.image) << c.path;
}

TEST(ImagePieces, RequestBodyIsOneFixedLine) {
    // The model, prompt and stream flag are fixed; only the Base64 image varies.
    EXPECT_EQ(image_request_body("Man"),
              "{\"model\":\"gemma3:4b\",\"prompt\":\"Describe this image in detail. If it contains text, transcribe "
              "it. Respond in Korean if possible.\",\"images\":[\"TWFu\"],\"stream\":false}");
}

TEST(ImagePieces, ReplyTexts) {
    const std::string long_body = R"({"done":true,"note":")" + std::string(600, 'z') + "\"}";
    const struct {
        HttpResponse response;
        std::string result;
    } cases[] = {
        {{200, R"({"model":"gemma3:4b","response":"첫 줄\n\"따옴표\"\t\u003cb\u003e \ud83d\ude00 \\ 끝","done":true})", ""},
         "[Image Analysis - gemma3:4b]\n\n첫 줄\n\"따옴표\"\t<b> \xF0\x9F\x98\x80 \\ 끝"},
        {{200, long_body, ""}, "[Error] Could not parse response: " + long_body.substr(0, 500)},
        {{200, R"({"response":42})", ""}, "[Error] Could not parse response: {\"response\":42}"},
        // An empty description is an answer with no text, not a parse failure.
        {{200, R"({"model":"gemma3:4b","response":"","done":true})", ""}, "[Image Analysis - gemma3:4b]\n\n"},
        {{200, R"({"response" :  ""})", ""}, "[Image Analysis - gemma3:4b]\n\n"},
        {{200, R"({"response":null})", ""}, "[Error] Could not parse response: {\"response\":null}"},
        {{500, R"({"error":"model not found"})", "HTTP 500"}, "[Error] HTTP 500\n"},
    };
    // Escapes are decoded, with a surrogate pair becoming one four-byte UTF-8 character, and an
    // empty string is a valid answer. A missing, non-string or null response is a parse failure
    // quoting at most 500 bytes of the body. An HTTP failure shows only its error line.
    for (const auto& c : cases) EXPECT_EQ(image_reply_text(c.response), c.result) << c.response.body;
}

TEST(ImagePieces, BitmapFileHeader) {
    const struct {
        const char* name;
        std::vector<uint8_t> block;
        uint32_t pixel_offset;  // 0: refused
    } cases[] = {
        {"8-bit, table size from the bit count", dib(40, 8, 0, 0, 1024 + 4), 14 + 40 + 1024},
        {"8-bit, 16 colours used", dib(40, 8, 0, 16, 64 + 4), 14 + 40 + 64},
        {"24-bit", dib(40, 24, 0, 0, 12), 54},
        {"32-bit", dib(40, 32, 0, 0, 16), 54},
        {"32-bit bit-fields", dib(40, 32, 3, 0, 12 + 16), 66},
        {"124-byte header with bit-fields", dib(124, 32, 3, 0, 16), 14 + 124},
        {"truncated header", std::vector<uint8_t>(39, 0), 0},
        {"header size past the block", cut(dib(64, 24, 0, 0, 0), 60), 0},
        {"header size below 40", dib(12, 24, 0, 0, 40), 0},
        {"colour table past the block", dib(40, 8, 0, 0, 1020), 0},
        {"oversized colour count", dib(40, 8, 0, 257, 257 * 4), 0},
        {"huge colour count", dib(40, 24, 0, 0xFFFFFFFFu, 16), 0},
    };
    // The file is a 14-byte file header followed by the block. The pixel offset adds the header
    // size and the colour table, which is 256 four-byte entries at 8 bits when the colour count is
    // 0. Bit-fields after a 40-byte header add 12 mask bytes, so 14 + 40 + 12 = 66.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t>& block = c.block;
        const std::optional<std::string> file = make_bmp_from_dib(block);
        // Refused: a header under 40 bytes, a header or colour table past the block, and more
        // colours than 8 bits allow.
        if (c.pixel_offset == 0) {
            EXPECT_FALSE(file.has_value());
            continue;
        }
        ASSERT_TRUE(file.has_value());
        // The whole block is copied after the file header.
        ASSERT_EQ(file->size(), block.size() + 14);
        EXPECT_EQ(file->substr(0, 2), "BM");
        // Bytes 2 to 5 hold the file size, 6 to 9 are reserved zero, and 10 to 13 hold the pixel
        // offset.
        EXPECT_EQ(get32(*file, 2), block.size() + 14);
        EXPECT_EQ(get32(*file, 6), 0u);
        EXPECT_EQ(get32(*file, 10), c.pixel_offset);
        EXPECT_EQ(file->substr(14), std::string(block.begin(), block.end()));
    }
}

class PromptImageTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        // Image requests go to the local model server, here pointed at the test server.
        g_local_services.model_server = server_.base_url();
        server_.route("/api/generate", Reply::json(R"({"response":"고양이 사진\n입니다"})"));
    }
    std::string file_of(const std::string& name, const std::string& bytes) const {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    HttpTestServer server_;
};

TEST_F(PromptImageTest, DescribesAFileThroughTheModelServer) {
    const std::string bytes(2048, '\x89');
    const std::string path = file_of("사진 1.png", bytes);
    run("image " + path);
    // The caption gives the size in whole KB: 2048 bytes is 2 KB.
    EXPECT_EQ(g_spinner_text, "Analyzing image: " + path + " (2 KB)...\n");
    EXPECT_EQ(ports_.timers.period(kResultPollTimer), 200);
    // The tag's model name comes from the fixed request, since this reply carries no model field.
    EXPECT_EQ(finish_worker(), "[Image Analysis - gemma3:4b]\n\n고양이 사진\n입니다");
    ASSERT_EQ(server_.request_count(), 1u);
    const testing::RecordedRequest request = server_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/api/generate");
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    // The file's bytes are sent Base64-encoded, unchanged.
    EXPECT_EQ(request.body, image_request_body(bytes));

    // "analyze " is the same command, and any existing file is sent whatever its name.
    const std::string text = file_of("notes.txt", std::string(1000, 'a'));
    run("analyze " + text);
    // 1000 bytes rounds down to 0 KB.
    EXPECT_EQ(g_spinner_text, "Analyzing image: " + text + " (0 KB)...\n");
    finish_worker();
    EXPECT_EQ(server_.requests().back().body, image_request_body(std::string(1000, 'a')));
}

TEST_F(PromptImageTest, OnlyRegularFilesUpToTheCapAreSent) {
    const std::string fifo = (dir_ / "pipe.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir_ / "big.png").string();
    // resize_file makes a sparse file one byte over the cap without writing its data.
    std::filesystem::resize_file(file_of("big.png", ""), kMaxImageBytes + 1);  // sparse
    const std::string at_cap = (dir_ / "cap.png").string();
    std::filesystem::resize_file(file_of("cap.png", ""), kMaxImageBytes);
    const struct {
        std::string path;
        std::string answer;  // empty: a worker starts
    } cases[] = {
        {(dir_ / "missing.png").string(), "Image not found: " + (dir_ / "missing.png").string() + "\n"},
        {dir_.string(), "Image not found: " + dir_.string() + "\n"},
        {fifo, "Image not found: " + fifo + "\n"},
        {big, "Image too large: " + big + "\n"},
        {at_cap, ""},
    };
    // Missing paths, directories and FIFOs all read as not found. A file of exactly kMaxImageBytes
    // passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        run("image " + c.path);
        if (c.answer.empty()) {
            EXPECT_EQ(ports_.workers.pending(), 1u);
        } else {
            EXPECT_EQ(output(), c.answer);
            EXPECT_EQ(ports_.workers.pending(), 0u);
        }
    }
    // The worker queued for the at-cap file is dropped without running.
    ports_.workers.queue.clear();
}

// A file the user cannot read is reported when the command runs, and no worker starts; one
// that becomes unreadable before the worker reads it is reported by the worker and never
// sent as an empty image. Permissions do not bind the superuser, so each check runs with the
// file-system ids of an ordinary user.
TEST_F(PromptImageTest, UnreadableFileIsNotFoundAndNothingIsSent) {
    const std::string path = file_of("secret.png", "png bytes");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // The directory stays searchable, so only the file's own mode denies the read.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    {
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        run("image " + path);
        EXPECT_EQ(output(), "Image not found: " + path + "\n");
        EXPECT_EQ(ports_.workers.pending(), 0u);
        // No caption appears, because the check happens before any worker is queued.
        EXPECT_EQ(g_spinner_text, "");
    }

    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    run("image " + path);
    ASSERT_EQ(ports_.workers.pending(), 1u);
    // The file becomes unreadable after the worker is queued, so the worker's own read has to
    // catch it.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    {
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        EXPECT_EQ(finish_worker(), "Image not found: " + path + "\n");
    }
    // Neither unreadable case reached the server.
    EXPECT_EQ(server_.request_count(), 0u);
    ports_.workers.queue.clear();
}

TEST_F(PromptImageTest, FileGrownOverTheCapIsNotSent) {
    const std::string path = file_of("grow.png", "small");
    run("image " + path);
    // The file grows past the cap between the command and the worker, and the worker checks the
    // size again.
    std::filesystem::resize_file(path, kMaxImageBytes + 1);
    EXPECT_EQ(finish_worker(), "Image too large: " + path + "\n");
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PromptImageTest, EmptyFileIsSentAsItIs) {
    const std::string path = file_of("empty.png", "");
    run("image " + path);
    EXPECT_EQ(g_spinner_text, "Analyzing image: " + path + " (0 KB)...\n");
    finish_worker();
    ASSERT_EQ(server_.request_count(), 1u);
    // An empty file is sent as an empty Base64 string, not refused.
    EXPECT_NE(server_.requests()[0].body.find("\"images\":[\"\"]"), std::string::npos);
}

TEST_F(PromptImageTest, ServerFailuresShowAsErrors) {
    const std::string path = file_of("a.png", "png");
    server_.route("/api/generate", Reply::json(R"({"error":"model 'gemma3:4b' not found"})", 404));
    run("image " + path);
    // A failed status shows only the status, not the body.
    EXPECT_EQ(finish_worker(), "[Error] HTTP 404\n");

    server_.route("/api/generate", Reply::json(R"({"done":true})"));
    run("image " + path);
    // A reply without a response field quotes the body received.
    EXPECT_EQ(finish_worker(), "[Error] Could not parse response: {\"done\":true}");

    g_local_services.model_server = FakePorts::kClosedAddress;
    run("image " + path);
    const std::string refused = finish_worker();
    // A refused connection gives an error line; only its start and final line feed are checked.
    EXPECT_EQ(refused.rfind("[Error] ", 0), 0u) << refused;
    EXPECT_EQ(refused.back(), '\n');
}

TEST_F(PromptImageTest, DropRunsImageForAnImageAndLoadForAnythingElse) {
    const std::string text = file_of("first.txt", "hello");
    const std::string image = file_of("photo.JPG", "jpg");
    toggle_prompt_panel(shell_);  // hidden: a drop shows it
    // Only the first dropped file counts: a text file is loaded, and the two images after it are
    // ignored.
    on_files_dropped(shell_, {text, image, image});
    EXPECT_TRUE(g_panel_visible);
    EXPECT_EQ(g_cmd_history.back(), "load " + text);
    // load starts no worker.
    EXPECT_EQ(ports_.workers.pending(), 0u);

    on_files_dropped(shell_, {image, text});
    // An image first runs the image command, which queues one worker.
    EXPECT_EQ(g_cmd_history.back(), "image " + image);
    EXPECT_EQ(ports_.workers.pending(), 1u);

    const size_t recorded = g_cmd_history.size();
    // An empty drop records no command.
    on_files_dropped(shell_, {});
    EXPECT_EQ(g_cmd_history.size(), recorded);
}

TEST_F(PromptImageTest, PasteTakesImageFilesAndBitmapsWhileThePanelIsShown) {
    const std::string image = file_of("copied.png", "png");
    const std::string bmp_path = (dir_ / "logs" / "clipboard_image.bmp").string();
    const std::vector<uint8_t> block = dib(40, 24, 0, 0, 16);

    // A copied image file.
    shell_.clipboard_files = {image};
    shell_.clipboard = "file://" + image;
    // true tells the caller the paste was handled here.
    EXPECT_TRUE(paste_image_into_prompt(shell_));
    EXPECT_EQ(g_cmd_history.back(), "image " + image);
    // Finishing the worker leaves the queue empty for the next paste.
    ports_.workers.run_all();

    // A copied non-image file with its text: the text paste goes on.
    shell_.clipboard_files = {(dir_ / "a.txt").string()};
    // false leaves the paste to the normal text path.
    EXPECT_FALSE(paste_image_into_prompt(shell_));

    // A bitmap with text beside it is a text paste.
    shell_.clipboard_files.clear();
    shell_.clipboard_image = block;
    // Clipboard text next to the bitmap wins, so nothing is written.
    EXPECT_FALSE(paste_image_into_prompt(shell_));

    // A bitmap alone is written beside the program and described.
    shell_.clipboard.reset();
    EXPECT_TRUE(paste_image_into_prompt(shell_));
    // The bitmap is written under logs as clipboard_image.bmp and run as an image command.
    EXPECT_EQ(g_cmd_history.back(), "image " + bmp_path);
    const std::string written = PromptTest::read_file(bmp_path);
    EXPECT_EQ(written, *make_bmp_from_dib(block));
    ports_.workers.run_all();
    // What is sent is the file as written, file header included.
    EXPECT_EQ(server_.requests().back().body, image_request_body(written));

    // A damaged block does nothing at all.
    std::filesystem::remove(bmp_path);
    const size_t recorded = g_cmd_history.size();
    shell_.clipboard_image = dib(40, 8, 0, 0, 10);
    // An 8-bit block with only 10 bytes after its header fails conversion, yet the paste still
    // counts as handled.
    EXPECT_TRUE(paste_image_into_prompt(shell_));
    EXPECT_FALSE(std::filesystem::exists(bmp_path));
    EXPECT_EQ(g_cmd_history.size(), recorded);

    // A FIFO under the bitmap's name is never opened: the new bitmap takes its place, and
    // the image command reads the regular file.
    ASSERT_EQ(::mkfifo(bmp_path.c_str(), 0600), 0);
    shell_.clipboard_image = block;
    bool pasted = false;
    // run_draining_fifo reads the FIFO while the paste runs; reading nothing means the paste never
    // wrote into it.
    EXPECT_EQ(testing::run_draining_fifo(bmp_path, [&] { pasted = paste_image_into_prompt(shell_); }), "");
    EXPECT_TRUE(pasted);
    EXPECT_EQ(g_cmd_history.back(), "image " + bmp_path);
    EXPECT_EQ(PromptTest::read_file(bmp_path), *make_bmp_from_dib(block));
    EXPECT_EQ(ports_.workers.pending(), 1u);
    ports_.workers.run_all();

    // With the panel hidden the paste is the editor's.
    toggle_prompt_panel(shell_);
    // With the panel hidden the result is false, so the editor gets the paste.
    EXPECT_FALSE(paste_image_into_prompt(shell_));
}

TEST_F(PromptImageTest, ImageAnalysisDialogShowsThePanelAndRunsTheImage) {
    const std::string image = file_of("chosen.gif", "gif");
    toggle_prompt_panel(shell_);
    shell_.fake_dialogs.image_paths = {std::nullopt, image};
    // The first queued answer is nullopt, a cancelled dialog: the panel stays hidden and nothing
    // runs.
    run_image_analysis_dialog(shell_);  // cancelled
    EXPECT_FALSE(g_panel_visible);
    run_image_analysis_dialog(shell_);
    EXPECT_TRUE(g_panel_visible);
    EXPECT_EQ(g_cmd_history.back(), "image " + image);
    // Both calls opened the dialog, the cancelled one included.
    EXPECT_EQ(shell_.fake_dialogs.image_dialogs, 2);
}

}  // namespace
}  // namespace tivra
