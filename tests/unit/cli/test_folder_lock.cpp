// One run at a time per folder: a second holder of a folder waits for the first, whatever the
// spelling of the folder; other folders do not wait; an interrupt ends the wait.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <unistd.h>

#include "core/exceptions.hpp"
#include "cli/folder_lock.hpp"
#include "core/interrupt.hpp"

namespace fs = std::filesystem;
using corvane::FolderLocks;

namespace {

struct Folders : ::testing::Test {
    void SetUp() override {
        root = fs::temp_directory_path() / ("corvane_folder_lock_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "a");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(Folders, ASecondHolderWaitsForTheFirstWhateverTheSpelling) {
    struct Case {
        const char* name;
        fs::path first, second;
    };
    const fs::path here = fs::current_path();
    for (const Case& c : {Case{"same path", root / "a", root / "a"}, Case{"trailing slash and dot", root / "a", root / "a" / "." / ""},
                          Case{"not made yet", root / "b" / "out", root / "a" / ".." / "b" / "out"},
                          Case{"relative", root / "a", fs::relative(root / "a", here)}}) {
        SCOPED_TRACE(c.name);
        auto first = std::make_optional<FolderLocks>(std::vector<fs::path>{c.first});
        std::atomic<int> waits{0};
        std::atomic<bool> acquired{false};
        auto second = std::async(std::launch::async, [&] {
            FolderLocks locks({c.second}, [&](const fs::path&) { ++waits; });
            acquired = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(acquired.load()) << "the second holder did not wait";
        first.reset();
        ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        second.get();
        EXPECT_TRUE(acquired.load());
        EXPECT_EQ(waits.load(), 1);
    }
}

TEST_F(Folders, OtherFoldersDoNotWait) {
    const FolderLocks first({root / "a", root / "a"});
    int waits = 0;
    const FolderLocks other({root / "b", root / "c"}, [&](const fs::path&) { ++waits; });
    EXPECT_EQ(waits, 0);
    EXPECT_NE(FolderLocks::lock_file(root / "a"), FolderLocks::lock_file(root / "b"));
    EXPECT_EQ(FolderLocks::lock_file(root / "a"), FolderLocks::lock_file(root / "a" / "."));
    EXPECT_EQ(FolderLocks::lock_file(root / "a").parent_path(), fs::temp_directory_path());
}

TEST_F(Folders, AnInterruptEndsTheWait) {
    ASSERT_TRUE(corvane::install_interrupt_handler());
    const FolderLocks first({root / "a"});
    auto waiting = std::async(std::launch::async, [&] { FolderLocks locks({root / "a"}, [](const fs::path&) { std::raise(SIGINT); }); });
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(
        try { waiting.get(); } catch (const corvane::KeyboardInterrupt& e) {
            EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
            throw;
        },
        corvane::KeyboardInterrupt);
    corvane::clear_interrupt_request();
}

}  // namespace
