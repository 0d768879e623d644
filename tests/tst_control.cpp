// The control endpoint: request parsing as tables, then every command end to
// end over a real pseudo-terminal with the simulated VX-40, through the local
// socket a script would use.
#include "control/controlserver.h"
#include "control/endpoint.h"
#include "control/request.h"
#include "modalanswerer.h"
#include "panel.h"
#include "testsettings.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProgressDialog>
#include <QSettings>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_METATYPE(DeviceOptions)

namespace {

const char *const connectArgument = "--try-connect";

// A script's end of the endpoint: one JSON object per line each way.
class Client
{
public:
    explicit Client(const QString &path) { socket.connectToServer(path); }

    bool connected() { return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }, 3000); }
    void write(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    void send(const QJsonObject &request) { write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'); }
    // The next line from the panel, or an empty object after timeoutMs.
    QJsonObject next(int timeoutMs = 10000)
    {
        if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, timeoutMs))
            return QJsonObject();
        return QJsonDocument::fromJson(socket.readLine()).object();
    }
    QJsonObject ask(const QJsonObject &request, int timeoutMs = 10000)
    {
        send(request);
        return next(timeoutMs);
    }
    bool closedByPanel()
    {
        return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000);
    }

    QLocalSocket socket;
};

// A socket file that nobody answers: what a killed panel leaves behind.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound && QFileInfo::exists(path);
}

} // namespace

class tst_Control : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void parseRequest_data();
    void parseRequest();
    void arguments_data();
    void arguments();
    void takeLine_data();
    void takeLine();
    void endpointNames();
    void status();
    void commands_data();
    void commands();
    void freeCommandKeepsEveryLine();
    void refusals_data();
    void refusals();
    void badRequests_data();
    void badRequests();
    void focusWait_data();
    void focusWait();
    void preset_data();
    void preset();
    void presetsAndSave();
    void watch();
    void silentAndVanishingClients();
    void manyClients();
    void ownerOnly();
    void staleSocketReplaced();
    void liveEndpointKept();
    void twoPanelsTwoEndpoints();
    void noControlSwitch_data();
    void noControlSwitch();

private:
    // A panel connected to the simulated VX-40 with its endpoint up.
    bool start(const DeviceOptions &options = DeviceOptions());
    QSettings store() const { return QSettings(settings->presetFile(), QSettings::IniFormat); }

    std::unique_ptr<TestSettings> settings;
    std::unique_ptr<PtyDevice> device;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<ControlServer> server;
};

void tst_Control::initTestCase()
{
    settings = std::make_unique<TestSettings>();
    QVERIFY(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));
}

void tst_Control::init()
{
    server.reset();
    panel.reset();
    device.reset();
    QSettings s = store();
    s.clear();
}

bool tst_Control::start(const DeviceOptions &options)
{
    device = std::make_unique<PtyDevice>();
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    if (!panel->connectTo(*device, options))
        return false;
    // Settled: the lens described and its focus reported.
    return QTest::qWaitFor([&] { return !server->endpoint().isEmpty() && (*panel)->currentFocus >= 0; }, 8000);
}

// --- Requests as tables ---------------------------------------------------

