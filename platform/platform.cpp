#include "platform/platform.h"

#include <QCoreApplication>
#include <QSettings>
#include <QThread>
#include <QWidget>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace platform {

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
    return QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + name);
}

} // namespace platform
