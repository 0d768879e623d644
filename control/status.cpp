/*
 * Turns a Status snapshot into the JSON object that status replies carry, and the preset store
 * into a JSON array of named presets. Empty strings and absent optionals both become JSON null, so
 * a client sees "unknown" rather than an empty string or a missing key. F-numbers pass through a
 * six-significant-digit text form before they become numbers again.
 */
#include "control/status.h"

#include "presets/preset.h"

#include <QSettings>

namespace control {

namespace {
// A blank string and an unknown one look alike to the client: both are null.
QJsonValue text(const QString &s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

template <typename T>
QJsonValue optional(const std::optional<T> &v)
{
    // Used for the int, double and bool optionals of Status; QJsonValue takes each of those
    // directly.
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}
} // namespace

QJsonObject statusObject(const Status &s)
{
    return {
        {QStringLiteral("port"), text(s.port)},
        {QStringLiteral("connected"), s.connected},
        {QStringLiteral("product"), text(s.product)},
        {QStringLiteral("firmware"), text(s.firmware)},
        {QStringLiteral("name"), text(s.name)},
        {QStringLiteral("lens"), text(s.lens)},
        {QStringLiteral("zoom"), optional(s.zoom)},
        {QStringLiteral("focus"), optional(s.focus)},
        // Through the f-number form, so that 5.6 reads 5.6 and not 5.599999904632568.
        {QStringLiteral("aperture"),
         s.aperture ? QJsonValue(QString::number(*s.aperture, 'g', 6).toDouble()) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("autofocus"), optional(s.autofocus)},
        {QStringLiteral("stabiliser"), optional(s.stabiliser)},
    };
}

QJsonArray presetList(const QSettings &store)
{
    QJsonArray list;
    // Each key of the store is taken as a preset's name, in the order QSettings gives its keys.
    const QStringList names = store.allKeys();
    for (const QString &name : names) {
        // A value that presets::parse cannot read still gets an entry, with null fields, rather
        // than being dropped.
        const auto preset = presets::parse(store.value(name).toString());
        const QJsonValue none(QJsonValue::Null);
        list.append(QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("zoom"), preset ? QJsonValue(preset->zoom) : none},
            {QStringLiteral("focus"), preset ? QJsonValue(preset->focus) : none},
            {QStringLiteral("aperture"),
             preset ? QJsonValue(QString::number(double(preset->aperture), 'g', 6).toDouble()) : none},
        });
    }
    return list;
}

} // namespace control