void tst_Control::parseRequest_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");      // a part of the error, empty for a request
    QTest::addColumn<QByteArray>("again");   // the request written back by toJson

    QTest::newRow("status") << QByteArray(R"({"command":"status"})") << "" << QByteArray(R"({"command":"status"})");
    QTest::newRow("id echoed") << QByteArray(R"({"id":7,"command":"open"})") << "" << QByteArray(R"({"command":"open","id":7})");
    QTest::newRow("focus wait")
        << QByteArray(R"({"command":"focus","position":700,"wait":true,"timeout":2.5})") << ""
        << QByteArray(R"({"command":"focus","position":700,"timeout":2.5,"wait":true})");
    QTest::newRow("aperture") << QByteArray(R"({"command":"aperture","f":5.6})") << "" << QByteArray(R"({"command":"aperture","f":5.6})");
    QTest::newRow("jog") << QByteArray(R"({"command":"jog","axis":"iris","steps":-2})") << ""
                         << QByteArray(R"({"axis":"iris","command":"jog","steps":-2})");
    QTest::newRow("jog too long is the panel's to refuse")
        << QByteArray(R"({"command":"jog","axis":"focus","steps":51})") << ""
        << QByteArray(R"({"axis":"focus","command":"jog","steps":51})");
    QTest::newRow("stabiliser on") << QByteArray(R"({"command":"stabiliser","on":true,"seconds":90})") << ""
                                   << QByteArray(R"({"command":"stabiliser","on":true,"seconds":90})");
    QTest::newRow("stabiliser off") << QByteArray(R"({"command":"stabiliser","on":false})") << ""
                                    << QByteArray(R"({"command":"stabiliser","on":false})");
    QTest::newRow("preset") << QByteArray(R"({"command":"preset","name":"1"})") << "" << QByteArray(R"({"command":"preset","name":"1"})");
    QTest::newRow("free text") << QByteArray(R"({"command":"command","text":"getSN"})") << ""
                               << QByteArray(R"({"command":"command","text":"getSN"})");
    QTest::newRow("empty") << QByteArray() << "not JSON" << QByteArray();
    QTest::newRow("truncated") << QByteArray(R"({"command":"status")") << "not JSON" << QByteArray();
    QTest::newRow("array") << QByteArray("[1,2]") << "JSON object" << QByteArray();
    QTest::newRow("no command") << QByteArray(R"({"position":3})") << "no \"command\"" << QByteArray();
    QTest::newRow("unknown command") << QByteArray(R"({"command":"zoom"})") << "unknown command" << QByteArray();
    QTest::newRow("unknown key") << QByteArray(R"({"command":"open","f":2})") << "takes no" << QByteArray();
    QTest::newRow("focus fraction") << QByteArray(R"({"command":"focus","position":1.5})") << "whole-number" << QByteArray();
    QTest::newRow("focus text") << QByteArray(R"({"command":"focus","position":"700"})") << "whole-number" << QByteArray();
    QTest::newRow("huge position") << QByteArray(R"({"command":"focus","position":1e300})") << "whole-number" << QByteArray();
    QTest::newRow("negative time-out") << QByteArray(R"({"command":"preset","name":"1","timeout":-1})") << "time-out" << QByteArray();
    QTest::newRow("axis") << QByteArray(R"({"command":"jog","axis":"zoom","steps":1})") << "axis" << QByteArray();
    QTest::newRow("seconds with off") << QByteArray(R"({"command":"stabiliser","on":false,"seconds":5})") << "seconds" << QByteArray();
    QTest::newRow("empty name") << QByteArray(R"({"command":"save","name":""})") << "name" << QByteArray();
    QTest::newRow("line feed in text") << QByteArray(R"({"command":"command","text":"a\rb"})") << "control character" << QByteArray();
    QTest::newRow("too long") << QByteArray(5000, ' ') << "longer than 4096" << QByteArray();
}

void tst_Control::parseRequest()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    QFETCH(QByteArray, again);

    const control::Parsed parsed = control::parseRequest(line);
    if (!error.isEmpty()) {
        QVERIFY(!parsed.request);
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
        return;
    }
    QVERIFY2(parsed.request, qPrintable(parsed.error));
    QCOMPARE(QJsonDocument(control::toJson(*parsed.request)).toJson(QJsonDocument::Compact), again);
}

// vx40ctl's command line gives the same requests as the JSON above.
void tst_Control::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("json");   // empty: a usage error

    QTest::newRow("status") << QStringList{"status"} << QByteArray(R"({"command":"status"})");
    QTest::newRow("focus wait") << QStringList{"focus", "700", "--wait", "--timeout", "3"}
                                << QByteArray(R"({"command":"focus","position":700,"timeout":3,"wait":true})");
    QTest::newRow("timeout=") << QStringList{"preset", "p", "--timeout=0.5"}
                              << QByteArray(R"({"command":"preset","name":"p","timeout":0.5})");
    QTest::newRow("jog back") << QStringList{"jog", "focus", "-20"}
                              << QByteArray(R"({"axis":"focus","command":"jog","steps":-20})");
    QTest::newRow("stabiliser default") << QStringList{"stabiliser", "on"}
                                        << QByteArray(R"({"command":"stabiliser","on":true,"seconds":60})");
    QTest::newRow("stabiliser off") << QStringList{"stabiliser", "off"} << QByteArray(R"({"command":"stabiliser","on":false})");
    QTest::newRow("command words") << QStringList{"command", "setNAME=LAB", "1"}
                                   << QByteArray(R"({"command":"command","text":"setNAME=LAB 1"})");
    QTest::newRow("nothing") << QStringList{} << QByteArray();
    QTest::newRow("unknown") << QStringList{"zoom", "3"} << QByteArray();
    QTest::newRow("focus without position") << QStringList{"focus"} << QByteArray();
    QTest::newRow("focus not a number") << QStringList{"focus", "near"} << QByteArray();
    QTest::newRow("wait with aperture") << QStringList{"aperture", "8", "--wait"} << QByteArray();
    QTest::newRow("timeout without value") << QStringList{"preset", "p", "--timeout"} << QByteArray();
    QTest::newRow("status with argument") << QStringList{"status", "now"} << QByteArray();
    QTest::newRow("stabiliser maybe") << QStringList{"stabiliser", "maybe"} << QByteArray();
}

