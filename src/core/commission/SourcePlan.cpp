#include "commission/SourcePlan.h"

#include "common/CException.h"
#include "common/DisplayText.h"
#include "image/PanelConversion.h"
#include "load/EmptySource.h"
#include "load/FileKinds.h"
#include "load/PackageWalk.h"
#include "load/SharedPackage.h"
#include "load/ZipDeviceSource.h"

#include <QBuffer>
#include <QHash>
#include <QIODevice>
#include <QJsonArray>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace {

QString Quoted(const QString& name)
{
    return QLatin1Char('"') + VisibleLine(name) + QLatin1Char('"');
}

// Whether the bytes at the stream's position begin a ZIP archive: a local file header,
// or the end record of an archive without entries. The stream is not moved.
bool StartsLikeZip(QIODevice& stream)
{
    const QByteArray head = stream.peek(4);
    return head == QByteArrayLiteral("PK\x03\x04") || head == QByteArrayLiteral("PK\x05\x06");
}

qint64 StreamSize(const QIODevice& stream)
{
    return stream.isSequential() ? -1 : stream.size();
}

// Puts a seekable stream back where the plan found it.
class PositionKeeper
{
public:
    explicit PositionKeeper(QIODevice& stream) : m_stream(stream), m_pos(stream.pos()) {}
    ~PositionKeeper()
    {
        if (!m_stream.isSequential())
            m_stream.seek(m_pos);
    }
    PositionKeeper(const PositionKeeper&) = delete;
    PositionKeeper& operator=(const PositionKeeper&) = delete;

private:
    QIODevice& m_stream;
    qint64 m_pos;
};

// --- Entry facts from the package's central directory --------------------------------
//
// The core's package reader gives names but not sizes, and the walk extracts whole
// entries; the plan needs each entry's declared size and whether the walk could
// extract it at all, without extracting anything. So the central directory is read
// here once more through libzip, over the same seekable stream.

QString ReaderMessage(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct EntryFacts
{
    qint64 Size = -1;
    QString Problem; // why the walk could not extract it; empty when it can
};

// The declared size of every entry and what would stop its extraction, in archive
// order. device must be seekable; the core's reader has opened the same bytes
// already, so a failure here is reported with the reader's message as well.
std::vector<EntryFacts> ReadEntryFacts(QIODevice& device)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = NewZipDeviceSource(device, device.size(), &error);
    zip_t* archive = nullptr;
    if (source) {
        archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!archive)
            zip_source_free(source);
    }
    if (!archive) {
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw CException(QStringLiteral("CLoad: Unable to open ZIP stream: ") + text);
    }
    zip_error_fini(&error);

    std::vector<EntryFacts> facts(size_t(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0))));
    for (size_t i = 0; i < facts.size(); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, 0, &stat) != 0) {
            facts[i].Problem = QString::fromUtf8(zip_error_strerror(zip_get_error(archive)));
            continue;
        }
        if (stat.valid & ZIP_STAT_SIZE)
            facts[i].Size = stat.size > zip_uint64_t(std::numeric_limits<qint64>::max())
                                ? std::numeric_limits<qint64>::max()
                                : qint64(stat.size);
        if (facts[i].Size > MaxPackageEntrySize)
            facts[i].Problem = TooLargeEntryMessage(MaxPackageEntrySize);
        else if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            facts[i].Problem = ReaderMessage(ZIP_ER_NOPASSWD); // the walk gives no password
        else if ((stat.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(stat.comp_method, 0))
            facts[i].Problem = ReaderMessage(ZIP_ER_COMPNOTSUPP);
    }
    zip_discard(archive);
    return facts;
}

// --- Warnings --------------------------------------------------------------------------

void Warn(SourcePlan& plan, const char* code, const QString& text)
{
    plan.warnings.append({QString::fromLatin1(code), text});
}

