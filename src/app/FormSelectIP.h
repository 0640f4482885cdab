#pragma once

#include <QDialog>
#include <QStringList>

#include <optional>

class QLabel;
class QPushButton;
class IPv4Edit;
class WorkerThread;

// The dialog in which the operator states the device to work with: types its IPv4
// address, or clicks Discover and picks a device in the discovery dialog. Addresses that
// can be no device's (0.0.0.0, broadcast, multicast) are refused before anything is
// sent, with a hint under the field.
class TFormSelectIP : public QDialog
{
    Q_OBJECT

public:
    // discoveryDestinations: handed on to each discovery dialog (see TFormDiscoverZelk).
    TFormSelectIP(WorkerThread& worker, std::optional<QStringList> discoveryDestinations, QWidget* owner);

    // The address in dotted decimal when the dialog was closed with OK, else empty.
    // Leading zeros typed in a field are left out ("192.168.001.020" gives 192.168.1.20).
    QString GetIP() const;

    // The top label's text, with its Windows line ends (shown with plain ones).
    static const QString TopText;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void btnDiscoverClick();
    // OK closes the dialog unless the address can be no device's: then the hint says
    // why and the address field has the focus.
    void btnOKClick();
    // The hint under the address field for the address as it stands now.
    void ShowAddressHint(bool evenUntouched);

    WorkerThread& m_worker;
    std::optional<QStringList> m_discoveryDestinations;
    IPv4Edit* m_edtIP;
    QLabel* m_lblIPHint;
    QPushButton* m_btnOK;
    bool m_touched = false;
};