void tst_Control::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, json);

    const control::Parsed parsed = control::requestFromArguments(arguments);
    if (json.isEmpty()) {
        QVERIFY(!parsed.request);
        QVERIFY(!parsed.error.isEmpty());
        return;
    }
    QVERIFY2(parsed.request, qPrintable(parsed.error));
    QCOMPARE(QJsonDocument(control::toJson(*parsed.request)).toJson(QJsonDocument::Compact), json);
}

void tst_Control::takeLine_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("rest");

    const auto complete = int(control::LineState::Complete);
    const auto incomplete = int(control::LineState::Incomplete);
    const auto tooLong = int(control::LineState::TooLong);
    QTest::newRow("empty") << QByteArray() << incomplete << QByteArray() << QByteArray();
    QTest::newRow("half") << QByteArray("{\"com") << incomplete << QByteArray() << QByteArray("{\"com");
    QTest::newRow("two lines") << QByteArray("a\nb\n") << complete << QByteArray("a") << QByteArray("b\n");
    QTest::newRow("CRLF") << QByteArray("a\r\n") << complete << QByteArray("a") << QByteArray();
    QTest::newRow("longest") << QByteArray(4096, 'x') + '\n' << complete << QByteArray(4096, 'x') << QByteArray();
    QTest::newRow("longest with CR") << QByteArray(4096, 'x') + "\r\n" << complete << QByteArray(4096, 'x') << QByteArray();
    QTest::newRow("one over") << QByteArray(4097, 'x') + '\n' << tooLong << QByteArray() << QByteArray(4097, 'x') + '\n';
    QTest::newRow("endless") << QByteArray(4098, 'x') << tooLong << QByteArray() << QByteArray(4098, 'x');
}

void tst_Control::takeLine()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, state);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, rest);

    const control::TakenLine taken = control::takeLine(buffer);
    QCOMPARE(int(taken.state), state);
    QCOMPARE(taken.line, line);
    QCOMPARE(buffer, rest);
}

void tst_Control::endpointNames()
{
    const QString pts = control::endpointPath(QStringLiteral("/run/user/1000"), QStringLiteral("/dev/pts/3"));
    QCOMPARE(pts, QStringLiteral("/run/user/1000/vx40-panel-dev-pts-3.sock"));
    QCOMPARE(control::endpointPath(QStringLiteral("/r"), QStringLiteral("ttyUSB7")),
             QStringLiteral("/r/vx40-panel-dev-ttyUSB7.sock"));
    QVERIFY(control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/pts/3"))
            != control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/pts/4")));
    // A long name stays within what a socket address can hold.
    QVERIFY(control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/") + QString(300, QLatin1Char('a'))).size() < 100);

    // With no runtime folder, a private one of this user's.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    QString error;
    const QString folder = control::endpointFolder(&error);
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY2(!folder.isEmpty(), qPrintable(error));
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                                | QFile::WriteOther | QFile::ExeOther),
             QFile::Permissions());
}

// --- End to end -----------------------------------------------------------

void tst_Control::status()
{
    // Before any port: nothing to serve.
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    QVERIFY(server->endpoint().isEmpty());
    server.reset();
    panel.reset();

    QVERIFY(start());
    const QString port = device->portName();
    QCOMPARE(server->endpoint(), control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), port));
    Client client(server->endpoint());
    QVERIFY(client.connected());
    const QJsonObject reply = client.ask({{"command", "status"}, {"id", "s1"}});
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("id"), QJsonValue("s1"));
    const QJsonObject expected{{"port", port}, {"connected", true}, {"product", "ZEKA VX-40"}, {"firmware", "2.0.3"},
                               {"name", "VX40"}, {"lens", "EF-S18-55mm f/3.5-5.6 IS"}, {"zoom", 18}, {"focus", 500},
                               {"aperture", 5.6}, {"autofocus", true}, {"stabiliser", false}};
    QCOMPARE(reply.value("status").toObject(), expected);

    // The link lost: not connected, positions unknown.
    ModalAnswerer answerer;
    answerer.start({ModalAnswerer::click()});   // "Serial port error"
    device->unplug();
    QTRY_VERIFY(!panel->get()->isConnected());
    const QJsonObject lost = client.ask({{"command", "status"}}).value("status").toObject();
    QCOMPARE(lost.value("connected"), QJsonValue(false));
    QCOMPARE(lost.value("focus"), QJsonValue(QJsonValue::Null));
    QCOMPARE(lost.value("port"), QJsonValue(port));
}

