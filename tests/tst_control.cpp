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
#include <QDir>
#include <QElapsedTimer>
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

#include <limits>
#include <memory>

#include <csignal>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Registers DeviceOptions with the meta-type system so refusals_data() can use it as a data
// column.
Q_DECLARE_METATYPE(DeviceOptions)

namespace {

// main() looks for this argument before it builds any application object and then runs
// tryConnect() instead of the tests; ownerOnly() starts this same binary with it.
const char *const connectArgument = "--try-connect";

// A script's end of the endpoint: one JSON object per line each way.
class Client
{
public:
    // connectToServer() only starts the connection; callers confirm it with connected(), which
    // waits up to 3 s.
    explicit Client(const QString &path) { socket.connectToServer(path); }

    bool connected() { return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::ConnectedState; }, 3000); }
    void write(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // One compact object ending in a line feed, because the endpoint splits its input into lines
    // before parsing.
    void send(const QJsonObject &request) { write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'); }
    // The next line from the panel, or an empty object after timeoutMs.
    QJsonObject next(int timeoutMs = 10000)
    {
        // On time-out an empty object comes back, so a missing reply shows up as failed value()
        // comparisons or as isEmpty() in the callers that check for it.
        if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, timeoutMs))
            return QJsonObject();
        // The trailing line feed is whitespace to the JSON parser, and a line that is not an
        // object also gives an empty object.
        return QJsonDocument::fromJson(socket.readLine()).object();
    }
    QJsonObject ask(const QJsonObject &request, int timeoutMs = 10000)
    {
        send(request);
        return next(timeoutMs);
    }
    // The panel closing its end moves the socket to UnconnectedState; this waits up to 5 s for
    // that.
    bool closedByPanel()
    {
        return QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000);
    }

    QLocalSocket socket;
};

// A client on a bare socket, as socat and nc are: it can shut its sending
// side and go on reading.
class RawClient
{
public:
    explicit RawClient(const QString &path)
    {
        // A blocking stream socket, so the connect() below finishes before the constructor returns
        // and sets connected.
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy truncates to the size of sun_path and always ends the string with a null byte.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    // A single write(); the result is true only if the whole buffer went out in that one call.
    bool send(const QByteArray &bytes) { return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
    // SHUT_WR sends end-of-file to the panel while this side can still receive, as socat and nc -N
    // do.
    void shutDownSending() { ::shutdown(fd, SHUT_WR); }
    // Everything the panel sends until it closes, while the event loop runs;
    // false if it has not closed within timeoutMs.
    bool readToEnd(QByteArray *all, int timeoutMs)
    {
        // MSG_DONTWAIT keeps each poll from blocking, so the event loop keeps turning and the
        // panel in this same process can answer.
        return QTest::qWaitFor([&] {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                all->append(chunk, int(n));
            // Zero bytes is the orderly close from the panel; a poll with nothing to read returns
            // a negative value and the wait goes on.
            return n == 0;
        }, timeoutMs);
    }

    int fd = -1;
    bool connected = false;
};

// A socket file that nobody answers: what a killed panel leaves behind.
bool leaveStaleSocket(const QString &path)
{
    // The socket is bound, which creates the file, but it never listens and is closed at once, so
    // the path stays with nobody behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    // Both conditions are needed: bind() must have succeeded and the socket file must still be on
    // disk after close().
    return bound && QFileInfo::exists(path);
}

} // namespace

class tst_Control : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the private slots in declaration order, calling init() before each test function
    // and each row of the matching _data table.
    void initTestCase();
    void init();
    void parseRequest_data();
    void parseRequest();
    void arguments_data();
    void arguments();
    void takeLine_data();
    void takeLine();
    void jogLimits_data();
    void jogLimits();
    void endpointNames();
    void endpointFolder_data();
    void endpointFolder();
    void endpointInTheWay_data();
    void endpointInTheWay();
    void status();
    void commands_data();
    void commands();
    void freeCommandKeepsEveryLine();
    void timeoutCountsFromArrival();
    void notConnectedSaysWhich_data();
    void notConnectedSaysWhich();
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
    void requestsInOneWrite();
    void queueLimits();
    void leavingClient_data();
    void leavingClient();
    void halfClosed_data();
    void halfClosed();
    void stuckMidLine();
    void manyClients();
    void ownerOnly();
    void staleSocketReplaced();
    void liveEndpointKept();
    void twoPanelsTwoEndpoints();
    void noControlSwitch_data();
    void noControlSwitch();
    void endpointGoesWithPanel_data();
    void endpointGoesWithPanel();
    void endpointGoesWithRefusedFirmware();

private:
    // A panel connected to the simulated VX-40 with its endpoint up.
    bool start(const DeviceOptions &options = DeviceOptions());
    // Opens the presets file in INI format at the path TestSettings gives, so tests can seed
    // presets or read them back directly.
    QSettings store() const { return QSettings(settings->presetFile(), QSettings::IniFormat); }

    // The settings object lives for the whole run, while device, panel and server are recreated by
    // each test through start() or directly.
    std::unique_ptr<TestSettings> settings;
    std::unique_ptr<PtyDevice> device;
    std::unique_ptr<Panel> panel;
    std::unique_ptr<ControlServer> server;
};

void tst_Control::initTestCase()
{
    // Made once before any test creates a panel, so every QSettings in the run already points at
    // the temporary folder.
    settings = std::make_unique<TestSettings>();
    // Endpoint paths in the tests are built from XDG_RUNTIME_DIR, so the whole run stops if it is
    // unset.
    QVERIFY(!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));
}

void tst_Control::init()
{
    // Torn down server first, then panel, then device: the server was built on the panel's window
    // and the panel may still hold the device's port.
    server.reset();
    panel.reset();
    device.reset();
    QSettings s = store();
    // Clearing the presets means each test starts with only the presets it writes itself.
    s.clear();
}

bool tst_Control::start(const DeviceOptions &options)
{
    device = std::make_unique<PtyDevice>();
    panel = std::make_unique<Panel>();
    // The server is attached before connectTo(), so it sees the panel's state changes from the
    // start and can open its endpoint.
    server = std::make_unique<ControlServer>(panel->get());
    // connectTo() returns once the handshake is over; the extra wait below covers reports that
    // arrive after that.
    if (!panel->connectTo(*device, options))
        return false;
    // Settled: the lens described, its focus reported and the boot loader's
    // answer in (it would otherwise land in a free command's lines).
    return QTest::qWaitFor(
        [&] {
            // Three signs of a settled panel: an endpoint is served, a focus position is known (-1
            // before that) and the boot loader version is filled in.
            return !server->endpoint().isEmpty() && (*panel)->currentFocus >= 0 && !(*panel)->blVersion.isEmpty();
        },
        8000);
}

// --- Requests as tables ---------------------------------------------------

