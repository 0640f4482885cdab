#include "commission/DeviceJobs.h"

#include "common/CException.h"
#include "common/JobCancelled.h"
#include "device/CConversions.h"
#include "dgcm/CDGCMDiscover.h"
#include "embedding/CFirmwareEmbedding.h"
#include "image/PanelConversion.h"
#include "load/CLoad.h"
#include "load/DownloadRules.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

std::unique_ptr<QIODevice> OpenFile(const QString& path)
{
    // The system's reason for a file that cannot be opened ("No such file or
    // directory", "Permission denied"); a folder or a FIFO is no firmware file.
    const QFileInfo info(path);
    auto file = std::make_unique<QFile>(path);
    QString reason;
    if (info.isDir())
        reason = QStringLiteral("it is a folder");
    else if (!file->open(QIODevice::ReadOnly))
        reason = file->errorString();
    else if (!info.isFile())
        reason = QStringLiteral("it is not a regular file");
    if (!reason.isEmpty())
        throw CException(QStringLiteral("Cannot open \"%1\": %2.").arg(QDir::toNativeSeparators(path), reason),
                         ErrorKind::FileUnreadable);
    return file;
}

QString Sha256OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QString Sha256OfBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A ZIP package shared by the jobs of a run: each device's stream walks it through
// the one package, which extracts each entry once while devices send it.
std::function<std::unique_ptr<QIODevice>()> PackageOpener(std::shared_ptr<CSharedPackage> package)
{
    return [package] { return package->OpenStream(); };
}

std::function<std::unique_ptr<QIODevice>()> BytesOpener(const QByteArray& bytes)
{
    return [bytes] {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes); // shared, not copied: the buffer only reads
        buffer->open(QIODevice::ReadOnly);
        return std::unique_ptr<QIODevice>(std::move(buffer));
    };
}

// What the job learnt of the device when it connected.
void Remember(CDeviceContext& context, const CLoad& load)
{
    if (load.MacAddress().isEmpty())
        return;
    DeviceFacts& facts = context.Facts();
    facts.mac = load.MacAddress();
    facts.name = load.DeviceName();
    facts.productCode = load.ProductCode();
    facts.serialNumber = CConversions::SerialNumberToText(load.SerialNumber());
    if (facts.versionBefore.isEmpty())
        facts.versionBefore = load.FirmwareVersion();
}

// The context's report, and the device's properties remembered once the connection
// is open (the jobs connect inside their first step).
JobReport RememberingReport(CDeviceContext& context, const CLoad& load)
{
    JobReport report = context.Report();
    report.stage = [&context, &load, inner = context.Report().stage](JobStage stage, const StageInfo& info) {
        if (stage != JobStage::Connecting && stage != JobStage::Unlocking)
            Remember(context, load);
        if (inner)
            inner(stage, info);
    };
    return report;
}

StageCallback ConnectStages(CDeviceContext& context)
{
    return context.Report().stage;
}

} // namespace

JobSource FileJobSource(const QString& path, bool packageByName)
{
    OpenFile(path); // fail early, before any device is contacted
    JobSource source;
    source.name = QFileInfo(path).fileName();
    source.shownName = source.name;
    source.sha256 = [path] { return Sha256OfFile(path); };
    if (packageByName && IsZipFile(source.name))
        source.open = PackageOpener(CSharedPackage::FromFile(path, MaxPackageEntrySize));
    else
        source.open = [path] { return OpenFile(path); };
    return source;
}

JobSource EmbeddedJobSource(const QString& program, const QString& packageName)
{
    if (!QFileInfo(program).isFile())
        throw CException(
            QStringLiteral("No program with embedded packages at \"%1\".").arg(QDir::toNativeSeparators(program)),
            ErrorKind::PackageUnreadable);
    CFirmwareEmbedding store(program);
    // Package names ignore letter case; show the name as the store lists it.
    QString listedName = packageName;
    for (const QString& listed : store.GetFirmwareList())
        if (listed.compare(packageName, Qt::CaseInsensitive) == 0)
            listedName = listed;
    const QByteArray bytes = store.GetFirmwareStream(listedName)->data();
    JobSource source;
    source.name = PackageNameWithoutFolders(listedName);
    source.shownName = listedName;
    source.sha256 = [bytes] { return Sha256OfBytes(bytes); };
    source.open = IsZipFile(source.name) ? PackageOpener(CSharedPackage::FromBytes(bytes, MaxPackageEntrySize))
                                         : BytesOpener(bytes);
    return source;
}