// Each gesture: the bytes the device gets, the widget it moves, the reply.
void tst_Control::commands_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QVariant>("value");   // the widget's "value" or "checked"

    QTest::newRow("focus") << QByteArray(R"({"command":"focus","position":700})") << QByteArray("setFocus=700\r")
                           << "focusSlider" << QVariant(700);
    QTest::newRow("aperture 8") << QByteArray(R"({"command":"aperture","f":8})") << QByteArray("setAper=8\r")
                                << "irisSlider" << QVariant(18);
    QTest::newRow("aperture 22") << QByteArray(R"({"command":"aperture","f":22})") << QByteArray("setAper=22\r")
                                 << "irisSlider" << QVariant(27);
    QTest::newRow("open") << QByteArray(R"({"command":"open"})") << QByteArray("openAper\r") << "" << QVariant();
    QTest::newRow("close") << QByteArray(R"({"command":"close"})") << QByteArray("setAper=22\r") << "" << QVariant();
    QTest::newRow("jog focus far") << QByteArray(R"({"command":"jog","axis":"focus","steps":-14})")
                                   << QByteArray("moveFocus=-14\r") << "" << QVariant();
    QTest::newRow("jog focus fast near") << QByteArray(R"({"command":"jog","axis":"focus","steps":100})")
                                         << QByteArray("moveFocus=100\r") << "" << QVariant();
    QTest::newRow("jog iris") << QByteArray(R"({"command":"jog","axis":"iris","steps":2})")
                              << QByteArray("moveAper=2\r") << "" << QVariant();
    QTest::newRow("stabiliser on") << QByteArray(R"({"command":"stabiliser","on":true,"seconds":90})")
                                   << QByteArray("enableIS=90") << "checkBoxIS" << QVariant(true);
    QTest::newRow("stabiliser on default")
        << QByteArray(R"({"command":"stabiliser","on":true})") << QByteArray("enableIS=60") << "checkBoxIS" << QVariant(true);
    QTest::newRow("free command") << QByteArray(R"({"command":"command","text":"getSN"})") << QByteArray("getSN\r")
                                  << "" << QVariant();
}

void tst_Control::commands()
{
    QFETCH(QByteArray, json);
    QFETCH(QByteArray, wire);
    QFETCH(QString, widget);
    QFETCH(QVariant, value);

    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    // A reply to an unrelated gesture would resume the keep-alive behind the
    // test: the device answers nothing from here on.
    const bool freeCommand = json.contains("\"text\"");
    device->device()->setSilent(!freeCommand);
    device->clearReceived();

    const QJsonObject reply = client.ask(QJsonDocument::fromJson(json).object());
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QTRY_COMPARE(device->receivedCommands(), wire);
    if (!widget.isEmpty()) {
        QObject *w = panel->find<QObject>(qPrintable(widget));
        QCOMPARE(w->property(qobject_cast<QCheckBox *>(w) ? "checked" : "value"), value);
    }
    // Every gesture ends with the keep-alive running again.
    QVERIFY(!(*panel)->keepAlive()->isPaused());
    if (freeCommand)
        QVERIFY(reply.value("lines").toArray().contains(QJsonValue("SN=15321")));
}

// A device answer written at once reaches the caller line by line, in
// order, however the panel thins what its read-outs are fed.
void tst_Control::freeCommandKeepsEveryLine()
{
    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    device->detachDevice();
    connect(device.get(), &PtyDevice::bytesReceived, device.get(), [this](const QByteArray &bytes) {
        if (bytes.contains("LIST\r"))
            device->send("P=1\r\nP=2\r\nP=3\r\nOK\r\n");
    });
    const QJsonObject reply = client.ask({{"command", "command"}, {"text", "LIST"}});
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("lines").toArray(), QJsonArray({"P=1", "P=2", "P=3", "OK"}));
}

void tst_Control::refusals_data()
{
    QTest::addColumn<DeviceOptions>("options");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("reason");

    const DeviceOptions normal;
    DeviceOptions manual;
    manual.autoFocus = false;
    DeviceOptions noLens;
    noLens.lensPresent = false;
    DeviceOptions noIs;
    noIs.stabiliserPresent = false;
    DeviceOptions tele;
    tele.zoomMinMm = 70;
    tele.zoomMaxMm = 200;

    QTest::newRow("focus at MF") << manual << QByteArray(R"({"command":"focus","position":700})") << "MF";
    QTest::newRow("jog at MF") << manual << QByteArray(R"({"command":"jog","axis":"focus","steps":5})") << "MF";
    QTest::newRow("preset at MF") << manual << QByteArray(R"({"command":"preset","name":"wide"})") << "MF";
    QTest::newRow("focus beyond the lens") << normal << QByteArray(R"({"command":"focus","position":1001})") << "outside";
    QTest::newRow("f-number wider than the lens") << normal << QByteArray(R"({"command":"aperture","f":2.8})") << "outside";
    QTest::newRow("f-number not in the table") << normal << QByteArray(R"({"command":"aperture","f":5.5})") << "table";
    QTest::newRow("jog longer than a button") << normal << QByteArray(R"({"command":"jog","axis":"focus","steps":51})") << "no jog button";
    QTest::newRow("iris jog of 3") << normal << QByteArray(R"({"command":"jog","axis":"iris","steps":3})") << "no jog button";
    QTest::newRow("stabiliser too long") << normal << QByteArray(R"({"command":"stabiliser","on":true,"seconds":3601})") << "3600";
    QTest::newRow("no stabiliser") << noIs << QByteArray(R"({"command":"stabiliser","on":true})") << "cannot be switched";
    QTest::newRow("no lens") << noLens << QByteArray(R"({"command":"open"})") << "no lens";
    QTest::newRow("no such preset") << normal << QByteArray(R"({"command":"preset","name":"none"})") << "no preset";
    QTest::newRow("preset for another lens") << tele << QByteArray(R"({"command":"preset","name":"wide"})") << "different lens";
}

