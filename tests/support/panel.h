// A main window for tests: its process exit is recorded instead of taken,
// and its widgets are reached by object name.
#pragma once

#include "app/devur_uz232.h"
#include "app/processexit.h"
#include "control/status.h"
#include "ptydevice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QJsonObject>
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

    // The first of "widget=text", "widget.property=value" or
    // "status.key=value" checks that does not hold, with what is there
    // instead; empty when all hold. Unknown status values read "null".
    QString mismatch(const QStringList &expected) const
    {
        const QJsonObject status = control::statusObject(window->status());
        for (const QString &check : expected) {
            const QString target = check.section(QLatin1Char('='), 0, 0);
            const QString value = check.section(QLatin1Char('='), 1);
            const QString name = target.section(QLatin1Char('.'), 0, 0);
            const QString property = target.contains(QLatin1Char('.')) ? target.section(QLatin1Char('.'), 1) : "text";
            QString actual;
            if (name == QLatin1String("status")) {
                actual = status.value(property).isNull() ? QStringLiteral("null")
                                                         : status.value(property).toVariant().toString();
            } else {
                const QObject *object = find<QObject>(qPrintable(name));
                if (!object)
                    return check + QStringLiteral(": no such widget");
                actual = object->property(qPrintable(property)).toString();
            }
            if (actual != value)
                return check + QStringLiteral(", but it is ") + actual;
        }
        return QString();
    }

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
