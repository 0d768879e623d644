// vx40-bench: the measurements behind bench/run, one per sub-command. Each
// prints "key value" lines on standard output for the script to tabulate.
//
//   vx40-bench replies [--seconds S]   reply recognition and window handling, chunks/s
//   vx40-bench apply [--runs N]        Apply clicked -> lens controls enabled, in-process
//   vx40-bench startup --panel PATH [--runs N]
//                                      panel process start -> first byte at the device
//   vx40-bench waits [--seconds S]     CPU of busy-wait waits against link::waitEvents
//   vx40-bench cpu PID                 CPU seconds another process has used so far
//   vx40-bench qt                      the Qt version in use
//   vx40-bench control --endpoint PATH [--requests N]
//                                      "status" round trips through a running panel's endpoint
//   vx40-bench vx40ctl --program PATH [--runs N]
//                                      start to exit of "vx40ctl status" against a running panel
//   vx40-bench moves endpoint|indi|direct [options] --low L --high H [--runs N]
//                                      focus moves of 1 step and over the full range L..H, from
//                                      the request to the device's report of the target:
//                                      endpoint --endpoint PATH (the panel's control endpoint),
//                                      indi --port P --setprop PATH --eval PATH (indiserver, from
//                                      indi_setprop's start to indi_eval seeing Ok at the target),
//                                      direct --program PATH --device PTY (vx40ctl --port, start
//                                      to exit, handshake included; "status" alone for comparison)
//   vx40-bench flood --endpoint PATH --pid PID [--requests N] [--id-bytes B]
//                                      one client writing jogs without waiting: replies, busy
//                                      refusals and the panel's memory
//   vx40-bench stuck --endpoint PATH   how long a client silent mid-line stays connected
#include "benchkit.h"
#include "link/protocol.h"
#include "link/wire.h"
#include "panel.h"
#include "ptydevice.h"
#include "sim/ptyport.h"
#include "sim/vx40device.h"
#include "testsettings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTime>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void print(const char *key, double value)
{
    std::printf("%s %.6g\n", key, value);
    std::fflush(stdout);
}

void print(const QString &key, double value)
{
    print(qPrintable(key), value);
}

QString optionText(const QStringList &args, const QString &name)
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

// --- replies ----------------------------------------------------------------

struct Chunk {
    const char *name;
    QByteArray bytes;
};

const std::vector<Chunk> &typicalChunks()
{
    static const std::vector<Chunk> chunks{
        {"ping", "zRange=18,55\r\nfRange=0,1000\r\naRange=3.5,22.0\r\nCurrent=18,500,3.5\r\n"},
        {"version", "ZEKA VX-40=2.0.3 \r\n"},
        {"focus", "Focus=900\r\n"},
    };
    return chunks;
}

// Calls work() in batches for about roundMs, five rounds; the median round
// in calls per second.
double callsPerSecond(const std::function<void()> &work, int roundMs)
{
    int batch = 1;
    QElapsedTimer clock;
    for (;;) {   // a batch of at least 20 ms keeps the clock out of the figure
        clock.start();
        for (int i = 0; i < batch; ++i)
            work();
        if (clock.nsecsElapsed() > 20'000'000 || batch > (1 << 24))
            break;
        batch *= 2;
    }
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        qint64 calls = 0;
        clock.start();
        while (clock.elapsed() < roundMs) {
            for (int i = 0; i < batch; ++i)
                work();
            calls += batch;
        }
        rounds.push_back(double(calls) / (double(clock.nsecsElapsed()) / 1e9));
    }
    return median(rounds);
}

int replies(const QStringList &args)
{
    const int roundMs = int(bench::optionValue(args, QStringLiteral("--seconds"), 1.0) * 1000 / 5);
    for (const Chunk &chunk : typicalChunks()) {
        const QString text = QString::fromUtf8(chunk.bytes);
        int matched = 0;
        const double rate = callsPerSecond([&] {
            const protocol::ReplyFacts facts = protocol::recognise(text);
            matched += facts.zoomRange.has_value() + facts.version.has_value() + facts.focus.has_value();
        }, roundMs);
        if (matched == 0)
            return 1;   // the chunk is not what the benchmark claims it is
        print(QStringLiteral("bytes.%1").arg(QLatin1String(chunk.name)), chunk.bytes.size());
        print(QStringLiteral("recognise.%1").arg(QLatin1String(chunk.name)), rate);
    }

    // The whole reply handling of a window that is not shown (no painting):
    // recognition plus the lens state and widget updates, waits skipped.
    TestSettings settings;
    Panel panel;
    link::setWaitsSkipped(true);
    for (const Chunk &chunk : typicalChunks())
        panel->handleReply(chunk.bytes);   // the first version line starts the keep-alive thread
    for (const Chunk &chunk : typicalChunks()) {
        const double rate = callsPerSecond([&] { panel->handleReply(chunk.bytes); }, roundMs);
        print(QStringLiteral("window.%1").arg(QLatin1String(chunk.name)), rate);
    }
    link::setWaitsSkipped(false);
    return panel.exits.isEmpty() ? 0 : 1;
}

