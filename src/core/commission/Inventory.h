#pragma once

#include "commission/BatchRunner.h"
#include "dgcm/CDGCMDiscover.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <stop_token>

// What is on a site: the devices a discovery search finds, each device's identity
// read over its channel (many at once), and what the technician should know about
// them (two devices answering with one address or reporting one MAC, devices of
// another product).

// Something about the site the technician should know. code is stable, kebab-case:
// duplicate-address, duplicate-mac, other-product, other-product-left-out,
// bad-address, search-incomplete, no-devices.
struct SiteWarning
{
    QString code;
    QString text;
    // The addresses of the devices it concerns, so that a front-end can mark their rows;
    // empty when it concerns no device in particular.
    QStringList devices = {};
};

// How the warnings name what the front-end offers instead: zelkctl's options unless a
// front-end gives its own words.
struct SiteWarningWords
{
    // Ends the warning about devices of other products the search left out.
    QString listOtherProducts = QStringLiteral("--all-products lists them too.");
    // What happens to a device of another product that was read.
    QString otherProductLeftOut = QStringLiteral("--targets leaves it out");
};

struct SiteSearch
{
    // The addresses to list, in numerical order: one per address (a device answering
    // twice is one), of the Zelk product unless all products were asked for.
    QStringList devices;
    // What each listed address answered (the first answer of each).
    QList<CDGCMDiscover::CSearchResult> answers;
    QList<SiteWarning> warnings;
};

// Searches with the discovery request sent to the destinations (broadcast
// addresses). Raises what CDGCMDiscover::Search raises when an answer spoils the
// search (the device whose answer did is named in the causes).
SiteSearch SearchSite(const QStringList& destinations, bool allProducts, const SiteWarningWords& words = {});

// One device's row of an inventory.
struct InventoryRow
{
    QString ip;
    QString mac, name, productCode, firmwareVersion, serialNumber;
    DeviceOutcome outcome = DeviceOutcome::Cancelled; // Done when the device answered
    QString error;                                    // a failure: the error's text as raised
    QStringList causes;                               // ... and the chain of causes under it
    ErrorKind kind = ErrorKind::Unknown;
    ErrorAdvice advice;
    bool Ok() const { return outcome == DeviceOutcome::Done; }
};

InventoryRow InventoryRowOf(const DeviceResult& result);

// Reads every device's properties, `settings.parallel` at a time (no retries). The
// rows come in the order of `devices`; the observer sees each device finish as it
// does (its DeviceResult's facts hold the properties, versionBefore the firmware).
QList<InventoryRow> ReadInventory(const QStringList& devices, const BatchSettings& settings, IRunObserver& observer,
                                  std::stop_token stop = {});

// The warnings about what the devices reported: another product than the Zelk's,
// several devices with one MAC address.
QList<SiteWarning> InventoryWarnings(const QList<InventoryRow>& rows, const SiteWarningWords& words = {});

// Reads a device's properties into the context's facts (versionBefore holds its
// firmware version). The inventory's job, for runners of front-ends that show rows
// as they come.
class CReadPropertiesJob final : public IDeviceJob
{
public:
    void Run(CDeviceContext& context) const override;
};
