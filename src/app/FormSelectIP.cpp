#include "FormSelectIP.h"

#include "Fonts.h"
#include "FormDiscoverZelk.h"
#include "IPv4Edit.h"

#include "common/DeviceAddress.h"

#include <QLabel>
#include <QPushButton>

#include <memory>

namespace {

QWidget* WhitePanel(QWidget* parent)
{
    auto* panel = new QWidget(parent);
    // A plain child widget does not paint its own background, so without this the white would not
    // show.
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Qt::white);
    // Labels inside inherit this palette, and a light system text colour would vanish on white.
    palette.setColor(QPalette::WindowText, Qt::black);
    panel->setPalette(palette);
    return panel;
}

} // namespace

const QString TFormSelectIP::TopText = QStringLiteral(
    "Enter the Zelk IP Address or click Discover\r\n\r\nThe IP should be in the same network as the PC to ensure "
    "connectivity.");

TFormSelectIP::TFormSelectIP(WorkerThread& worker, std::optional<QStringList> discoveryDestinations, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      m_worker(worker), m_discoveryDestinations(std::move(discoveryDestinations))
{
    setObjectName(QStringLiteral("FormSelectIP"));
    setWindowTitle(QStringLiteral("Zelk IP Address"));
    setFont(TahomaFont(12));
    setFixedSize(434, 162);

    QWidget* pnlTop = WhitePanel(this);
    pnlTop->setObjectName(QStringLiteral("pnlTop"));
    pnlTop->setGeometry(0, 0, 434, 68);
    auto* lblNewIP = new QLabel(pnlTop);
    lblNewIP->setObjectName(QStringLiteral("lblNewIP"));
    lblNewIP->setTextFormat(Qt::PlainText);
    lblNewIP->setWordWrap(true);
    lblNewIP->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblNewIP->setText(QString(TopText).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    lblNewIP->setGeometry(8, 12, 434 - 16, 68 - 24);

    auto* lblNewIPPrompt = new QLabel(QStringLiteral("IP Address:"), this);
    lblNewIPPrompt->setObjectName(QStringLiteral("lblNewIPPrompt"));
    lblNewIPPrompt->move(24, 87);
    lblNewIPPrompt->adjustSize();

    m_edtIP = new IPv4Edit(this);
    m_edtIP->setObjectName(QStringLiteral("edtIP"));
    m_edtIP->setGeometry(101, 82, 150, 22);
    m_edtIP->setAccessibleName(QStringLiteral("IP Address"));
    lblNewIPPrompt->setBuddy(m_edtIP);

    // Under the field, hidden while the address is one a device can have.
    m_lblIPHint = new QLabel(this);
    m_lblIPHint->setObjectName(QStringLiteral("lblIPHint"));
    m_lblIPHint->setTextFormat(Qt::PlainText);
    m_lblIPHint->setFont(TahomaFont(11));
    QPalette warning = m_lblIPHint->palette();
    warning.setColor(QPalette::WindowText, QColor(0xA0, 0x10, 0x10));
    m_lblIPHint->setPalette(warning);
    m_lblIPHint->setGeometry(101, 105, 434 - 101 - 8, 16);
    m_lblIPHint->hide();

    auto* btnDiscover = new QPushButton(QStringLiteral("Discover"), this);
    btnDiscover->setObjectName(QStringLiteral("btnDiscover"));
    btnDiscover->setGeometry(296, 80, 75, 25);
    btnDiscover->setAutoDefault(false);

    QWidget* pnlBottom = new QWidget(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setGeometry(0, 162 - 41, 434, 41);
    m_btnOK = new QPushButton(QStringLiteral("OK"), pnlBottom);
    m_btnOK->setObjectName(QStringLiteral("btnOK"));
    m_btnOK->setGeometry(263, 8, 75, 25);
    m_btnOK->setDefault(true);
    auto* btnCancel = new QPushButton(QStringLiteral("Cancel"), pnlBottom);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(351, 8, 75, 25);
    btnCancel->setAutoDefault(false);

    setTabOrder(m_edtIP, btnDiscover);
    setTabOrder(btnDiscover, m_btnOK);
    setTabOrder(m_btnOK, btnCancel);

    // The address field always holds a whole address when OK is pressed.
    connect(m_edtIP, &QLineEdit::textChanged, this, [this] {
        m_btnOK->setEnabled(m_edtIP->hasAcceptableInput());
        ShowAddressHint(false);
    });
    connect(m_edtIP, &QLineEdit::textEdited, this, [this] { m_touched = true; });
    connect(btnDiscover, &QPushButton::clicked, this, &TFormSelectIP::btnDiscoverClick);
    connect(m_btnOK, &QPushButton::clicked, this, &TFormSelectIP::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormSelectIP::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_edtIP->setFocus();
}

QString TFormSelectIP::GetIP() const
{
    return result() == QDialog::Accepted ? m_edtIP->AddressText() : QString();
}

void TFormSelectIP::ShowAddressHint(bool evenUntouched)
{
    // The address shown at opening is not an error until the operator goes on with it.
    const std::optional<quint32> address = m_edtIP->Address();
    const std::optional<AddressProblem> problem = address ? DeviceAddressProblem(*address) : std::nullopt;
    if (!problem || (!m_touched && !evenUntouched && m_lblIPHint->isHidden())) {
        m_lblIPHint->hide();
        return;
    }
    m_lblIPHint->setText(AddressProblemHint(*problem));
    m_lblIPHint->show();
}

void TFormSelectIP::btnOKClick()
{
    const std::optional<quint32> address = m_edtIP->Address();
    if (!address)
        return;
    if (DeviceAddressProblem(*address)) {
        ShowAddressHint(true);
        m_edtIP->setFocus();
        m_edtIP->selectAll();
        return;
    }
    accept();
}

void TFormSelectIP::btnDiscoverClick()
{
    // A fresh dialog each time: it searches again as it opens.
    auto discover = std::make_unique<TFormDiscoverZelk>(m_worker, m_discoveryDestinations, this);
    if (discover->exec() == QDialog::Accepted && !discover->GetSelectedIP().isEmpty())
        m_edtIP->setText(discover->GetSelectedIP());
    // The operator goes on in the address field.
    m_edtIP->setFocus();
}
