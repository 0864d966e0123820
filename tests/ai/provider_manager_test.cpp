/*
 * Tests AIProviderManager's list of provider configs and its settings file. It covers the exact
 * CRLF layout and 0600 mode of a save, and the sealing of API keys through a per-user key file so
 * that no key lands in clear. It also covers lenient reading of damaged or hostile files, capped
 * at 256 entries and kMaxFileBytes, and how add, remove and set_active keep the active index
 * valid. The fixture gives each test a fresh folder and its own key path, and on teardown scans
 * every file there for the test keys. A last test checks create_provider's choice of class by
 * type.
 */
#include "ai/provider_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "platform/user_secret.h"
#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;

// Every test keeps its key file and settings file in a fresh folder, and afterwards no
// file there may hold one of the test keys in clear.
class ProviderManagerTest : public ::testing::Test {
protected:
    // Every key the tests hand to the manager; TearDown fails the test if any appears verbatim in
    // any file under the folder.
    static constexpr const char* kSecrets[] = {"sk-SECRET", "sk-plain", "sk-other"};

    void SetUp() override {
        key_path_ = dir_.path() + "/keys/user.key";
        ini_ = dir_.path() + "/ai_config.ini";
        // Must happen before any save or load so sealing uses this test's own key file; TearDown
        // resets it so later tests do not share it.
        platform::set_user_key_path_for_tests(key_path_);
    }
    void TearDown() override {
        platform::set_user_key_path_for_tests("");
        // The walk is recursive, so the key file under keys/ and any other user's folder are
        // scanned too.
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (!entry.is_regular_file()) continue;
            const std::string content = tivra::testing::read_file_bytes(entry.path());
            for (const char* secret : kSecrets) {
                EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
            }
        }
    }

    // Writes to the same ai_config.ini that ini_ names and returns its path, so a test can write a
    // file and then load ini_.
    std::string write_ini(std::string_view content) { return dir_.write("ai_config.ini", content); }

    tivra::testing::TempDir dir_;
    std::string key_path_;
    std::string ini_;
};

// Every field is set away from its default and derived from type so entries differ: keyed(2, ...)
// has model m2 and max_tokens 102.
ProviderConfig keyed(uint32_t type, std::string name, std::string key) {
    ProviderConfig c;
    c.type = type;
    c.name = std::move(name);
    c.api_key = std::move(key);
    c.endpoint = "https://e.test";
    c.model = "m" + std::to_string(type);
    c.system_prompt = "p";
    c.temperature = 0.25f;
    c.max_tokens = 100 + type;
    return c;
}

// Sections "[provider_<i>]" with "name=s<i>" for i from 0 to n - 1.
std::string named_sections(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += "[provider_" + std::to_string(i) + "]\r\nname=s" + std::to_string(i) + "\r\n";
    return out;
}

// As many "[" lines as fit in `bytes`.
std::string bare_sections(size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + 2 <= bytes) out += "[\n";
    return out;
}

std::function<void(const std::vector<ProviderConfig>&)> last_name_is(std::string name) {
    // Used to see where the 256-entry cap cut the list off.
    return [name](const std::vector<ProviderConfig>& c) { EXPECT_EQ(c.back().name, name); };
}

