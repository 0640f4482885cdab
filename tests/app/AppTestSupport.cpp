#include "AppTestSupport.h"

#include "embedding/CFirmwareEmbedding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QMessageBox>

#include <cstdlib>
#include <memory>

namespace apptest {

namespace {

QTemporaryDir* g_folder = nullptr;
QStringList g_unanswered;

} // namespace

QString UserFolder()
{
    return g_folder ? g_folder->path() : QString();
}

void PrepareEnvironment()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_folder = new QTemporaryDir;
    const QString root = g_folder->path();
    for (const char* name : {"runtime", "data", "state", "config", "cache"})
        QDir(root).mkpath(QLatin1String(name));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", (root + QStringLiteral("/state")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toLocal8Bit());
    // The folder goes when the program ends.
    std::atexit([] {
        delete g_folder;
        g_folder = nullptr;
    });
}

void AnswerMessageBox(QString* text, int button, int timeoutMs)
{
    AnswerModal<QMessageBox>(
        [text, button](QMessageBox* box) {
            if (text)
                *text = box->text();
            if (QAbstractButton* b = box->button(static_cast<QMessageBox::StandardButton>(button)))
                b->click();
            else
                box->reject();
        },
        {}, timeoutMs);
}

QStringList TakeUnanswered()
{
    QStringList out;
    out.swap(g_unanswered);
    return out;
}

namespace detail {
void AddUnanswered(const QString& what)
{
    g_unanswered << what;
}
} // namespace detail

QStringList Lines(const QString& text)
{
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString WriteFile(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString ProgramWithPackages(const QString& dir, const QList<QPair<QString, QString>>& packages)
{
    const QString program = dir + QStringLiteral("/zelk-loader-copy");
    QFile::remove(program);
    if (!QFile::copy(QStringLiteral("/bin/true"), program))
        qFatal("cannot copy /bin/true");
    CFirmwareEmbedding store(program);
    for (const auto& [path, name] : packages)
        store.AddPackage(path, name);
    return program;
}

} // namespace apptest