void tst_Control::parseRequest_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");      // a part of the error, empty for a request
    QTest::addColumn<QByteArray>("again");   // the request written back by toJson

    // When a request is expected, the "again" column is what toJson gives for the parsed request,
    // compared byte for byte.
    QTest::newRow("status") << QByteArray(R"({"command":"status"})") << "" << QByteArray(R"({"command":"status"})");
    // QJsonObject keeps its keys sorted, so the echoed id comes after command in the round trip
    // even though it was written first.
    QTest::newRow("id echoed") << QByteArray(R"({"id":7,"command":"open"})") << "" << QByteArray(R"({"command":"open","id":7})");
    QTest::newRow("focus wait")
        << QByteArray(R"({"command":"focus","position":700,"wait":true,"timeout":2.5})") << ""
        << QByteArray(R"({"command":"focus","position":700,"timeout":2.5,"wait":true})");
    QTest::newRow("aperture") << QByteArray(R"({"command":"aperture","f":5.6})") << "" << QByteArray(R"({"command":"aperture","f":5.6})");
    QTest::newRow("open and wait") << QByteArray(R"({"command":"open","wait":true,"timeout":3})") << ""
                                   << QByteArray(R"({"command":"open","timeout":3,"wait":true})");
    QTest::newRow("wait with status") << QByteArray(R"({"command":"status","wait":true})") << "takes no" << QByteArray();
    QTest::newRow("wait not a boolean") << QByteArray(R"({"command":"close","wait":1})") << "true or false" << QByteArray();
    QTest::newRow("jog") << QByteArray(R"({"command":"jog","axis":"iris","steps":-2})") << ""
                         << QByteArray(R"({"axis":"iris","command":"jog","steps":-2})");
    // The parser accepts any whole number of steps; whether a jog of 51 is possible is decided
    // later by jogAllowed, as the refusals table shows.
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
    // 1e300 is a JSON number but is far beyond any int, so it gets the same error as a fraction or
    // a string.
    QTest::newRow("huge position") << QByteArray(R"({"command":"focus","position":1e300})") << "whole-number" << QByteArray();
    QTest::newRow("negative time-out") << QByteArray(R"({"command":"preset","name":"1","timeout":-1})") << "time-out" << QByteArray();
    QTest::newRow("axis") << QByteArray(R"({"command":"jog","axis":"zoom","steps":1})") << "axis" << QByteArray();
    QTest::newRow("seconds with off") << QByteArray(R"({"command":"stabiliser","on":false,"seconds":5})") << "seconds" << QByteArray();
    QTest::newRow("empty name") << QByteArray(R"({"command":"save","name":""})") << "name" << QByteArray();
    // Names are refused when any segment between slashes would be empty: "/", "a//b" and "a/" all
    // fail, while "lab/near" below is accepted.
    QTest::newRow("name a slash") << QByteArray(R"({"command":"save","name":"/"})") << "cannot be stored" << QByteArray();
    QTest::newRow("name with two slashes") << QByteArray(R"({"command":"save","name":"a//b"})") << "cannot be stored"
                                           << QByteArray();
    QTest::newRow("name ending in a slash") << QByteArray(R"({"command":"preset","name":"a/"})") << "cannot be stored"
                                            << QByteArray();
    QTest::newRow("name with a folder") << QByteArray(R"({"command":"save","name":"lab/near"})") << ""
                                        << QByteArray(R"({"command":"save","name":"lab/near"})");
    QTest::newRow("line feed in text") << QByteArray(R"({"command":"command","text":"a\rb"})") << "control character" << QByteArray();
    // 5000 spaces pass the 4096-byte limit, so the length check comes before any JSON parsing.
    QTest::newRow("too long") << QByteArray(5000, ' ') << "longer than 4096" << QByteArray();
    QTest::newRow("command given twice")
        << QByteArray(R"({"command":"status","command":"focus","position":1})") << "twice" << QByteArray();
    // The escaped key spells the same name as position, so duplicates are found after escapes are
    // decoded, not by comparing raw bytes.
    QTest::newRow("key given twice, escaped")
        << QByteArray(R"({"command":"focus","position":1,"positio\u006e":2})") << "twice" << QByteArray();
    // Duplicates are looked for inside nested values too, here in an object within an array within
    // the id.
    QTest::newRow("key given twice inside the id")
        << QByteArray(R"({"command":"status","id":{"a":[1,{"b":2}],"a":[3]}})") << "twice" << QByteArray();
    // The same key in two separate objects is not a duplicate, so the check is per object.
    QTest::newRow("same key in two objects")
        << QByteArray(R"({"command":"status","id":[{"a":1},{"a":2}]})") << ""
        << QByteArray(R"({"command":"status","id":[{"a":1},{"a":2}]})");
    // Commas, braces and escaped quotes inside strings must not be taken for structure when keys
    // are scanned for duplicates.
    QTest::newRow("commas and braces inside values")
        << QByteArray(R"({"id":{"a":[1,2],"b":"x,\"}{,"},"command":"command","text":"a,b"})") << ""
        << QByteArray(R"({"command":"command","id":{"a":[1,2],"b":"x,\"}{,"},"text":"a,b"})");
    QTest::newRow("next line in text") << QByteArray("{\"command\":\"command\",\"text\":\"a\u0085b\"}")
                                       << "U+0085" << QByteArray();
    // Free text must be printable ASCII; the error names the first character outside that range by
    // its code point.
    QTest::newRow("accented name") << QByteArray("{\"command\":\"command\",\"text\":\"setNAME=caf\xc3\xa9\"}")
                                   << "U+00E9" << QByteArray();
    QTest::newRow("beyond Latin-1") << QByteArray("{\"command\":\"command\",\"text\":\"\u20ac\"}") << "U+20AC"
                                    << QByteArray();
    // DEL is ASCII but not printable, so it is refused as a control character like the carriage
    // return above.
    QTest::newRow("delete") << QByteArray("{\"command\":\"command\",\"text\":\"a\u007f\"}") << "control character"
                            << QByteArray();
    QTest::newRow("printable ASCII") << QByteArray(R"({"command":"command","text":" ~setNAME=A-1"})") << ""
                                     << QByteArray(R"({"command":"command","text":" ~setNAME=A-1"})");
}

void tst_Control::parseRequest()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    QFETCH(QByteArray, again);

    // With an error expected, no request may come back and the message has to contain the given
    // fragment; otherwise the request is written back and compared.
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

    // Each row's JSON is the toJson form of what requestFromArguments builds, so both entry points
    // produce the same requests.
    QTest::newRow("status") << QStringList{"status"} << QByteArray(R"({"command":"status"})");
    QTest::newRow("focus wait") << QStringList{"focus", "700", "--wait", "--timeout", "3"}
                                << QByteArray(R"({"command":"focus","position":700,"timeout":3,"wait":true})");
    QTest::newRow("timeout=") << QStringList{"preset", "p", "--timeout=0.5"}
                              << QByteArray(R"({"command":"preset","name":"p","timeout":0.5})");
    QTest::newRow("jog back") << QStringList{"jog", "focus", "-20"}
                              << QByteArray(R"({"axis":"focus","command":"jog","steps":-20})");
    // "on" without a number of seconds gets 60 seconds in the request.
    QTest::newRow("stabiliser default") << QStringList{"stabiliser", "on"}
                                        << QByteArray(R"({"command":"stabiliser","on":true,"seconds":60})");
    QTest::newRow("stabiliser off") << QStringList{"stabiliser", "off"} << QByteArray(R"({"command":"stabiliser","on":false})");
    // The words after "command" are joined with single spaces into one text.
    QTest::newRow("command words") << QStringList{"command", "setNAME=LAB", "1"}
                                   << QByteArray(R"({"command":"command","text":"setNAME=LAB 1"})");
    QTest::newRow("nothing") << QStringList{} << QByteArray();
    QTest::newRow("unknown") << QStringList{"zoom", "3"} << QByteArray();
    QTest::newRow("focus without position") << QStringList{"focus"} << QByteArray();
    QTest::newRow("focus not a number") << QStringList{"focus", "near"} << QByteArray();
    // --wait is accepted for gestures such as aperture and jog, but refused for status and, with a
    // time-out, for save.
    QTest::newRow("wait with aperture") << QStringList{"aperture", "8", "--wait"}
                                        << QByteArray(R"({"command":"aperture","f":8,"wait":true})");
    QTest::newRow("jog, wait, time-out") << QStringList{"jog", "iris", "-1", "--wait", "--timeout", "2"}
                                         << QByteArray(R"({"axis":"iris","command":"jog","steps":-1,"timeout":2,"wait":true})");
    QTest::newRow("wait with status") << QStringList{"status", "--wait"} << QByteArray();
    QTest::newRow("time-out with save") << QStringList{"save", "x", "--timeout", "3"} << QByteArray();
    // 86401 seconds is one second over a day, so the time-out limit for the command line is one
    // day.
    QTest::newRow("time-out beyond a day") << QStringList{"preset", "p", "--timeout", "86401"} << QByteArray();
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

    // The enum is stored as int because the data column is declared as int.
    const auto complete = int(control::LineState::Complete);
    const auto incomplete = int(control::LineState::Incomplete);
    const auto tooLong = int(control::LineState::TooLong);
    QTest::newRow("empty") << QByteArray() << incomplete << QByteArray() << QByteArray();
    QTest::newRow("half") << QByteArray("{\"com") << incomplete << QByteArray() << QByteArray("{\"com");
    // Only the first line is taken; the rest stays in the buffer for the next call.
    QTest::newRow("two lines") << QByteArray("a\nb\n") << complete << QByteArray("a") << QByteArray("b\n");
    // A carriage return before the line feed is dropped from the line.
    QTest::newRow("CRLF") << QByteArray("a\r\n") << complete << QByteArray("a") << QByteArray();
    // 4096 bytes is the longest line accepted, and an added carriage return does not count against
    // it.
    QTest::newRow("longest") << QByteArray(4096, 'x') + '\n' << complete << QByteArray(4096, 'x') << QByteArray();
    QTest::newRow("longest with CR") << QByteArray(4096, 'x') + "\r\n" << complete << QByteArray(4096, 'x') << QByteArray();
    // At 4097 the line is TooLong, nothing is taken and the buffer is left untouched for the
    // caller to deal with.
    QTest::newRow("one over") << QByteArray(4097, 'x') + '\n' << tooLong << QByteArray() << QByteArray(4097, 'x') + '\n';
    // With no line feed yet but already over the limit, the state is TooLong right away instead of
    // Incomplete, so an endless line cannot grow the buffer without bound.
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