void tst_Control::refusals()
{
    QFETCH(DeviceOptions, options);
    QFETCH(QByteArray, json);
    QFETCH(QString, reason);

    QSettings s = store();
    s.setValue("wide", "18,600,8");
    s.sync();
    device = std::make_unique<PtyDevice>();
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    device->attachDevice(options);
    (*panel)->setPreferredPort(device->portName());
    panel->showAndApply();
    QTRY_VERIFY_WITH_TIMEOUT((*panel)->isConnected(), 8000);
    QTRY_VERIFY(options.lensPresent ? (*panel)->zoomMaxMm == options.zoomMaxMm : (*panel)->lensMissing);
    QTest::qWait(300);   // the handshake's last reports
    Client client(server->endpoint());
    QVERIFY(client.connected());
    ModalAnswerer answerer;
    answerer.start({});
    device->clearReceived();

    const QJsonObject reply = client.ask(QJsonDocument::fromJson(json).object());
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QCOMPARE(reply.value("error"), QJsonValue("refused"));
    QVERIFY2(reply.value("message").toString().contains(reason), qPrintable(reply.value("message").toString()));
    QTest::qWait(200);
    const QByteArray sent = device->receivedCommands();
    QVERIFY2(!sent.contains("set") && !sent.contains("move") && !sent.contains("open") && !sent.contains("enable"),
             sent.constData());
    QVERIFY(answerer.seen().isEmpty());   // never a box on the panel
    // The connection stays: the next request is served.
    QCOMPARE(client.ask({{"command", "status"}}).value("ok"), QJsonValue(true));

    // Not connected at all: everything that acts is refused.
    server.reset();
    panel.reset();
    panel = std::make_unique<Panel>(device->portName());
    (*panel)->portName = device->portName();
    server = std::make_unique<ControlServer>(panel->get());
    Client unconnected(server->endpoint());
    QVERIFY(unconnected.connected());
    const QJsonObject refused = unconnected.ask(QJsonDocument::fromJson(json).object());
    QCOMPARE(refused.value("error"), QJsonValue("refused"));
    QVERIFY2(refused.value("message").toString().contains("not connected"), qPrintable(refused.value("message").toString()));
}

void tst_Control::badRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    QTest::newRow("oversized line") << QByteArray(5000, 'x') + '\n' << "longer than 4096";
    QTest::newRow("oversized, no end") << QByteArray(70000, '{') << "longer than 4096";
    QTest::newRow("malformed") << QByteArray("{\"command\": \n") << "not JSON";
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe\n", 4) << "not JSON";
    QTest::newRow("unknown command") << QByteArray("{\"command\":\"selfDestruct\"}\n") << "unknown command";
    QTest::newRow("missing value") << QByteArray("{\"command\":\"aperture\"}\n") << "f-number";
}

void tst_Control::badRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    device->clearReceived();
    client.write(bytes);
    const QJsonObject reply = client.next();
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QCOMPARE(reply.value("error"), QJsonValue("bad-request"));
    QVERIFY2(reply.value("message").toString().contains(message), qPrintable(reply.value("message").toString()));
    QVERIFY(client.closedByPanel());

    // The panel is unaffected: another client is served, the lens obeys.
    Client next(server->endpoint());
    QVERIFY(next.connected());
    QCOMPARE(next.ask({{"command", "open"}}).value("ok"), QJsonValue(true));
    QTRY_VERIFY(device->receivedCommands().contains("openAper\r"));
}

void tst_Control::focusWait_data()
{
    QTest::addColumn<int>("focusSpeed");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QString>("error");

    QTest::newRow("reached") << 2000 << 10.0 << "";
    QTest::newRow("too slow") << 20 << 0.5 << "timeout";
}

