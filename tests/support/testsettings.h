// Points every QSettings of the test process at a fresh temporary folder, so
// tests never read or write the operator's real presets. Create one before
// the first QSettings is used (settings paths are cached on first use).
#pragma once

#include <QSettings>
#include <QTemporaryDir>

class TestSettings
{
public:
    TestSettings()
    {
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, dir.path());
    }
    QString path() const { return dir.path(); }
    QString presetFile() const { return dir.path() + QStringLiteral("/ZEKA/VX-40.conf"); }

private:
    QTemporaryDir dir;
};
