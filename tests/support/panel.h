// A main window for tests: its process exit is recorded instead of taken,
// and its widgets are reached by object name.
#pragma once

#include "app/devur_uz232.h"
#include "app/processexit.h"
#include "ptydevice.h"

#include <QAbstractButton>
#include <QDialog>
#include <QList>
#include <QProgressDialog>
#include <QTest>

#include <memory>

class Panel
{
public:
    explicit Panel(const QString &port = QString())
    {
        app::setExitHandler([this](int status) { exits << status; });
        window = std::make_unique<Devur_UZ232>();
        window->setPreferredPort(port);
    }
    ~Panel()
    {
        window.reset();
        app::setExitHandler({});
    }

    Devur_UZ232 *operator->() const { return window.get(); }
    Devur_UZ232 *get() const { return window.get(); }

    template <typename T = QWidget>
    T *find(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    QString text(const char *name) const { return find<QObject>(name)->property("text").toString(); }
    bool enabled(const char *name) const { return find<QObject>(name)->property("enabled").toBool(); }

    // The progress window on screen (a preset's focus wait), if any.
    QProgressDialog *visibleProgress() const
    {
        const QList<QProgressDialog *> dialogs = window->findChildren<QProgressDialog *>();
        for (QProgressDialog *dialog : dialogs) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }

    // Shows the window (and so the port dialog) and presses Apply.
    void showAndApply()
    {
        window->show();
        find<QAbstractButton>("applyButton")->click();
    }

    // Attaches a simulated VX-40 to the device, applies its port and waits
    // until the link is in service (keep-alive running, controls enabled).
    bool connectTo(PtyDevice &device, const DeviceOptions &options = DeviceOptions())
    {
        device.attachDevice(options);
        window->setPreferredPort(device.portName());
        showAndApply();
        return QTest::qWaitFor(
            [&] {
                return window->keepAlive() && enabled("irisSlider")
                    && device.received().contains("getNAME\r");   // the handshake is over
            },
            8000);
    }

    QList<int> exits;
    std::unique_ptr<Devur_UZ232> window;
};
