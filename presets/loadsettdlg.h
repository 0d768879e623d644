// The preset chooser: lists the stored presets, summarises the selected one,
// applies (through the main window) or deletes it.
#pragma once

#include <QDialog>

#include <memory>

class QSettings;
namespace Ui { class loadSettingsDialog; }

class loadSettDlg : public QDialog
{
    Q_OBJECT

public:
    explicit loadSettDlg(QWidget *parent);
    ~loadSettDlg() override;

    void refreshProfiles();
    QString currentProfile;

signals:
    void loadSetPoint(QString name);
    void notgonnaload();

public slots:
    void profileChanged(QString name);

private slots:
    void loadSelected();
    void deleteSelected();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void connectCombo();
    void updateButtons();

    std::unique_ptr<Ui::loadSettingsDialog> ui;
    std::unique_ptr<QSettings> store;
    QMetaObject::Connection comboConnection;
};