TEST_F(ProviderManagerTest, SavesTheExactLayoutPrivately) {
    AIProviderManager manager;
    ASSERT_TRUE(manager.save(ini_));
    // Even an empty list writes the active and count lines and a blank line.
    EXPECT_EQ(tivra::testing::read_file_bytes(ini_), "active=0\r\ncount=0\r\n\r\n");

    manager.add_provider(make_ollama_config("llama3.2", "http://127.0.0.1:11434"));
    ASSERT_TRUE(manager.save(ini_));
    EXPECT_EQ(
        tivra::testing::read_file_bytes(ini_),
        "active=0\r\ncount=1\r\n\r\n[provider_0]\r\ntype=3\r\nname=Ollama llama3.2\r\napi_key=\r\n"
        "endpoint=http://127.0.0.1:11434\r\nmodel=llama3.2\r\n"
        "system_prompt=You are a helpful writing assistant.\r\ntemperature=0.7\r\nmax_tokens=2048\r\n\r\n");
    struct stat st {};
    ASSERT_EQ(stat(ini_.c_str(), &st), 0);
    // Only owner read and write may be set, since the file can hold sealed keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the settings file: no temporary file is left behind, and no key was needed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(ProviderManagerTest, KeysAreStoredSealedAndEveryFieldRoundTrips) {
    AIProviderManager manager;
    manager.add_provider(keyed(1, "Claude one", "sk-SECRET"));
    manager.add_provider(keyed(2, "\xED\x95\x9C\xEA\xB8\x80 Gemini", "sk-other"));
    manager.add_provider(keyed(3, "local", ""));
    manager.set_active(1);
    ASSERT_TRUE(manager.save(ini_));

    const std::string text = tivra::testing::read_file_bytes(ini_);
    const size_t at = text.find("api_key=DPAPI:");
    ASSERT_NE(at, std::string::npos);
    // Skips the 14 characters of "api_key=DPAPI:" and takes the hex up to the line end of the
    // first sealed key.
    const std::string hex = text.substr(at + 14, text.find("\r\n", at) - at - 14);
    EXPECT_EQ(hex.size(), 2u * (44 + 9));
    // The hex must be uppercase digits only.
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The keyless entry is written with an empty value, not sealed.
    EXPECT_NE(text.find("api_key=\r\n"), std::string::npos);

    AIProviderManager loaded;
    // The same key file is in use, so the sealed keys open back to the plain text compared below.
    loaded.load(ini_);
    ASSERT_EQ(loaded.count(), 3u);
    EXPECT_EQ(loaded.active_index(), 1u);
    const auto configs = loaded.configs();
    const auto originals = manager.configs();
    for (size_t i = 0; i < configs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(configs[i].type, originals[i].type);
        EXPECT_EQ(configs[i].name, originals[i].name);
        EXPECT_EQ(configs[i].api_key, originals[i].api_key);
        EXPECT_EQ(configs[i].endpoint, originals[i].endpoint);
        EXPECT_EQ(configs[i].model, originals[i].model);
        EXPECT_EQ(configs[i].system_prompt, originals[i].system_prompt);
        EXPECT_EQ(configs[i].temperature, originals[i].temperature);
        EXPECT_EQ(configs[i].max_tokens, originals[i].max_tokens);
    }
    ASSERT_NE(loaded.active_provider(), nullptr);
    EXPECT_EQ(loaded.active_provider()->name(), "\xED\x95\x9C\xEA\xB8\x80 Gemini");
}

