// The keep-alive of the link: asks the main window for a "ping" every 800 ms
// and counts the pings that stay unanswered.
#pragma once

#include "link/protocol.h"

#include <QMutex>
#include <QSerialPort>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class pingWorker : public QThread
{
    Q_OBJECT

public:
    static constexpr int intervalMs = protocol::keepAliveMs;
    static constexpr int missedBeforeError = 3;

    pingWorker(QString portName, QSerialPort *port, QObject *parent);
    ~pingWorker() override;

    void pause();
    void resume();
    // Ends the loop within milliseconds, also in the middle of its sleep.
    void stop();
    bool isPaused() const { return paused; }

    // Pings requested minus range replies seen; the reply side lowers it.
    std::atomic<int> missedPings{0};

signals:
    void capturewNow(int);
    void cantsendping(QString);
    void cantsendping2(QString);
    void sendPing();

protected:
    void run() override;

private:
    QMutex mutex;
    QWaitCondition wake;
    std::atomic<bool> paused{false};
    std::atomic<bool> stopRequested{false};
    QString portName;
    QSerialPort *port;
};