// Every int, extremes included, gets an answer without overflow.
void tst_Control::jogLimits_data()
{
    QTest::addColumn<bool>("iris");
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("allowed");

    // The extremes must be refused rather than wrap round to an accepted count; INT_MIN + 2 and
    // 2^30 sit near the edges without being them.
    const int most = std::numeric_limits<int>::max();
    const int least = std::numeric_limits<int>::min();
    QTest::newRow("focus INT_MIN") << false << least << false;
    QTest::newRow("focus INT_MIN + 2") << false << least + 2 << false;
    QTest::newRow("focus INT_MAX") << false << most << false;
    QTest::newRow("focus 2^30") << false << (1 << 30) << false;
    QTest::newRow("focus 0") << false << 0 << false;
    // Accepted focus steps are not one range: 51 and 102 are refused while 100, -52 and -100 pass,
    // so the rows sample values on both sides.
    QTest::newRow("focus 1") << false << 1 << true;
    QTest::newRow("focus -50") << false << -50 << true;
    QTest::newRow("focus 51") << false << 51 << false;
    QTest::newRow("focus -52") << false << -52 << true;
    QTest::newRow("focus 100") << false << 100 << true;
    QTest::newRow("focus -100") << false << -100 << true;
    QTest::newRow("focus 102") << false << 102 << false;
    QTest::newRow("iris INT_MIN") << true << least << false;
    QTest::newRow("iris -2") << true << -2 << true;
    QTest::newRow("iris 1") << true << 1 << true;
    // For the iris only small counts pass: -2 and 1 are accepted, while 0 and 3 are refused.
    QTest::newRow("iris 0") << true << 0 << false;
    QTest::newRow("iris 3") << true << 3 << false;
}

void tst_Control::jogLimits()
{
    QFETCH(bool, iris);
    QFETCH(int, steps);
    QFETCH(bool, allowed);
    const control::Axis axis = iris ? control::Axis::Iris : control::Axis::Focus;
    // jogAllowed and jogRefusal must agree: the refusal text is empty exactly when the jog is
    // allowed.
    QCOMPARE(control::jogAllowed(axis, steps), allowed);
    QCOMPARE(control::jogRefusal(axis, steps).isEmpty(), allowed);
}

void tst_Control::endpointNames()
{
    // Slashes in the port path become dashes, with the prefix vx40-panel- and the suffix .sock:
    // /dev/pts/3 gives vx40-panel-dev-pts-3.sock.
    const QString pts = control::endpointPath(QStringLiteral("/run/user/1000"), QStringLiteral("/dev/pts/3"));
    QCOMPARE(pts, QStringLiteral("/run/user/1000/vx40-panel-dev-pts-3.sock"));
    // A bare name without /dev/ still gets "dev-" in front, so ttyUSB7 and /dev/ttyUSB7 map to the
    // same endpoint.
    QCOMPARE(control::endpointPath(QStringLiteral("/r"), QStringLiteral("ttyUSB7")),
             QStringLiteral("/r/vx40-panel-dev-ttyUSB7.sock"));
    // Ports that differ only in their number get different paths, so two panels never share an
    // endpoint.
    QVERIFY(control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/pts/3"))
            != control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/pts/4")));
    // A long name stays within what a socket address can hold.
    QVERIFY(control::endpointPath(QStringLiteral("/r"), QStringLiteral("/dev/") + QString(300, QLatin1Char('a'))).size() < 100);

    // With no runtime folder, a private one of this user's.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // The variable is removed only for this one call and restored right after, so later tests
    // still find the runtime folder.
    qunsetenv("XDG_RUNTIME_DIR");
    QString error;
    const QString folder = control::endpointFolder(&error);
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY2(!folder.isEmpty(), qPrintable(error));
    // The fallback folder may not grant the group or others any read, write or search permission.
    QCOMPARE(QFileInfo(folder).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                                | QFile::WriteOther | QFile::ExeOther),
             QFile::Permissions());
}

// The runtime folder is checked as the private folder in /tmp is: a folder
// others can write to is not used.
void tst_Control::endpointFolder_data()
{
    QTest::addColumn<QString>("kind");   // "folder" or "file"
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("error");  // empty: the folder is used

    QTest::newRow("private") << "folder" << 0700 << "";
    QTest::newRow("open to others") << "folder" << 0777 << "open to other users";
    // 0750 is refused as well: read access for the group is enough for the folder to count as open
    // to other users.
    QTest::newRow("readable by the group") << "folder" << 0750 << "open to other users";
    QTest::newRow("a file") << "file" << 0600 << "not a folder";
}

void tst_Control::endpointFolder()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/runtime");
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
    else
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    // The mode is set explicitly, because the mode a new file or folder gets depends on the
    // process umask.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // The environment is switched only around the endpointFolder() call and restored before any
    // check can return early.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path));
    QString why;
    const QString folder = control::endpointFolder(&why);
    qputenv("XDG_RUNTIME_DIR", saved);
    if (error.isEmpty()) {
        // An accepted folder is returned exactly as given, with no private folder made inside it.
        QCOMPARE(folder, path);
    } else {
        QVERIFY(folder.isEmpty());
        QVERIFY2(why.contains(error), qPrintable(why));
    }
}

// Whatever stands at the endpoint's path, or a path too long for a socket:
// the panel serves nothing, says why, and removes nothing.
void tst_Control::endpointInTheWay_data()
{
    QTest::addColumn<QString>("thing");
    QTest::addColumn<QString>("error");

    QTest::newRow("regular file") << "file" << "in the way";
    QTest::newRow("folder") << "folder" << "in the way";
    QTest::newRow("path too long") << "long" << "more than the 107";
}

void tst_Control::endpointInTheWay()
{
    QFETCH(QString, thing);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QString runtime = dir.path();
    if (thing == QLatin1String("long")) {
        // A folder name of 100 characters makes the full socket path longer than a Unix socket
        // address can hold.
        runtime += QLatin1Char('/') + QString(100, QLatin1Char('r'));
        QVERIFY(QDir().mkpath(runtime));
        // The long folder is made private, so the only reason left for refusing it is the length
        // of the path.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    }
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    device = std::make_unique<PtyDevice>();
    // The path the panel will try, worked out the same way before anything is placed there.
    const QString path = control::endpointPath(runtime, device->portName());
    if (thing == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("notes");
    } else if (thing == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    }
    // ignoreMessage makes the test fail if this warning is not printed, and keeps it out of the
    // test's output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^vx40-panel: no control endpoint for .*")
                                                          + QRegularExpression::escape(error)));
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    (*panel)->portName = device->portName();
    emit (*panel)->stateChanged();
    // The environment is restored only after the emit, because the server reads the runtime folder
    // while it handles that signal.
    qputenv("XDG_RUNTIME_DIR", saved);
    QVERIFY(server->endpoint().isEmpty());
    QVERIFY2(server->lastError().contains(error), qPrintable(server->lastError()));
    // The file keeps its contents and the folder stays a folder: the panel removed nothing that
    // was in its way.
    if (thing == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("notes"));
    } else if (thing == QLatin1String("folder")) {
        QVERIFY(QFileInfo(path).isDir());
    }
}

// --- End to end -----------------------------------------------------------

