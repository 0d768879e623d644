// The device side of a pseudo-terminal for end-to-end tests. The program
// under test opens portName(); the test sees every byte it writes and either
// answers by hand with send() or lets a simulated VX-40 (attachDevice())
// answer, the same device model the vx40-sim program serves.
#pragma once

#include "sim/vx40device.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class PtyPort;

class PtyDevice : public QObject
{
    Q_OBJECT

public:
    // Opens the pseudo-terminal at once; isOpen() tells whether that worked.
    explicit PtyDevice(QObject *parent = nullptr);
    ~PtyDevice() override;

    bool isOpen() const;
    QString portName() const;
    QString errorString() const;
    PtyPort *port() const { return m_port; }

    // Everything the program has written since the start or the last clear.
    QByteArray received() const { return m_received; }
    void clearReceived() { m_received.clear(); }
    // The same without the keep-alive's "ping\r" and the "isAF\r" queries
    // that follow focus reports: they come and go with timing, the commands
    // under test are what is left.
    QByteArray receivedCommands() const
    {
        QByteArray bytes = m_received;
        return bytes.replace("ping\r", "").replace("isAF\r", "");
    }

    // Raw bytes to the program. Each call arrives as a read of its own (the
    // next one waits until the program has taken the previous one).
    void send(const QByteArray &bytes);

    // Lets a simulated VX-40 answer from now on (replacing an earlier one).
    // Owned by this fixture; opts.trickleMs slows the line down.
    Vx40Device *attachDevice(const DeviceOptions &opts = DeviceOptions());
    Vx40Device *device() const { return m_device; }
    void detachDevice();

    // Closes both sides of the pseudo-terminal: the device vanishes.
    void unplug();

signals:
    void bytesReceived(const QByteArray &bytes);

private:
    PtyPort *m_port;
    Vx40Device *m_device = nullptr;
    QByteArray m_received;
};
