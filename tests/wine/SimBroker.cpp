// zelk-sim-broker: starts the Linux zelk-sim for the Windows test programs under Wine,
// which cannot start a Linux program and keep a handle to it. It listens on
// 127.0.0.1 (the port is written to --port-file) and serves one simulator per
// connection:
//   the client sends one line, a JSON array of zelk-sim's arguments; paths in them
//   written as Windows paths on the Z: drive (the Unix root) or on C: (the Wine
//   prefix's drive_c) are turned into Unix paths;
//   the broker starts zelk-sim with exactly those arguments (no shell) and sends
//   back its first line of output (the "ready" record), or {"event":"failed",
//   "status":N} when it ended first;
//   "stop" from the client, or the connection's end, stops the simulator (SIGTERM,
//   SIGKILL after 5 s); after "stop" the broker answers {"exit":N} (-1 when it had
//   to be killed).
// The broker ends with the process that started it (tests/wine/run).
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>

namespace {

QString UnixPath(const QString& arg, const QString& prefix)
{
    if (arg.size() < 3 || arg.at(1) != QLatin1Char(':')
        || (arg.at(2) != QLatin1Char('\\') && arg.at(2) != QLatin1Char('/')))
        return arg;
    const QString rest = QString(arg.mid(3)).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QChar drive = arg.at(0).toUpper();
    if (drive == QLatin1Char('Z'))
        return QLatin1Char('/') + rest;
    if (drive == QLatin1Char('C') && !prefix.isEmpty())
        return prefix + QStringLiteral("/drive_c/") + rest;
    return arg;
}

class Session : public QObject
{
public:
    Session(QTcpSocket* socket, QString sim, QString prefix)
        : QObject(socket), m_socket(socket), m_sim(std::move(sim)), m_prefix(std::move(prefix))
    {
        connect(m_socket, &QTcpSocket::readyRead, this, &Session::Read);
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { Stop(false); });
    }

private:
    void Read()
    {
        while (m_socket->canReadLine()) {
            const QByteArray line = m_socket->readLine().trimmed();
            if (!m_process)
                Start(line);
            else if (line == "stop")
                Stop(true);
        }
    }

    void Start(const QByteArray& line)
    {
        QStringList args;
        for (const QJsonValue& v : QJsonDocument::fromJson(line).array())
            args << UnixPath(v.toString(), m_prefix);
        m_process = new QProcess(this);
        m_process->setProgram(m_sim);
        m_process->setArguments(args);
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(m_process, &QProcess::readyReadStandardOutput, this, [this] {
            if (m_ready)
                return m_process->readAllStandardOutput(), void();
            m_output += m_process->readAllStandardOutput();
            if (const qsizetype end = m_output.indexOf('\n'); end >= 0) {
                m_ready = true;
                m_socket->write(m_output.left(end + 1));
                m_output.clear();
            }
        });
        connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            const int result = status == QProcess::NormalExit ? code : (m_killed ? -1 : 128 + code);
            if (!m_ready) {
                m_ready = true;
                m_socket->write(
                    QJsonDocument(QJsonObject{{"event", "failed"}, {"status", result}}).toJson(QJsonDocument::Compact)
                    + '\n');
                m_socket->disconnectFromHost();
            } else if (m_stopAsked) {
                m_socket->write(QJsonDocument(QJsonObject{{"exit", result}}).toJson(QJsonDocument::Compact) + '\n');
                m_socket->disconnectFromHost();
            }
        });
        m_process->start();
    }

    void Stop(bool answer)
    {
        m_stopAsked = answer;
        if (!m_process || m_process->state() == QProcess::NotRunning) {
            if (answer)
                m_socket->disconnectFromHost();
            return;
        }
        m_process->terminate();
        QTimer::singleShot(5000, this, [this] {
            if (m_process->state() != QProcess::NotRunning) {
                m_killed = true;
                m_process->kill();
            }
        });
    }

    QTcpSocket* m_socket;
    QString m_sim;
    QString m_prefix;
    QProcess* m_process = nullptr;
    QByteArray m_output;
    bool m_ready = false;
    bool m_stopAsked = false;
    bool m_killed = false;
};

} // namespace

int main(int argc, char** argv)
{
    // Ends with the script that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"sim", "The zelk-sim program.", "path"});
    parser.addOption({"port-file", "Where the port is written.", "file"});
    parser.process(app);
    if (!parser.isSet("sim") || !parser.isSet("port-file")) {
        std::fprintf(stderr, "usage: zelk-sim-broker --sim PATH --port-file FILE\n");
        return 2;
    }
    const QString sim = parser.value("sim");
    const QString prefix = QDir::cleanPath(qEnvironmentVariable("WINEPREFIX"));
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "zelk-sim-broker: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            new Session(socket, sim, prefix);
        }
    });
    QFile port(parser.value("port-file"));
    if (!port.open(QIODevice::WriteOnly) || port.write(QByteArray::number(server.serverPort()) + '\n') < 0)
        return 1;
    port.close();
    return app.exec();
}
