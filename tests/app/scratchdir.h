#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "startup.h"

// Runs each test in a scratch working directory, since the program reads and
// writes its files ("TradeConfig.xml", "BootPage/", "Logs/") relative to it,
// with the splash's pauses shortened: nobody reads its texts here.
// Runs the start-up sequence; its event loop ends with 99 when the program
// has not ended within limitMs, so that a test fails rather than hangs.
inline int RunStartupSequenceWithin(int limitMs)
{
    // An object, not a single shot: it must not outlive this run and end the next.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QApplication::exit(99); });
    limit.start(limitMs);
    return RunStartupSequence();
}

class ScratchDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        SetStartupPauses({ std::chrono::milliseconds(1), std::chrono::milliseconds(1) });
    }
    void TearDown() override
    {
        SetStartupPauses(StartupPauses());
        QDir::setCurrent(m_oldCwd);
    }

    QString Path(const QString& name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    QString m_oldCwd;
};
