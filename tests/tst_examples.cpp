// The README's scripting section and CONTROL.md's example, run as a new
// user pastes them: every fenced block as it stands, from the top of the
// clone, with build/bin where the README says. Nothing is rewritten; the
// only help a block gets is a panel already running where the text before
// it says one runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Block {
    QString language;
    QString text;
};

// The fenced blocks of the part of file from heading to the next heading
// of the same level.
QList<Block> blocksOf(const QString &file, const QString &heading)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    QList<Block> blocks;
    bool inside = false;
    Block *open = nullptr;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("## ")) && !open) {
            inside = line == heading;
            continue;
        }
        if (!inside)
            continue;
        if (line.startsWith(QLatin1String("```"))) {
            if (open) {
                open = nullptr;
            } else {
                blocks.append(Block{line.mid(3).trimmed(), QString()});
                open = &blocks.last();
            }
            continue;
        }
        if (open)
            open->text += line + QLatin1Char('\n');
    }
    return blocks;
}

struct Ran {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class tst_Examples : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void scriptingBlock();
    void focusSweep();
    void controlExample();
    void python();
    void directMode();

private:
    QProcessEnvironment environment() const;
    Ran run(const QStringList &command, int timeoutMs = 600000);
    Ran shell(const QString &text) { return run({QStringLiteral("bash"), QStringLiteral("-e"), QStringLiteral("-c"), text}); }
    // scripts/run --keep in the background, as the README starts it; the
    // port of its simulated VX-40.
    QString startPanel();
    bool noEndpointLeft() const;
    // vx40ctl wait, and what it said if it failed.
    QByteArray waitForPanel(const QStringList &port = QStringList());

    QString source;
    QList<Block> readme;
    QList<Block> control;
    QTemporaryDir runtime;
    QTemporaryDir config;
    std::vector<std::unique_ptr<QProcess>> panels;
};

void tst_Examples::initTestCase()
{
    source = QStringLiteral(VX40_SOURCE_DIR);
    // The examples name build/: they are what a clone built there runs.
    if (QFileInfo(QStringLiteral(VX40_BUILD_DIR)).canonicalFilePath()
        != QFileInfo(source + QStringLiteral("/build")).canonicalFilePath())
        QSKIP("this tree is not built in build/, the folder the examples name");
    readme = blocksOf(source + QStringLiteral("/README.md"), QStringLiteral("## Scripting"));
    control = blocksOf(source + QStringLiteral("/docs/CONTROL.md"), QStringLiteral("## Example"));
    QCOMPARE(readme.size(), 4);
    QCOMPARE(control.size(), 1);
    QVERIFY(runtime.isValid() && config.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void tst_Examples::cleanup()
{
    for (auto &p : panels) {
        p->terminate();
        p->waitForFinished(30000);
    }
    panels.clear();
    QTRY_VERIFY_WITH_TIMEOUT(noEndpointLeft(), 20000);
}

// A user's shell: no display (scripts/run brings its own), the user's own
// runtime and settings folders, no test platform.
QProcessEnvironment tst_Examples::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "VX40_BUILD_DIR"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    return env;
}

Ran tst_Examples::run(const QStringList &command, int timeoutMs)
{
    QProcess process;
    process.setWorkingDirectory(source);
    process.setProcessEnvironment(environment());
    process.start(command.first(), command.mid(1));
    Ran ran;
    if (!process.waitForStarted())
        return ran;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    ran.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    ran.out = process.readAllStandardOutput();
    ran.err = process.readAllStandardError();
    return ran;
}

QString tst_Examples::startPanel()
{
    panels.push_back(std::make_unique<QProcess>());
    QProcess &p = *panels.back();
    p.setProcessChannelMode(QProcess::MergedChannels);   // what it says, errors included
    p.setWorkingDirectory(source);
    p.setProcessEnvironment(environment());
    p.start(QStringLiteral("scripts/run"), {QStringLiteral("--keep")});
    QString port;
    // Empty when it ended without starting one (its output says why).
    [[maybe_unused]] const bool started = QTest::qWaitFor([&] {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("Simulated VX-40 on (\\S+)")).match(QString::fromUtf8(p.peek(1 << 16)));
        port = m.captured(1);
        return !port.isEmpty() || p.state() == QProcess::NotRunning;
    }, 600000);
    return port;
}