// Empty files that are sent, and files sent under a name another one sent later
// replaces.
void WarnAboutSentFiles(SourcePlan& plan)
{
    QHash<QString, qsizetype> lastByTarget;
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const PlannedFile& file = plan.files[i];
        if (!file.sent)
            continue;
        // A transfer of no bytes has no chunk: the device is sent nothing for the file.
        if (file.size == 0)
            Warn(plan, "empty-file",
                 QStringLiteral("%1 is empty (0 bytes): nothing is sent for it, so the device keeps whatever it "
                                "stored as %2 before, if anything.")
                     .arg(Quoted(file.shownName), Quoted(file.targetName)));
        const auto earlier = lastByTarget.constFind(file.targetName);
        if (earlier != lastByTarget.cend()) {
            const PlannedFile& before = plan.files[*earlier];
            Warn(plan, "same-target-name",
                 QStringLiteral("%1 and %2 are both stored as %3: the one sent later (%2) replaces the other%4.")
                     .arg(Quoted(before.shownName), Quoted(file.shownName), Quoted(file.targetName),
                          file.mainFirmware ? QStringLiteral(" and is the one activated") : QString()));
        }
        lastByTarget.insert(file.targetName, i);
    }
}

// What the firmware job does with the planned files: nothing at all, or nothing it
// activates.
void WarnAboutOutcome(SourcePlan& plan, const QString& name, bool package)
{
    const bool anySent =
        std::any_of(plan.files.cbegin(), plan.files.cend(), [](const PlannedFile& f) { return f.sent; });
    if (!anySent) {
        Warn(plan, "nothing-sent",
             package ? QStringLiteral("The package %1 holds no file that is sent (%2): the device gets nothing. "
                                      "Check that it is the right package.")
                           .arg(Quoted(name), plan.files.isEmpty() ? QStringLiteral("it has no entries")
                                                                   : QStringLiteral("only folders"))
                     : QStringLiteral("Nothing is sent for %1: the name has no file part. Give a file name.")
                           .arg(Quoted(name)));
        return;
    }
    if (!plan.activation)
        Warn(plan, "no-activation",
             QStringLiteral("Nothing will be activated: %1 a main firmware image (a name beginning with "
                            "\"07-12-008\" or \"MAIN_DIC\"). The device stores what it is sent and keeps "
                            "running its current firmware until an image is activated.")
                 .arg(package ? QStringLiteral("no entry of %1 is").arg(Quoted(name))
                              : QStringLiteral("%1 is not").arg(Quoted(name))));
}

PlannedFile PlannedFor(const QString& shownName, const QString& sendName, qint64 size)
{
    const TargetName target = TargetNameFor(sendName);
    PlannedFile file;
    file.shownName = shownName;
    file.targetName = target.Name;
    file.size = size;
    file.sent = target.Send;
    file.mainFirmware = target.IsMainFirmware;
    if (!target.Send)
        file.note = shownName.endsWith(QLatin1Char('/')) ? QStringLiteral("a folder: nothing is sent for it")
                                                         : QStringLiteral("no file name: nothing is sent for it");
    return file;
}

void PlanPackage(QIODevice& stream, SourcePlan& plan)
{
    // The walk reads a stream that cannot seek whole first; so does the plan, once.
    QBuffer whole;
    QIODevice* device = &stream;
    if (stream.isSequential()) {
        whole.setData(stream.readAll());
        whole.open(QIODevice::ReadOnly);
        device = &whole;
    }
    // Opened and named as the walk does it, through the batch's package when the
    // stream comes from one.
    auto* shared = qobject_cast<CSharedPackageStream*>(device);
    const std::shared_ptr<CSharedPackage> zip =
        shared ? shared->Package() : CSharedPackage::FromDevice(*device, MaxPackageEntrySize);
    zip->Open();
    const std::vector<EntryFacts> facts = ReadEntryFacts(*device);

    const qint64 count = zip->EntryCount();
    for (qint64 i = 0; i < count; ++i) {
        QString message;
        const std::optional<QString> name = zip->EntryName(i, message);
        if (!name)
            throw CException(QStringLiteral("The package cannot be read: entry %1 has no readable name (%2).")
                                 .arg(i + 1)
                                 .arg(message));
        const EntryFacts fact = size_t(i) < facts.size() ? facts[size_t(i)] : EntryFacts{};
        if (!fact.Problem.isEmpty())
            throw CException(QStringLiteral("The package cannot be sent: its entry %1 cannot be extracted (%2).")
                                 .arg(Quoted(*name), fact.Problem));
        plan.files.append(PlannedFor(*name, *name, fact.Size));
    }
}

} // namespace

