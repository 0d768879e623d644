// The panel's control endpoint: a local socket, named after the serial port
// the panel holds, over which scripts (vx40ctl, or any program that writes a
// line of JSON) make the operator's gestures. Requests that act on the lens
// run one at a time through the window's gesture functions; status requests
// are answered at once, also while a gesture waits.
#pragma once

#include "app/gesture.h"
#include "control/request.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class Devur_UZ232;
class QLocalSocket;

class ControlServer : public QObject
{
    Q_OBJECT

public:
    // Clients beyond this many are turned away; a client that lets this many
    // reply bytes pile up unread is dropped.
    static constexpr int maxClients = 64;
    static constexpr qint64 maxUnreadReplyBytes = 1 << 20;
    // How long `command` collects the device's lines after sending.
    static constexpr int freeCommandWindowMs = 500;

    explicit ControlServer(Devur_UZ232 *window, QObject *parent = nullptr);
    ~ControlServer() override;

    // The socket being served, empty when none (no port chosen yet, or the
    // endpoint could not be set up: see lastError()).
    QString endpoint() const;
    QString lastError() const { return error; }

signals:
    void endpointChanged(const QString &path);

private:
    struct Client {
        QByteArray input;
        bool watching = false;
        bool closing = false;
        QJsonObject lastStatus;
    };
    struct Job {
        QPointer<QLocalSocket> socket;
        control::Request request;
    };
    // A request whose reply waits for the device: a focus position to be
    // reported, or the window of a free-form command to pass.
    struct Pending {
        QPointer<QLocalSocket> socket;
        control::Request request;
        QStringList lines;
        QTimer timer;
        bool active = false;
    };

    void follow();
    void listenFor(const QString &port);
    void accept();
    void readFrom(QLocalSocket *socket);
    void handleLine(QLocalSocket *socket, const QByteArray &line);
    void send(QLocalSocket *socket, const QByteArray &bytes);
    void refuseAndClose(QLocalSocket *socket, const QString &message);
    void runNext();
    void run(const Job &job);
    void finishPending(const QByteArray &reply);
    void collect(const QByteArray &chunk);
    QByteArray reply(const control::Request &request, const GestureResult &result) const;

    Devur_UZ232 *window;
    QLocalServer server;
    QString servedPort;
    QString error;
    QHash<QLocalSocket *, Client> clients;
    QList<Job> queue;
    bool running = false;
    Pending pending;
};
