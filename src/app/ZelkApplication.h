#pragma once

#include <QApplication>

// The application object: an error that leaves an event handler goes to the exception
// reporter instead of ending the program, and the window stays usable.
class ZelkApplication : public QApplication
{
    Q_OBJECT

public:
    ZelkApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};
