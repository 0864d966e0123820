// Saving over an existing document on a simulated disk that stops, crashes or fails at every
// I/O call in turn: the file afterwards always loads as the old or the new document.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/sim_disk.h"

namespace tivra {
namespace {

using store_test::sample_document;
using test::SimDisk;

const std::string kPath = "/disk/doc.vrld";

// Everything a save keeps, as one string, so that two documents compare with one test.
std::string fingerprint(const Document& doc) {
    std::string out = doc.metadata().title + "|" + doc.metadata().author + "|" + doc.metadata().language;
    for (const CharStyle& s : doc.char_styles()) out += "|C" + s.name + s.font_family;
    for (const ParaStyle& s : doc.para_styles()) out += "|P" + s.name;
    for (const PageStyle& s : doc.page_styles()) out += "|G" + s.name;
    for (size_t i = 0; i < doc.section_count(); ++i) {
        out += "|S" + std::to_string(doc.section_at(i).id);
        for (const Paragraph& p : doc.section_at(i).paragraphs)
            out += "|" + std::to_string(static_cast<int>(p.type)) + p.semantic_tag + ":" + p.plain_text();
    }
    return out;
}

Document old_document() {
    return sample_document("old");
}

// Larger than the old one, so that its save grows the file, splits leaves and reuses nothing.
Document new_document() {
    Document doc = sample_document("new");
    doc.char_styles()[0].font_family = "Noto Sans CJK KR";
    for (int i = 0; i < 60; ++i)
        doc.add_paragraph(StructureType::Body, 1)
            ->runs.push_back(tivra::Run{1, std::string(150, 'a' + i % 26)});
    return doc;
}

std::vector<std::string> files_on(SimDisk& disk) {
    std::vector<std::string> names;
    EXPECT_EQ(disk.list_dir("/disk", names), 0);
    std::sort(names.begin(), names.end());
    return names;
}

// A disk holding the old document, durably, with the call counter at 0.
void prepare(SimDisk& disk) {
    ASSERT_TRUE(save_document_file(kPath, old_document(), disk));
    disk.crash(SimDisk::Crash::DropUnsynced);
}

TEST(DocumentStoreSave, InterruptedSaveLeavesTheOldOrTheNewDocument) {
    const std::string old_print = fingerprint(old_document());
    const std::string new_print = fingerprint(new_document());
    ASSERT_NE(old_print, new_print);

    struct Mode {
        const char* name;
        SimDisk::Crash crash;
        uint32_t seed;
    } modes[] = {{"drop unsynced", SimDisk::Crash::DropUnsynced, 0},
                 {"keep all", SimDisk::Crash::KeepAll, 0},
                 {"random 1", SimDisk::Crash::Random, 1},
                 {"random 2", SimDisk::Crash::Random, 2}};
    for (const Mode& mode : modes) {
        bool finished = false;
        for (uint64_t stop = 0; !finished; ++stop) {
            SCOPED_TRACE(std::string(mode.name) + ", stopped at call " + std::to_string(stop));
            SimDisk disk;
            prepare(disk);
            disk.stop_at(stop);
            const Status saved = save_document_file(kPath, new_document(), disk);
            finished = disk.calls() <= stop;
            disk.crash(mode.crash, mode.seed + static_cast<uint32_t>(stop));

            auto loaded = load_document_file(kPath, disk);
            ASSERT_TRUE(loaded) << loaded.error().message;
            const std::string print = fingerprint(*loaded);
            EXPECT_TRUE(print == old_print || print == new_print) << print;
            // A save that reported success is durable.
            if (saved) {
                EXPECT_EQ(print, new_print);
            }

            // Whatever the stop left behind, the next save works, and removes the temporary
            // file and log that the interrupted save left.
            ASSERT_TRUE(save_document_file(kPath, new_document(), disk));
            EXPECT_EQ(fingerprint(load_document_file(kPath, disk).value()), new_print);
            EXPECT_EQ(files_on(disk), std::vector<std::string>{"doc.vrld"});
            if (stop > 2000) FAIL() << "the save never finished";
        }
    }
}

// One call fails (without a crash): the save reports it, and unless the failure came after the
// new file was in place, the old file is byte for byte what it was.
TEST(DocumentStoreSave, FailedCallLeavesThePreviousFileUntouched) {
    const std::string new_print = fingerprint(new_document());
    for (SimDisk::Fault fault : {SimDisk::Fault::Eio, SimDisk::Fault::Enospc, SimDisk::Fault::ShortWrite}) {
        bool finished = false;
        for (uint64_t call = 0; !finished; ++call) {
            SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                         std::to_string(call));
            SimDisk disk;
            prepare(disk);
            const auto before = disk.contents(kPath);
            disk.fail_call(call, fault);
            const Status saved = save_document_file(kPath, new_document(), disk);
            finished = disk.calls() <= call;
            disk.crash(SimDisk::Crash::KeepAll);  // no data lost; clears the fault before the load

            auto loaded = load_document_file(kPath, disk);
            ASSERT_TRUE(loaded) << loaded.error().message;
            if (saved) {
                EXPECT_EQ(fingerprint(*loaded), new_print);
            } else if (saved.error().message.rfind("Failed to sync folder", 0) == 0) {
                EXPECT_EQ(fingerprint(*loaded), new_print);  // renamed, not yet durable
            } else {
                EXPECT_EQ(disk.contents(kPath), before) << saved.error().message;
            }
            if (call > 2000) FAIL() << "the save never finished";
        }
    }
}

// A committed log of the target that cannot be replayed (here: its write into the target
// fails) fails the save and stays, with the target as it was: it may hold the only copy of
// changes that never reached the file.
TEST(DocumentStoreSave, ALogOfTheTargetThatCannotBeReplayedIsKept) {
    SimDisk planted;
    prepare(planted);
    const auto before = planted.contents(kPath).value();
    // Page 1 as it is, then the header image as it is: a whole log, the header last.
    const uint8_t header[] = {'W', 'L', 'O', 'G', 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> log(sizeof header + 4096 + 8 + 4096, 0);
    std::copy(std::begin(header), std::end(header), log.begin());
    std::copy(before.begin() + 4096, before.begin() + 8192, log.begin() + sizeof header);
    std::copy(before.begin(), before.begin() + 4096, log.begin() + sizeof header + 4096 + 8);
    planted.set_contents(kPath + ".wal", log);

    // The first write into the target is the replay of the log.
    SimDisk probe = planted;
    ASSERT_TRUE(save_document_file(kPath, new_document(), probe));
    const auto& trace = probe.trace();
    const auto replay = std::find_if(trace.begin(), trace.end(),
                                     [](const std::string& line) { return line.rfind("write doc.vrld ", 0) == 0; });
    ASSERT_NE(replay, trace.end());

    for (SimDisk::Fault fault : {SimDisk::Fault::Eio, SimDisk::Fault::Enospc}) {
        SimDisk disk = planted;
        disk.fail_call(static_cast<uint64_t>(replay - trace.begin()), fault);
        const Status saved = save_document_file(kPath, new_document(), disk);
        ASSERT_FALSE(saved);
        EXPECT_EQ(disk.contents(kPath + ".wal"), log);
        EXPECT_EQ(disk.contents(kPath), before);
        disk.crash(SimDisk::Crash::KeepAll);
        EXPECT_EQ(fingerprint(load_document_file(kPath, disk).value()), fingerprint(old_document()));
    }
}

// The new file gets the old one's permissions before its data is synced, so that a crash after
// the rename cannot leave it with the data and without them. On a file system that refuses
// the change the save goes on and the new file keeps the temporary's owner-only mode, unless
// that would allow more than the old file did.
TEST(DocumentStoreSave, PermissionsComeBeforeTheDataSyncAndARefusalKeepsTheOwnerOnlyMode) {
    {
        SimDisk disk;
        prepare(disk);
        ASSERT_EQ(disk.set_ownership(kPath, {0640, 0, 0}), 0);
        ASSERT_TRUE(save_document_file(kPath, new_document(), disk));
        const auto& trace = disk.trace();
        const auto chmod = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
            return line.rfind("chmod .doc.vrld.", 0) == 0;
        });
        ASSERT_NE(chmod, trace.end());
        const std::string temporary = chmod->substr(6);
        const auto last_sync = std::find(trace.rbegin(), trace.rend(), "sync " + temporary);
        ASSERT_NE(last_sync, trace.rend());
        EXPECT_LT(chmod - trace.begin(), trace.rend() - last_sync - 1) << "chmod after the last sync";
        FileSystem::Ownership kept;
        ASSERT_EQ(disk.ownership(kPath, kept), 0);
        EXPECT_EQ(kept.mode, 0640u);
    }

    struct Case {
        uint32_t old_mode;
        bool saves;
    } cases[] = {{0644, true}, {0600, true}, {0755, true}, {0400, false}, {0440, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_mode);
        SimDisk disk;
        prepare(disk);
        ASSERT_EQ(disk.set_ownership(kPath, {c.old_mode, 0, 0}), 0);
        const auto before = disk.contents(kPath);
        disk.refuse_ownership_changes(EPERM);
        const Status saved = save_document_file(kPath, new_document(), disk);
        FileSystem::Ownership now;
        ASSERT_EQ(disk.ownership(kPath, now), 0);
        if (c.saves) {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(fingerprint(load_document_file(kPath, disk).value()), fingerprint(new_document()));
            EXPECT_EQ(now.mode, 0600u);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message, "Failed to save " + kPath +
                                                 ": the permissions of the file it replaces cannot be kept "
                                                 "(Operation not permitted)");
            EXPECT_EQ(disk.contents(kPath), before);
            EXPECT_EQ(now.mode, c.old_mode);
        }
        EXPECT_EQ(files_on(disk), std::vector<std::string>{"doc.vrld"});
    }
}

}  // namespace
}  // namespace tivra