void tst_Control::focusWait()
{
    QFETCH(int, focusSpeed);
    QFETCH(double, timeout);
    QFETCH(QString, error);

    DeviceOptions options;
    options.focusSpeed = focusSpeed;
    QVERIFY(start(options));
    Client client(server->endpoint());
    QVERIFY(client.connected());
    // Where the lens is when the reply comes.
    int focusAtReply = -1;
    QObject::connect(&client.socket, &QLocalSocket::readyRead, [&] { focusAtReply = device->device()->focusPosition(); });

    const QJsonObject reply = client.ask({{"command", "focus"}, {"position", 900}, {"wait", true}, {"timeout", timeout}});
    if (error.isEmpty()) {
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(focusAtReply, 900);
        QCOMPARE((*panel)->currentFocus, 900);
    } else {
        QCOMPARE(reply.value("error"), QJsonValue(error));
        QVERIFY(focusAtReply < 900);
    }
    // A client that leaves during its wait holds nothing up.
    Client leaving(server->endpoint());
    QVERIFY(leaving.connected());
    leaving.send({{"command", "focus"}, {"position", 100}, {"wait", true}});
    QTest::qWait(100);
    leaving.socket.abort();
    device->clearReceived();
    QCOMPARE(client.ask({{"command", "jog"}, {"axis", "iris"}, {"steps", 1}}, 3000).value("ok"), QJsonValue(true));
    QTRY_VERIFY(device->receivedCommands().contains("moveAper=1\r"));
}

// A preset applied remotely: the panel shows its progress, and the operator's
// Cancel or the caller's time-out ends the focus wait.
void tst_Control::preset_data()
{
    QTest::addColumn<int>("focusSpeed");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<double>("timeout");   // 0: none
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("reached") << 2000 << false << 0.0 << "" << QByteArray("setFocus2=900\rsetAper=8\r");
    QTest::newRow("operator cancels") << 20 << true << 0.0 << "cancelled"
                                      << QByteArray("setFocus2=900\rstopFocus\rsetAper=8\r");
    QTest::newRow("time-out") << 20 << false << 0.4 << "timeout" << QByteArray("setFocus2=900\rstopFocus\rsetAper=8\r");
}

void tst_Control::preset()
{
    QFETCH(int, focusSpeed);
    QFETCH(bool, cancel);
    QFETCH(double, timeout);
    QFETCH(QString, error);
    QFETCH(QByteArray, wire);

    QSettings s = store();
    s.setValue("far", "30,900,8");
    s.sync();
    DeviceOptions options;
    options.focusSpeed = focusSpeed;
    QVERIFY(start(options));
    Client client(server->endpoint());
    QVERIFY(client.connected());
    Client onlooker(server->endpoint());
    QVERIFY(onlooker.connected());

    // The remote preset runs in the panel's event loop, under this test's
    // own waits: what happens during its focus wait is looked at from there.
    QString shownDuringWait;
    QJsonObject statusDuringWait;
    QObject::connect(device->device(), &Vx40Device::commandReceived, this, [&](const QByteArray &command) {
        if (!command.startsWith("setFocus2="))
            return;
        if (QProgressDialog *dialog = panel->visibleProgress())
            shownDuringWait = dialog->labelText();
        statusDuringWait = onlooker.ask({{"command", "status"}});   // answered while the preset waits
    });
    ModalAnswerer answerer;
    if (cancel)
        answerer.start({ModalAnswerer::cancelProgress()});
    device->clearReceived();
    QJsonObject req{{"command", "preset"}, {"name", "far"}};
    if (timeout > 0)
        req.insert("timeout", timeout);
    client.send(req);
    const QJsonObject reply = client.next(20000);

    QCOMPARE(shownDuringWait, QStringLiteral("Setting lens positions... [30,900,8]"));
    QCOMPARE(statusDuringWait.value("ok"), QJsonValue(true));
    QTRY_COMPARE(device->receivedCommands(), wire);
    if (error.isEmpty()) {
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(device->device()->focusPosition(), 900);
    } else {
        QCOMPARE(reply.value("error"), QJsonValue(error));
    }
    QCOMPARE(answerer.seen().size(), cancel ? 1 : 0);
    QVERIFY(!panel->visibleProgress());
    QVERIFY(panel->enabled("irisSlider"));
}

