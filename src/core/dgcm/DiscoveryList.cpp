#include "dgcm/DiscoveryList.h"

#include <algorithm>
#include <utility>
#include <vector>

QString DiscoveryListLine(const CDGCMDiscover::CSearchResult& device)
{
    // One arg() call for all five: a device text holding "%1" stays as it is.
    return QStringLiteral("%1 at MAC %2 (%3, Name: %4, FW: %5)")
        .arg(device.IP, device.MAC, device.Detail, device.Name, device.FirmwareVersion);
}

namespace {

std::vector<std::pair<QString, const CDGCMDiscover::CSearchResult*>> SortedLines(
    const CDGCMDiscover::CSearchResults& results, bool allProducts)
{
    std::vector<std::pair<QString, const CDGCMDiscover::CSearchResult*>> lines;
    lines.reserve(results.size());
    for (const auto& device : results)
        if (allProducts || device.ProductCode == ZelkProductCode)
            lines.emplace_back(DiscoveryListLine(device), &device);
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return lines;
}

} // namespace

CDGCMDiscover::CSearchResults ListedDevices(const CDGCMDiscover::CSearchResults& results, bool allProducts)
{
    CDGCMDiscover::CSearchResults listed;
    for (const auto& [line, device] : SortedLines(results, allProducts))
        listed.push_back(*device);
    return listed;
}

QStringList DiscoveryListLines(const CDGCMDiscover::CSearchResults& results, bool allProducts)
{
    QStringList lines;
    for (auto& [line, device] : SortedLines(results, allProducts))
        lines.append(std::move(line));
    return lines;
}

QString AddressOfDiscoveryLine(const QString& line)
{
    const qsizetype blank = line.indexOf(QLatin1Char(' '));
    // A line without a blank is returned whole.
    return blank < 0 ? line : line.left(blank);
}
