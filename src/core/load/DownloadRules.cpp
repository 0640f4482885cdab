#include "load/DownloadRules.h"

#include "common/CException.h"

#include <QFileInfo>

#include <QStringList>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The numbers of a version text, or an empty list when it cannot be read.
std::vector<qulonglong> VersionNumbers(const QString& text)
{
    std::vector<qulonglong> numbers;
    const QStringList parts = text.split(QLatin1Char('.'));
    for (const QString& part : parts) {
        qulonglong value = 0;
        qsizetype digits = 0;
        // Stops after nine digits, so the value cannot overflow; whatever follows the digits read
        // is dropped, and "8rc2" gives 8.
        while (digits < part.size() && part[digits] >= QLatin1Char('0') && part[digits] <= QLatin1Char('9')
               && digits < 9) {
            value = value * 10 + static_cast<qulonglong>(part[digits].unicode() - u'0');
            ++digits;
        }
        // The list is empty only while the first part is read, so "v3.8" is unreadable but "3.x.1"
        // gives 3, 0, 1.
        if (digits == 0 && numbers.empty())
            return {};
        numbers.push_back(value);
    }
    return numbers;
}

} // namespace

int CompareVersions(const QString& a, const QString& b)
{
    const auto x = VersionNumbers(a);
    const auto y = VersionNumbers(b);
    if (x.empty() || y.empty())
        return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
    const size_t n = std::max(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        // Numbers are compared, not characters: "3.10" ranks above "3.8.0" because 10 > 8 in the
        // second place.
        const qulonglong u = i < x.size() ? x[i] : 0;
        const qulonglong v = i < y.size() ? y[i] : 0;
        if (u != v)
            return u < v ? -1 : 1;
    }
    return 0;
}

bool PeripheralLoadsSupported(const QString& firmwareVersion)
{
    return CompareVersions(firmwareVersion, MinimumPeripheralFirmwareVersion) >= 0;
}

bool IsValidChannel(const QString& channel)
{
    return channel == QLatin1String("0") || channel == QLatin1String("1") || channel == QLatin1String("2")
           || channel == QLatin1String("3");
}

bool NeedsVersionGateAndChannel(const DownloadSelection& selection)
{
    return selection.peripheralChecked;
}

DownloadPlan PlanDownload(const DownloadSelection& selection)
{
    const DownloadJobKind job = selection.peripheralChecked ? DownloadJobKind::Peripheral : DownloadJobKind::Firmware;
    // Tested before the names, so a file or package still selected is ignored while the panel is
    // visible.
    if (selection.imagePanelVisible)
        return {DownloadSource::Image, DownloadJobKind::Peripheral, LcdImageName};
    if (!selection.fileName.isEmpty())
        return {DownloadSource::File, job, QFileInfo(selection.fileName).fileName()};
    if (!selection.embeddedName.isEmpty())
        return {DownloadSource::Embedded, job, PackageNameWithoutFolders(selection.embeddedName)};
    throw CException(InconsistentSettingsText);
}

QString PackageNameWithoutFolders(const QString& name)
{
    // Without a separator both searches give -1, and mid(0) keeps the whole name.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return name.mid(cut + 1);
}

void RaiseDownloadFailure(DownloadSource source, std::exception_ptr cause)
{
    // A job refused before it did anything (the device is another job's, the image is
    // empty) has not failed a load: its own text says what to do.
    const ErrorKind kind = KindOf(cause);
    if (kind == ErrorKind::DeviceBusy || kind == ErrorKind::EmptyFirmware)
        std::rethrow_exception(cause);
    throw CException(source == DownloadSource::Embedded ? EmbeddedLoadFailedText : FileLoadFailedText,
                     std::move(cause));
}
