// The device end of a pseudo-terminal. The panel opens slavePath() as its
// serial port; this class reads and writes the master side.
//
// The slave side is opened here too, set raw and held open until unplug():
// with no one holding it, reads of the master fail with EIO at once (a busy
// notifier), and a serial port that closes it would restore the kernel's
// echoing line discipline for the next user.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

class PtyPort : public QObject
{
    Q_OBJECT

public:
    explicit PtyPort(QObject *parent = nullptr);
    ~PtyPort() override;

    // Creates the pseudo-terminal. False, with errorString(), if it cannot.
    bool open();
    bool isOpen() const { return m_master >= 0; }
    // The path the panel opens, e.g. /dev/pts/3; kept after unplug().
    QString slavePath() const { return m_slavePath; }
    QString errorString() const { return m_error; }
    // The master side's descriptor (non-blocking), for a writer of its own.
    int masterDescriptor() const { return m_master; }

    // Slow line: every byte waits this many ms after the previous one (0: off).
    void setTrickleDelay(int ms) { m_trickleMs = qMax(0, ms); }
    int trickleDelay() const { return m_trickleMs; }

    // Each write() reaches the other side as a read of its own: the next one
    // goes out only once the reader has taken everything before it and at
    // least this many ms have passed. -1 sends writes back to back.
    void setPacketGap(int ms) { m_packetGapMs = ms; }
    int packetGap() const { return m_packetGapMs; }

    // Writes that no one reads for this long are dropped, as bytes on a line
    // with no listener are, so that the next panel does not get stale replies.
    void setStaleTimeout(int ms) { m_staleMs = ms; }

    // Writes not yet handed to the pseudo-terminal completely.
    int pendingWrites() const { return m_queue.size() + (m_current.isEmpty() ? 0 : 1); }

public slots:
    void write(const QByteArray &bytes);
    // Closes both sides: the panel's port sees its device vanish.
    void unplug();

signals:
    void bytesReceived(const QByteArray &bytes);

private:
    bool fail(const QString &what);
    void readMaster();
    void pump();
    void schedule(int ms);
    void writeSome(int limit);
    int unreadBytes() const;

    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_error;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;

    QList<QByteArray> m_queue;
    QByteArray m_current; // the part of a write that is still to go out
    QTimer m_pumpTimer;
    QElapsedTimer m_sinceWrite;
    int m_trickleMs = 0;
    int m_packetGapMs = 10;
    int m_staleMs = 2000;
};
