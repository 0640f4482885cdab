#pragma once

#include <QDialog>
#include <QStringList>

#include <optional>

class QLabel;
class QPushButton;
class IPv4Edit;
class WorkerThread;

// The dialog in which the operator states the device to work with: types its IPv4
// address, or clicks Discover and picks a device in the discovery dialog.
class TFormSelectIP : public QDialog
{
    Q_OBJECT

public:
    // discoveryDestinations: handed on to each discovery dialog (see TFormDiscoverZelk).
    TFormSelectIP(WorkerThread& worker, std::optional<QStringList> discoveryDestinations, QWidget* owner);

    // The address in dotted decimal when the dialog was closed with OK, else empty.
    QString GetIP() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void btnDiscoverClick();

    WorkerThread& m_worker;
    std::optional<QStringList> m_discoveryDestinations;
    IPv4Edit* m_edtIP;
    QPushButton* m_btnOK;
};
