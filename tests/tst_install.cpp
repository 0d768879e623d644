// The installed program: cmake --install into a temporary prefix puts the
// programs, the guide, the desktop entry and the icons where a desktop looks
// for them, the installed panel starts and opens its guide, and cpack makes
// a Debian package that names what it needs. Runs on a virtual X display.
#include "xdotool.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {
struct Run
{
    // Exit code of a normal exit; stays -1 when the program crashed or was killed for running past
    // the time limit, which no normal exit code can equal.
    int status = -1;
    QString out;
};

// Runs a program to its end (at most two minutes), output and errors merged.
Run run(const QString &program, const QStringList &arguments,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // On timeout the process is killed and reaped, and the default Run comes back with status -1
    // and no output.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    Run result;
    // A crash is folded into -1 so that callers need check only one field to tell a finished
    // program from a failed one.
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Read after the end, so the whole merged output is taken at once.
    result.out = QString::fromLocal8Bit(process.readAll());
    return result;
}
} // namespace

class tst_Install : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void files_data();
    void files();
    void desktopEntry();
    void indiDriverList();
    void installedProgramStarts();
    void installedPanelOpensItsGuide();
    void debianPackage();

private:
    // One install tree shared by every test function; the temporary folder is removed with the
    // test object.
    QTemporaryDir prefix;
};

void tst_Install::initTestCase()
{
    QVERIFY(prefix.isValid());
    // Installs the build tree into the temporary prefix; every later test reads what this step put
    // there, so it must succeed first.
    const Run install = run(QStringLiteral(VX40_CMAKE),
                            {"--install", VX40_BUILD_DIR, "--prefix", prefix.path()});
    QVERIFY2(install.status == 0, qPrintable(install.out));
}

void tst_Install::files_data()
{
    QTest::addColumn<QString>("path");
    // Edge in pixels of the square icon the row checks; for example the 64 row expects a 64 x 64
    // PNG.
    QTest::addColumn<int>("iconSize");   // 0: not a picture
    QTest::newRow("panel") << "bin/vx40-panel" << 0;
    QTest::newRow("simulator") << "bin/vx40-sim" << 0;
    QTest::newRow("scripting") << "bin/vx40ctl" << 0;
    QTest::newRow("control protocol") << "share/doc/vx40-panel/CONTROL.md" << 0;
    QTest::newRow("guide") << "share/doc/vx40-panel/help.html" << 0;
    QTest::newRow("desktop entry") << "share/applications/vx40-panel.desktop" << 0;
    QTest::newRow("copyright") << "share/doc/vx40-panel/copyright" << 0;
    QTest::newRow("changelog") << "share/doc/vx40-panel/changelog.gz" << 0;
    // One gzipped manual page per program, each row named by its own path.
    for (const char *program : {"vx40-panel", "vx40ctl", "vx40-sim"}) {
        const QString page = QStringLiteral("share/man/man1/%1.1.gz").arg(QLatin1String(program));
        QTest::newRow(qPrintable(page)) << page << 0;
    }
#ifdef VX40_HAVE_INDI
    QTest::newRow("INDI driver") << "bin/indi_vx40_focus" << 0;
    QTest::newRow("INDI driver list") << "share/indi/indi_vx40_focus.xml" << 0;
    QTest::newRow("INDI driver manual page") << "share/man/man1/indi_vx40_focus.1.gz" << 0;
    QTest::newRow("INDI notes") << "share/doc/vx40-panel/INDI.md" << 0;
#endif
    // Five rows, one per size, such as share/icons/hicolor/128x128/apps/vx40-panel.png with size
    // 128.
    for (int size : {32, 48, 64, 128, 256}) {
        const QString path = QStringLiteral("share/icons/hicolor/%1x%1/apps/vx40-panel.png").arg(size);
        QTest::newRow(qPrintable(path)) << path << size;
    }
}

void tst_Install::files()
{
    QFETCH(QString, path);
    QFETCH(int, iconSize);
    const QFileInfo file(prefix.filePath(path));
    // Rejects a missing path, a folder and an empty file alike, naming the full path on failure.
    QVERIFY2(file.isFile() && file.size() > 0, qPrintable(file.filePath()));
    // Only entries under bin/ must carry the execute bit.
    if (path.startsWith(QLatin1String("bin/")))
        QVERIFY(file.isExecutable());
    if (iconSize > 0) {
        // A file that does not load gives a null image, whose size never matches, so unreadable
        // icons fail here.
        const QImage icon(file.filePath());
        QCOMPARE(icon.size(), QSize(iconSize, iconSize));
        QVERIFY(icon.hasAlphaChannel());
    }
}

