// vx40-soak: the panel against a misbehaving VX-40 for a long while.
//
//   vx40-soak --seconds S
//
// The program owns both ends: a main window (through the test fixture Panel)
// and a simulated VX-40 on a real pseudo-terminal. It cycles through faults
// of the line - floods of reports, random bytes, endless lines, a silent
// device, a slow line, an unplug with a reconnect on a new port - and after
// each one checks that the panel is alive and still responsive: the device
// hears a fresh "ping", a fresh "Zoom=" reaches the zoom field, and the lens
// controls are enabled. It ends with memory, CPU and ping counts, and a
// non-zero status if any fault left the panel unresponsive.
#include "benchkit.h"
#include "link/settingsdialog.h"
#include "modalanswerer.h"
#include "panel.h"
#include "sim/ptyport.h"
#include "sim/vx40device.h"
#include "testsettings.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace {

// --- the process --------------------------------------------------------------

// A "VmRSS:"-style field of /proc/self/status, in KiB.
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray name(field);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

double mib(qint64 kb)
{
    return double(kb) / 1024.0;
}

// The longest time the event loop went without turning, from a 10 ms timer.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 gap = clock.restart();
            longest = qMax(longest, gap);
        });
        clock.start();
        timer.start(10);
    }
    qint64 takeLongest()
    {
        const qint64 l = longest;
        longest = 0;
        return l;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 longest = 0;
};

// --- the device and its line ---------------------------------------------------

// A simulated VX-40 behind a pseudo-terminal that can be unplugged and
// plugged in again on a new one, with the counters of the run.
class Line : public QObject
{
public:
    Line()
    {
        device = new Vx40Device(DeviceOptions(), this);
        connect(device, &Vx40Device::transmit, this, [this](const QByteArray &bytes) {
            rangeReports += bytes.count("zRange=");
            if (port)
                port->write(bytes);
        });
    }

    // A new pseudo-terminal, opened while the old one still holds its
    // number, so that the device comes back under another name.
    bool prepareNewPort()
    {
        spare = new PtyPort(this);
        if (spare->open())
            return true;
        std::fprintf(stderr, "vx40-soak: %s\n", qPrintable(spare->errorString()));
        delete spare;
        return false;
    }

    // The device on the port prepared before, or on a new one.
    bool plugIn()
    {
        if (!spare && !prepareNewPort())
            return false;
        port = spare;
        spare = nullptr;
        tail.clear();
        connect(port, &PtyPort::bytesReceived, this, [this](const QByteArray &bytes) {
            const QByteArray joined = tail + bytes;   // a "ping\r" split over two reads
            pings += joined.count("ping\r");
            tail = joined.right(4);
            device->receive(bytes);
        });
        return true;
    }

    void unplug()
    {
        if (!port)
            return;
        port->unplug();
        port->deleteLater();
        port = nullptr;
    }

    QString portName() const { return port ? port->slavePath() : QString(); }
    void raw(const QByteArray &bytes)
    {
        if (port)
            port->write(bytes);
    }

    Vx40Device *device = nullptr;
    QPointer<PtyPort> port;
    qint64 pings = 0;          // "ping\r" heard by the device
    qint64 rangeReports = 0;   // "zRange=" reports the device sent, its answers to pings

private:
    QByteArray tail;
    QPointer<PtyPort> spare;
};

// --- the faults ----------------------------------------------------------------

struct Fault {
    const char *name;
    int expectedMs;   // roughly, for fitting the run into its time
    std::function<bool()> run;   // false: could not even be applied
    int recoveryMs = 5000;
};

struct Outcome {
    int runs = 0;
    int alive = 0;
    int responsive = 0;
    qint64 worstRecoveryMs = 0;
    qint64 longestStallMs = 0;
    int boxes = 0;
};

class Soak
{
public:
    Soak(Line &l, Panel &p)
        : line(l), panel(p)
    {
    }

    std::vector<Fault> faults()
    {
        return {
            {"flood", 3500, [this] { return flood(3000); }},
            {"random bytes", 3500, [this] { return randomBytes(3000); }},
            {"endless line", 1500, [this] { return endlessLine(); }},
            {"silent spell", 4500, [this] { return silentSpell(4000); }},
            {"slow trickle", 5500, [this] { return trickle(5000, 5); }},
            {"unplug + reconnect", 4000, [this] { return unplugAndReconnect(); }, 10000},
        };
    }