// --- apply ------------------------------------------------------------------

// Notes the moment a widget becomes enabled.
class EnabledWatch : public QObject
{
public:
    EnabledWatch(QWidget *widget, const QElapsedTimer &clock)
        : w(widget), c(clock)
    {
        w->installEventFilter(this);
    }
    qint64 enabledAtNs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == w && event->type() == QEvent::EnabledChange && w->isEnabled() && enabledAtNs < 0)
            enabledAtNs = c.nsecsElapsed();
        return false;
    }

private:
    QWidget *w;
    const QElapsedTimer &c;
};

int apply(const QStringList &args)
{
    const int runs = int(bench::optionValue(args, QStringLiteral("--runs"), 7));
    TestSettings settings;
    std::vector<double> total, toVersionQuery, versionToEnabled;
    for (int run = 0; run < runs; ++run) {
        PtyDevice device;
        if (!device.isOpen()) {
            std::fprintf(stderr, "vx40-bench: %s\n", qPrintable(device.errorString()));
            return 1;
        }
        device.attachDevice();
        Panel panel(device.portName());
        panel->show();
        bench::pause(300);   // the port dialog is up and the window idle

        QElapsedTimer clock;
        qint64 versionQueryNs = -1;
        QObject::connect(&device, &PtyDevice::bytesReceived, &device, [&] {
            if (versionQueryNs < 0 && device.received().contains("ver\r"))
                versionQueryNs = clock.nsecsElapsed();
        });
        EnabledWatch watch(panel.find("irisSlider"), clock);
        clock.start();
        panel.find<QAbstractButton>("applyButton")->click();
        if (!bench::waitFor([&] { return watch.enabledAtNs >= 0; }, 8000)) {
            std::fprintf(stderr, "vx40-bench: the link did not come up (run %d)\n", run + 1);
            return 1;
        }
        total.push_back(watch.enabledAtNs / 1e6);
        toVersionQuery.push_back(versionQueryNs / 1e6);
        versionToEnabled.push_back((watch.enabledAtNs - versionQueryNs) / 1e6);
        print(QStringLiteral("apply.run%1_ms").arg(run + 1), watch.enabledAtNs / 1e6);
    }
    print("apply.median_ms", median(total));
    print("apply.min_ms", *std::min_element(total.begin(), total.end()));
    print("apply.max_ms", *std::max_element(total.begin(), total.end()));
    print("apply.to_version_query_median_ms", median(toVersionQuery));
    print("apply.version_query_to_enabled_median_ms", median(versionToEnabled));
    print("apply.runs", runs);
    return 0;
}

// --- startup ----------------------------------------------------------------

int startup(const QStringList &args)
{
    const int runs = int(bench::optionValue(args, QStringLiteral("--runs"), 7));
    const QString panelPath = optionText(args, QStringLiteral("--panel"));
    if (panelPath.isEmpty()) {
        std::fprintf(stderr, "vx40-bench startup: --panel PATH is needed\n");
        return 2;
    }
    QTemporaryDir config;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    std::vector<double> firstByte, started;
    for (int run = 0; run < runs; ++run) {
        PtyPort port;
        if (!port.open()) {
            std::fprintf(stderr, "vx40-bench: %s\n", qPrintable(port.errorString()));
            return 1;
        }
        Vx40Device device;
        QObject::connect(&device, &Vx40Device::transmit, &port, &PtyPort::write);

        QElapsedTimer clock;
        qint64 firstByteNs = -1;
        qint64 startedNs = -1;
        QObject::connect(&port, &PtyPort::bytesReceived, &device, [&](const QByteArray &bytes) {
            if (firstByteNs < 0)
                firstByteNs = clock.nsecsElapsed();
            device.receive(bytes);
        });
        QProcess panel;
        panel.setProcessEnvironment(environment);
        panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        panel.setStandardOutputFile(QProcess::nullDevice());
        QObject::connect(&panel, &QProcess::started, [&] { startedNs = clock.nsecsElapsed(); });
        clock.start();
        panel.start(panelPath, {QStringLiteral("--port"), port.slavePath(), QStringLiteral("--connect")});
        const bool seen = bench::waitFor([&] { return firstByteNs >= 0; }, 10000);
        panel.kill();
        panel.waitForFinished(5000);
        if (!seen) {
            std::fprintf(stderr, "vx40-bench: the panel never wrote to its port (run %d)\n", run + 1);
            return 1;
        }
        firstByte.push_back(firstByteNs / 1e6);
        started.push_back(startedNs / 1e6);
        print(QStringLiteral("startup.run%1_ms").arg(run + 1), firstByteNs / 1e6);
    }
    print("startup.first_byte_median_ms", median(firstByte));
    print("startup.first_byte_min_ms", *std::min_element(firstByte.begin(), firstByte.end()));
    print("startup.first_byte_max_ms", *std::max_element(firstByte.begin(), firstByte.end()));
    print("startup.exec_median_ms", median(started));
    print("startup.runs", runs);
    return 0;
}

