#include <gtest/gtest.h>

#include "log/log.h"
#include "test_support.h"

TEST(Log, LineIsInTheFileWhenWriteReturns)
{
    TempDir dir;
    std::string path = dir / "zez_iredid.log";
    FILE* log = openLogFile(path.c_str());
    ASSERT_NE(log, nullptr);
    writeLogLine(log, "DAEMON EXITED");
    EXPECT_EQ(readFile(path), "DAEMON EXITED\n");
    writeLogLine(log, "ZEZ-Iredid is started\n");
    EXPECT_EQ(readFile(path), "DAEMON EXITED\nZEZ-Iredid is started\n\n");
    fclose(log);
}

TEST(Log, OpeningKeepsTheFileEmptyingIsAsked)
{
    TempDir dir;
    std::string path = dir / "zez_iredid.log";
    writeFile(path, "running daemon\n");
    FILE* log = openLogFile(path.c_str());
    ASSERT_NE(log, nullptr);
    writeLogLine(log, "ERROR: ZEZ-Iredid can't bind socket");
    EXPECT_EQ(readFile(path), "running daemon\nERROR: ZEZ-Iredid can't bind socket\n");
    emptyLogFile(log);
    EXPECT_EQ(readFile(path), "");
    writeLogLine(log, "first");
    // What a copy-and-truncate rotation does behind the daemon's back: the
    // next line must land at the new end, leaving no hole of zero bytes.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    writeLogLine(log, "second");
    EXPECT_EQ(readFile(path), "second\n");
    fclose(log);
}

TEST(Log, UnwritableLogFileIsNotOpened)
{
    EXPECT_EQ(openLogFile("/nonexistent-dir/zez_iredid.log"), nullptr);
}
