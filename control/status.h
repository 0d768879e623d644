// What `status` reports and what `presets` lists, the same whether the panel
// or vx40ctl's own connection to the device answers.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <optional>

class QSettings;

namespace control {

struct Status {
    QString port;
    bool connected = false;
    QString product;     // "ZEKA VX-40"
    QString firmware;
    QString name;        // the device's name
    QString lens;        // the lens's own description
    std::optional<int> zoom;
    std::optional<int> focus;
    std::optional<double> aperture;
    std::optional<bool> autofocus;
    std::optional<bool> stabiliser;
};

// The keys port, connected, product, firmware, name, lens, zoom, focus,
// aperture, autofocus, stabiliser; numbers as numbers, unknown as null.
QJsonObject statusObject(const Status &status);

// Every preset of the store as {name, zoom, focus, aperture}; a value that
// is not three numbers shows its fields as null.
QJsonArray presetList(const QSettings &store);

} // namespace control
