#include "platform/platform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QThread>
#include <QWidget>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace platform {

namespace {
// Variables the panel set for itself, not the user, with their values.
QList<QPair<QByteArray, QByteArray>> &ownVariables()
{
    static QList<QPair<QByteArray, QByteArray>> variables;
    return variables;
}

void setUnlessChosen(const char *name, const QByteArray &value)
{
    if (qEnvironmentVariableIsSet(name))
        return;
    qputenv(name, value);
    ownVariables() << qMakePair(QByteArray(name), value);
}
} // namespace

void prepareWindowSystem()
{
#ifndef Q_OS_WIN
    // Read when each window is created, so it stays set for the whole run.
    setUnlessChosen("QT_XCB_GL_INTEGRATION", "none");
    // The fixed layouts hold their texts at the 96 dpi they were drawn at;
    // an X server without a desktop reports its own guess (Xvfb: 100), which
    // makes a 7-point text a pixel taller and several pixels wider.
    setUnlessChosen("QT_FONT_DPI", "96");
#endif
}

bool openWithDesktop(const QUrl &url)
{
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
