// Helpers shared by the bench programs: their own CPU time, options, and
// waiting in a real event loop that sleeps in the system's poll until
// something happens, so a reply is handled the moment it arrives.
// (QTest::qWait and qWaitFor sleep 10 ms between rounds of events, which
// would add up to 10 ms to any time measured through them.)
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>

#include <ctime>
#include <functional>

namespace bench {

// CPU seconds of this process, all threads.
inline double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The number after option name in args, or fallback.
inline double optionValue(const QStringList &args, const QString &name, double fallback)
{
    const int i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size())
        return fallback;
    bool ok = false;
    const double v = args.at(i + 1).toDouble(&ok);
    return ok ? v : fallback;
}

// Runs the event loop for ms milliseconds.
inline void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until done() holds or timeoutMs passes; true if it held.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= timeoutMs)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    return done();
}

} // namespace bench