void tst_Control::status()
{
    // Before any port: nothing to serve.
    panel = std::make_unique<Panel>();
    // A panel with no port has no endpoint name to serve, so the endpoint stays empty.
    server = std::make_unique<ControlServer>(panel->get());
    QVERIFY(server->endpoint().isEmpty());
    server.reset();
    panel.reset();

    QVERIFY(start());
    const QString port = device->portName();
    // The served path is exactly endpointPath() of the runtime folder and the pseudo-terminal's
    // name.
    QCOMPARE(server->endpoint(), control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), port));
    Client client(server->endpoint());
    QVERIFY(client.connected());
    // The id is sent back unchanged in the reply, so a client can match replies to its requests.
    const QJsonObject reply = client.ask({{"command", "status"}, {"id", "s1"}});
    QCOMPARE(reply.value("ok"), QJsonValue(true));
    QCOMPARE(reply.value("id"), QJsonValue("s1"));
    // These are the simulated device's values with default DeviceOptions, as the panel reports
    // them after the handshake.
    const QJsonObject expected{{"port", port}, {"connected", true}, {"product", "ZEKA VX-40"}, {"firmware", "2.0.3"},
                               {"name", "VX40"}, {"lens", "EF-S18-55mm f/3.5-5.6 IS"}, {"zoom", 18}, {"focus", 500},
                               {"aperture", 5.6}, {"autofocus", true}, {"stabiliser", false}};
    QCOMPARE(reply.value("status").toObject(), expected);

    // The link lost: not connected, positions unknown.
    ModalAnswerer answerer;
    // Unplugging raises a box; the answerer clicks it so the panel's exec() does not hold the
    // test.
    answerer.start({ModalAnswerer::click()});   // "Serial port error"
    device->unplug();
    QTRY_VERIFY(!panel->get()->isConnected());
    const QJsonObject lost = client.ask({{"command", "status"}}).value("status").toObject();
    QCOMPARE(lost.value("connected"), QJsonValue(false));
    // Once the link is lost, positions read null, while the port stays known so a script can tell
    // which device it lost.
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

    // Each row is a request, the exact bytes the device must receive, and optionally a widget with
    // the value it must show afterwards.
    QTest::newRow("focus") << QByteArray(R"({"command":"focus","position":700})") << QByteArray("setFocus=700\r")
                           << "focusSlider" << QVariant(700);
    QTest::newRow("aperture 8") << QByteArray(R"({"command":"aperture","f":8})") << QByteArray("setAper=8\r")
                                << "irisSlider" << QVariant(18);
    QTest::newRow("aperture 22") << QByteArray(R"({"command":"aperture","f":22})") << QByteArray("setAper=22\r")
                                 << "irisSlider" << QVariant(27);
    QTest::newRow("open") << QByteArray(R"({"command":"open"})") << QByteArray("openAper\r") << "" << QVariant();
    // Close has no wire command of its own and sends the lens's largest f-number, 22, as an
    // aperture setting.
    QTest::newRow("close") << QByteArray(R"({"command":"close"})") << QByteArray("setAper=22\r") << "" << QVariant();
    QTest::newRow("jog focus far") << QByteArray(R"({"command":"jog","axis":"focus","steps":-14})")
                                   << QByteArray("moveFocus=-14\r") << "" << QVariant();
    QTest::newRow("jog focus fast near") << QByteArray(R"({"command":"jog","axis":"focus","steps":100})")
                                         << QByteArray("moveFocus=100\r") << "" << QVariant();
    QTest::newRow("jog iris") << QByteArray(R"({"command":"jog","axis":"iris","steps":2})")
                              << QByteArray("moveAper=2\r") << "" << QVariant();
    QTest::newRow("stabiliser on") << QByteArray(R"({"command":"stabiliser","on":true,"seconds":90})")
                                   << QByteArray("enableIS=90") << "checkBoxIS" << QVariant(true);
    // With no seconds given, the stabiliser is switched on for 60 seconds.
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
    // QTRY_COMPARE because the bytes reach the device after the reply; the comparison ignores
    // pings and isAF queries.
    QTRY_COMPARE(device->receivedCommands(), wire);
    if (!widget.isEmpty()) {
        QObject *w = panel->find<QObject>(qPrintable(widget));
        // A check box reports its state as "checked", while sliders report "value".
        QCOMPARE(w->property(qobject_cast<QCheckBox *>(w) ? "checked" : "value"), value);
    }
    // Every gesture ends with the keep-alive running again.
    QVERIFY(!(*panel)->keepAlive()->isPaused());
    // The free command's reply carries the device's answer lines; this one must include the serial
    // number line.
    if (freeCommand)
        QVERIFY(reply.value("lines").toArray().contains(QJsonValue("SN=15321")));
}

// A device answer written at once reaches the caller line by line, in
// order, however the panel thins what its read-outs are fed.
// A request's time-out counts from its arrival: one that runs out while
// it waits behind another client's focus wait is not carried out later.
void tst_Control::timeoutCountsFromArrival()
{
    QVERIFY(start());
    // Because the device is silent, the first wait can only end by its 2 s time-out, which holds
    // the second request in the queue.
    device->device()->setSilent(true);   // the focus is never reported
    Client first(server->endpoint());
    Client second(server->endpoint());
    QVERIFY(first.connected() && second.connected());
    device->clearReceived();
    first.send({{"command", "focus"}, {"position", 700}, {"wait", true}, {"timeout", 2}});
    // The second request is sent only once the first is running, so it has to wait behind it.
    QTRY_VERIFY(device->receivedCommands().contains("setFocus=700\r"));
    second.send({{"command", "aperture"}, {"f", 8}, {"wait", true}, {"timeout", 0.5}});
    QCOMPARE(first.next().value("error"), QJsonValue("timeout"));
    const QJsonObject late = second.next();
    // The 0.5 s time-out runs out while the request is still queued, so it fails as soon as its
    // turn comes instead of being carried out.
    QCOMPARE(late.value("error"), QJsonValue("timeout"));
    QVERIFY2(late.value("message").toString().contains("not carried out"), qPrintable(late.value("message").toString()));
    // 300 ms more to catch a setAper that would arrive late if the request had still been run.
    QTest::qWait(300);
    QVERIFY2(!device->receivedCommands().contains("setAper"), device->receivedCommands().constData());
}

// A gesture refused for want of a device says which state the panel is in
// and what to do about it.
void tst_Control::notConnectedSaysWhich_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("message");
    // %1 is replaced by the port, so each message names the port it is about.
    QTest::newRow("still connecting") << "connecting" << "still connecting to %1";
    QTest::newRow("nothing answered") << "silent" << "no VX-40 answered on %1";
    QTest::newRow("port failed") << "missing" << "the port %1 could not be opened; use Connect to...";
    QTest::newRow("link lost") << "unplugged" << "the link to %1 was lost; use Connect to...";
}

void tst_Control::notConnectedSaysWhich()
{
    QFETCH(QString, state);
    QFETCH(QString, message);

    device = std::make_unique<PtyDevice>();
    QString port = device->portName();
    // A path that cannot be opened, giving the state where the port failed to open.
    if (state == QLatin1String("missing"))
        port = QStringLiteral("/dev/vx40-no-such-port");
    panel = std::make_unique<Panel>(port);
    server = std::make_unique<ControlServer>(panel->get());
    ModalAnswerer answerer;
    // Two clicks for the boxes a failing connection can raise, so that no exec() blocks the test.
    answerer.start({ModalAnswerer::click(), ModalAnswerer::click()});
    if (state == QLatin1String("unplugged")) {
        QVERIFY(panel->connectTo(*device));
        device->unplug();
        // After the unplug the port must be closed before the request, so the refusal is about the
        // lost link.
        QTRY_VERIFY(!(*panel)->port()->isOpen());
    } else {
        DeviceOptions silent;
        silent.silent = true;
        device->attachDevice(silent);
        panel->showAndApply();
        // Still connecting: the port is open but the silent device has not answered the handshake
        // yet.
        if (state == QLatin1String("connecting"))
            QTRY_VERIFY((*panel)->port()->isOpen());
        else if (state == QLatin1String("silent"))   // past the handshake's time-out and its box
            QTRY_COMPARE_WITH_TIMEOUT(answerer.seen().size(), 1, 10000);
        else
            QTRY_COMPARE(answerer.seen().size(), 1);
    }
    // The endpoint comes up from the port name alone, even though no device is connected.
    QTRY_VERIFY(!server->endpoint().isEmpty());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    const QJsonObject refused = client.ask({{"command", "open"}});
    QCOMPARE(refused.value("error"), QJsonValue("refused"));
    const QString expected = QStringLiteral("not connected: ") + message.arg(port);
    // startsWith, because text may follow the message, while the state and the port must lead it.
    QVERIFY2(refused.value("message").toString().startsWith(expected), qPrintable(refused.value("message").toString()));
}

