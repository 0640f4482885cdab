/*
 * Finds the devices of a site, reads their identities and collects warnings about what does not
 * fit. SearchSite groups the discovery answers by address, then lists or leaves out each address
 * in numerical order. ReadInventory takes a list of addresses, runs CReadPropertiesJob on them
 * through the batch runner and turns each result into a row. InventoryWarnings then compares those
 * rows with one another, which finds a MAC address shared between different addresses; SearchSite
 * finds the reverse, one address shared between MACs.
 */
#include "commission/Inventory.h"

#include "commission/DeviceJobs.h"
#include "commission/Targets.h"
#include "common/Ipv4Address.h"
#include "device/CConversions.h"
#include "dgcm/DiscoveryList.h"

#include <QMap>

#include <algorithm>

namespace {

QString Count(qsizetype n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromLatin1(n == 1 ? one : many));
}

} // namespace

SiteSearch SearchSite(const QStringList& destinations, bool allProducts, const SiteWarningWords& words)
{
    SiteSearch site;
    CDGCMDiscover discover(&destinations);
    const std::optional<CDGCMDiscover::CSearchResults> results = discover.Search();
    // Taken before the early return, so a search that gives no results still passes its warning
    // on.
    if (!discover.SearchWarning().isEmpty())
        site.warnings << SiteWarning{QStringLiteral("search-incomplete"), discover.SearchWarning()};
    if (!results)
        return site;

    // Answers by address, in the order taken; one device answering twice is one.
    QStringList order;
    // The lists hold pointers into results, which must stay alive and unchanged until the function
    // returns.
    QMap<QString, QList<const CDGCMDiscover::CSearchResult*>> byAddress;
    for (const auto& r : *results) {
        auto& answers = byAddress[r.IP];
        if (answers.isEmpty())
            order << r.IP;
        if (std::none_of(answers.begin(), answers.end(), [&](const auto* a) { return a->MAC == r.MAC; }))
            answers << &r;
    }
    std::sort(order.begin(), order.end(), AddressLess);

    QStringList otherProducts;
    QStringList otherAddresses;
    for (const QString& ip : order) {
        const auto& answers = byAddress[ip];
        if (!IsIPv4Address(ip)) {
            // The address is whatever the device sent, so the warning shows at most 64 characters
            // of it.
            site.warnings << SiteWarning{
                QStringLiteral("bad-address"),
                QStringLiteral("A device (MAC %1) answered the search with \"%2\" as its address, which "
                               "is not an IPv4 address; it is not listed.")
                    .arg(answers.first()->MAC, ip.left(64))};
            continue;
        }
        if (answers.size() > 1) {
            QStringList macs;
            for (const auto* a : answers)
                macs << a->MAC;
            site.warnings << SiteWarning{
                QStringLiteral("duplicate-address"),
                QStringLiteral("%1: %2 answered the search with this address (MAC %3); only one of "
                               "them is reached there and listed. Give each device an address of "
                               "its own.")
                    .arg(ip, Count(answers.size(), "device", "devices"), macs.join(QStringLiteral(", "))),
                QStringList{ip}};
        }
        // When several devices share the address, a Zelk among them is taken even if another
        // product answered first; otherwise a Zelk could drop out of the list.
        const auto zelk = std::find_if(answers.begin(), answers.end(),
                                       [](const auto* a) { return a->ProductCode == ZelkProductCode; });
        if (zelk != answers.end() || allProducts) {
            site.devices << ip;
            // Appended together with the address, so devices and answers share one index. The
            // answer is copied, since the pointer ends with results.
            site.answers << **(zelk != answers.end() ? zelk : answers.begin());
        } else {
            otherProducts << QStringLiteral("%1 (%2)").arg(ip, answers.first()->ProductCode.left(64));
            otherAddresses << ip;
        }
    }
    if (!otherProducts.isEmpty())
        site.warnings << SiteWarning{
            QStringLiteral("other-product-left-out"),
            QStringLiteral("%1 of another product than %2 answered the search and %3 not listed: "
                           "%4. %5")
                .arg(Count(otherProducts.size(), "device", "devices"), ZelkProductCode,
                     otherProducts.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"),
                     otherProducts.join(QStringLiteral(", ")), words.listOtherProducts),
            otherAddresses};
    return site;
}

void CReadPropertiesJob::Run(CDeviceContext& context) const
{
    // The stop token goes into the read, so that a cancelled run can end it. versionAfter stays
    // empty, as nothing is activated here.
    const DeviceProperties p = ReadDeviceProperties(context.Device(), context.Stop());
    DeviceFacts& facts = context.Facts();
    facts.mac = p.mac;
    facts.name = p.name;
    facts.productCode = p.productCode;
    facts.serialNumber = CConversions::SerialNumberToText(p.serialNumber);
    facts.versionBefore = p.firmwareVersion;
}

InventoryRow InventoryRowOf(const DeviceResult& r)
{
    InventoryRow row;
    row.ip = r.device;
    row.outcome = r.outcome;
    row.kind = r.kind;
    row.advice = r.advice;
    // Identity is filled in only for a device that was read; every other outcome, a skipped or
    // cancelled one too, carries its error text and leaves those fields empty.
    if (r.Ok()) {
        row.mac = r.facts.mac;
        row.name = r.facts.name;
        row.productCode = r.facts.productCode;
        row.firmwareVersion = r.facts.versionBefore;
        row.serialNumber = r.facts.serialNumber;
    } else {
        row.error = r.error;
        row.causes = r.causes;
    }
    return row;
}

QList<InventoryRow> ReadInventory(const QStringList& devices, const BatchSettings& settings, IRunObserver& observer,
                                  std::stop_token stop)
{
    BatchSettings once = settings;
    // Overrides the caller's retries in a copy; the other settings apply as given.
    once.retries = 0;
    CBatchRunner runner(once, observer);
    const CReadPropertiesJob job;
    QList<InventoryRow> rows;
    for (const DeviceResult& r : runner.Run(devices, job, std::move(stop)))
        rows << InventoryRowOf(r);
    return rows;
}

QList<SiteWarning> InventoryWarnings(const QList<InventoryRow>& rows, const SiteWarningWords& words)
{
    QList<SiteWarning> warnings;
    QMap<QString, QStringList> byMac;
    QStringList macOrder;
    for (const InventoryRow& row : rows) {
        // A row that failed has no product code or MAC; without this it would be reported as
        // another product, and several such rows as sharing an empty MAC.
        if (!row.Ok())
            continue;
        if (row.productCode != ZelkProductCode)
            warnings << SiteWarning{
                QStringLiteral("other-product"),
                QStringLiteral("%1 is of product \"%2\", not a Zelk (%3); %4.")
                    .arg(row.ip, row.productCode.left(64), ZelkProductCode, words.otherProductLeftOut),
                QStringList{row.ip}};
        const QString mac = row.mac.toUpper();
        if (!byMac.contains(mac))
            macOrder << mac;
        byMac[mac] << row.ip;
    }
    // Follows the order in which the MACs were first seen; walking byMac itself would sort the
    // warnings by MAC.
    for (const QString& mac : macOrder) {
        const QStringList& ips = byMac[mac];
        if (ips.size() > 1)
            warnings << SiteWarning{QStringLiteral("duplicate-mac"),
                                    QStringLiteral("%1 report the same MAC address %2; a MAC address must be unique on "
                                                   "the network (a device was set up wrongly or copied).")
                                        .arg(ips.join(QStringLiteral(", ")), mac.left(64)),
                                    ips};
    }
    return warnings;
}
