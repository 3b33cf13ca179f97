// CardDesk's log file target: a worker's records are in the file as soon as
// they are made (a crash right after loses none), in the order of all
// threads' records, with the toolkit's own time stamps. Runs without a
// display: only the toolkit's base is initialised.

#include "app.h"
#include "carddesk_log.h"

#include <gtest/gtest.h>

#include <wx/datetime.h>
#include <wx/init.h>
#include <wx/log.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kStamp[] = "%d-%m-%Y %H:%M:%S";

std::vector<std::string> Lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The record's text without its "dd-mm-yyyy hh:mm:ss: " stamp.
std::string Text(const std::string &line)
{
    return line.size() > 21 ? line.substr(21) : line;
}

class LogFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char path[] = "/tmp/carddesk-log-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = path;
        m_file = std::fopen(path, "a");
        ASSERT_NE(m_file, nullptr);
        delete wxLog::SetActiveTarget(new CardDeskLog(m_file));
        wxLog::SetTimestamp(kStamp);
    }
    void TearDown() override
    {
        delete wxLog::SetActiveTarget(nullptr);
        if (m_file != nullptr)
            std::fclose(m_file);
        std::remove(m_path.c_str());
    }

    std::string m_path;
    FILE *m_file = nullptr;
};

// The worker waits at each step until the main thread has looked at the
// file and logged a record of its own; the main thread never runs an event
// loop or flushes the log.
TEST_F(LogFile, WorkerRecordsAreInTheFileAtOnceInOrder)
{
    std::mutex mutex;
    std::condition_variable turn;
    int step = 0;
    const auto await = [&](int wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return step >= wanted; });
    };
    const auto advance = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++step;
        turn.notify_all();
    };

    wxLogMessage("main %d", 1);
    std::thread worker([&] {
        const WorkerLogScope direct;
        wxLogMessage("worker %d", 1);
        advance(); // 1
        await(2);
        wxLogMessage("worker %d", 2);
        advance(); // 3
    });
    await(1);
    // The worker's record, before anyone but the worker has handled it.
    std::vector<std::string> lines = Lines(m_path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Text(lines[1]), "worker 1");
    wxLogMessage("main %d", 2);
    advance(); // 2
    await(3);
    EXPECT_EQ(Lines(m_path).size(), 4u);
    worker.join();

    // After the scope, a worker's records wait for the main thread again, as
    // for any other target.
    std::thread later([] { wxLogMessage("worker %d", 3); });
    later.join();
    EXPECT_EQ(Lines(m_path).size(), 4u);
    wxLog::FlushActive();

    std::vector<std::string> texts;
    for (const std::string &line : Lines(m_path))
        texts.push_back(Text(line));
    EXPECT_EQ(texts,
              (std::vector<std::string> {"main 1", "worker 1", "main 2", "worker 2", "worker 3"}));
}

// Each record carries the toolkit's stamp of its own second, also when the
// second changes between two records.
TEST_F(LogFile, StampIsTheSecondOfEachRecord)
{
    std::vector<wxString> expected;
    for (int i = 0; i < 2; ++i) {
        const wxDateTime before = wxDateTime::Now();
        wxLogMessage("record %d", i);
        const wxDateTime after = wxDateTime::Now();
        expected.push_back(before.Format(kStamp) + "|" + after.Format(kStamp));
        // Into the next second.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 - ms % 1000 + 20));
    }
    const std::vector<std::string> lines = Lines(m_path);
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string stamp = lines[i].substr(0, 19);
        const std::string around = expected[i].ToStdString();
        const std::string first = around.substr(0, around.find('|'));
        const std::string last = around.substr(around.find('|') + 1);
        EXPECT_TRUE(stamp == first || stamp == last) << lines[i] << " not within " << around;
        EXPECT_EQ(lines[i].substr(19), ": record " + std::to_string(i));
    }
    EXPECT_NE(lines[0].substr(0, 19), lines[1].substr(0, 19));
}

} // namespace

// CardDesk's sources name the application object; the log needs only the
// toolkit's base, so the object is a console one and no display is opened.
MyApp &wxGetApp()
{
    return *static_cast<MyApp *>(wxApp::GetInstance());
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wxApp::SetInstance(new wxAppConsole);
    wxInitializer init(argc, argv);
    if (!init.IsOk())
        return 1;
    return RUN_ALL_TESTS();
}
