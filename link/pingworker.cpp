/*
 * Runs the keep-alive loop on its own thread. pause, resume and stop set atomic flags and then
 * wake the loop through the shared mutex and wait condition.
 */
#include "link/pingworker.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

pingWorker::pingWorker(QString name, QSerialPort *serialPort, QObject *parent)
    : QThread(parent)
    , portName(std::move(name))
    , port(serialPort)
{
}

pingWorker::~pingWorker()
{
    stop();
    wait();
}

void pingWorker::pause()
{
    paused = true;
}

void pingWorker::resume()
{
    paused = false;
    // Notifying while holding the mutex finds the loop either before its flag check or already
    // waiting, so the wake-up cannot be lost.
    QMutexLocker lock(&mutex);
    wake.wakeAll();
}

void pingWorker::stop()
{
    stopRequested = true;
    QMutexLocker lock(&mutex);
    wake.wakeAll();
}

void pingWorker::run()
{
    QMutexLocker lock(&mutex);
    while (!stopRequested) {
        if (paused) {
            // Sleeps until resume() or stop(); no polling.
            wake.wait(&mutex);
            continue;
        }
        const int missed = ++missedPings;
        emit sendPing();
        // With no range replies lowering the count, pings one to three pass silently; the fourth
        // and each later one also emits "ERROR".
        if (missed > missedBeforeError)
            emit cantsendping(QStringLiteral("ERROR"));
        // The full interval, whatever pause() and resume() do meanwhile;
        // only stop() cuts it short.
        QDeadlineTimer interval(intervalMs);
        while (!stopRequested && !interval.hasExpired())
            wake.wait(&mutex, interval);
    }
    // Cleared so that a later start() runs the loop again.
    stopRequested = false;
}