void tst_Install::desktopEntry()
{
    const QString entry = prefix.filePath(QStringLiteral("share/applications/vx40-panel.desktop"));
    // Searched on PATH; the test fails rather than skips when the validator is absent.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate (desktop-file-utils) is not installed");
    const Run check = run(validator, {entry});
    // The validator must exit 0 and print nothing, so even its hints count as failures.
    QVERIFY2(check.status == 0 && check.out.trimmed().isEmpty(), qPrintable(check.out));

    // It starts the installed program and names the installed icon.
    QSettings desktop(entry, QSettings::IniFormat);
    desktop.beginGroup(QStringLiteral("Desktop Entry"));
    // Exec holds the bare program name, to be found on PATH, not the path inside the prefix.
    QCOMPARE(desktop.value(QStringLiteral("Exec")).toString(), QStringLiteral("vx40-panel"));
    QCOMPARE(desktop.value(QStringLiteral("Icon")).toString(), QStringLiteral("vx40-panel"));
}

// KStars lists a driver from an XML file in share/indi in the form of
// Debian's drivers.xml: under "Focusers", by its executable's name.
void tst_Install::indiDriverList()
{
#ifndef VX40_HAVE_INDI
    QSKIP("built without libindi");
#else
    QFile list(prefix.filePath(QStringLiteral("share/indi/indi_vx40_focus.xml")));
    QVERIFY(list.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&list);
    QString group;
    QString driver;
    QString exec;
    // Keeps the last group and the last driver seen, so the file is expected to name a single
    // driver.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("devGroup"))
            group = xml.attributes().value(QLatin1String("group")).toString();
        if (xml.isStartElement() && xml.name() == QLatin1String("driver")) {
            driver = xml.attributes().value(QLatin1String("name")).toString();
            // Reads the driver's text up to its end tag, which is the executable's name.
            exec = xml.readElementText();
        }
    }
    // Checked after the loop because a parse error also ends it through atEnd().
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(group, QStringLiteral("Focusers"));
    QCOMPARE(driver, QStringLiteral("VX-40"));
    QCOMPARE(exec, QStringLiteral("indi_vx40_focus"));
    // The name from the list must match an executable actually installed in the prefix's bin.
    QVERIFY(QFileInfo(prefix.filePath(QStringLiteral("bin/") + exec)).isExecutable());
#endif
}

void tst_Install::installedProgramStarts()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With no display and no platform named, --version and --help must work without a screen.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    const Run version = run(prefix.filePath(QStringLiteral("bin/vx40-panel")), {"--version"}, env);
    QCOMPARE(version.status, 0);
    // The version macro is a string literal joined to the program name at compile time.
    QVERIFY2(version.out.contains(QStringLiteral("vx40-panel " VX40_VERSION)), qPrintable(version.out));
    for (const char *program : {"bin/vx40-sim", "bin/vx40ctl"}) {
        const Run help = run(prefix.filePath(QLatin1String(program)), {"--help"}, env);
        // Only the exit status is checked for these two programs.
        QVERIFY2(help.status == 0, program);
    }
}

// F1 in the installed panel, pressed through the X server, hands the
// installed guide to the desktop's opener (here one that writes down what
// it was given).
void tst_Install::installedPanelOpensItsGuide()
{
    if (!xdo::available())
        QSKIP("needs an X display and xdotool");
    QTemporaryDir tools;
    const QString opened = tools.filePath(QStringLiteral("opened"));
    QFile opener(tools.filePath(QStringLiteral("xdg-open")));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened).toLocal8Bit());
    opener.close();
    // Owner-only read, write and execute; without the execute bit the shell script could not be
    // run.
    opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The tools folder comes first on PATH, so this xdg-open is found before any system one.
    env.insert(QStringLiteral("PATH"), tools.path() + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The panel's configuration goes to a fresh folder, away from the user's own settings.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tools.filePath(QStringLiteral("config")));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.remove(QStringLiteral("DESKTOP_SESSION"));
    QProcess panel;
    panel.setProcessEnvironment(env);
    panel.setProcessChannelMode(QProcess::MergedChannels);
    // The port given is a path that does not exist, so the panel starts with no device attached.
    panel.start(prefix.filePath(QStringLiteral("bin/vx40-panel")), {"--port", tools.filePath(QStringLiteral("ttyNONE"))});
    QVERIFY(panel.waitForStarted());

    // Canonical path, so a symlinked temporary folder still gives the same URL text as the one
    // compared below.
    const QString guide = QStringLiteral("file://") + QDir(prefix.path()).canonicalPath()
        + QStringLiteral("/share/doc/vx40-panel/help.html");
    bool handed = false;
    // Up to 30 tries of about one second each, ending early once the record appears or the panel
    // exits.
    for (int attempt = 0; attempt < 30 && !handed && panel.state() == QProcess::Running; ++attempt) {
        // Put the port dialog away, then press F1 on the main window.
        xdo::pressKey(QStringLiteral("^Settings$"), QStringLiteral("Escape"));
        xdo::pressKey(QStringLiteral("RS-232 LC"), QStringLiteral("F1"));
        handed = QTest::qWaitFor([&] { return QFile::exists(opened); }, 1000);
    }
    // Taken before the kill, which would otherwise always leave the panel stopped.
    const bool ran = panel.state() == QProcess::Running;
    panel.kill();
    panel.waitForFinished();
    // The panel's merged output, read after it ended, goes into both failure messages.
    const QByteArray said = panel.readAll();
    QVERIFY2(ran, said.constData());
    QVERIFY2(handed, qPrintable(QStringLiteral("F1 handed nothing to xdg-open; the panel said: ")
                                + QString::fromLocal8Bit(said)));
    QFile record(opened);
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLocal8Bit(record.readLine()).trimmed(), guide);
}

