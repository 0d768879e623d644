#include "platform/platform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSettings>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {
// Variables the panel set for itself, not the user, with their values.
QList<QPair<QByteArray, QByteArray>> &ownVariables()
{
    static QList<QPair<QByteArray, QByteArray>> variables;
    return variables;
}

bool setUnlessChosen(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsSet(name))
        return false;
    qputenv(name, value);
    ownVariables() << qMakePair(QByteArray(name), value);
    return true;
}

// Qt's Wayland platform reports the buffer integration "none" as one that
// failed to load, with the list of those it has: no fault when the panel
// chose none itself, so those two lines are not passed on.
QtMessageHandler beforeQuiet = nullptr;
void withoutOwnChoice(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && qstrcmp(context.category, "qt.qpa.wayland") == 0
        && (text.startsWith(QLatin1String("Failed to load client buffer integration: \"none\""))
            || text.startsWith(QLatin1String("Available client buffer integrations:"))))
        return;
    beforeQuiet(type, context, text);
}
} // namespace

void prepareWindowSystem()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);   // always on in Qt 6
#endif
#ifndef Q_OS_WIN
    // Read when each window is created, so it stays set for the whole run.
    setUnlessChosen("QT_XCB_GL_INTEGRATION", "none");
    if (setUnlessChosen("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none") && !beforeQuiet)
        beforeQuiet = qInstallMessageHandler(withoutOwnChoice);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        setUnlessChosen("QT_QPA_PLATFORM", "wayland");
#endif
    // The panel is drawn at the desktop's scale (Xft.dpi or the screen's
    // density on X11, the output's scale on Wayland, QT_SCREEN_SCALE_FACTORS)
    // as it is, 125 % and 150 % included, never rounded. Qt puts what a
    // rounding leaves into the font resolution and the style's sizes (125 %
    // rounded to 1 draws 120 dpi text and a 25 % larger combo-box arrow and
    // check box into rooms drawn at 96 dpi); unrounded, the layout keeps its
    // own measure of 96 dpi at every scale and each text its room. Qt 6 does
    // so by default, Qt 5 would round. QT_SCALE_FACTOR_ROUNDING_POLICY, if
    // set, wins.
    if (!qEnvironmentVariableIsSet("QT_SCALE_FACTOR_ROUNDING_POLICY"))
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

QString noDisplayAdvice(const QString &display, const QString &waylandDisplay)
{
    QString found;
    if (display.isEmpty() && waylandDisplay.isEmpty())
        found = QStringLiteral("vx40-panel: no display to show the panel on (neither DISPLAY nor WAYLAND_DISPLAY is set).");
    else if (!display.isEmpty())
        found = QStringLiteral("vx40-panel: cannot open the display %1.").arg(display);
    else
        found = QStringLiteral("vx40-panel: cannot open the Wayland display %1.").arg(waylandDisplay);
    return found
        + QStringLiteral(" Start it in a desktop session, set DISPLAY or WAYLAND_DISPLAY, or log in with ssh -X;"
                         " vx40ctl --port PORT drives the device without a display.");
}

namespace {
struct HeldMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

QtMessageHandler heldHandler = nullptr;
QList<HeldMessage> &heldMessages()
{
    static QList<HeldMessage> messages;
    return messages;
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type != QtFatalMsg) {
        heldMessages().append({type, QByteArray(context.category), text});
        return;
    }
    // Qt gives up on the window system here and would abort next.
    const QByteArray line = noDisplayAdvice(qEnvironmentVariable("DISPLAY"),
                                            qEnvironmentVariable("WAYLAND_DISPLAY")).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
#ifdef Q_OS_WIN
    ::ExitProcess(1);
#else
    ::_exit(1);
#endif
}
} // namespace

DisplayGuard::DisplayGuard()
{
    heldHandler = qInstallMessageHandler(holdMessage);
}

DisplayGuard::~DisplayGuard()
{
    qInstallMessageHandler(heldHandler);
    const QList<HeldMessage> messages = std::move(heldMessages());
    heldMessages().clear();
    for (const HeldMessage &message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        heldHandler(message.type, context, message.text);
    }
}