void tst_Control::freeCommandKeepsEveryLine()
{
    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    // The simulated device is detached, so the reply below is written by hand in a single send().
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
    // Each variant changes a single option, so each refusal has one cause: manual focus, no lens,
    // no stabiliser, or a 70-200 mm lens.
    DeviceOptions manual;
    manual.autoFocus = false;
    DeviceOptions noLens;
    noLens.lensPresent = false;
    DeviceOptions noIs;
    noIs.stabiliserPresent = false;
    DeviceOptions tele;
    // A lens of 70 to 200 mm cannot take the "wide" preset, which was stored at 18 mm zoom.
    tele.zoomMinMm = 70;
    tele.zoomMaxMm = 200;

    QTest::newRow("focus at MF") << manual << QByteArray(R"({"command":"focus","position":700})") << "MF";
    QTest::newRow("jog at MF") << manual << QByteArray(R"({"command":"jog","axis":"focus","steps":5})") << "MF";
    QTest::newRow("preset at MF") << manual << QByteArray(R"({"command":"preset","name":"wide"})") << "MF";
    QTest::newRow("focus beyond the lens") << normal << QByteArray(R"({"command":"focus","position":1001})") << "outside";
    QTest::newRow("f-number wider than the lens") << normal << QByteArray(R"({"command":"aperture","f":2.8})") << "outside";
    QTest::newRow("f-number not in the table") << normal << QByteArray(R"({"command":"aperture","f":5.5})") << "table";
    // 7.4 is not an entry; the refusal names the nearest entry, f/7.1, and lists what the lens
    // takes.
    QTest::newRow("f-number between entries, the nearest named")
        << normal << QByteArray(R"({"command":"aperture","f":7.4})") << "the nearest is f/7.1 (this lens takes 3.5, 4,";
    QTest::newRow("jog longer than a button") << normal << QByteArray(R"({"command":"jog","axis":"focus","steps":51})") << "no jog button";
    // The extreme step counts must be refused as having no jog button, without overflowing on the
    // way.
    QTest::newRow("focus jog of INT_MIN") << normal
        << QByteArray(R"({"command":"jog","axis":"focus","steps":-2147483648})") << "no jog button";
    QTest::newRow("focus jog of INT_MAX") << normal
        << QByteArray(R"({"command":"jog","axis":"focus","steps":2147483647})") << "no jog button";
    QTest::newRow("iris jog of INT_MIN") << normal
        << QByteArray(R"({"command":"jog","axis":"iris","steps":-2147483648})") << "no jog button";
    QTest::newRow("iris jog of 3") << normal << QByteArray(R"({"command":"jog","axis":"iris","steps":3})") << "no jog button";
    // 3601 is one second over the 3600-second limit for the stabiliser.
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
    // Stored as zoom, focus and f-number, the same form save writes; sync() puts it on disk before
    // the panel reads the presets.
    s.setValue("wide", "18,600,8");
    s.sync();
    device = std::make_unique<PtyDevice>();
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    device->attachDevice(options);
    (*panel)->setPreferredPort(device->portName());
    panel->showAndApply();
    // The connection is awaited by hand because connectTo() waits for the iris slider, which some
    // variants do not enable.
    QTRY_VERIFY_WITH_TIMEOUT((*panel)->isConnected(), 8000);
    // The lens is known once the panel shows the device's zoom range, or once it shows no lens for
    // the no-lens variant.
    QTRY_VERIFY(options.lensPresent ? (*panel)->zoomMaxMm == options.zoomMaxMm : (*panel)->lensMissing);
    QTest::qWait(300);   // the handshake's last reports
    Client client(server->endpoint());
    QVERIFY(client.connected());
    ModalAnswerer answerer;
    // An answerer with no answers logs any box and closes it, so the check below can show that no
    // refusal raised a box.
    answerer.start({});
    device->clearReceived();

    const QJsonObject reply = client.ask(QJsonDocument::fromJson(json).object());
    QCOMPARE(reply.value("ok"), QJsonValue(false));
    QCOMPARE(reply.value("error"), QJsonValue("refused"));
    QVERIFY2(reply.value("message").toString().contains(reason), qPrintable(reply.value("message").toString()));
    // 200 ms for any stray command to reach the device before the wire is checked.
    QTest::qWait(200);
    const QByteArray sent = device->receivedCommands();
    // No command that acts may have reached the device; keep-alive traffic is already filtered
    // out.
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
    // 70000 bytes with no line feed are refused once past the limit, without waiting for the line
    // to end.
    QTest::newRow("oversized, no end") << QByteArray(70000, '{') << "longer than 4096";
    QTest::newRow("malformed") << QByteArray("{\"command\": \n") << "not JSON";
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe\n", 4) << "not JSON";
    QTest::newRow("unknown command") << QByteArray("{\"command\":\"selfDestruct\"}\n") << "unknown command";
    // A known command missing its required value is a bad request whose message names what is
    // missing.
    QTest::newRow("missing value") << QByteArray("{\"command\":\"aperture\"}\n") << "f-number";
    QTest::newRow("command given twice")
        << QByteArray("{\"command\":\"status\",\"command\":\"focus\",\"position\":1}\n") << "twice";
    QTest::newRow("name beyond ASCII") << QByteArray("{\"command\":\"command\",\"text\":\"setNAME=caf\xc3\xa9\"}\n")
                                       << "printable ASCII";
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
    // After a bad request the panel sends its reply and then closes the connection.
    QVERIFY(client.closedByPanel());

    // The panel is unaffected: another client is served, the lens obeys.
    Client next(server->endpoint());
    QVERIFY(next.connected());
    // A fresh client on the same endpoint is served normally, and the gesture reaches the device.
    QCOMPARE(next.ask({{"command", "open"}}).value("ok"), QJsonValue(true));
    QTRY_VERIFY(device->receivedCommands().contains("openAper\r"));
}

void tst_Control::focusWait_data()
{
    QTest::addColumn<int>("focusSpeed");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QString>("error");

    // At speed 2000 the lens reaches 900 well inside the 10 s time-out; at speed 20 it cannot get
    // there in 0.5 s.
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
    // Records the device's position at the moment the reply arrives, which shows whether the wait
    // really ended at the target.
    QObject::connect(&client.socket, &QLocalSocket::readyRead, [&] { focusAtReply = device->device()->focusPosition(); });

    const QJsonObject reply = client.ask({{"command", "focus"}, {"position", 900}, {"wait", true}, {"timeout", timeout}});
    if (error.isEmpty()) {
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        // The reply is sent only once the device is at 900 and the panel shows the same position.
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
    // The client is aborted during its wait; the 3 s time-out on the jog below shows that its wait
    // no longer holds the queue.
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

    // The focus is set first and the aperture after it; when the wait ends early, stopFocus is
    // sent before the aperture.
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
    // Zoom 30, focus 900 and f/8; the label checked below shows these values in brackets.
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
    // Runs while the preset waits for the focus: the progress dialog must be visible, and another
    // client must still get a status reply.
    QObject::connect(device->device(), &Vx40Device::commandReceived, this, [&](const QByteArray &command) {
        if (!command.startsWith("setFocus2="))
            return;
        if (QProgressDialog *dialog = panel->visibleProgress())
            shownDuringWait = dialog->labelText();
        // ask() spins a nested wait inside this handler, so the status is served while the preset
        // is still in its focus wait.
        statusDuringWait = onlooker.ask({{"command", "status"}});   // answered while the preset waits
    });
    ModalAnswerer answerer;
    // The cancel is queued only for this row, so in the other rows the progress dialog runs to its
    // end.
    if (cancel)
        answerer.start({ModalAnswerer::cancelProgress()});
    device->clearReceived();
    QJsonObject req{{"command", "preset"}, {"name", "far"}};
    if (timeout > 0)
        req.insert("timeout", timeout);
    client.send(req);
    // 20 s covers the slow focus ending either through the operator's Cancel or through the
    // caller's time-out.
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
    // The progress dialog is logged only when the answerer cancels it; in the other rows it is
    // never touched.
    QCOMPARE(answerer.seen().size(), cancel ? 1 : 0);
    QVERIFY(!panel->visibleProgress());
    // Once the preset is over, the dialog is gone and the panel's controls are usable again.
    QVERIFY(panel->enabled("irisSlider"));
}

void tst_Control::presetsAndSave()
{
    QSettings s = store();
    s.setValue("b", "30,900,8");
    // A value that cannot be read is still listed, with its zoom, focus and aperture as null.
    s.setValue("a", "garbage");
    s.sync();
    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());

    QCOMPARE(client.ask({{"command", "save"}, {"name", "here"}}).value("ok"), QJsonValue(true));
    // Save stores the current positions in the same form, here zoom 18, focus 500 and f/5.6.
    QCOMPARE(store().value("here").toString(), QStringLiteral("18,500,5.6"));

    const QJsonArray list = client.ask({{"command", "presets"}}).value("presets").toArray();
    const QJsonArray expected{
        QJsonObject{{"name", "a"}, {"zoom", QJsonValue::Null}, {"focus", QJsonValue::Null}, {"aperture", QJsonValue::Null}},
        QJsonObject{{"name", "b"}, {"zoom", 30}, {"focus", 900}, {"aperture", 8}},
        QJsonObject{{"name", "here"}, {"zoom", 18}, {"focus", 500}, {"aperture", 5.6}},
    };
    // The list is sorted by name, and the garbage entry is included with nulls rather than
    // dropped.
    QCOMPARE(list, expected);
}