JobSource BytesJobSource(const QString& name, const QByteArray& bytes)
{
    JobSource source;
    source.name = name;
    source.shownName = name;
    source.sha256 = [bytes] { return Sha256OfBytes(bytes); };
    source.open = BytesOpener(bytes);
    return source;
}

DeviceProperties ReadDeviceProperties(const QString& device, std::stop_token stop)
{
    CLoad load(device);
    DeviceProperties p;
    load.GetProperties(p.mac, p.productCode, p.firmwareVersion, p.serialNumber, std::move(stop));
    p.name = load.DeviceName();
    return p;
}

DeviceProperties WaitForDeviceAfterRestart(const QString& device, std::chrono::milliseconds limit, std::stop_token stop,
                                           std::chrono::milliseconds interval,
                                           const std::function<void(std::chrono::milliseconds waited)>& onTry)
{
    QElapsedTimer waited;
    waited.start();
    QString lastError;
    for (;;) {
        if (onTry)
            onTry(std::chrono::milliseconds(waited.elapsed()));
        try {
            return ReadDeviceProperties(device, stop);
        } catch (const CJobCancelled&) {
            throw;
        } catch (...) {
            lastError = ExceptionChain(std::current_exception()).join(QLatin1Char(' '));
            lastError.replace(QLatin1String("\r\n"), QLatin1String(" "));
        }
        if (waited.elapsed() >= limit.count())
            throw CException(QStringLiteral("No answer within %1 s after the restart; last try: %2")
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                                 .arg(lastError),
                             ErrorKind::NotBackAfterRestart);
        if (!WaitUnlessStopped(interval, stop))
            throw CJobCancelled();
    }
}

bool PeripheralLoadSucceeded(std::optional<std::int32_t> result)
{
    return result && (*result == 3 || *result == 4 || *result == 8);
}

void ThrowUnlessPeripheralLoaded(std::optional<std::int32_t> result)
{
    if (PeripheralLoadSucceeded(result))
        return;
    if (!result)
        throw CException(QStringLiteral("Timeout transfer - looks like a bust"), ErrorKind::PeripheralTimeout);
    throw CException(CLoad::PeripheralResultLine(*result).value_or(QString()), ErrorKind::PeripheralFailed);
}

void ThrowUnlessActivationTookEffect(const QString& before, const QString& after, bool activationConfirmed)
{
    // The request went unanswered and nothing changed: the activation never arrived.
    if (after == before && !activationConfirmed)
        throw CException(QStringLiteral("Activation not confirmed: the device still runs %1.").arg(after),
                         ErrorKind::ActivationUnconfirmed);
}

void CheckPeripheralSupport(CLoad& load, const StageCallback& stage, std::stop_token stop)
{
    load.Connect(std::move(stop), stage);
    if (!PeripheralLoadsSupported(load.FirmwareVersion()))
        throw CException(PeripheralVersionRefusedText, ErrorKind::VersionGate);
}

std::optional<std::int32_t> LoadPanelPicture(CLoad& load, const std::function<QByteArray()>& encode,
                                             const QString& channel, const JobReport& report, std::stop_token stop)
{
    if (report.transcript)
        report.transcript(QStringLiteral("Converting image to LCD panel format."));
    QBuffer stream;
    stream.setData(encode());
    stream.open(QIODevice::ReadOnly);
    if (report.transcript)
        report.transcript(QStringLiteral("Starting transfer to LCD panel."));
    return load.LoadPeripheral(stream, channel, PanelPictureTargetName, report, std::move(stop));
}

CFirmwareUpdateJob::CFirmwareUpdateJob(JobSource source, UpdateOptions options)
    : m_source(std::move(source)), m_options(std::move(options))
{}

