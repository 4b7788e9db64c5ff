// One run at a time per folder: a second holder of a folder waits for the first, whatever the
// spelling of the folder; other folders do not wait; an interrupt ends the wait; shared holders share.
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
#include "utilities/file_lock.hpp"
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

// A run removes its lock files when it ends (they piled up in the temporary folder, several per
// run). The removal must not break the turns: a run that waited on the removed file locks the
// name afresh, so a third run still waits for it rather than locking a new file beside it.
TEST_F(Folders, LockFilesGoWithTheirRunAndTheTurnsStillHold) {
    const fs::path a = root / "a", b = root / "b";
    const fs::path file_a = FolderLocks::lock_file(a), file_b = FolderLocks::lock_file(b);
    {
        const FolderLocks locks({a, b});
        EXPECT_TRUE(fs::exists(file_a));
        EXPECT_TRUE(fs::exists(file_b));
    }
    EXPECT_FALSE(fs::exists(file_a));
    EXPECT_FALSE(fs::exists(file_b));

    auto first = std::make_optional<FolderLocks>(std::vector<fs::path>{a});
    std::atomic<bool> second_holds{false}, third_holds{false}, release_second{false};
    std::atomic<int> second_waits{0}, third_waits{0};
    auto second = std::async(std::launch::async, [&] {
        FolderLocks locks({a}, [&](const fs::path&) { ++second_waits; });
        second_holds = true;
        while (!release_second) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (second_waits == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first.reset();  // removes the file the second run has open and waits on
    for (int i = 0; i < 500 && !second_holds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(second_holds.load());
    EXPECT_TRUE(fs::exists(file_a)) << "the second run holds no file at the lock's name";
    auto third = std::async(std::launch::async, [&] {
        FolderLocks locks({a}, [&](const fs::path&) { ++third_waits; });
        third_holds = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(third_holds.load()) << "the third run did not wait for the second";
    EXPECT_EQ(third_waits.load(), 1);
    release_second = true;
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    second.get();
    third.get();
    EXPECT_TRUE(third_holds.load());
    EXPECT_FALSE(fs::exists(file_a));
}

// The lock's name lies in a folder every user writes: a link put there is not followed.
TEST_F(Folders, ALinkAtTheLockNameIsNotFollowed) {
    const fs::path target = root / "victim", file = FolderLocks::lock_file(root / "a");
    fs::remove(file);
    fs::create_symlink(target, file);
    try {
        const FolderLocks locks({root / "a"});
        ADD_FAILURE() << "the link was followed";
    } catch (const corvane::OSError& e) {
        EXPECT_NE(e.message().find("cannot open the lock file " + file.string()), std::string::npos) << e.message();
    }
    EXPECT_FALSE(fs::exists(target));
    fs::remove(file);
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

// A shared lock (readers of the installed run-time library): shared holders do not wait for each
// other, an exclusive one waits for them all, and the file stays for the next holder.
TEST_F(Folders, SharedHoldersShareAnExclusiveOneWaitsForThemAll) {
    using corvane::FileLock;
    const fs::path file = root / "a" / ".lock";
    FileLock::Options shared;
    shared.shared = true;
    shared.subject = "the test's library";
    std::atomic<int> waits{0};
    shared.on_wait = [&] { ++waits; };
    auto first = std::make_optional<FileLock>(file, shared);
    auto second = std::make_optional<FileLock>(file, shared);
    EXPECT_EQ(waits.load(), 0) << "a shared holder waited for another";
    std::atomic<bool> acquired{false};
    auto writer = std::async(std::launch::async, [&] {
        FileLock::Options exclusive;
        exclusive.on_wait = [&] { ++waits; };
        const FileLock lock(file, exclusive);
        acquired = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(acquired.load()) << "the exclusive holder did not wait for the second shared one";
    second.reset();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    writer.get();
    EXPECT_EQ(waits.load(), 1);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
