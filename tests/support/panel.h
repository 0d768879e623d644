// A main window for tests: its process exit is recorded instead of taken,
// and its widgets are reached by object name.
#pragma once

#include "app/devur_uz232.h"
#include "app/processexit.h"
#include "ptydevice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>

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
        // A box on the way (the port would not open, say) fails the
        // connection with its text instead of waiting for an operator.
        QTimer guard;
        QString refused;
        QObject::connect(&guard, &QTimer::timeout, [&refused] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                refused = box->windowTitle() + QLatin1Char('|') + box->text();
                box->reject();
            }
        });
        guard.start(1000);
        showAndApply();
        if (!refused.isEmpty()) {
            qWarning("connecting stopped at a box: %s", qPrintable(refused));
            return false;
        }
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