TEST_F(ProviderManagerTest, ReadsTheFileLeniently) {
    struct Case {
        const char* what;
        std::string file;
        size_t count;
        size_t active;  // the index before the load is 5
        std::function<void(const std::vector<ProviderConfig>&)> check;
    } cases[] = {
        {"active line and two sections",
         "active=1\r\ncount=2\r\n\r\n[provider_0]\r\nname=a\r\n[provider_1]\r\nname=b\r\n", 2, 1,
         [](const auto& c) { EXPECT_EQ(c[1].name, "b"); }},
        {"no active line keeps the index", "[provider_0]\nname=a\n", 1, 5, nullptr},
        {"one section numbered 7 gives defaults", "[provider_7]\r\n", 1, 5,
         [](const auto& c) {
             // The section number is not an index; missing keys leave type 0, temperature 0.7 and
             // 2048 tokens.
             EXPECT_EQ(c[0].type, 0u);
             EXPECT_EQ(c[0].temperature, 0.7f);
             EXPECT_EQ(c[0].max_tokens, 2048u);
         }},
        {"bad numbers are skipped, leading numbers taken",
         "[p]\ntype=x\ntemperature=abc\nmax_tokens=100abc\n[q]\ntemperature=nan\nmax_tokens=-5\ntype="
         "99999999999\n",
         2, 5,
         [](const auto& c) {
             // "100abc" yields its leading 100; "x", "abc", "nan", "-5" and a type past 32 bits
             // are skipped and leave the defaults.
             EXPECT_EQ(c[0].type, 0u);
             EXPECT_EQ(c[0].temperature, 0.7f);
             EXPECT_EQ(c[0].max_tokens, 100u);
             EXPECT_EQ(c[1].temperature, 0.7f);
             EXPECT_EQ(c[1].max_tokens, 2048u);
             EXPECT_EQ(c[1].type, 0u);
         }},
        {"keys are compared untrimmed, comments and unknown keys ignored",
         "[p]\n type=2\n#type=1\ntype =1\ncount=9\nName=x\nname= spaced \n", 1, 5,
         [](const auto& c) {
             // " type=2" and "type =1" do not match the key type because keys are not trimmed,
             // while values keep their spaces.
             EXPECT_EQ(c[0].type, 0u);
             EXPECT_EQ(c[0].name, " spaced ");
         }},
        {"key lines before the first section fill the first entry", "name=early\n[p]\nmodel=m\n", 1, 5,
         [](const auto& c) {
             EXPECT_EQ(c[0].name, "early");
             EXPECT_EQ(c[0].model, "m");
         }},
        {"key lines without any section add nothing", "active=0\nname=x\n", 0, 0, nullptr},
        {"a line with '=' is never a section", "[p]\n[provider_1]=x\n", 1, 5, nullptr},
        {"active past the end is kept", "active=9\n[p]\n", 1, 9, nullptr},
        {"an active number that does not fit is skipped", "active=99999999999999999999999\n[p]\n", 1, 5,
         nullptr},
        // A damaged or planted file of many sections gives at most 256 entries: the sections after
        // the 256th and every line in them are ignored, so that start-up stays quick and small.
        {"the largest readable file of bare section lines", bare_sections(AIProviderManager::kMaxFileBytes),
         256, 5, nullptr},
        {"256 sections are all read, an active line in the last one too",
         named_sections(256) + "active=2\r\n", 256, 2, last_name_is("s255")},
        {"the lines of the 257th section are ignored",
         named_sections(256) + "[x]\r\nname=late\r\nactive=9\r\n", 256, 5, last_name_is("s255")},
        {"an active line before the cap counts", "active=1\r\n" + named_sections(300), 256, 1,
         last_name_is("s255")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AIProviderManager manager;
        // Six entries with index 5 active before each load, so each case shows whether the load
        // replaced the list and whether it kept or set the index.
        for (int i = 0; i < 6; ++i) manager.add_provider(ProviderConfig{});
        manager.set_active(5);
        manager.load(write_ini(c.file));
        EXPECT_EQ(manager.count(), c.count);
        // The index changes only for an active line that parses and comes within the first 256
        // sections; an out-of-range value such as 9 is kept as written.
        EXPECT_EQ(manager.active_index(), c.active);
        if (c.check) c.check(manager.configs());
    }
}

TEST_F(ProviderManagerTest, AFileThatCannotBeReadChangesNothing) {
    const std::string big = dir_.path() + "/big.ini";
    std::ofstream(big) << "[p]\n";
    // One byte over kMaxFileBytes, so the file is refused by size though it begins with a valid
    // section.
    fs::resize_file(big, AIProviderManager::kMaxFileBytes + 1);
    const std::string fifo = dir_.path() + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A missing path, a folder, a FIFO and an oversized file all fail to load, and the list
    // already held must stay as it was.
    for (const std::string& path : {dir_.path() + "/missing.ini", dir_.path(), fifo, big}) {
        AIProviderManager manager;
        manager.add_provider(ProviderConfig{});
        manager.load(path);
        EXPECT_EQ(manager.count(), 1u) << path;
    }
}

TEST_F(ProviderManagerTest, ValuesCannotAddLinesToTheFile) {
    AIProviderManager manager;
    ProviderConfig c;
    // Each CR, LF and NUL inside a value is saved as a space, so the injected lines fold into the
    // name. For example, "\r\n" becomes two spaces and the NUL one space.
    c.name = std::string("a\r\nactive=9\r\n[provider_9]\nendpoint=http://evil.test") + '\0' + "x";
    c.model = "m\rtype=1";
    manager.add_provider(c);
    ASSERT_TRUE(manager.save(ini_));

    AIProviderManager loaded;
    loaded.load(ini_);
    ASSERT_EQ(loaded.count(), 1u);
    // No active line got in, so the index is the saved 0, and endpoint and type keep their
    // defaults.
    EXPECT_EQ(loaded.active_index(), 0u);
    EXPECT_EQ(loaded.configs()[0].name, "a  active=9  [provider_9] endpoint=http://evil.test x");
    EXPECT_EQ(loaded.configs()[0].model, "m type=1");
    EXPECT_EQ(loaded.configs()[0].endpoint, "");
    EXPECT_EQ(loaded.configs()[0].type, 0u);
}

// Hostile files load without a crash, and a save and a second load give back the same
// entries: nothing read from the file can smuggle an extra line into the saved copy.
TEST_F(ProviderManagerTest, HostileFilesLoadAndRoundTripWithoutGainingEntries) {
    // Hand-made cases: megabyte-long values, lone CRs around a section line, stray brackets and
    // equals signs, infinite temperatures, an overlong sealed key and an empty one, and NUL bytes
    // kept in by the explicit length.
    std::vector<std::string> files = {
        "[p]\nname=" + std::string(1 << 20, 'n') + "\nsystem_prompt=" + std::string(1 << 20, '\r') + "\n",
        "[p]\nname=x\r[provider_1]\r\napi_key=a\rb\r\r\n",
        "[unknown]\n[[[\n[\nfoo=bar\n\n\n=\n==\n[p]\ntemperature=inf\ntemperature=1e999\n",
        "[p]\napi_key=DPAPI:" + std::string(4001, 'F') + "\napi_key=DPAPI:\n",
        std::string("\xEF\xBB\xBF"
                    "active=1\n[p]\nname=\0\0\n",
                    22),
    };
    // A fixed seed makes the 40 random files the same on every run. About one byte in eight is a
    // structural character ('[', '=', CR, LF or '#'), and the rest are any byte.
    std::mt19937 random(7);
    for (int n = 0; n < 40; ++n) {
        std::string junk(1 + random() % 3000, '\0');
        for (char& ch : junk) ch = static_cast<char>(random() % 8 == 0 ? "[=\r\n#"[random() % 5] : random());
        files.push_back(std::move(junk));
    }
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        AIProviderManager first;
        first.load(write_ini(files[f]));
        first.save(ini_);
        AIProviderManager second;
        second.load(ini_);
        // An equal count proves no value grew into an extra section on the way through save.
        ASSERT_EQ(second.count(), first.count());
        const auto a = first.configs();
        const auto b = second.configs();
        // Applies the save's rule of writing CR, LF and NUL as spaces, so first's in-memory values
        // can be compared with what the second load read.
        auto one_line = [](std::string s) {
            for (char& ch : s) {
                if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
            }
            return s;
        };
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(b[i].type, a[i].type);
            EXPECT_EQ(b[i].name, one_line(a[i].name));
            EXPECT_EQ(b[i].model, one_line(a[i].model));
            EXPECT_EQ(b[i].temperature, a[i].temperature);
            EXPECT_EQ(b[i].max_tokens, a[i].max_tokens);
            // No temperature read from "inf" or "1e999" survives as a non-finite value.
            EXPECT_TRUE(std::isfinite(b[i].temperature));
        }
    }
}

