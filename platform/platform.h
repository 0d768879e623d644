// The few operations that differ between Windows and the other desktops.
#pragma once

#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QObject;
class QSettings;
class QWidget;

namespace platform {

// Settings of the window system that must be made before the application
// object exists: high-DPI scaling by the desktop's own scale, fractions
// kept. Outside Windows no OpenGL client integration, on X11 or Wayland (a
// widgets program has no use for it, and it brings in Mesa: over 50 MB),
// unless the user has chosen one through QT_XCB_GL_INTEGRATION or
// QT_WAYLAND_CLIENT_BUFFER_INTEGRATION; and where there is a Wayland
// display and no X display, Qt's Wayland platform (Qt 5 would try X11 and
// fail), unless one is chosen with QT_QPA_PLATFORM.
void prepareWindowSystem();

// Held while the QApplication is being created. Outside Windows, a window
// system that cannot be reached (a session over ssh without -X: no DISPLAY,
// no WAYLAND_DISPLAY) makes Qt abort with advice to reinstall; under this
// guard the program ends with status 1 and one line that says what to do
// instead. Qt's messages of that moment are held back and, once the
// application exists, passed on as they came.
class DisplayGuard
{
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard &) = delete;
    DisplayGuard &operator=(const DisplayGuard &) = delete;
};

// The line DisplayGuard prints, for the environment it is given.
QString noDisplayAdvice(const QString &display, const QString &waylandDisplay);

// Opens a URL with the desktop's handler, as QDesktopServices::openUrl
// does; the program it starts (a browser) gets the user's environment
// without the settings prepareWindowSystem() made for the panel. False when
// there is no handler to start. Outside Windows the launcher (xdg-open) is
// watched: should it fail (a browser that refuses to run exits with status
// 4 through it), `failed` runs, as long as `context` lives.
bool openWithDesktop(const QUrl &url, QObject *context = nullptr, std::function<void()> failed = {});

// The application font the fixed layouts were drawn for: an 8-point dialog
// font with Arial's metrics. Windows keeps its own; elsewhere the family and
// size are pinned, so that the desktop's font settings cannot push a text
// out of its fixed room. Call once the QApplication exists.
void useLayoutFont();

// Keeps the window above other windows, or releases it, without moving,
// resizing or activating it.
void keepAbove(QWidget *window, bool on);

// Why the window system lets no program keep its own window above the
// others (Wayland leaves that to the compositor), for the disabled "Always
// On Top" to say; empty where keepAbove() works. Call once the
// QApplication exists.
QString keepAboveUnavailable();

// Keys that open the hidden service dialog besides Ctrl+Alt+F10. The X
// server's keymap turns Ctrl+Alt+F1 ... F12 into console switches and
// Wayland compositors take them too, so outside Windows that chord may never
// reach the program: Ctrl+Shift+F10 opens the dialog there as well.
QStringList extraServiceKeys();

// Blocks the calling thread; nothing is processed meanwhile.
void blockingPause(int ms);

// The operator's preset store: the Profiles registry key on Windows, a
// per-user settings file (ZEKA/VX-40) elsewhere, with the presets as flat
// top-level values.
std::unique_ptr<QSettings> openPresetStore();

// The help file beside the executable.
QUrl helpFileUrl();

} // namespace platform