void tst_Install::debianPackage()
{
    // cpack installs into a staging folder of its own: the list of files
    // of the cmake --install above stays as it was.
    const auto manifest = [] {
        QFile list(QStringLiteral(VX40_BUILD_DIR "/install_manifest.txt"));
        return list.open(QIODevice::ReadOnly) ? list.readAll() : QByteArray();
    };
    const QByteArray installed = manifest();
    // The list must start inside the prefix, showing it records the install of initTestCase.
    QVERIFY(installed.startsWith(QFile::encodeName(prefix.path())));
    QTemporaryDir out;
    // The package is written into its own temporary folder, apart from the build tree.
    const Run pack = run(QStringLiteral(VX40_CPACK),
                         {"-G", "DEB", "--config", VX40_BUILD_DIR "/CPackConfig.cmake", "-B", out.path()});
    QVERIFY2(pack.status == 0, qPrintable(pack.out));
    const QStringList debs = QDir(out.path()).entryList({"*.deb"});
    // Exactly one package must come out; more or none fails here.
    QCOMPARE(debs.size(), 1);
    const QString deb = out.filePath(debs.first());

    const Run depends = run(QStringLiteral("dpkg-deb"), {"-f", deb, "Depends"});
    QCOMPARE(depends.status, 0);
    // For example Qt 6 gives libqt6, and so libqt6widgets, libqt6serialport and libqt6network
    // below.
    const QString qt = QStringLiteral("libqt") + QString::number(QT_VERSION_MAJOR);
    QStringList packages{qt + QStringLiteral("widgets"), qt + QStringLiteral("serialport"),
                         qt + QStringLiteral("network"), QStringLiteral("fonts-liberation")};
#ifdef VX40_HAVE_INDI
    packages << QStringLiteral("libindidriver1");
#endif
    // Substring match, so a name carrying a suffix such as libqt6widgets6 still passes.
    for (const QString &package : packages)
        QVERIFY2(depends.out.contains(package), qPrintable(depends.out));

    const Run recommends = run(QStringLiteral("dpkg-deb"), {"-f", deb, "Recommends"});
    // Only the field's text is checked, not dpkg-deb's status.
    QVERIFY2(recommends.out.contains(QT_VERSION_MAJOR == 6 ? QLatin1String("qt6-wayland") : QLatin1String("qtwayland5")),
             qPrintable(recommends.out));

    const Run contents = run(QStringLiteral("dpkg-deb"), {"-c", deb});
    // The package lays files out under ./usr, independent of the test prefix.
    for (const char *path : {"./usr/bin/vx40-panel", "./usr/bin/vx40ctl", "./usr/share/doc/vx40-panel/help.html",
                             "./usr/share/doc/vx40-panel/copyright", "./usr/share/doc/vx40-panel/changelog.gz",
                             "./usr/share/applications/vx40-panel.desktop",
                             "./usr/share/icons/hicolor/64x64/apps/vx40-panel.png"})
        QVERIFY2(contents.out.contains(QLatin1String(path)), path);
    // Re-read byte for byte after cpack ran, it must equal the list taken before it.
    QCOMPARE(manifest(), installed);

    // Debian's own check finds no error and no warning.
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    // Skipping ends the test here, so the INDI path checks at the end run only where lintian is
    // installed.
    if (lintian.isEmpty())
        QSKIP("lintian is not installed");
    const Run check = run(lintian, {deb});
    // Any exit code is accepted; only a crash or a timeout fails, and the verdict comes from the
    // output.
    QVERIFY2(check.status != -1, "lintian did not end");
    // A leading newline lets a tag on lintian's very first line match "\nE: " or "\nW: " like the
    // others.
    const QString said = QLatin1Char('\n') + check.out;
    QVERIFY2(!said.contains(QLatin1String("\nE: ")) && !said.contains(QLatin1String("\nW: ")), qPrintable(check.out));
#ifdef VX40_HAVE_INDI
    for (const char *path : {"./usr/bin/indi_vx40_focus", "./usr/share/indi/indi_vx40_focus.xml"})
        QVERIFY2(contents.out.contains(QLatin1String(path)), path);
#endif
}

// A core application only; the panel under test always runs as a separate process.
QTEST_GUILESS_MAIN(tst_Install)
#include "tst_install.moc"