bool openWithDesktop(const QUrl &url, QObject *context, std::function<void()> failed)
{
#ifndef Q_OS_WIN
    // Qt starts xdg-open detached and counts it a success once it runs; its
    // exit status, the only word of a failure, is lost there. Run as a child
    // instead, it tells.
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!launcher.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto &variable : qAsConst(ownVariables()))
            environment.remove(QString::fromLatin1(variable.first));
        auto *process = new QProcess(context);
        process->setProcessEnvironment(environment);
        // Whatever the browser prints goes where the panel's output goes,
        // not into a buffer that nobody reads.
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->setStandardInputFile(QProcess::nullDevice());
        const auto ended = [process, failed](bool ok) {
            if (!ok && failed)
                failed();
            process->deleteLater();
        };
        QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                         [ended](int code, QProcess::ExitStatus status) {
                             ended(status == QProcess::NormalExit && code == 0);
                         });
        QObject::connect(process, &QProcess::errorOccurred, process, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                ended(false);
        });
        process->start(launcher, {QString::fromUtf8(url.toEncoded())});
        return true;
    }
#else
    Q_UNUSED(context)
    Q_UNUSED(failed)
#endif
    // The launcher is started inside openUrl() with the environment of the
    // moment.
    for (const auto &variable : qAsConst(ownVariables()))
        qunsetenv(variable.first.constData());
    const bool opened = QDesktopServices::openUrl(url);
    for (const auto &variable : qAsConst(ownVariables()))
        qputenv(variable.first.constData(), variable.second);
    return opened;
}

void useLayoutFont()
{
#ifndef Q_OS_WIN
    // Liberation Sans and Arimo are metric-compatible with Arial. At 7.5
    // points (10 pixels at 96 dpi) the widest read-outs fit their fields
    // with this platform's frames: at 8 points "Manual" and a three-digit
    // focal length do not. Slight hinting only: a desktop set to full
    // hinting would otherwise round every glyph wider.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("Arial")});
    font.setPointSizeF(7.5);
    font.setHintingPreference(QFont::PreferVerticalHinting);
    QApplication::setFont(font);
#endif
}

void keepAbove(QWidget *window, bool on)
{
#ifdef Q_OS_WIN
    ::SetWindowPos(reinterpret_cast<HWND>(window->winId()), on ? HWND_TOPMOST : HWND_NOTOPMOST,
                   0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
#else
    if (!keepAboveUnavailable().isEmpty())
        return;
    // Changing the flags of the native window (not of the widget) keeps it
    // mapped: the window manager only toggles its above state.
    window->winId();
    QWindow *native = window->windowHandle();
    if (!native)
        return;
    native->setFlags(on ? native->flags() | Qt::WindowStaysOnTopHint
                        : native->flags() & ~Qt::WindowStaysOnTopHint);
#endif
}

QString keepAboveUnavailable()
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return QString();
    return QCoreApplication::translate("platform",
                                       "Wayland lets no program keep its window above the others. Use your "
                                       "desktop's own window menu (Alt+F3 or Alt+Space: Keep Above Others) "
                                       "instead.");
}

QStringList extraServiceKeys()
{
#ifdef Q_OS_WIN
    return {};
#else
    return {QStringLiteral("Ctrl+Shift+F10")};
#endif
}

void blockingPause(int ms)
{
#ifdef Q_OS_WIN
    ::Sleep(DWORD(ms));
#else
    QThread::msleep(ulong(ms));
#endif
}

QUrl helpFileUrl()
{
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("/help.chm");
#else
    const QString name = QStringLiteral("/help.html");
#endif
    // Beside the executable in a build tree; in an installed tree the guide
    // is in the documentation folder, found relative to the executable so
    // the installation can move.
    const QString beside = QCoreApplication::applicationDirPath() + name;
#ifdef VX40_DOC_FROM_BIN
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                              + QStringLiteral("/" VX40_DOC_FROM_BIN) + name);
    if (!QFileInfo::exists(beside) && QFileInfo::exists(installed))
        return QUrl::fromLocalFile(installed);
#endif
    return QUrl::fromLocalFile(beside);
}

} // namespace platform
