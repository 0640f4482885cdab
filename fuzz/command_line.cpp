// The program's command line: the parameters (input split at NUL bytes, each UTF-8)
// through the switch parser and the patch-mode dispatch of CFirmwareEmbedding, with
// file and process operations that touch nothing; the whole input also as one
// command line to split.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "embedding/CFirmwareEmbedding.h"
#include "embedding/CPatchOperations.h"
#include "embedding/CommandLineSwitches.h"

#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

// Every step that would touch a file fails at once; ending the process must never
// be reached because of it.
class NoFileOperations : public CPatchOperations
{
public:
    std::unique_ptr<QIODevice> OpenSource(const QString&) override
    {
        throw CException(QStringLiteral("fuzz: no files"));
    }
    void CopyFile(const QString&, const QString&) override { throw CException(QStringLiteral("fuzz: no files")); }
    void DeleteFile(const QString&) override {}
    void MoveFile(const QString&, const QString&) override { throw CException(QStringLiteral("fuzz: no files")); }
    void StartProcess(const QString&, const QStringList&) override { Unexpected("StartProcess"); }
    void EndProcess() override { Unexpected("EndProcess"); }

private:
    [[noreturn]] static void Unexpected(const char* what)
    {
        std::fprintf(stderr, "command_line: %s reached\n", what);
        std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    QStringList parameters;
    for (const QByteArray& part : bytes.split('\0'))
        parameters << QString::fromUtf8(part);

    const PatchSwitches switches = ParsePatchSwitches(parameters);
    for (const QStringList& list : {parameters, SplitCommandLine(QString::fromUtf8(bytes))}) {
        HasSwitch(list, u"Patch");
        SwitchValue(list, u"Embed");
        SwitchValue(list, u"");
        HasSwitch(list, u"");
    }

    static NoFileOperations operations;
    CFirmwareEmbedding store(fuzz::StorePassphrase(), QStringLiteral("/nonexistent/zelk-fuzz/program"));
    store.SetPatchOperations(&operations);
    bool shown = false;
    const bool ends = store.ProcessCommandLine(parameters, [&](const QString&) { shown = true; });
    if (ends != (switches.DeleteOld || switches.Patch) || (ends && !shown)) {
        std::fprintf(stderr, "command_line: the patch mode did not answer as its switches say\n");
        std::abort();
    }
    return 0;
}
