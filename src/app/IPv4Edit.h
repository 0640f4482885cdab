#pragma once

#include <QLineEdit>
#include <QValidator>

// Accepts exactly a dotted quad (four decimal numbers 0..255, nothing else); while the
// operator types, a text that can still become one is allowed.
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
};