void tst_Control::presetsAndSave()
{
    QSettings s = store();
    s.setValue("b", "30,900,8");
    s.setValue("a", "garbage");
    s.sync();
    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());

    QCOMPARE(client.ask({{"command", "save"}, {"name", "here"}}).value("ok"), QJsonValue(true));
    QCOMPARE(store().value("here").toString(), QStringLiteral("18,500,5.6"));

    const QJsonArray list = client.ask({{"command", "presets"}}).value("presets").toArray();
    const QJsonArray expected{
        QJsonObject{{"name", "a"}, {"zoom", QJsonValue::Null}, {"focus", QJsonValue::Null}, {"aperture", QJsonValue::Null}},
        QJsonObject{{"name", "b"}, {"zoom", 30}, {"focus", 900}, {"aperture", 8}},
        QJsonObject{{"name", "here"}, {"zoom", 18}, {"focus", 500}, {"aperture", 5.6}},
    };
    QCOMPARE(list, expected);
}

void tst_Control::watch()
{
    QVERIFY(start());
    Client watcher(server->endpoint());
    QVERIFY(watcher.connected());
    const QJsonObject first = watcher.ask({{"command", "watch"}});
    QCOMPARE(first.value("status").toObject().value("zoom"), QJsonValue(18));

    device->device()->setZoom(35);   // the operator turns the zoom ring
    QJsonObject event;
    QVERIFY(QTest::qWaitFor([&] {
        event = watcher.next(100);
        return event.value("status").toObject().value("zoom") == QJsonValue(35);
    }, 5000));
    QCOMPARE(event.value("event"), QJsonValue("status"));
}

void tst_Control::silentAndVanishingClients()
{
    DeviceOptions options;
    options.focusSpeed = 50;
    QSettings s = store();
    s.setValue("far", "30,900,8");
    s.sync();
    QVERIFY(start(options));
    Client silent(server->endpoint());
    QVERIFY(silent.connected());
    Client halfLine(server->endpoint());
    QVERIFY(halfLine.connected());
    halfLine.write("{\"command\":\"sta");

    // One that asks for a long preset and leaves during its focus wait;
    // meanwhile another client is served.
    Client vanishing(server->endpoint());
    QVERIFY(vanishing.connected());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    bool progressShown = false;
    QJsonObject statusDuringWait;
    QObject::connect(device->device(), &Vx40Device::commandReceived, this, [&](const QByteArray &command) {
        if (!command.startsWith("setFocus2="))
            return;
        progressShown = panel->visibleProgress();
        vanishing.socket.abort();
        statusDuringWait = client.ask({{"command", "status"}});
    });
    vanishing.send({{"command", "preset"}, {"name", "far"}});
    QTRY_VERIFY_WITH_TIMEOUT(progressShown, 30000);
    QCOMPARE(statusDuringWait.value("ok"), QJsonValue(true));
    // The preset it asked for runs to its end; then the next gesture runs.
    device->clearReceived();
    QCOMPARE(client.ask({{"command", "open"}}, 30000).value("ok"), QJsonValue(true));
    QVERIFY(!panel->visibleProgress());
    QCOMPARE(device->device()->focusPosition(), 900);
    QTRY_VERIFY(device->receivedCommands().endsWith("openAper\r"));
}

void tst_Control::manyClients()
{
    QVERIFY(start());
    constexpr int clientCount = 20;
    constexpr int requestsEach = 100;
    std::vector<std::unique_ptr<Client>> clients;
    int answered = 0;
    int wrong = 0;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<Client>(server->endpoint()));
        Client *c = clients.back().get();
        auto sent = std::make_shared<int>(1);
        QObject::connect(&c->socket, &QLocalSocket::readyRead, [c, sent, &answered, &wrong] {
            while (c->socket.canReadLine()) {
                const QJsonObject reply = QJsonDocument::fromJson(c->socket.readLine()).object();
                ++answered;
                if (reply.value("status").toObject().value("connected") != QJsonValue(true))
                    ++wrong;
                if (*sent < requestsEach) {
                    ++*sent;
                    c->send({{"command", "status"}});
                }
            }
        });
    }
    for (auto &c : clients) {
        QVERIFY(c->connected());
        c->send({{"command", "status"}});
    }
    // Meanwhile the panel still drives the lens.
    Client driver(server->endpoint());
    QVERIFY(driver.connected());
    device->clearReceived();
    QCOMPARE(driver.ask({{"command", "focus"}, {"position", 300}}, 30000).value("ok"), QJsonValue(true));
    QTRY_VERIFY_WITH_TIMEOUT(answered == clientCount * requestsEach, 60000);
    QCOMPARE(wrong, 0);
    QVERIFY(device->receivedCommands().contains("setFocus=300\r"));
}

