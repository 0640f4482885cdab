#pragma once

#include <QLineEdit>
#include <QValidator>

#include <optional>

// Accepts exactly four fields of one to three decimal digits, each 0..255, separated by
// dots; a field may have leading zeros, read in decimal as the four-field address
// control reads them ("192.168.001.020" is 192.168.1.20). While the operator types, a
// text that can still become one is allowed.
class IPv4Validator : public QValidator
{
    Q_OBJECT

public:
    using QValidator::QValidator;
    State validate(QString& input, int& pos) const override;
};

// The IPv4 address edit: a line edit that takes a dotted quad and shows 0.0.0.0 at start.
class IPv4Edit : public QLineEdit
{
    Q_OBJECT

public:
    explicit IPv4Edit(QWidget* parent = nullptr);

    // The address typed, in host byte order, once the four fields are complete.
    std::optional<quint32> Address() const;
    // The address in dotted decimal without leading zeros; empty while incomplete.
    QString AddressText() const;
};
