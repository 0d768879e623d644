// The panel's control endpoint: a local socket, named after the serial port
// the panel holds, over which scripts (vx40ctl, or any program that writes a
// line of JSON) make the operator's gestures. Requests that act on the lens
// run one at a time, in the order they arrive, through the window's gesture
// functions; status requests are answered at once, also while a gesture
// waits. The queue is bounded: beyond it a request is refused at once as
// `busy`, and a client that leaves takes its queued requests with it.
#pragma once

#include "app/gesture.h"
#include "control/channel.h"
#include "control/request.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class Devur_UZ232;

class ControlServer : public QObject
{
    Q_OBJECT

public:
    // Clients beyond this many are turned away; a client that lets this many
    // reply bytes pile up unread is dropped.
    static constexpr int maxClients = 64;
    static constexpr qint64 maxUnreadReplyBytes = 1 << 20;
    // Gestures waiting their turn, from all clients and from one.
    static constexpr int maxQueued = 32;
    static constexpr int maxQueuedPerClient = 8;
    // A client silent this long in the middle of a request line is dropped.
    static constexpr int midLineLimitMs = 5000;
    // How long `command` collects the device's lines after sending.
    static constexpr int freeCommandWindowMs = 500;

    explicit ControlServer(Devur_UZ232 *window, QObject *parent = nullptr);
    ~ControlServer() override;

    // The socket being served, empty when none (no port chosen yet, or the
    // endpoint could not be set up: see lastError()).
    QString endpoint() const;
    QString lastError() const { return error; }
    // Gestures waiting their turn now, and the most there ever were.
    int queued() const { return int(queue.size()); }
    int mostQueued() const { return queuePeak; }

    // Stops serving and takes the socket away: the process is about to end.
    void shutDown();

signals:
    void endpointChanged(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    using Channel = control::Channel;
    // Hands every new connection over as its bare descriptor.
    class Listener : public QLocalServer
    {
    public:
        std::function<void(int)> onConnection;

    protected:
        void incomingConnection(quintptr descriptor) override { onConnection(int(descriptor)); }
    };
    struct Client {
        QByteArray input;
        QElapsedTimer lastInput;
        bool watching = false;
        bool closing = false;
        QJsonObject lastStatus;
    };
    struct Job {
        QPointer<Channel> channel;
        control::Request request;
        // A request's time-out counts from its arrival: time spent queued
        // behind other requests is part of it.
        QDeadlineTimer deadline = QDeadlineTimer::Forever;
    };
    // A request whose reply waits for the device: a focus position or an
    // f-number to be reported, an axis to report and fall quiet, or the
    // window of a free-form command to pass.
    enum class Until { Lines, Focus, Aperture, Settled };
    struct Pending {
        QPointer<Channel> channel;
        control::Request request;
        Until until = Until::Lines;
        int focus = 0;
        double fNumber = 0.0;
        control::Axis axis = control::Axis::Focus;   // Settled: the axis reporting
        QStringList lines;
        QTimer timer;
        QTimer settle;
        bool active = false;
    };
    // How long an axis stays quiet after its last report before a jog or
    // an iris extreme counts as done.
    static constexpr int settleMs = 300;

    void follow();
    void listenFor(const QString &port);
    void serve(const QString &port);
    void accept(int descriptor);
    void readFrom(Channel *channel);
    void handleLine(Channel *channel, const QByteArray &line);
    void enqueue(Channel *channel, const control::Request &request);
    void send(Channel *channel, const QByteArray &bytes);
    void refuseAndClose(Channel *channel, control::Failure failure, const QString &message);
    void leave(Channel *channel);
    void closeIfDone(Channel *channel);
    bool hasWork(const Channel *channel) const;
    void dropIdle();
    void runNext();
    void run(const Job &job);
    void finishPending(const QByteArray &reply);
    void startWait(const Job &job);
    void collect(const QByteArray &chunk);
    QByteArray reply(const control::Request &request, const GestureResult &result) const;

    Devur_UZ232 *window;
    Listener server;
    QString servedPort;
    QString error;
    QHash<Channel *, Client> clients;
    QList<Job> queue;
    int queuePeak = 0;
    bool running = false;
    QPointer<Channel> runningFor;   // whose gesture is running now
    Pending pending;
    QTimer idleCheck;
    int exitCleanup = -1;
};
