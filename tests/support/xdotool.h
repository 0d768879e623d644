// Keys and windows on the (virtual) X display, through xdotool: what a
// user's keyboard does, as opposed to events sent straight to a widget.
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

namespace xdo {

// An X display and xdotool to drive it.
inline bool available()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

// Runs xdotool while this process's event loop keeps turning (a simulated
// device may be served by it); its output, or empty after 15 s.
inline QString run(const QStringList &arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 15000)) {
        tool.kill();
        tool.waitForFinished();
        return QString();
    }
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

// The first shown window whose title matches; with waitForIt, waits for
// one to appear (as long as run() allows).
inline QString findWindow(const QString &titlePattern, bool waitForIt = false)
{
    QStringList arguments{QStringLiteral("search")};
    if (waitForIt)
        arguments << QStringLiteral("--sync");
    arguments << QStringLiteral("--onlyvisible") << QStringLiteral("--name") << titlePattern;
    return run(arguments).split('\n').value(0);
}

// Gives the window the keyboard and presses a key there; false when no
// such window is shown.
inline bool pressKey(const QString &titlePattern, const QString &key, bool waitForWindow = false)
{
    const QString window = findWindow(titlePattern, waitForWindow);
    if (window.isEmpty())
        return false;
    run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    run({QStringLiteral("key"), key});
    return true;
}

} // namespace xdo
