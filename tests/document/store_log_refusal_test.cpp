// A save or load refused for a committed log beside the document writes nothing:
// every log it would apply is judged whole before any is applied, and a log stating a huge count
// is refused in the time its real contents take.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/sim_disk.h"

namespace tivra {
namespace {

using store_test::file_bytes;
using store_test::sample_document;
using store_test::ScratchDir;
using store_test::write_file;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A sound committed log for the document file `doc`: a flush that adds event records, stopped
// after the log's commit, before any write in place.
Bytes committed_log_for(const Bytes& doc) {
    const std::string path = "/disk/doc.vrld";
    for (uint64_t k = 1; k < 200; ++k) {
        test::SimDisk disk;
        disk.set_contents(path, doc);
        {
            auto db = Database::open(path, false, disk);
            EXPECT_TRUE(db);
            if (!db) return {};
            for (int i = 0; i < 40; ++i) {
                const std::string key = "event " + std::to_string(1000 + i);
                EXPECT_TRUE((*db)->event_tree()->insert(
                    ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                    ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
            }
            disk.stop_at(disk.calls() + k);
            (void)(*db)->flush();
        }
        disk.crash(test::SimDisk::Crash::KeepAll);
        if (Wal::find_committed_wal(path, disk).value() && disk.contents(path) == doc)
            return *disk.contents(path + ".wal");
    }
    ADD_FAILURE() << "no stop left a committed log";
    return {};
}

// Saved through "l.vrld", a link to "t.vrld": the committed log under the link's name is sound,
// the one under the file's name damaged. The save (and the load) is refused as a Corrupted log,
// and the file, both logs and the folder are as they were: the sound log is not applied first.
TEST(DocumentStoreLogs, ASaveThroughALinkJudgesBothLogsBeforeApplyingEither) {
    ScratchDir dir;
    const auto target = dir / "t.vrld";
    const auto link = dir / "l.vrld";
    ASSERT_TRUE(save_document_file(target, sample_document("old")));
    std::filesystem::create_symlink("t.vrld", link);
    const Bytes doc = file_bytes(target);
    const Bytes sound = committed_log_for(doc);
    ASSERT_FALSE(sound.empty());
    Bytes damaged = sound;
    damaged[kWalHeaderSize + 8 + 300] ^= 0x01;  // inside the first entry's image
    write_file(Wal::log_path(link), sound);
    write_file(Wal::log_path(target), damaged);
    const auto names = names_in(dir.path());

    const Status saved = save_document_file(link, sample_document("new"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ErrorCode::Corrupted);
    EXPECT_NE(saved.error().message.find("Corrupted log"), std::string::npos) << saved.error().message;
    auto loaded = load_document_file(link);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted);
    EXPECT_EQ(file_bytes(target), doc);
    EXPECT_EQ(file_bytes(Wal::log_path(link)), sound);
    EXPECT_EQ(file_bytes(Wal::log_path(target)), damaged);
    EXPECT_EQ(names_in(dir.path()), names);

    // With both logs sound, the save goes through and leaves neither.
    write_file(Wal::log_path(target), sound);
    ASSERT_TRUE(save_document_file(link, sample_document("new")));
    EXPECT_FALSE(std::filesystem::exists(Wal::log_path(link)));
    EXPECT_FALSE(std::filesystem::exists(Wal::log_path(target)));
    store_test::expect_same_document(sample_document("new"), load_document_file(link).value());
}

// A committed log beside the document stating 0xFFFFFFFF entries in a sparse file of 15 TiB: a
// load and a save are refused at once, with the document and the log as they were.
TEST(DocumentStoreLogs, AHugeCountInASparseLogRefusesLoadAndSaveAtOnce) {
    ScratchDir dir;
    const auto path = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("old")));
    const Bytes doc = file_bytes(path);
    const auto log = Wal::log_path(path);
    Bytes head = {'W', 'L', 'O', 'G', 0xFF, 0xFF, 0xFF, 0xFF, 1};
    write_file(log, head);
    if (const std::string why = testing::make_sparse(log, uint64_t(15) << 40); !why.empty())
        GTEST_SKIP() << why;
    const auto names = names_in(dir.path());

    // Reads past 16 MiB fail, so a log read to its end is caught at once.
    constexpr uint64_t kReadLimit = uint64_t(16) << 20;
    testing::ReadLimitFileSystem fs(kReadLimit);
    auto loaded = load_document_file(path, fs);
    const Status saved = save_document_file(path, sample_document("new"), fs);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, ErrorCode::Corrupted);
    EXPECT_LE(fs.bytes_read(), kReadLimit);
    EXPECT_EQ(file_bytes(path), doc);
    EXPECT_EQ(std::filesystem::file_size(log), uint64_t(15) << 40);
    EXPECT_EQ(names_in(dir.path()), names);
}

}  // namespace
}  // namespace tivra