// --- waits ------------------------------------------------------------------

// A wait the way the first design of the panel waited: spinning the event
// loop until the wall clock passes the deadline.
void busyWait(int ms)
{
    const QTime deadline = QTime::currentTime().addMSecs(ms);
    while (QTime::currentTime() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// CPU seconds per minute of `seconds` of the panel's pattern: a wait of
// waitMs every periodMs, the rest of the period idle in the event loop.
double cpuPerMinute(double seconds, int waitMs, int periodMs, const std::function<void(int)> &wait)
{
    QElapsedTimer clock;
    const double cpuBefore = bench::cpuSeconds();
    clock.start();
    while (clock.elapsed() < qint64(seconds * 1000)) {
        const qint64 periodStart = clock.elapsed();
        wait(waitMs);
        const qint64 rest = periodMs - (clock.elapsed() - periodStart);
        if (rest > 0)
            link::waitEvents(int(rest));
    }
    const double wall = clock.nsecsElapsed() / 1e9;
    return (bench::cpuSeconds() - cpuBefore) / wall * 60.0;
}

int waits(const QStringList &args)
{
    const double seconds = bench::optionValue(args, QStringLiteral("--seconds"), 10.0);
    const auto events = [](int ms) { link::waitEvents(ms); };
    // Back to back: nothing but 100 ms waits.
    print("waits.busy_continuous_cpu_s_per_min", cpuPerMinute(seconds, 100, 100, busyWait));
    print("waits.events_continuous_cpu_s_per_min", cpuPerMinute(seconds, 100, 100, events));
    // The connected idle panel's share: a 100 ms wait after each ping answer, every 800 ms.
    print("waits.busy_idle_share_cpu_s_per_min", cpuPerMinute(seconds, 100, 800, busyWait));
    print("waits.events_idle_share_cpu_s_per_min", cpuPerMinute(seconds, 100, 800, events));
    print("waits.seconds", seconds);
    return 0;
}

// --- control endpoint -------------------------------------------------------

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[i];
}

// One client, one "status" request at a time, as a script polling the panel.
int controlRoundTrips(const QStringList &args)
{
    const int requests = int(bench::optionValue(args, QStringLiteral("--requests"), 2000));
    QLocalSocket socket;
    socket.connectToServer(optionText(args, QStringLiteral("--endpoint")));
    if (!socket.waitForConnected(3000))
        return 1;
    const QByteArray request("{\"command\":\"status\"}\n");
    std::vector<double> ms;
    ms.reserve(size_t(requests));
    for (int i = 0; i < requests; ++i) {
        QElapsedTimer clock;
        clock.start();
        socket.write(request);
        socket.flush();
        while (!socket.canReadLine()) {
            if (!socket.waitForReadyRead(5000))
                return 1;
        }
        if (!socket.readLine().contains("\"ok\":true"))
            return 1;
        ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    print("control.requests", requests);
    print("control.median_ms", median(ms));
    print("control.p99_ms", percentile(ms, 99.0));
    print("control.max_ms", *std::max_element(ms.begin(), ms.end()));
    return 0;
}

int vx40ctlRuns(const QStringList &args)
{
    const int runs = int(bench::optionValue(args, QStringLiteral("--runs"), 7));
    const QString program = optionText(args, QStringLiteral("--program"));
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        process.start(program, {QStringLiteral("status")});
        if (!process.waitForFinished(10000) || process.exitCode() != 0)
            return 1;
        ms.push_back(clock.nsecsElapsed() / 1e6);
    }
    print("vx40ctl.runs", runs);
    print("vx40ctl.median_ms", median(ms));
    print("vx40ctl.min_ms", *std::min_element(ms.begin(), ms.end()));
    print("vx40ctl.max_ms", *std::max_element(ms.begin(), ms.end()));
    return 0;
}

// --- focus moves through the three faces ------------------------------------

// One move to target, timed from the request to the report of the target.
using Move = std::function<double(int target)>;

// From low, runs times: low -> high (the full range), high -> high - 1 (one
// step), back to low untimed.
int timeMoves(const QString &face, const QStringList &args, const Move &move)
{
    const int runs = int(bench::optionValue(args, QStringLiteral("--runs"), 5));
    const int low = int(bench::optionValue(args, QStringLiteral("--low"), 0));
    const int high = int(bench::optionValue(args, QStringLiteral("--high"), 1000));
    std::vector<double> full;
    std::vector<double> step;
    if (move(low) < 0)
        return 1;
    for (int i = 0; i < runs; ++i) {
        const double f = move(high);
        const double s = move(high - 1);
        if (f < 0 || s < 0 || move(low) < 0)
            return 1;
        full.push_back(f);
        step.push_back(s);
    }
    print(QStringLiteral("moves.%1.runs").arg(face), runs);
    print(QStringLiteral("moves.%1.step_median_ms").arg(face), median(step));
    print(QStringLiteral("moves.%1.step_max_ms").arg(face), *std::max_element(step.begin(), step.end()));
    print(QStringLiteral("moves.%1.full_median_ms").arg(face), median(full));
    print(QStringLiteral("moves.%1.full_max_ms").arg(face), *std::max_element(full.begin(), full.end()));
    return 0;
}

int moves(const QStringList &args)
{
    const QString face = args.value(0);
    if (face == QLatin1String("endpoint")) {
        QLocalSocket socket;
        socket.connectToServer(optionText(args, QStringLiteral("--endpoint")));
        if (!socket.waitForConnected(3000))
            return 1;
        return timeMoves(face, args, [&socket](int target) {
            QElapsedTimer clock;
            clock.start();
            socket.write(QStringLiteral("{\"command\":\"focus\",\"position\":%1,\"wait\":true,\"timeout\":20}\n")
                             .arg(target).toLatin1());
            socket.flush();
            while (!socket.canReadLine()) {
                if (!socket.waitForReadyRead(30000))
                    return -1.0;
            }
            return socket.readLine().contains("\"ok\":true") ? clock.nsecsElapsed() / 1e6 : -1.0;
        });
    }
    if (face == QLatin1String("indi")) {
        const QString port = optionText(args, QStringLiteral("--port"));
        const QString setprop = optionText(args, QStringLiteral("--setprop"));
        const QString eval = optionText(args, QStringLiteral("--eval"));
        const QStringList host{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port};
        return timeMoves(face, args, [&](int target) {
            // The watcher is connected and has seen the old position before
            // the clock starts, as a client such as Ekos is.
            QProcess watcher;
            watcher.start(eval, host + QStringList{QStringLiteral("-t"), QStringLiteral("30"), QStringLiteral("-w"),
                                                   QStringLiteral("\"VX-40.ABS_FOCUS_POSITION._STATE\"==1 && "
                                                                  "\"VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION\"==%1")
                                                       .arg(target)});
            if (!watcher.waitForStarted())
                return -1.0;
            QThread::msleep(300);
            QElapsedTimer clock;
            clock.start();
            const int set = QProcess::execute(setprop, host + QStringList{
                QStringLiteral("VX-40.ABS_FOCUS_POSITION.FOCUS_ABSOLUTE_POSITION=%1").arg(target)});
            if (set != 0 || !watcher.waitForFinished(30000) || watcher.exitCode() != 0)
                return -1.0;
            return clock.nsecsElapsed() / 1e6;
        });
    }
    if (face == QLatin1String("direct")) {
        const QString program = optionText(args, QStringLiteral("--program"));
        const QString device = optionText(args, QStringLiteral("--device"));
        const auto timed = [&](const QStringList &command) {
            QElapsedTimer clock;
            clock.start();
            return QProcess::execute(program, QStringList{QStringLiteral("--port"), device} + command) == 0
                ? clock.nsecsElapsed() / 1e6 : -1.0;
        };
        std::vector<double> status;
        for (int i = 0; i < 3; ++i)
            status.push_back(timed({QStringLiteral("status")}));
        if (*std::min_element(status.begin(), status.end()) < 0)
            return 1;
        print("moves.direct.status_median_ms", median(status));
        return timeMoves(face, args, [&](int target) {
            return timed({QStringLiteral("focus"), QString::number(target), QStringLiteral("--wait"),
                          QStringLiteral("--timeout"), QStringLiteral("20")});
        });
    }
    return 2;
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM").
double procKib(qint64 pid, const char *key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').value(0).toDouble();
    }
    return -1;
}

// One client writes requests as fast as the panel takes them, with a long
// id each, and reads the replies meanwhile: what the panel does with a
// writer that does not wait, and what it costs in memory.
int controlFlood(const QStringList &args)
{
    const int requests = int(bench::optionValue(args, QStringLiteral("--requests"), 20000));
    const int idBytes = int(bench::optionValue(args, QStringLiteral("--id-bytes"), 3000));
    const qint64 pid = qint64(bench::optionValue(args, QStringLiteral("--pid"), 0));
    QLocalSocket socket;
    socket.connectToServer(optionText(args, QStringLiteral("--endpoint")));
    if (!socket.waitForConnected(3000))
        return 1;
    const double rssBefore = procKib(pid, "VmRSS:");
    const QByteArray id(idBytes, 'x');
    int sent = 0;
    int ok = 0;
    int busy = 0;
    int other = 0;
    QElapsedTimer clock;
    clock.start();
    while (ok + busy + other < requests && clock.elapsed() < 300000) {
        while (sent < requests && socket.bytesToWrite() < 65536) {
            socket.write(R"({"command":"jog","axis":"iris","steps":)" + QByteArray(sent % 2 ? "-1" : "1")
                         + R"(,"id":")" + id + QByteArray::number(sent) + "\"}\n");
            ++sent;
        }
        socket.waitForBytesWritten(10);
        socket.waitForReadyRead(10);
        while (socket.canReadLine()) {
            const QByteArray line = socket.readLine();
            if (line.contains("\"ok\":true"))
                ++ok;
            else if (line.contains("\"error\":\"busy\""))
                ++busy;
            else
                ++other;
        }
        if (socket.state() != QLocalSocket::ConnectedState)
            break;
    }
    print("flood.requests", requests);
    print("flood.id_bytes", idBytes);
    print("flood.seconds", clock.nsecsElapsed() / 1e9);
    print("flood.done", ok);
    print("flood.busy", busy);
    print("flood.other", other);
    print("flood.rss_before_kib", rssBefore);
    print("flood.rss_after_kib", procKib(pid, "VmRSS:"));
    print("flood.hwm_kib", procKib(pid, "VmHWM:"));
    return ok + busy + other == requests ? 0 : 1;
}