void tst_Control::watch()
{
    QVERIFY(start());
    Client watcher(server->endpoint());
    QVERIFY(watcher.connected());
    const QJsonObject first = watcher.ask({{"command", "watch"}});
    // The watch reply already carries a full status, here the zoom of 18 mm set at connection.
    QCOMPARE(first.value("status").toObject().value("zoom"), QJsonValue(18));

    device->device()->setZoom(35);   // the operator turns the zoom ring
    QJsonObject event;
    // Events are read in 100 ms steps until one shows 35 mm, so earlier status events are passed
    // over.
    QVERIFY(QTest::qWaitFor([&] {
        event = watcher.next(100);
        return event.value("status").toObject().value("zoom") == QJsonValue(35);
    }, 5000));
    // Pushed updates are marked with "event":"status", which tells them apart from replies.
    QCOMPARE(event.value("event"), QJsonValue("status"));
}

void tst_Control::silentAndVanishingClients()
{
    DeviceOptions options;
    // Speed 50 makes the preset's focus wait long enough for the events inside it.
    options.focusSpeed = 50;
    QSettings s = store();
    s.setValue("far", "30,900,8");
    s.sync();
    QVERIFY(start(options));
    Client silent(server->endpoint());
    QVERIFY(silent.connected());
    Client halfLine(server->endpoint());
    QVERIFY(halfLine.connected());
    // A client that stops in the middle of a line must not block the others.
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
        // At the preset's focus command, the handler checks the progress dialog, drops the client
        // that asked for it, and asks another client for status.
        progressShown = panel->visibleProgress();
        vanishing.socket.abort();
        statusDuringWait = client.ask({{"command", "status"}});
    });
    vanishing.send({{"command", "preset"}, {"name", "far"}});
    // Up to 30 s for the focus command, since other clients and the panel's own traffic come
    // first.
    QTRY_VERIFY_WITH_TIMEOUT(progressShown, 30000);
    QCOMPARE(statusDuringWait.value("ok"), QJsonValue(true));
    // The preset it asked for ends as the operator's Cancel ends it (the
    // focus stopped, the aperture set); then the next gesture runs.
    device->clearReceived();
    QCOMPARE(client.ask({{"command", "open"}}, 30000).value("ok"), QJsonValue(true));
    QVERIFY(!panel->visibleProgress());
    // The abandoned preset is stopped and its f-number set, and only then does the next gesture
    // run.
    QTRY_COMPARE(device->receivedCommands(), QByteArray("stopFocus\rsetAper=8\ropenAper\r"));
    // The focus never got to 900, so the preset was cut short rather than finished.
    QVERIFY(device->device()->focusPosition() < 900);
}

// Requests written together, without waiting for replies, run in the order
// they were written; those beyond the client's share of the queue are
// refused at once and never run.
void tst_Control::requestsInOneWrite()
{
    QVERIFY(start());
    Client client(server->endpoint());
    QVERIFY(client.connected());
    device->device()->setSilent(true);   // no report resumes the keep-alive behind the test
    device->clearReceived();

    const QList<QJsonObject> requests{
        {{"command", "focus"}, {"position", 700}},
        {{"command", "focus"}, {"position", 300}},
        {{"command", "jog"}, {"axis", "iris"}, {"steps", 1}},
        {{"command", "aperture"}, {"f", 8}},
        {{"command", "jog"}, {"axis", "focus"}, {"steps", -14}},
        {{"command", "open"}},
        {{"command", "focus"}, {"position", 450}},
        {{"command", "close"}},
        {{"command", "focus"}, {"position", 800}},   // beyond the client's share
        {{"command", "jog"}, {"axis", "iris"}, {"steps", -1}},
    };
    // Two requests more than the client's share, so exactly the last two are refused.
    QCOMPARE(requests.size(), ControlServer::maxQueuedPerClient + 2);
    QByteArray all;
    for (int i = 0; i < requests.size(); ++i) {
        QJsonObject r = requests.at(i);
        // Ids 1 to 10 in order of writing, so the replies show which requests ran and which were
        // refused.
        r.insert("id", i + 1);
        all += QJsonDocument(r).toJson(QJsonDocument::Compact) + '\n';
    }
    // All lines in one write, so the panel finds them in a single read.
    client.write(all);

    QList<int> done;
    QList<int> busy;
    for (int i = 0; i < requests.size(); ++i) {
        const QJsonObject reply = client.next(20000);
        QVERIFY2(!reply.isEmpty(), "a reply is missing");
        const int id = reply.value("id").toInt();
        if (reply.value("ok").toBool()) {
            done << id;
        } else {
            QCOMPARE(reply.value("error"), QJsonValue("busy"));
            // Refusals are decided on arrival, so every busy reply comes before any request has
            // finished.
            QVERIFY2(done.isEmpty(), "a refusal came only after other requests had run");
            busy << id;
        }
    }
    QCOMPARE(done, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(busy, (QList<int>{9, 10}));
    QTest::qWait(300);
    // The device gets the first eight in the order written; close appears as setAper=22 and open
    // as openAper.
    QCOMPARE(device->receivedCommands(),
             QByteArray("setFocus=700\rsetFocus=300\rmoveAper=1\rsetAper=8\rmoveFocus=-14\ropenAper\rsetFocus=450\r"
                        "setAper=22\r"));
}

// The queue as a whole is bounded too: many clients writing at once get
// `busy` beyond it, and the panel never holds more.
void tst_Control::queueLimits()
{
    QVERIFY(start());
    device->device()->setSilent(true);
    // Two clients' worth of requests more than the whole queue may hold, so some must be refused
    // however the queue is shared.
    constexpr int clientCount = ControlServer::maxQueued / ControlServer::maxQueuedPerClient + 2;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < clientCount; ++i) {
        clients.push_back(std::make_unique<Client>(server->endpoint()));
        QVERIFY(clients.back()->connected());
    }
    device->clearReceived();
    const QByteArray jog = R"({"command":"jog","axis":"iris","steps":1})" "\n";
    // Each client writes its full share at once, so the per-client limit alone refuses nothing
    // here.
    for (auto &c : clients)
        c->write(jog.repeated(ControlServer::maxQueuedPerClient));
    int done = 0;
    int busy = 0;
    for (auto &c : clients) {
        for (int i = 0; i < ControlServer::maxQueuedPerClient; ++i) {
            const QJsonObject reply = c->next(30000);
            QVERIFY2(!reply.isEmpty(), "a reply is missing");
            if (reply.value("ok").toBool())
                ++done;
            else if (reply.value("error") == QJsonValue("busy"))
                ++busy;
        }
    }
    const int total = clientCount * ControlServer::maxQueuedPerClient;
    // mostQueued() is the largest the queue ever grew during the test, and it must stay within the
    // overall bound.
    QVERIFY(server->mostQueued() <= ControlServer::maxQueued);
    QCOMPARE(done + busy, total);
    // The refusals must cover all but one of the requests beyond the bound.
    QVERIFY2(busy >= total - ControlServer::maxQueued - 1, qPrintable(QString::number(busy)));
    // Each request that succeeded produced one moveAper=1 and nothing else reached the device.
    QCOMPARE(device->receivedCommands(), QByteArray("moveAper=1\r").repeated(done));
}