QByteArray tst_Examples::waitForPanel(const QStringList &port)
{
    const Ran ran = run(QStringList{QStringLiteral("build/bin/vx40ctl")} + port
                        + QStringList{QStringLiteral("wait"), QStringLiteral("--timeout"), QStringLiteral("120")});
    if (ran.status == 0)
        return QByteArray();
    QByteArray said = "vx40ctl wait: " + ran.err;
    for (const auto &p : panels)
        said += "\nscripts/run: " + p->peek(1 << 16);
    return said.isEmpty() ? QByteArray("failed") : said;
}

bool tst_Examples::noEndpointLeft() const
{
    return QDir(runtime.path()).entryList({QStringLiteral("vx40-panel-*.sock")}, QDir::System).isEmpty();
}

// The first block starts everything it needs and ends it again.
void tst_Examples::scriptingBlock()
{
    QCOMPARE(readme.at(0).language, QStringLiteral("sh"));
    const Ran ran = shell(readme.at(0).text);
    QVERIFY2(ran.status == 0, (ran.out + ran.err).constData());
    QVERIFY2(ran.out.contains("\"connected\":true"), ran.out.constData());
    QVERIFY2(ran.out.contains("Exit status"), ran.out.constData());   // --help
    // What was set is what was stored.
    const QSettings store(config.path() + QStringLiteral("/ZEKA/VX-40.conf"), QSettings::IniFormat);
    QCOMPARE(store.value(QStringLiteral("lab")).toString(), QStringLiteral("18,700,8"));
    QTRY_VERIFY_WITH_TIMEOUT(noEndpointLeft(), 20000);
}

void tst_Examples::focusSweep()
{
    QVERIFY(!startPanel().isEmpty());
    const QByteArray failed = waitForPanel();
    QVERIFY2(failed.isEmpty(), failed.constData());
    const Ran ran = shell(readme.at(1).text);
    QVERIFY2(ran.status == 0, (ran.out + ran.err).constData());
    const Ran status = run({QStringLiteral("build/bin/vx40ctl"), QStringLiteral("status")});
    QVERIFY2(status.out.contains("\"focus\":900"), status.out.constData());
}

// CONTROL.md's example: the command after "$ " (with its continuation
// lines), and what it prints.
void tst_Examples::controlExample()
{
    QVERIFY(!startPanel().isEmpty());
    const QByteArray failed = waitForPanel();
    QVERIFY2(failed.isEmpty(), failed.constData());
    const QStringList lines = control.at(0).text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QString command;
    QByteArray expected;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("$ ")))
            command = line.mid(2) + QLatin1Char('\n');
        else if (command.endsWith(QLatin1String("\\\n")))
            command += line + QLatin1Char('\n');
        else
            expected += line.toUtf8() + '\n';
    }
    const Ran ran = shell(command);
    QVERIFY2(ran.status == 0, ran.err.constData());
    QCOMPARE(ran.out, expected);
}

// The Python example with one panel, then with two, naming the port.
void tst_Examples::python()
{
    QCOMPARE(readme.at(3).language, QStringLiteral("python"));
    QTemporaryDir scripts;
    const QString file = scripts.path() + QStringLiteral("/lens.py");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(readme.at(3).text.toUtf8());
    f.close();

    const QString first = startPanel();
    QVERIFY(!first.isEmpty());
    const QByteArray failed = waitForPanel();
    QVERIFY2(failed.isEmpty(), failed.constData());
    const Ran one = run({QStringLiteral("python3"), file});
    QVERIFY2(one.status == 0, one.err.constData());
    QVERIFY2(one.out.contains("focus at 900"), one.out.constData());

    const QString second = startPanel();
    QVERIFY(!second.isEmpty());
    const QByteArray secondFailed = waitForPanel({QStringLiteral("--port"), second});
    QVERIFY2(secondFailed.isEmpty(), secondFailed.constData());
    const Ran two = run({QStringLiteral("python3"), file, first});
    QVERIFY2(two.status == 0, two.err.constData());
    QVERIFY2(two.out.contains(qPrintable(QStringLiteral("'port': '%1'").arg(first))), two.out.constData());
}

void tst_Examples::directMode()
{
    const Ran ran = shell(readme.at(2).text);
    QVERIFY2(ran.status == 0, (ran.out + ran.err).constData());
    QVERIFY2(ran.out.contains("\"connected\":true"), ran.out.constData());
}

QTEST_GUILESS_MAIN(tst_Examples)

#include "tst_examples.moc"
