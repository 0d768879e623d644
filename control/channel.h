// One client's connection to the control endpoint, on the socket's own
// descriptor. QLocalSocket takes the end of a client's input for its
// leaving; a client that sends its request and then shuts its sending side
// (socat, nc -N) is still there to read the reply, and only a client whose
// whole connection is gone has left.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace control {

class Channel : public QObject
{
    Q_OBJECT

public:
    // Takes over fd (a connected stream socket).
    explicit Channel(int fd, QObject *parent = nullptr);
    ~Channel() override;

    // What has arrived since the last call. Reading pauses while this much
    // is held unread, so a client that writes without end costs no more.
    static constexpr int inputLimit = 16 * 1024;
    QByteArray takeInput();

    bool isOpen() const { return fd >= 0; }
    // The client will send nothing more (it may still read).
    bool inputEnded() const { return ended; }

    void write(const QByteArray &bytes);
    qint64 bytesToWrite() const { return output.size(); }
    // Closes once everything written has gone out.
    void closeWhenWritten();
    // Closes now, dropping what is not written yet.
    void abort();

signals:
    void readyRead();
    void inputEnd();
    // The client is gone, or the channel was closed: emitted once.
    void left();

private:
    void readable();
    void writable();
    void checkHangUp();
    void flush();

    int fd = -1;
    QSocketNotifier reader;
    QSocketNotifier writer;
    QTimer hangUpCheck;
    QByteArray input;
    QByteArray output;
    bool ended = false;
    bool closing = false;
};

} // namespace control