// A client that leaves takes its queued requests with it, and a wait it
// started ends: what comes after it is not held up.
void tst_Control::leavingClient_data()
{
    QTest::addColumn<QByteArray>("blocker");   // another client's long gesture, first in line
    QTest::addColumn<QByteArray>("leaver");    // queued behind it by a client that then leaves
    QTest::addColumn<QByteArray>("never");     // what the device must never get

    // The blocker's wait lasts its full 3 s; the queued gestures behind it belong to the leaving
    // client and must never reach the device.
    QTest::newRow("queued gestures")
        << QByteArray(R"({"command":"focus","position":900,"wait":true,"timeout":3})")
        << QByteArray(R"({"command":"aperture","f":8})" "\n" R"({"command":"jog","axis":"iris","steps":2})")
        << QByteArray("setAper=8\r");
    // Here the leaver's own request is a focus wait with no time-out, which must not outlast the
    // client that asked for it.
    QTest::newRow("queued focus wait without a time-out")
        << QByteArray(R"({"command":"preset","name":"far","timeout":3})")
        << QByteArray(R"({"command":"focus","position":100,"wait":true})") << QByteArray("setFocus=100\r");
}

void tst_Control::leavingClient()
{
    QFETCH(QByteArray, blocker);
    QFETCH(QByteArray, leaver);
    QFETCH(QByteArray, never);

    QSettings s = store();
    s.setValue("far", "30,900,8");
    s.sync();
    DeviceOptions options;
    options.focusSpeed = 20;   // the blocker's wait lasts until its time-out
    QVERIFY(start(options));
    Client first(server->endpoint());
    Client leaving(server->endpoint());
    Client last(server->endpoint());
    QVERIFY(first.connected() && leaving.connected() && last.connected());
    // The blocker may run in a wait nested under this test's own: what
    // happens meanwhile is done from the panel's event loop.
    int queuedBehind = -1;
    int queuedAfterLeaving = -1;
    QObject::connect(device->device(), &Vx40Device::commandReceived, this, [&](const QByteArray &command) {
        // Runs only at the first focus command, the blocker's, since queuedBehind is set once the
        // leaver has been handled.
        if (!command.startsWith("setFocus") || queuedBehind >= 0)
            return;
        leaving.write(leaver + '\n');
        // The leaver's requests get 200 ms to be queued before the count is taken and the socket
        // aborted.
        QTimer::singleShot(200, this, [&] {
            queuedBehind = server->queued();
            leaving.socket.abort();
            // Looked at until the leaving has reached the panel (or 5 s).
            auto *look = new QTimer(this);
            // The counter is shared by the timer's lambda, which outlives this handler; 100 looks
            // at 50 ms give up after about 5 s.
            auto looks = std::make_shared<int>(0);
            QObject::connect(look, &QTimer::timeout, this, [&, look, looks] {
                // Done as soon as the panel has dropped the leaver's requests, or when the looks
                // run out.
                if (server->queued() == 0 || ++*looks > 100) {
                    queuedAfterLeaving = server->queued();
                    look->stop();
                    look->deleteLater();
                }
            });
            look->start(50);
        });
    });
    device->clearReceived();
    first.write(blocker + '\n');
    QTRY_VERIFY_WITH_TIMEOUT(queuedAfterLeaving >= 0, 10000);
    QVERIFY(queuedBehind > 0);
    // Every request of the leaving client was removed from the queue.
    QCOMPARE(queuedAfterLeaving, 0);

    // The one after it runs as soon as the blocker is over.
    last.send({{"command", "jog"}, {"axis", "iris"}, {"steps", -1}});
    // The blocker's reply comes first, whether it reached its target or timed out.
    const QJsonObject firstReply = first.next(10000);
    QVERIFY(!firstReply.isEmpty());
    QCOMPARE(last.next(5000).value("ok"), QJsonValue(true));
    QTest::qWait(300);
    const QByteArray sent = device->receivedCommands();
    QVERIFY2(!sent.contains(never), sent.constData());
    // The last client's jog ran after the blocker and was the final command the device received.
    QVERIFY2(sent.endsWith("moveAper=-1\r"), sent.constData());
}

// A client that shuts its sending side after its request (socat, nc -N)
// still gets every reply, then the panel closes the connection.
void tst_Control::halfClosed_data()
{
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QByteArray>("replies");

    QTest::newRow("focus wait") << QByteArray(R"({"command":"focus","position":700,"wait":true,"timeout":5})" "\n")
                                << QByteArray(R"({"ok":true})" "\n");
    // Only a fragment of the status reply is checked, since the status values may vary.
    QTest::newRow("immediate") << QByteArray(R"({"command":"status","id":1})" "\n")
                               << QByteArray(R"("id":1,"ok":true,"status")");
    QTest::newRow("two gestures") << QByteArray(R"({"command":"open","id":1})" "\n" R"({"command":"close","id":2})" "\n")
                                  << QByteArray(R"({"id":1,"ok":true})" "\n" R"({"id":2,"ok":true})" "\n");
    // A final request without a line feed is still run once end-of-file arrives.
    QTest::newRow("no line feed at the end") << QByteArray(R"({"command":"open","id":3})")
                                             << QByteArray(R"({"id":3,"ok":true})" "\n");
}

void tst_Control::halfClosed()
{
    QFETCH(QByteArray, requests);
    QFETCH(QByteArray, replies);

    QVERIFY(start());
    RawClient client(server->endpoint());
    QVERIFY(client.connected);
    QVERIFY(client.send(requests));
    client.shutDownSending();
    QByteArray all;
    // readToEnd() turns true only when the panel closes, so the panel must both reply and close.
    QVERIFY2(client.readToEnd(&all, 15000), all.constData());
    QVERIFY2(all.contains(replies), all.constData());
}

// Clients that stop in the middle of a line are dropped after a while, so
// that they cannot keep everyone else out; a client that watches is not idle.
void tst_Control::stuckMidLine()
{
    QVERIFY(start());
    Client watcher(server->endpoint());
    QVERIFY(watcher.connected());
    QCOMPARE(watcher.ask({{"command", "watch"}}).value("ok"), QJsonValue(true));
    std::vector<std::unique_ptr<Client>> stuck;
    // Together with the watcher these fill every slot the server allows, so the next client gets
    // "too many clients".
    for (int i = 1; i < ControlServer::maxClients; ++i) {
        stuck.push_back(std::make_unique<Client>(server->endpoint()));
        QVERIFY(stuck.back()->connected());
        stuck.back()->write("{\"command\":\"sta");
    }
    Client late(server->endpoint());
    QVERIFY(late.connected());
    QCOMPARE(late.next().value("message"), QJsonValue("too many clients"));

    QElapsedTimer clock;
    clock.start();
    // The first stuck client must be dropped within the 5 s of closedByPanel(); the rest have up
    // to 20 s.
    QVERIFY(stuck.front()->closedByPanel());
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(stuck.cbegin(), stuck.cend(), [](const auto &c) {
        return c->socket.state() == QLocalSocket::UnconnectedState;
    }), 20000);
    // The measured time is printed, because the drop delay is the panel's and not something this
    // test checks.
    qInfo("stuck clients dropped after %lld ms", clock.elapsed());
    Client next(server->endpoint());
    QVERIFY(next.connected());
    QCOMPARE(next.ask({{"command", "status"}}).value("ok"), QJsonValue(true));
    // The watcher has sent nothing since it started watching, and yet it is not dropped as idle.
    QCOMPARE(watcher.socket.state(), QLocalSocket::ConnectedState);
    QCOMPARE(watcher.ask({{"command", "status"}}).value("ok"), QJsonValue(true));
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
        // Each client starts with one request sent; every reply sends the next until 100 have gone
        // out.
        auto sent = std::make_shared<int>(1);
        QObject::connect(&c->socket, &QLocalSocket::readyRead, [c, sent, &answered, &wrong] {
            // Several replies can arrive in one read, so every complete line is handled before
            // returning.
            while (c->socket.canReadLine()) {
                const QJsonObject reply = QJsonDocument::fromJson(c->socket.readLine()).object();
                ++answered;
                // Every status must report a connected panel while the flood is going on.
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
    // The focus gesture has to go through while 20 clients keep the panel busy with status
    // requests.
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
    // The socket file is owned by the user running the panel.
    QCOMPARE(info.ownerId(), uint(::getuid()));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(info.permissions() & others, QFile::Permissions());

    // As another user (root ignores file modes, so only root can switch).
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Only root can run the check as another user with setpriv, and root would pass any file mode,
    // so elsewhere the test stops after the mode check.
    if (::getuid() != 0 || setpriv.isEmpty())
        QSKIP("another user is out of reach here: the file mode above is the check");
    QProcess other;
    // setpriv runs this same test binary as nobody, with no groups, in its connecting role.
    other.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QCoreApplication::applicationFilePath(),
                          QString::fromLatin1(connectArgument), server->endpoint()});
    QVERIFY(other.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 10000));
    const QByteArray said = other.readAllStandardOutput();
    // tryConnect prints "refused" followed by the socket error when the connection fails.
    QVERIFY2(said.startsWith("refused"), said.constData());
    // The same program as this user gets in.
    QProcess same;
    same.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(connectArgument), server->endpoint()});
    QVERIFY(QTest::qWaitFor([&] { return same.state() == QProcess::NotRunning; }, 10000));
    // The same binary run as this user connects, so the refusal above comes from the user and not
    // from the program.
    QCOMPARE(same.readAllStandardOutput(), QByteArray("connected\n"));
}

