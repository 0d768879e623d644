// libFuzzer target: arbitrary bytes from the device, through the reply
// recognition and through the main window's whole reply handling.
#include "app/devur_uz232.h"
#include "app/processexit.h"
#include "link/protocol.h"
#include "link/wire.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>

namespace {
Devur_UZ232 *panel()
{
    static Devur_UZ232 *window = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_replies";
        static char *argv[] = {name, nullptr};
        // Never destroyed: tearing Qt down in exit handlers, after its
        // thread storage is gone, crashes.
        static QApplication *application = new QApplication(argc, argv);
        Q_UNUSED(application);
        app::setExitHandler([](int) {});
        link::setWaitsSkipped(true);
        // Any box the handling raises (a refused firmware) is dismissed.
        static QTimer dismisser;
        QObject::connect(&dismisser, &QTimer::timeout, [] {
            if (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        dismisser.start(1);
        return new Devur_UZ232;
    }();
    return window;
}
} // namespace

// The application and the window are built once, before the first input,
// so that their one-time allocations are not taken for leaks of an input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    panel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    protocol::recognise(QString::fromUtf8(bytes));
    panel()->handleReply(bytes);
    // A refused firmware ends the real process; here the next input
    // starts from a window that still listens.
    panel()->firmwareRefused = false;
    return 0;
}