// Only the user who runs the panel can reach its endpoint.
void tst_Control::ownerOnly()
{
    QVERIFY(start());
    const QFileInfo info(server->endpoint());
    QCOMPARE(info.ownerId(), uint(::getuid()));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(info.permissions() & others, QFile::Permissions());

    // As another user (root ignores file modes, so only root can switch).
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::getuid() != 0 || setpriv.isEmpty())
        QSKIP("another user is out of reach here: the file mode above is the check");
    QProcess other;
    other.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QCoreApplication::applicationFilePath(),
                          QString::fromLatin1(connectArgument), server->endpoint()});
    QVERIFY(other.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 10000));
    const QByteArray said = other.readAllStandardOutput();
    QVERIFY2(said.startsWith("refused"), said.constData());
    // The same program as this user gets in.
    QProcess same;
    same.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(connectArgument), server->endpoint()});
    QVERIFY(QTest::qWaitFor([&] { return same.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(same.readAllStandardOutput(), QByteArray("connected\n"));
}

void tst_Control::staleSocketReplaced()
{
    device = std::make_unique<PtyDevice>();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QFile::remove(path);
    QVERIFY(leaveStaleSocket(path));
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    QVERIFY(panel->connectTo(*device));
    QCOMPARE(server->endpoint(), path);
    Client client(path);
    QVERIFY(client.connected());
    QCOMPARE(client.ask({{"command", "status"}}).value("status").toObject().value("connected"), QJsonValue(true));
    // A panel whose window closes (the process ends in its close handler)
    // leaves nothing behind.
    (*panel)->close();
    QCOMPARE(panel->exits, QList<int>{1});
    QVERIFY(!QFileInfo::exists(path));
}

// A panel that answers there already keeps its endpoint.
void tst_Control::liveEndpointKept()
{
    device = std::make_unique<PtyDevice>();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QLocalServer other;
    QLocalServer::removeServer(path);
    QVERIFY(other.listen(path));
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    (*panel)->portName = device->portName();
    emit (*panel)->stateChanged();
    QVERIFY(server->endpoint().isEmpty());
    QVERIFY2(server->lastError().contains("another panel"), qPrintable(server->lastError()));
    QVERIFY(other.isListening());
    QVERIFY(QFileInfo::exists(path));
}

void tst_Control::twoPanelsTwoEndpoints()
{
    QVERIFY(start());
    PtyDevice secondDevice;
    Devur_UZ232 secondWindow;
    ControlServer secondServer(&secondWindow);
    secondDevice.attachDevice();
    secondWindow.setPreferredPort(secondDevice.portName());
    secondWindow.show();
    secondWindow.connectNow();
    QTRY_VERIFY_WITH_TIMEOUT(secondWindow.isConnected(), 8000);

    QVERIFY(!secondServer.endpoint().isEmpty());
    QVERIFY(secondServer.endpoint() != server->endpoint());
    Client first(server->endpoint());
    Client second(secondServer.endpoint());
    QVERIFY(first.connected());
    QVERIFY(second.connected());
    QCOMPARE(first.ask({{"command", "status"}}).value("status").toObject().value("port"), QJsonValue(device->portName()));
    QCOMPARE(second.ask({{"command", "status"}}).value("status").toObject().value("port"),
             QJsonValue(secondDevice.portName()));
}

// The real program: with --no-control no endpoint appears.
void tst_Control::noControlSwitch_data()
{
    QTest::addColumn<bool>("switchedOff");
    QTest::newRow("served") << false;
    QTest::newRow("--no-control") << true;
}

void tst_Control::noControlSwitch()
{
    QFETCH(bool, switchedOff);
    const QString program = qEnvironmentVariable("VX40_PANEL");
    if (program.isEmpty())
        QSKIP("VX40_PANEL is not set (ctest sets it)");
    device = std::make_unique<PtyDevice>();
    device->attachDevice();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QFile::remove(path);
    QProcess process;
    QStringList arguments{"--port", device->portName(), "--connect"};
    if (switchedOff)
        arguments << "--no-control";
    process.start(program, arguments);
    QVERIFY(process.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return device->received().contains("getNAME\r"); }, 15000));
    QTest::qWait(300);
    Client client(path);
    const bool answered = client.connected() && client.ask({{"command", "status"}}, 3000).value("ok") == QJsonValue(true);
    process.kill();
    process.waitForFinished();
    QCOMPARE(answered, !switchedOff);
    QCOMPARE(QFileInfo::exists(path), !switchedOff);   // a killed panel's socket stays, stale
    QFile::remove(path);
}

// The child of ownerOnly(): tries the endpoint and says what happened.
static int tryConnect(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLocalSocket socket;
    socket.connectToServer(app.arguments().last());
    const bool connected = socket.waitForConnected(3000);
    std::printf("%s\n", connected ? "connected" : qPrintable(QStringLiteral("refused: ") + socket.errorString()));
    return 0;
}

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], connectArgument) == 0)
            return tryConnect(argc, argv);
    }
    QApplication app(argc, argv);
    tst_Control test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_control.moc"