// A client that stops in the middle of a line: how long until the panel
// lets it go.
int controlStuck(const QStringList &args)
{
    QLocalSocket socket;
    socket.connectToServer(optionText(args, QStringLiteral("--endpoint")));
    if (!socket.waitForConnected(3000))
        return 1;
    QElapsedTimer clock;
    socket.write("{\"command\":\"sta");
    socket.flush();
    clock.start();
    while (socket.state() == QLocalSocket::ConnectedState && clock.elapsed() < 60000)
        socket.waitForReadyRead(100);
    print("stuck.dropped_after_ms", double(clock.elapsed()));
    return socket.state() == QLocalSocket::ConnectedState ? 1 : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (command == QLatin1String("replies"))
        return replies(args);
    if (command == QLatin1String("apply"))
        return apply(args);
    if (command == QLatin1String("startup"))
        return startup(args);
    if (command == QLatin1String("waits"))
        return waits(args);
    if (command == QLatin1String("control"))
        return controlRoundTrips(args);
    if (command == QLatin1String("vx40ctl"))
        return vx40ctlRuns(args);
    if (command == QLatin1String("moves"))
        return moves(args);
    if (command == QLatin1String("flood"))
        return controlFlood(args);
    if (command == QLatin1String("stuck"))
        return controlStuck(args);
    if (command == QLatin1String("cpu")) {
        // The kernel's own run-time sum, in ns: far finer than the clock
        // ticks of /proc/PID/stat.
        clockid_t clock{};
        timespec t{};
        const pid_t pid = pid_t(args.value(0).toLongLong());
        if (pid <= 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0)
            return 1;
        std::printf("cpu.seconds %.9f\n", double(t.tv_sec) + double(t.tv_nsec) / 1e9);
        return 0;
    }
    if (command == QLatin1String("qt")) {
        std::printf("qt.version %s\n", qVersion());
        return 0;
    }
    std::fprintf(stderr, "usage: vx40-bench replies|apply|startup|waits|control|vx40ctl|moves|flood|stuck|cpu|qt [options]\n");
    return 2;
}