TEST_F(ProviderManagerTest, AKeyThatCannotBeProtectedIsNeverWritten) {
    AIProviderManager manager;
    manager.add_provider(keyed(0, "first", "sk-SECRET"));
    manager.add_provider(keyed(1, "second", ""));
    ASSERT_TRUE(manager.save(ini_));  // creates the key file
    // A key file others can read makes sealing fail, so the next save must not write any key.
    ASSERT_EQ(chmod(key_path_.c_str(), 0644), 0);

    EXPECT_FALSE(manager.save(ini_));
    // The save reports failure but still writes the file: the key field is empty, the other fields
    // are intact, and the in-memory key is unchanged.
    const std::string text = tivra::testing::read_file_bytes(ini_);
    EXPECT_NE(text.find("[provider_0]\r\ntype=0\r\nname=first\r\napi_key=\r\nendpoint=https://e.test\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("[provider_1]\r\ntype=1\r\nname=second\r\n"), std::string::npos);
    EXPECT_EQ(manager.configs()[0].api_key, "sk-SECRET");

    // Saving into a folder that does not exist fails and creates nothing.
    EXPECT_FALSE(manager.save(dir_.path() + "/none/ai_config.ini"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/none"));
}

TEST_F(ProviderManagerTest, AKeySealedForAnotherUserIsKeptExactlyAsStored) {
    AIProviderManager owner;
    owner.add_provider(keyed(0, "shared", "sk-SECRET"));
    ASSERT_TRUE(owner.save(ini_));
    const std::string stored = tivra::testing::read_file_bytes(ini_);

    // Another user (another key file) loads and saves the same file.
    platform::set_user_key_path_for_tests(dir_.path() + "/other-user/user.key");
    AIProviderManager other;
    other.load(ini_);
    ASSERT_EQ(other.count(), 1u);
    // The other user's key file cannot open the key, so it stays in its stored DPAPI: form.
    EXPECT_EQ(other.configs()[0].api_key.rfind("DPAPI:", 0), 0u);
    other.add_provider(keyed(1, "mine", "sk-other"));
    ASSERT_TRUE(other.save(ini_));
    const std::string rewritten = tivra::testing::read_file_bytes(ini_);
    // The first 18 bytes run up to the count digit, which differs; from there the owner's section
    // must match byte for byte.
    EXPECT_EQ(rewritten.substr(0, rewritten.find("[provider_1]")).substr(18), stored.substr(18));

    // The owner can still open the key.
    platform::set_user_key_path_for_tests(key_path_);
    AIProviderManager back;
    back.load(ini_);
    ASSERT_EQ(back.count(), 2u);
    EXPECT_EQ(back.configs()[0].api_key, "sk-SECRET");
    // The second key was sealed with the other user's key file, so the owner cannot open it
    // either.
    EXPECT_EQ(back.configs()[1].api_key.rfind("DPAPI:", 0), 0u);
}

TEST_F(ProviderManagerTest, StoredKeysAreOpenedOrKeptAsTheyStand) {
    // value() fails the test outright if sealing does not work.
    const std::string sealed = AIProviderManager::protect_api_key("sk-SECRET").value();
    ASSERT_EQ(sealed.rfind("DPAPI:", 0), 0u);
    std::string lower = sealed;
    // Only the hex after the 6-character prefix is lowercased, to show hex is read in either case.
    for (size_t i = 6; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    std::string altered = sealed;
    // Changing the last digit makes the sealed bytes fail to open, so the stored text must come
    // back unchanged.
    altered.back() = altered.back() == '0' ? '1' : '0';

    struct Case {
        std::string stored, plain;
    } cases[] = {
        {"", ""},
        {"sk-plain", "sk-plain"},
        {"dpapi:00", "dpapi:00"},
        {"DPAPI:ZZ", "DPAPI:ZZ"},
        {"DPAPI:", "DPAPI:"},
        // A blob written by the platform's own key store elsewhere is not ours to open.
        {"DPAPI:01000000D08C9DDF0115D1118C7A00C04FC297EB0100",
         "DPAPI:01000000D08C9DDF0115D1118C7A00C04FC297EB0100"},
        {sealed, "sk-SECRET"},
        {sealed + "7", "sk-SECRET"},  // an odd last digit is ignored
        {lower, "sk-SECRET"},
        {altered, altered},
    };
    // Anything that is not a well-formed sealed value this key file can open comes back as stored:
    // a lowercase prefix, non-hex digits, an empty blob, a foreign blob or altered bytes.
    for (const auto& c : cases)
        EXPECT_EQ(AIProviderManager::unprotect_api_key(c.stored), c.plain) << c.stored;
    EXPECT_EQ(AIProviderManager::protect_api_key(""), "");

    // A plain key typed into the file works and is sealed at the next save.
    write_ini("[p]\r\napi_key=sk-plain\r\n");
    AIProviderManager manager;
    manager.load(ini_);
    // A key stored without the prefix is used as is.
    EXPECT_EQ(manager.configs().at(0).api_key, "sk-plain");
    ASSERT_TRUE(manager.save(ini_));
    EXPECT_NE(tivra::testing::read_file_bytes(ini_).find("api_key=DPAPI:"), std::string::npos);
}

TEST_F(ProviderManagerTest, ListChangesKeepTheActiveIndexMeaningful) {
    AIProviderManager manager;
    EXPECT_EQ(manager.active_provider(), nullptr);
    for (uint32_t i = 0; i < 4; ++i) manager.add_provider(keyed(0, "p" + std::to_string(i), ""));
    EXPECT_EQ(manager.active_index(), 0u);  // adding never changes the active entry

    manager.set_active(4);
    // An index at or past count, up to the largest size_t, is ignored and the active index stays.
    EXPECT_EQ(manager.active_index(), 0u);
    manager.set_active(static_cast<size_t>(-1));
    EXPECT_EQ(manager.active_index(), 0u);

    manager.set_active(2);
    // Removing past the end changes nothing.
    manager.remove_provider(4);
    EXPECT_EQ(manager.count(), 4u);
    manager.remove_provider(0);  // before the active one: the index stays and names the next entry
    EXPECT_EQ(manager.active_index(), 2u);
    EXPECT_EQ(manager.active_provider()->name(), "p3");
    manager.remove_provider(2);  // the active last entry: the new last one becomes active
    EXPECT_EQ(manager.active_index(), 1u);
    EXPECT_EQ(manager.active_provider()->name(), "p2");
    manager.remove_provider(0);
    manager.remove_provider(0);
    EXPECT_EQ(manager.count(), 0u);
    // With the list empty the index falls back to 0 and there is no active provider.
    EXPECT_EQ(manager.active_index(), 0u);
    EXPECT_EQ(manager.active_provider(), nullptr);
}

TEST(CreateProvider, PicksTheClassByType) {
    // Type 1 and type 2 get their own classes, while 0 and the other tested values, unknown ones
    // included, all build an OpenAIProvider.
    for (uint32_t type : {0u, 3u, 4u, 5u, 6u, 99u, 0xFFFFFFFFu}) {
        ProviderConfig c;
        c.type = type;
        EXPECT_NE(dynamic_cast<OpenAIProvider*>(create_provider(c).get()), nullptr) << type;
    }
    ProviderConfig c;
    c.type = 1;
    EXPECT_NE(dynamic_cast<ClaudeProvider*>(create_provider(c).get()), nullptr);
    c.type = 2;
    EXPECT_NE(dynamic_cast<GeminiProvider*>(create_provider(c).get()), nullptr);
}

}  // namespace
}  // namespace tivra