SourcePlan PlanFirmwareSource(QIODevice& stream, const QString& name)
{
    SourcePlan plan;
    const PositionKeeper keep(stream);
    const bool package = IsZipFile(name);
    if (package) {
        PlanPackage(stream, plan);
    } else {
        plan.files.append(PlannedFor(name, name, StreamSize(stream)));
        const PlannedFile& file = plan.files.constFirst();
        if (StartsLikeZip(stream))
            Warn(plan, "zip-without-zip-name",
                 file.mainFirmware
                     ? QStringLiteral("%1 is a ZIP archive, but its name does not end in \".zip\": it will be sent "
                                      "as ONE file, stored as %2 and activated as the device's firmware. Rename it "
                                      "to end in \".zip\" to send the files inside it.")
                           .arg(Quoted(name), Quoted(file.targetName))
                     : QStringLiteral("%1 is a ZIP archive, but its name does not end in \".zip\": it will be sent "
                                      "as ONE file, stored as %2, and nothing inside it is unpacked or activated. "
                                      "Rename it to end in \".zip\" to send the files inside it.")
                           .arg(Quoted(name), Quoted(file.targetName)));
    }
    plan.activation = std::any_of(plan.files.cbegin(), plan.files.cend(),
                                  [](const PlannedFile& f) { return f.sent && f.mainFirmware; });
    WarnAboutSentFiles(plan);
    WarnAboutOutcome(plan, name, package);
    // The image the activation finds is the last one stored as the main firmware.
    for (auto file = plan.files.crbegin(); file != plan.files.crend(); ++file) {
        if (!file->sent || !file->mainFirmware)
            continue;
        if (file->size == 0)
            plan.refusal = EmptyImageRefusedText(file->shownName, name);
        break;
    }
    return plan;
}

SourcePlan PlanPeripheralSource(QIODevice& stream, const QString& name)
{
    SourcePlan plan;
    // Only the exact upper-case extension marks LCD panel firmware, which the device
    // stores and loads under its own name.
    const QString loadName = FileExtension(name) == QLatin1String(".4XE") ? LcdFirmwareTargetName : name;
    PlannedFile file = PlannedFor(name, loadName, StreamSize(stream));
    plan.peripheralLoad = loadName;
    if (file.mainFirmware) {
        // Stored under the main firmware name, but never activated by a peripheral load.
        file.mainFirmware = false;
        Warn(plan, "peripheral-stored-as-main-firmware",
             QStringLiteral("%1 has a main firmware name: the device stores it as %2 (it is not activated), "
                            "then is asked to load %3 into the peripheral, a name it did not store. Rename the "
                            "file, or send main firmware with \"zelkctl update\".")
                 .arg(Quoted(name), Quoted(file.targetName), Quoted(loadName)));
    }
    plan.files.append(file);
    if (StartsLikeZip(stream))
        Warn(plan, "zip-to-peripheral",
             QStringLiteral("%1 is a ZIP archive: it will be sent as ONE file and loaded into the peripheral as "
                            "it is, nothing inside it unpacked. Packages are sent with \"zelkctl update\".")
                 .arg(Quoted(name)));
    if (!file.sent)
        Warn(plan, "nothing-sent",
             QStringLiteral("Nothing is sent for %1: the name has no file part. Give a file name.").arg(Quoted(name)));
    WarnAboutSentFiles(plan);
    if (file.size == 0)
        plan.refusal = EmptyPeripheralFileRefusedText(name);
    return plan;
}

