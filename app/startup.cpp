#include "app/startup.h"

#include "app/commandline.h"
#include "app/devur_uz232.h"
#include "app/quitsignals.h"
#include "control/controlserver.h"
#include "platform/platform.h"

#include <QApplication>
#include <QPixmap>
#include <QSplashScreen>

namespace app {

int runPanel(QApplication &application, const CommandLine &commandLine)
{
    const QPixmap picture(QStringLiteral(":/VADuziVidar/zeka_canon_lc2__RS232_upd.png"));
    QSplashScreen splash(picture);
    splash.show();
    application.processEvents();

    platform::blockingPause(splashMs);

    auto *window = new Devur_UZ232;
    window->setPreferredPort(commandLine.port);
    if (commandLine.control)
        new ControlServer(window, window);
    closeOnSignals(window);
    // Shown first: finish() waits for the window to be on screen (up to a
    // second) before closing the splash, and a window not yet shown never is.
    window->show();
    splash.finish(window);
    if (commandLine.connect)
        window->connectNow();
    return application.exec();
}

} // namespace app