void tst_Control::staleSocketReplaced()
{
    device = std::make_unique<PtyDevice>();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    // Any old file is removed first so leaveStaleSocket() can bind the path.
    QFile::remove(path);
    QVERIFY(leaveStaleSocket(path));
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    // Connecting replaces the stale socket with a live endpoint at the same path.
    QVERIFY(panel->connectTo(*device));
    QCOMPARE(server->endpoint(), path);
    Client client(path);
    QVERIFY(client.connected());
    QCOMPARE(client.ask({{"command", "status"}}).value("status").toObject().value("connected"), QJsonValue(true));
    // A panel whose window closes (the process ends in its close handler)
    // leaves nothing behind.
    (*panel)->close();
    // Closing the window runs the exit through the handler Panel installed, which records status 1
    // instead of ending the test.
    QCOMPARE(panel->exits, QList<int>{1});
    // The endpoint's file is removed when the panel's process ends.
    QVERIFY(!QFileInfo::exists(path));
}

// A panel that answers there already keeps its endpoint.
void tst_Control::liveEndpointKept()
{
    device = std::make_unique<PtyDevice>();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QLocalServer other;
    // removeServer() clears any earlier file so that listen() can take the path.
    QLocalServer::removeServer(path);
    QVERIFY(other.listen(path));
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    (*panel)->portName = device->portName();
    emit (*panel)->stateChanged();
    // The panel does not take the path while a server is answering there, and says why.
    QVERIFY(server->endpoint().isEmpty());
    QVERIFY2(server->lastError().contains("another panel"), qPrintable(server->lastError()));
    QVERIFY(other.isListening());
    // The other server keeps listening and its socket file is still in place.
    QVERIFY(QFileInfo::exists(path));
}

void tst_Control::twoPanelsTwoEndpoints()
{
    QVERIFY(start());
    PtyDevice secondDevice;
    // A second window made directly, not through Panel, so its process exit is not recorded.
    Devur_UZ232 secondWindow;
    ControlServer secondServer(&secondWindow);
    secondDevice.attachDevice();
    secondWindow.setPreferredPort(secondDevice.portName());
    secondWindow.show();
    // connectNow() connects without pressing Apply.
    secondWindow.connectNow();
    QTRY_VERIFY_WITH_TIMEOUT(secondWindow.isConnected(), 8000);

    QVERIFY(!secondServer.endpoint().isEmpty());
    // The two ports are different, so the two endpoints are different.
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
    // The real program's path comes from the environment, and the test is skipped without it.
    if (program.isEmpty())
        QSKIP("VX40_PANEL is not set (ctest sets it)");
    device = std::make_unique<PtyDevice>();
    device->attachDevice();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QFile::remove(path);
    QProcess process;
    // --connect makes the program connect to the given port at start.
    QStringList arguments{"--port", device->portName(), "--connect"};
    if (switchedOff)
        arguments << "--no-control";
    process.start(program, arguments);
    QVERIFY(process.waitForStarted());
    // getNAME on the wire marks the end of the handshake.
    QVERIFY(QTest::qWaitFor([&] { return device->received().contains("getNAME\r"); }, 15000));
    QTest::qWait(300);
    Client client(path);
    // The result is true only if the connection works and a status reply arrives within 3 s.
    const bool answered = client.connected() && client.ask({{"command", "status"}}, 3000).value("ok") == QJsonValue(true);
    process.kill();
    process.waitForFinished();
    QCOMPARE(answered, !switchedOff);
    // QProcess::kill() sends SIGKILL, so a served panel leaves its socket file behind; it is
    // removed right after.
    QCOMPARE(QFileInfo::exists(path), !switchedOff);   // a killed panel's socket stays, stale
    QFile::remove(path);
}

// However the real program ends (a signal, a refused firmware), its
// endpoint goes with it.
void tst_Control::endpointGoesWithPanel_data()
{
    QTest::addColumn<int>("signalNumber");   // 0: none, the firmware ends it
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<int>("status");

    // Each of these signals ends the program normally with exit code 1.
    QTest::newRow("SIGTERM") << int(SIGTERM) << "2.0.3" << 1;
    QTest::newRow("SIGINT") << int(SIGINT) << "2.0.3" << 1;
    QTest::newRow("SIGHUP") << int(SIGHUP) << "2.0.3" << 1;
    // Its box open: the signal still reaches the event loop.
    QTest::newRow("SIGTERM, firmware refused") << int(SIGTERM) << "1.0.0" << 1;
}

void tst_Control::endpointGoesWithPanel()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, firmware);
    QFETCH(int, status);
    const QString program = qEnvironmentVariable("VX40_PANEL");
    if (program.isEmpty())
        QSKIP("VX40_PANEL is not set (ctest sets it)");
    device = std::make_unique<PtyDevice>();
    DeviceOptions options;
    options.firmware = firmware;
    device->attachDevice(options);
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    QFile::remove(path);
    QProcess process;
    process.start(program, {"--port", device->portName(), "--connect"});
    QVERIFY(process.waitForStarted());
    // Waits for the endpoint, or for an early exit if the program ends first.
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(path) || process.state() == QProcess::NotRunning; }, 15000));
    // ver on the wire means the firmware has been asked for, so the refused-firmware box may be
    // open when the signal arrives.
    QVERIFY(QTest::qWaitFor([&] { return device->received().contains("ver\r"); }, 15000));
    QTest::qWait(500);
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000));
    // NormalExit shows the program handled the signal and exited with its own code, rather than
    // being killed by it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), status);
    // The endpoint's file is gone after any of these ways of ending.
    QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
    QFile::remove(path);
}

// The refused firmware ends the process from the reply handling, not from
// the window's close: the endpoint goes all the same.
void tst_Control::endpointGoesWithRefusedFirmware()
{
    device = std::make_unique<PtyDevice>();
    const QString path = control::endpointPath(qEnvironmentVariable("XDG_RUNTIME_DIR"), device->portName());
    panel = std::make_unique<Panel>();
    server = std::make_unique<ControlServer>(panel->get());
    ModalAnswerer answerer;
    // A click closes the box, and the panel then ends the process from its reply handling.
    answerer.start({ModalAnswerer::click()});   // "Please update the firmware!"
    DeviceOptions old;
    old.firmware = QStringLiteral("1.0.0");
    device->attachDevice(old);
    (*panel)->setPreferredPort(device->portName());
    panel->showAndApply();
    // The exit is recorded with status 0 through Panel's handler, so the test process goes on.
    QTRY_COMPARE_WITH_TIMEOUT(panel->exits, QList<int>{0}, 10000);
    QVERIFY(!QFileInfo::exists(path));
}

// The child of ownerOnly(): tries the endpoint and says what happened.
static int tryConnect(int argc, char *argv[])
{
    // A plain QCoreApplication, since this role needs no window system.
    QCoreApplication app(argc, argv);
    QLocalSocket socket;
    // The socket path is the last argument, the way ownerOnly() starts this binary.
    socket.connectToServer(app.arguments().last());
    const bool connected = socket.waitForConnected(3000);
    std::printf("%s\n", connected ? "connected" : qPrintable(QStringLiteral("refused: ") + socket.errorString()));
    // The exit code is always 0; the parent reads the result from standard output.
    return 0;
}

int main(int argc, char *argv[])
{
    // The argument is checked before any application object exists, so the connecting child never
    // prepares the window system.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], connectArgument) == 0)
            return tryConnect(argc, argv);
    }
    // Without the argument, the binary runs the tests in a QApplication, since the panel needs
    // widgets.
    QApplication app(argc, argv);
    tst_Control test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_control.moc"