SourcePlan PlanPanelPicture(const QImage& picture, const PanelImageOptions& options, qint64 gciSize)
{
    const QSize size = picture.size();
    const PanelPlacement placement = ComputePanelPlacement(size, options);
    const QRect shown = placement.Destination.intersected(QRect(0, 0, options.Width, options.Height));

    // The part of the picture that reaches the panel: 1:1 as is (what the edges clip
    // comes off the source part too), in proportion to the clipping when scaled.
    QSize visible;
    if (options.Mode == PlacementMode::AsIs) {
        visible = QSize(placement.Source.width() - (placement.Destination.width() - shown.width()),
                        placement.Source.height() - (placement.Destination.height() - shown.height()));
    } else if (!shown.isEmpty()) {
        visible = QSize(int(qint64(size.width()) * shown.width() / placement.Destination.width()),
                        int(qint64(size.height()) * shown.height() / placement.Destination.height()));
    }
    visible = visible.expandedTo(QSize(0, 0));

    SourcePlan plan;
    PlannedFile file = PlannedFor(PanelPictureTargetName, PanelPictureTargetName, gciSize);
    file.note = QStringLiteral("the picture (%1 x %2) converted for the %3 x %4 panel")
                    .arg(size.width())
                    .arg(size.height())
                    .arg(options.Width)
                    .arg(options.Height);
    plan.files.append(file);
    plan.peripheralLoad = PanelPictureTargetName;

    if (visible != size) {
        const int areaWidth = options.Width - 2 * options.LR, areaHeight = options.Height - 2 * options.TB;
        const QString what = visible.isEmpty() ? QStringLiteral("none of it will show")
                                               : QStringLiteral("only %1 x %2 of it will show, the rest is cut off")
                                                     .arg(visible.width())
                                                     .arg(visible.height());
        const QString advice =
            options.Mode == PlacementMode::AsIs
                ? QStringLiteral("Use --mode fit-proportional (or fit-fully) to scale it, or a "
                                 "picture of at most %1 x %2.")
                      .arg(areaWidth)
                      .arg(areaHeight)
                : QStringLiteral("Use a picture closer to the panel's proportions, or less padding.");
        Warn(plan, "picture-cropped",
             QStringLiteral("The picture (%1 x %2) does not fit the panel area (%3 x %4) in this mode: %5. %6")
                 .arg(size.width())
                 .arg(size.height())
                 .arg(areaWidth)
                 .arg(areaHeight)
                 .arg(what, advice));
    }
    WarnAboutSentFiles(plan);
    return plan;
}

QString PlanSizeText(qint64 bytes)
{
    return bytes < 0 ? QStringLiteral("size unknown") : HumanBytes(double(bytes));
}

QStringList PlanLines(const SourcePlan& plan, const QString& device, const QString& channel)
{
    const QString prefix = device + QStringLiteral(": ");
    qsizetype sentCount = 0;
    for (const PlannedFile& file : plan.files)
        sentCount += file.sent ? 1 : 0;

    QStringList lines;
    for (const PlannedFile& file : plan.files) {
        if (!file.sent) {
            lines.append(prefix + QStringLiteral("would skip %1 (%2)").arg(Quoted(file.shownName), file.note));
            continue;
        }
        QString line = prefix
                       + QStringLiteral("would send %1 (%2) as %3")
                             .arg(Quoted(file.shownName), PlanSizeText(file.size), Quoted(file.targetName));
        if (!plan.peripheralLoad.isEmpty()) {
            line += QStringLiteral(", then have it loaded into the peripheral as %1").arg(Quoted(plan.peripheralLoad));
            if (!channel.isEmpty())
                line += QStringLiteral(" on channel %1").arg(channel);
        } else if (sentCount == 1 && plan.activation) {
            line += QStringLiteral(", then activate it (the device restarts)");
        }
        lines.append(line);
    }
    if (!plan.peripheralLoad.isEmpty())
        return lines;
    if (sentCount == 0)
        lines.append(prefix + QStringLiteral("would send nothing"));
    else if (plan.activation && sentCount > 1)
        lines.append(
            prefix
            + QStringLiteral("would then activate %1 (the device restarts)").arg(Quoted(MainFirmwareTargetName)));
    else if (!plan.activation)
        lines.append(prefix + QStringLiteral("would activate nothing (the device keeps its current firmware)"));
    return lines;
}

QJsonObject PlanJson(const SourcePlan& plan, const QString& device, const QString& channel)
{
    QJsonArray files;
    for (const PlannedFile& file : plan.files)
        files.append(QJsonObject{{"shownName", file.shownName},
                                 {"targetName", file.targetName},
                                 {"size", file.size < 0 ? QJsonValue() : QJsonValue(file.size)},
                                 {"sent", file.sent},
                                 {"mainFirmware", file.mainFirmware},
                                 {"note", file.note}});
    QJsonArray warnings;
    for (const SourceWarning& warning : plan.warnings)
        warnings.append(QJsonObject{{"code", warning.code}, {"text", warning.text}});
    QJsonObject object{{"ip", device}, {"files", files}, {"activation", plan.activation}, {"warnings", warnings}};
    if (!plan.peripheralLoad.isEmpty()) {
        object.insert(QStringLiteral("peripheralLoad"), plan.peripheralLoad);
        if (!channel.isEmpty())
            object.insert(QStringLiteral("channel"), channel);
    }
    return object;
}

QString WarningLine(const SourceWarning& warning)
{
    return QStringLiteral("Warning: ") + VisibleText(warning.text);
}