    // Reports "Focus=n" every 2 ms, back to back on the line, far faster than
    // the 100 ms wait each report starts in the panel.
    bool flood(int ms)
    {
        line.port->setPacketGap(-1);
        int n = 0;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            line.raw("Focus=" + QByteArray::number(n++ % 1001) + "\r\n");
        });
        // The panel shows some of them: the flood reaches it.
        QList<int> shown;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            if (!shown.contains(panel->currentFocus))
                shown << panel->currentFocus;
        });
        timer.start(2);
        look.start(50);
        bench::pause(ms);
        timer.stop();
        look.stop();
        line.port->setPacketGap(10);
        detail = QStringLiteral("%1 reports sent, %2 focus values shown").arg(n).arg(shown.size());
        return true;
    }

    // 256 random bytes every 20 ms, line ends and all.
    bool randomBytes(int ms)
    {
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            QByteArray bytes(256, '\0');
            for (char &c : bytes)
                c = char(random.bounded(256));
            line.raw(bytes);
        });
        timer.start(20);
        bench::pause(ms);
        detail = QStringLiteral("%1 KiB").arg(ms / 20 * 256 / 1024);
        return true;
    }

    // 256 KiB without a line feed: plain noise and reports ended by CR only.
    bool endlessLine()
    {
        const QByteArray noise(16 * 1024, 'x');
        QByteArray crOnly;
        while (crOnly.size() < 16 * 1024)
            crOnly += "Zoom=33\r";
        for (int i = 0; i < 16; ++i)
            line.raw(i % 2 ? crOnly : noise);
        const bool drained = bench::waitFor([this] { return line.port->pendingWrites() == 0; }, 10000);
        line.raw("\r\n");
        detail = QStringLiteral("256 KiB, no line feed");
        return drained;
    }

    bool silentSpell(int ms)
    {
        const qint64 pingsBefore = line.pings;
        line.device->setSilent(true);
        bench::pause(ms);
        line.device->setSilent(false);
        detail = QStringLiteral("%1 pings unanswered").arg(line.pings - pingsBefore);
        return true;
    }

    bool trickle(int ms, int perByteMs)
    {
        line.port->setTrickleDelay(perByteMs);
        bench::pause(ms);
        line.port->setTrickleDelay(0);
        detail = QStringLiteral("%1 ms per byte").arg(perByteMs);
        return true;
    }

    // The device vanishes; a second later it is back on a new port, which
    // the operator picks in "Connect to..." and applies.
    bool unplugAndReconnect()
    {
        const QString oldPort = line.portName();
        if (!line.prepareNewPort())
            return false;
        line.unplug();
        if (!bench::waitFor([this] { return !panel->port()->isOpen(); }, 3000)) {
            std::printf("    the panel kept its port open after the unplug\n");
            return false;
        }
        bench::pause(1000);
        const QString status = panel->statusBar()->currentMessage();
        const bool controlsOff = !panel.enabled("irisSlider");
        if (!line.plugIn())
            return false;
        // The device is back on a new port, which the system now lists;
        // "Connect to..." offers it.
        const QString newPort = line.portName();
        panel->portSelection()->setPortSource([newPort] { return QStringList{newPort}; });
        panel.find<QAction>("actionSetIP")->trigger();
        auto *list = panel.find<QComboBox>("serialPortInfoListBox");
        list->setCurrentIndex(list->findText(newPort));
        panel.find<QAbstractButton>("applyButton")->click();
        detail = QStringLiteral("%1 -> %2; while away: controls %3, status \"%4\"")
                     .arg(oldPort, line.portName(), controlsOff ? QStringLiteral("disabled") : QStringLiteral("ENABLED"),
                          status);
        return true;
    }

    // A fresh ping heard, a fresh zoom shown and the controls enabled.
    bool responsive(int timeoutMs, qint64 &recoveryMs)
    {
        QElapsedTimer clock;
        clock.start();
        const qint64 pingsBefore = line.pings;
        int zoom = 19 + (++zoomTurn * 7) % 36;
        if (zoom == panel->currentZoom || zoom == line.device->zoom())
            zoom = zoom == 54 ? 19 : zoom + 1;
        line.device->setZoom(zoom);
        const QString shown = QString::number(zoom);
        const bool ok = bench::waitFor([&] {
            return line.pings > pingsBefore && panel.text("zoomVal") == shown && panel.enabled("irisSlider");
        }, timeoutMs);
        recoveryMs = clock.elapsed();
        if (!ok) {
            std::printf("    not responsive: pings heard %s, zoom field \"%s\" (sent %d), controls %s\n",
                        line.pings > pingsBefore ? "yes" : "no", qPrintable(panel.text("zoomVal")), zoom,
                        panel.enabled("irisSlider") ? "enabled" : "disabled");
        }
        return ok;
    }

    bool alive() const
    {
        return panel.exits.isEmpty() && panel->isVisible();
    }

    QString detail;   // what the last fault did, for the log

