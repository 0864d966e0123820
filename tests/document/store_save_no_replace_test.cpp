// A save of a new name on a file system that cannot rename without replacing: the POSIX layer
// links the temporary under the name and unlinks it, or, where it cannot link either, looks at the
// name and renames. Run in a child in which a system call filter makes those calls fail as such
// a file system makes them fail, from the save's last step on.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "document/document_save.h"
#include "tests/document/store_fixtures.h"
#include "tests/document/store_log_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::names_in;
using store_test::sample_document;
using store_test::ScratchDir;

#if defined(__x86_64__)

// A system call and the error number it gives.
struct Refusal {
    long call;
    int error;
};

// Makes every call in `refused` fail with its error number in this process from now on (for
// good: only a child that ends after its test may do this). False when the system does not let
// the process filter its calls.
bool refuse_calls(const std::vector<Refusal>& refused) {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const Refusal& r : refused) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K,
                                   SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What the child tells by its exit code.
constexpr int kSaved = 0;
constexpr int kNameTaken = 1;  // the save failed, saying that another process made a file there
constexpr int kOtherFailure = 2;
constexpr int kNoFilter = 3;

// The POSIX layer that, as the save gives its temporary the document's name, first puts
// `theirs` under that name when asked to (another program taking it at the last moment) and
// then makes `refused` fail for the rest of the process.
class LastStep final : public testing::ForwardingFileSystem {
public:
    LastStep(fs::path doc, std::vector<Refusal> refused, const std::vector<uint8_t>* theirs)
        : doc_(std::move(doc)), refused_(std::move(refused)), theirs_(theirs) {}
    int rename_noreplace(const std::string& f, const std::string& t) override {
        if (t == doc_.string()) {
            if (theirs_ != nullptr) store_test::write_file(doc_, *theirs_);
            if (!refuse_calls(refused_)) std::_Exit(kNoFilter);
        }
        return ForwardingFileSystem::rename_noreplace(f, t);
    }

private:
    fs::path doc_;
    std::vector<Refusal> refused_;
    const std::vector<uint8_t>* theirs_;
};

TEST(SaveOfANewName, TakesTheNameOnlyWhileItIsFreeWhereNoRenameKeepsAName) {
    ASSERT_EQ(test::running_threads(), 1) << "a fork needs a process of one thread";
    const Refusal no_noreplace{SYS_renameat2, EINVAL};
    const std::vector<Refusal> no_link = {{SYS_link, EPERM}, {SYS_linkat, EPERM}};
    const std::vector<Refusal> no_unlink = {{SYS_unlink, EPERM}, {SYS_unlinkat, EPERM}};
    const std::vector<uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    struct Case {
        const char* what;
        std::vector<Refusal> refused;  // besides the rename that keeps a name
        bool taken;                    // another program takes the name at the last moment
        int outcome;
    };
    auto with = [](std::vector<Refusal> a, const std::vector<Refusal>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"link and unlink", {}, false, kSaved},
        {"link and unlink, the name taken", {}, true, kNameTaken},
        {"link, and the unlink fails", no_unlink, false, kSaved},
        {"no link: look and rename", no_link, false, kSaved},
        {"no link: look and rename, the name taken", no_link, true, kNameTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        const int outcome = test::run_in_child([&] {
            LastStep layer(doc, with({no_noreplace}, c.refused), c.taken ? &theirs : nullptr);
            const Status saved = save_document_file(doc, sample_document("new"), layer);
            if (saved) return kSaved;
            const std::string taken = "Failed to save " + doc.string() +
                                      ": another process has made a file under its name since the save began";
            if (saved.error().message == taken) return kNameTaken;
            std::fprintf(stderr, "the save failed: %s\n", saved.error().message.c_str());
            return kOtherFailure;
        });
        if (outcome == kNoFilter) GTEST_SKIP() << "this system does not let a process filter its calls";
        ASSERT_EQ(outcome, c.outcome);
        if (c.taken) {
            EXPECT_EQ(store_test::file_bytes(doc), theirs);
        } else {
            auto loaded = load_document_file(doc);
            ASSERT_TRUE(loaded) << loaded.error().message;
            store_test::expect_same_document(sample_document("new"), *loaded);
        }
        // A temporary whose second name could not go is removed by the next save, as the
        // temporaries that interrupted saves leave are.
        if (!c.taken) {
            ASSERT_TRUE(save_document_file(doc, sample_document("next")));
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
    }
}

#endif

}  // namespace
}  // namespace tivra