void CFirmwareUpdateJob::Run(CDeviceContext& context) const
{
    const std::stop_token& stop = context.Stop();
    CLoad load(context.Device());
    if (!m_options.skipIfVersion.isEmpty()) {
        context.SetStage(JobStage::ReadingVersion);
        load.Connect(stop);
        Remember(context, load);
        if (load.FirmwareVersion() == m_options.skipIfVersion) {
            context.Report().transcript(QStringLiteral("Already at %1: left as it is.").arg(m_options.skipIfVersion));
            throw CDeviceSkipped{QStringLiteral("already at %1").arg(m_options.skipIfVersion)};
        }
    }
    const auto stream = m_source.open();
    // A package entry that cannot be extracted ends the job quietly after the
    // reader's message: here the device's update has failed, with that message as
    // its error. The end-of-update message goes on to the front-end.
    QString extractionError;
    JobReport report = RememberingReport(context, load);
    report.operatorMessage = [&](OperatorMessageKind kind, const QString& text) {
        if (kind == OperatorMessageKind::ExtractionError)
            extractionError = text;
        else if (context.Report().operatorMessage)
            context.Report().operatorMessage(kind, text);
    };
    const CLoad::FirmwareLoadOutcome outcome = load.LoadFirmware(*stream, m_source.name, report, stop);
    Remember(context, load);
    if (outcome == CLoad::FirmwareLoadOutcome::ExtractionFailed)
        throw CException(extractionError, ErrorKind::ExtractionFailed);
    if (outcome != CLoad::FirmwareLoadOutcome::Activated)
        return;
    context.SetActivationConfirmed(load.ActivationConfirmed());
    if (!m_options.verify)
        return;

    context.SetStage(JobStage::Verifying);
    DeviceFacts& facts = context.Facts();
    const QString before = facts.versionBefore;
    const QString after = WaitForDeviceAfterRestart(context.Device(), m_options.verifyTimeout, stop).firmwareVersion;
    facts.versionAfter = after;
    context.Verified(before, after);
    const bool changed = after != before;
    context.Report().transcript(changed ? QStringLiteral("Back with firmware %1 (was %2).").arg(after, before)
                                        : QStringLiteral("Back with the same firmware %1.").arg(after));
    ThrowUnlessActivationTookEffect(before, after, load.ActivationConfirmed());
    if (!m_options.expectVersion.isEmpty() && after != m_options.expectVersion)
        throw CException(QStringLiteral("Came back with firmware %1, expected %2.").arg(after, m_options.expectVersion),
                         ErrorKind::VersionMismatch);
}

CPeripheralLoadJob::CPeripheralLoadJob(JobSource source, QString channel)
    : m_source(std::move(source)), m_channel(std::move(channel))
{}

void CPeripheralLoadJob::Run(CDeviceContext& context) const
{
    const auto stream = m_source.open();
    CLoad load(context.Device());
    CheckPeripheralSupport(load, ConnectStages(context), context.Stop());
    Remember(context, load);
    const std::optional<std::int32_t> result =
        load.LoadPeripheral(*stream, m_channel, m_source.name, context.Report(), context.Stop());
    context.SetPeripheralResult(result);
    ThrowUnlessPeripheralLoaded(result);
}

CPanelPictureJob::CPanelPictureJob(QByteArray gci, QString channel)
    : m_gci(std::move(gci)), m_channel(std::move(channel))
{}

void CPanelPictureJob::Run(CDeviceContext& context) const
{
    CLoad load(context.Device());
    CheckPeripheralSupport(load, ConnectStages(context), context.Stop());
    Remember(context, load);
    const std::optional<std::int32_t> result = LoadPanelPicture(
        load, [this] { return m_gci; }, m_channel, context.Report(), context.Stop());
    context.SetPeripheralResult(result);
    ThrowUnlessPeripheralLoaded(result);
}

void CFactoryResetJob::Run(CDeviceContext& context) const
{
    CLoad load(context.Device());
    load.FactoryReset(RememberingReport(context, load), context.Stop());
    Remember(context, load);
}

CIdentifyJob::CIdentifyJob(QStringList destinations, bool start)
    : m_destinations(std::move(destinations)), m_start(start),
      m_discover(std::make_unique<CDGCMDiscover>(&m_destinations))
{}

CIdentifyJob::~CIdentifyJob() = default;

void CIdentifyJob::Run(CDeviceContext& context) const
{
    if (context.Stop().stop_requested())
        throw CJobCancelled();
    {
        const std::lock_guard guard(m_lock);
        if (m_start)
            m_discover->IdentifyIPStart(context.Device());
        else
            m_discover->IdentifyIPStop(context.Device());
    }
    if (context.Report().transcript)
        context.Report().transcript(
            QStringLiteral("Sent %1 for %2.")
                .arg(m_start ? QStringLiteral("identify_ip_start") : QStringLiteral("identify_ip_stop"),
                     context.Device()));
}