private:
    Line &line;
    Panel &panel;
    QRandomGenerator random{40};
    int zoomTurn = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const double seconds = bench::optionValue(QCoreApplication::arguments(), QStringLiteral("--seconds"), 600);
    TestSettings settings;

    Line line;
    if (!line.plugIn())
        return 1;
    Panel panel(line.portName());
    ModalAnswerer answerer;   // closes every message box (its Escape button) and notes it
    answerer.start({});
    panel.showAndApply();
    if (!bench::waitFor([&] { return panel->keepAlive() && panel.enabled("irisSlider"); }, 8000)) {
        std::fprintf(stderr, "vx40-soak: the panel did not connect\n");
        return 1;
    }
    bench::pause(1500);   // past the handshake's name and lens queries

    QElapsedTimer clock;
    clock.start();
    const double cpuStart = bench::cpuSeconds();
    const qint64 rssStart = statusKb("VmRSS:");
    const qint64 pingsStart = line.pings;
    const qint64 rangesStart = line.rangeReports;
    std::printf("soak: %.0f s of faults; panel connected on %s, VmRSS %.1f MiB\n", seconds,
                qPrintable(line.portName()), mib(rssStart));
    std::fflush(stdout);

    Soak soak(line, panel);
    const std::vector<Fault> faults = soak.faults();
    std::map<QString, Outcome> outcomes;
    StallMeter stalls;
    bool allResponsive = true;
    int cycles = 0;
    size_t next = 0;
    for (;;) {
        const Fault &fault = faults[next];
        // One full cycle whatever the time, then as many faults as fit.
        if (cycles > 0 && clock.elapsed() + fault.expectedMs + 2000 > qint64(seconds * 1000))
            break;

        const int boxesBefore = answerer.unexpected().size();
        soak.detail.clear();
        stalls.takeLongest();
        const bool applied = fault.run();
        qint64 recoveryMs = 0;
        const bool responsive = applied && soak.responsive(fault.recoveryMs, recoveryMs);
        const bool alive = soak.alive();
        const qint64 stall = stalls.takeLongest();
        const int boxes = answerer.unexpected().size() - boxesBefore;

        Outcome &o = outcomes[QLatin1String(fault.name)];
        ++o.runs;
        o.alive += alive;
        o.responsive += responsive;
        o.worstRecoveryMs = qMax(o.worstRecoveryMs, recoveryMs);
        o.longestStallMs = qMax(o.longestStallMs, stall);
        o.boxes += boxes;
        allResponsive = allResponsive && responsive && alive;

        std::printf("[%6.1f s] %-18s alive %-3s responsive %-3s recovered in %5lld ms, longest stall %4lld ms, "
                    "boxes %d, VmRSS %.1f MiB (%s)\n",
                    clock.elapsed() / 1000.0, fault.name, alive ? "yes" : "no", responsive ? "yes" : "no",
                    static_cast<long long>(recoveryMs), static_cast<long long>(stall), boxes,
                    mib(statusKb("VmRSS:")), qPrintable(soak.detail));
        std::fflush(stdout);
        if (!alive)
            break;   // nothing more to learn from a window that is gone

        line.device->clearCommands();   // the model's command log would grow for hours
        bench::pause(1000);
        next = (next + 1) % faults.size();
        if (next == 0)
            ++cycles;
    }

    const double cpu = bench::cpuSeconds() - cpuStart;
    const double wall = clock.elapsed() / 1000.0;
    std::printf("\nfault                runs  alive  responsive  worst recovery  longest stall  message boxes\n");
    for (const Fault &fault : faults) {
        const auto it = outcomes.find(QLatin1String(fault.name));
        if (it == outcomes.end())
            continue;
        const Outcome &o = it->second;
        std::printf("%-20s %4d  %-5s  %-10s  %9lld ms  %10lld ms  %d\n", fault.name, o.runs,
                    o.alive == o.runs ? "yes" : "NO", o.responsive == o.runs ? "yes" : "NO",
                    static_cast<long long>(o.worstRecoveryMs), static_cast<long long>(o.longestStallMs), o.boxes);
    }
    const QStringList boxes = answerer.unexpected();
    QStringList kinds;
    for (const QString &box : boxes) {
        if (!kinds.contains(box))
            kinds << box;
    }
    for (const QString &kind : kinds)
        std::printf("message box x%lld: %s\n", static_cast<long long>(boxes.count(kind)), qPrintable(kind));
    std::printf("\nduration: %.1f s, %d full cycles of %zu faults\n", wall, cycles, faults.size());
    std::printf("memory: VmRSS %.1f MiB at the start, %.1f MiB at the end; peak VmHWM %.1f MiB\n", mib(rssStart),
                mib(statusKb("VmRSS:")), mib(statusKb("VmHWM:")));
    std::printf("CPU: %.2f s in %.1f s (%.2f CPU s/min), panel and simulated device together\n", cpu, wall,
                cpu / wall * 60.0);
    std::printf("pings: %lld heard by the device, %lld answered with a range report\n",
                static_cast<long long>(line.pings - pingsStart),
                static_cast<long long>(line.rangeReports - rangesStart));
    std::printf("RESULT: %s\n", allResponsive ? "PASS (alive and responsive after every fault)"
                                              : "FAIL (see the faults above)");
    return allResponsive ? 0 : 1;
}
