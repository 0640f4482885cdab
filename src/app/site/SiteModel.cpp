/*
 * Holds the site window's table, one row per device address, and the proxy that sorts and filters
 * it. Rows come from AddDevices or SetAnswers; a run starts with BeginRun, is fed by batches of
 * events through Apply, and is kept current between them by RefreshTimes. The cell texts are not
 * stored but worked out on demand from the row, the progress in m_run and m_runActive. Changes to
 * rows are mostly gathered with Touch and told to the views by EmitTouched, which must close each
 * such group of changes. RecomputeWarnings touches rows too, so it comes before EmitTouched.
 */
#include "SiteModel.h"

#include "commission/Targets.h"
#include "common/DisplayText.h"
#include "common/Ipv4Address.h"
#include "load/CLoad.h"
#include "load/DownloadRules.h"

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QStyle>

#include <algorithm>

namespace {

// How the site window's warnings name what the window offers.
const SiteWarningWords WindowWords{QStringLiteral("Tick \"Other products\" to list them too."),
                                   QStringLiteral("the site window's actions leave it out")};

// One decimal: 12345 ms gives "12.3 s".
QString Seconds(std::chrono::milliseconds ms)
{
    return QStringLiteral("%1 s").arg(double(ms.count()) / 1000.0, 0, 'f', 1);
}

QString Duration(std::chrono::seconds s)
{
    const qint64 n = s.count();
    if (n < 60)
        return QStringLiteral("%1 s").arg(n);
    // The seconds are padded to two digits: 65 gives "1 min 05 s", while 59 stays "59 s".
    return QStringLiteral("%1 min %2 s").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

QString FirstLine(const QString& text)
{
    // Empty text gives an empty line. The carriage return of a Windows line end is removed below.
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    line.remove(QLatin1Char('\r'));
    return line;
}

QString Capitalised(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

} // namespace

SiteModel::SiteModel(QObject* parent) : QAbstractTableModel(parent) {}

// The words RecomputeWarnings uses, so that warnings a caller makes with them read like the
// model's own.
const SiteWarningWords& SiteModel::WarningWords()
{
    return WindowWords;
}

void SiteModel::ClearResults()
{
    m_results.clear();
    // Only rows that had a result are touched, so the views redraw no others.
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].result) {
            m_rows[i].result.reset();
            Touch(i);
        }
    EmitTouched();
}

int SiteModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int SiteModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SiteModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical) {
        // A row is named by its device's address.
        if ((role == Qt::DisplayRole || role == Qt::AccessibleTextRole) && section >= 0 && section < m_rows.size())
            return m_rows[section].address;
        return {};
    }
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole && role != Qt::ToolTipRole)
        return {};
    // Looked up by column number, so the order must follow that of the column constants. A section
    // outside the list gives an empty text.
    static const QStringList names{QStringLiteral("Select"), QStringLiteral("Address"), QStringLiteral("MAC"),
                                   QStringLiteral("Name"),   QStringLiteral("Product"), QStringLiteral("Firmware"),
                                   QStringLiteral("Serial"), QStringLiteral("State"),   QStringLiteral("Progress"),
                                   QStringLiteral("Result")};
    if (role == Qt::ToolTipRole && section == SelectColumn)
        return QStringLiteral("Whether the device takes part in the next action");
    return names.value(section);
}

Qt::ItemFlags SiteModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A device of another product gets no tick box, and setData refuses it as well.
    if (index.column() == SelectColumn && Selectable(m_rows[index.row()]))
        f |= Qt::ItemIsUserCheckable;
    return f;
}

// The one rule for what may be ticked. Setting a tick, counting ticks and listing the ticked
// devices all go through it, so a row that turns out to be another product drops out everywhere.
bool SiteModel::Selectable(const Row& row)
{
    return !IsOtherProduct(row.productCode);
}

QString SiteModel::StageText(JobStage stage, const StageInfo& info, const QString& fileName)
{
    switch (stage) {
    case JobStage::Connecting: return QStringLiteral("Connecting");
    case JobStage::Unlocking: return QStringLiteral("Unlocking");
    case JobStage::Sending:
        // The name that came with the stage is preferred; the one from FileStarted stands in when
        // the stage has none.
        return QStringLiteral("Sending %1").arg(VisibleLine(info.name.isEmpty() ? fileName : info.name));
    case JobStage::Sent: return QStringLiteral("Sent");
    case JobStage::Activating: return QStringLiteral("Activating the firmware");
    case JobStage::WaitingForRestart: return QStringLiteral("Waiting for the restart");
    case JobStage::LoadingPeripheral: return QStringLiteral("Loading into the peripheral");
    case JobStage::PollingPanel:
        // Attempt 0 means no query has been counted yet, so no number is shown.
        return info.attempt == 0 ? QStringLiteral("Peripheral loading")
                                 : QStringLiteral("Peripheral loading (query %1)").arg(info.attempt);
    case JobStage::Resetting: return QStringLiteral("Resetting to factory defaults");
    case JobStage::Done: return QStringLiteral("Finishing");
    case JobStage::ReadingVersion: return QStringLiteral("Reading the firmware version");
    case JobStage::Verifying: return QStringLiteral("Waiting for it to come back");
    case JobStage::RetryWait: return QStringLiteral("Waiting to try again (try %1)").arg(info.attempt);
    }
    // Reached only by a value outside the cases above; the switch has no default, so a compiler
    // can warn of a new stage left out.
    return {};
}

// The text of the Result column and of the transcript's result line. A device updated from 1.2 to
// 1.3 gives "ok, 1.2 → 1.3", with the peripheral's line after a colon if there is one. A failure
// leaves the switch and is put together at the end, from the advice and the first line of the
// error.
QString SiteModel::ResultText(const DeviceResult& r)
{
    switch (r.outcome) {
    case DeviceOutcome::Done: {
        QString text = QStringLiteral("ok");
        // An empty version after the job means it is not known, and then nothing is said of
        // versions.
        if (!r.facts.versionAfter.isEmpty())
            text += r.facts.versionAfter == r.facts.versionBefore
                        ? QStringLiteral(", still %1").arg(VisibleLine(r.facts.versionAfter))
                        : QStringLiteral(", %1 → %2")
                              .arg(VisibleLine(r.facts.versionBefore), VisibleLine(r.facts.versionAfter));
        if (r.peripheralResult)
            if (const std::optional<QString> line = CLoad::PeripheralResultLine(*r.peripheralResult))
                text += QStringLiteral(": ") + *line;
        return text;
    }
    case DeviceOutcome::Skipped: return QStringLiteral("skipped: ") + r.error;
    case DeviceOutcome::Cancelled: return QStringLiteral("cancelled: ") + LeftWithText(r.leftWith);
    case DeviceOutcome::TimedOut: return FirstLine(r.error);
    case DeviceOutcome::Failed: break;
    }
    const QString error = FirstLine(r.error);
    return r.advice.what.isEmpty() ? error : QStringLiteral("%1: %2").arg(Capitalised(r.advice.what), error);
}

// The first state that holds wins: a device still in the active run, then its result, a dry run's
// plan, a failed read, and last whether it was ever read. CellText picks the Result column in the
// same order, so both cells speak of the same thing. A device that has finished falls through to
// its result even while others still work.
QString SiteModel::StateText(int i) const
{
    const Row& row = m_rows[i];
    if (const CDeviceProgress* p = m_run.Device(row.address);
        p && m_runActive && p->CurrentState() != CDeviceProgress::State::Finished) {
        if (p->CurrentState() == CDeviceProgress::State::Queued)
            return QStringLiteral("Queued");
        QString text =
            p->Stage() ? StageText(*p->Stage(), p->StageDetails(), p->FileName()) : QStringLiteral("Starting");
        // The text of RetryWait names the try already. On the second try, after 12 silent seconds,
        // a device shows "No answer for 12 s — Sending x (try 2)".
        if (p->Attempt() > 1 && p->Stage() != JobStage::RetryWait)
            text += QStringLiteral(" (try %1)").arg(p->Attempt());
        // A silent device says so first: a narrow column keeps the start of a text.
        if (const int silent = p->SilentSeconds(RunClock::now()))
            text = QStringLiteral("No answer for %1 s — %2").arg(silent).arg(text);
        return text;
    }
    if (row.result) {
        switch (row.result->outcome) {
        case DeviceOutcome::Done: return QStringLiteral("Done");
        case DeviceOutcome::Failed: return QStringLiteral("Failed");
        case DeviceOutcome::TimedOut: return QStringLiteral("Timed out");
        case DeviceOutcome::Skipped: return QStringLiteral("Skipped");
        case DeviceOutcome::Cancelled: return QStringLiteral("Cancelled");
        }
    }
    if (!row.plan.isEmpty())
        return QStringLiteral("Dry run");
    if (!row.readFailure.isEmpty())
        return QStringLiteral("Not answering");
    // The MAC is filled in by a device's answer, so an empty one marks a row known by its address
    // alone.
    return row.mac.isEmpty() ? QStringLiteral("Not read") : QStringLiteral("Ready");
}

// While a file is sent: the percent, then the rate and the time left, each only when it is known.
// The other stages of a device at work show nothing.
QString SiteModel::ProgressText(int i) const
{
    const CDeviceProgress* p = m_run.Device(m_rows[i].address);
    if (!p || p->CurrentState() == CDeviceProgress::State::Queued)
        return {};
    // The time taken stays to be seen after an action. A read of properties leaves the cell empty.
    if (p->CurrentState() == CDeviceProgress::State::Finished)
        return m_runKind == RunKind::Action ? Seconds(p->Elapsed(RunClock::now())) : QString();
    // A negative percent means no progress has been reported.
    if (p->Stage() != JobStage::Sending || p->Percent() < 0)
        return {};
    QString text = QStringLiteral("%1 %").arg(p->Percent());
    if (const std::optional<double> rate = p->BytesPerSecond())
        text += QStringLiteral(" · %1/s").arg(HumanBytes(*rate));
    if (const std::optional<std::chrono::seconds> left = p->FileTimeLeft())
        text += QStringLiteral(" · %1 left").arg(Duration(*left));
    return text;
}

// The plain text of a cell, shared by display, accessible text, sorting and the filter, so that a
// user finds and sorts by what is shown. Texts that come from devices pass through VisibleLine.
QString SiteModel::CellText(int i, int column) const
{
    const Row& row = m_rows[i];
    switch (column) {
    case SelectColumn: return {};
    case AddressColumn: return row.address;
    case MacColumn: return VisibleLine(row.mac);
    case NameColumn: return VisibleLine(row.name);
    case ProductColumn:
        return IsOtherProduct(row.productCode) ? QStringLiteral("%1 (not a Zelk)").arg(VisibleLine(row.productCode))
                                               : VisibleLine(row.productCode);
    case FirmwareColumn: return VisibleLine(row.firmware);
    case SerialColumn: return VisibleLine(row.serial);
    case StateColumn: return StateText(i);
    case ProgressColumn: return ProgressText(i);
    case ResultColumn: {
        // A read of properties leaves older results in the rows; they are hidden while the device
        // is being worked on.
        if (m_runActive && Working(row.address))
            return {};
        if (row.result)
            return VisibleLine(ResultText(*row.result));
        if (!row.plan.isEmpty()) {
            QStringList lines;
            // The row shows the address already, so it is cut off where a line begins with it. An
            // address of 9 characters and its ": " take 11, so the text from position 11 on is
            // kept.
            for (const QString& line : row.plan)
                lines << (line.startsWith(row.address + QStringLiteral(": ")) ? line.mid(row.address.size() + 2)
                                                                              : line);
            return VisibleLine(lines.join(QStringLiteral("; ")));
        }
        // The cut counts on the text opening with the address and ": ", as Apply assumes too when
        // it logs the same text.
        if (!row.readFailure.isEmpty())
            return VisibleLine(FirstLine(row.readFailure.mid(row.address.size() + 2)));
        return {};
    }
    default: return {};
    }
}

QVariant SiteModel::data(const QModelIndex& index, int role) const
{
    // A view may still ask for a row that is gone; it gets an empty value.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const int i = index.row();
    const int column = index.column();
    const Row& row = m_rows[i];
    switch (role) {
    case Qt::DisplayRole:
        // A dash stands where the tick box would be, so the cell does not look like one left
        // unticked.
        if (column == SelectColumn && !Selectable(row))
            return QStringLiteral("–");
        return CellText(i, column);
    case Qt::CheckStateRole:
        if (column == SelectColumn && Selectable(row))
            return row.selected ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::AccessibleTextRole: {
        // Each cell names its device, so a screen reader says which row it is in.
        QString value;
        if (column == SelectColumn)
            value = !Selectable(row) ? QStringLiteral("not selectable, another product")
                    : row.selected   ? QStringLiteral("selected")
                                     : QStringLiteral("not selected");
        else
            value = CellText(i, column);
        // The three values go in with one call of arg. Chained calls would also replace a "%2"
        // that happened to be in a device's own text.
        QString text = QStringLiteral("%1, %2: %3")
                           .arg(row.address, headerData(column, Qt::Horizontal).toString(),
                                value.isEmpty() ? QStringLiteral("empty") : value);
        if (column == AddressColumn && !row.flagTexts.isEmpty())
            text += QStringLiteral(". Warning: ") + row.flagTexts.join(QLatin1Char(' '));
        return text;
    }
    case Qt::ToolTipRole:
        switch (column) {
        case SelectColumn:
            return Selectable(row) ? QVariant()
                                   : QStringLiteral("Another product: the site window's actions are for Zelks");
        case AddressColumn:
        case MacColumn:
        case ProductColumn:
            if (!row.flagTexts.isEmpty())
                return VisibleText(row.flagTexts.join(QLatin1Char('\n')));
            return {};
        case ResultColumn:
            if (m_runActive && Working(row.address))
                return {};
            // The cell holds one line; for a failure the tool tip gives the whole advice.
            if (row.result)
                return row.result->Failed() ? VisibleText(ActionableText(*row.result))
                                            : VisibleText(ResultText(*row.result));
            if (!row.plan.isEmpty())
                return VisibleText(row.plan.join(QLatin1Char('\n')));
            if (!row.readFailure.isEmpty())
                return VisibleText(row.readFailure);
            return {};
        default: return {};
        }
    case Qt::DecorationRole:
        if (column == AddressColumn && !row.flags.isEmpty())
            return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        return {};
    case Qt::BackgroundRole:
        if (!row.flags.isEmpty())
            return QColor(0xff, 0xf1, 0xc9);
        return {};
    case Qt::ForegroundRole:
        // The background is a fixed pale colour, so the text is fixed to black with it. The light
        // text of a dark theme could not be read there.
        if (!row.flags.isEmpty())
            return QColor(Qt::black);
        return {};
    case FlaggedRole: return !row.flags.isEmpty();
    case PercentRole: {
        if (column != ProgressColumn)
            return -1;
        const CDeviceProgress* p = m_run.Device(row.address);
        // Anything but an active send gives -1, the same value as for the other columns.
        if (!p || !m_runActive || p->CurrentState() != CDeviceProgress::State::Running
            || p->Stage() != JobStage::Sending)
            return -1;
        return p->Percent();
    }
    case SortRole:
        switch (column) {
        // Ascending order puts other products first, then unticked devices, then ticked ones.
        case SelectColumn: return Selectable(row) ? (row.selected ? 2 : 1) : 0;
        case AddressColumn: return row.number;
        case ProgressColumn: {
            const CDeviceProgress* p = m_run.Device(row.address);
            // The elapsed time only breaks ties between equal percents: a count of 90000 adds
            // 0.00009. A device outside the run gives -1.
            return p ? double(p->Percent()) + double(p->Elapsed(RunClock::now()).count()) / 1e9 : -1.0;
        }
        default: return CellText(i, column).toLower();
        }
    default: return {};
    }
}

// Accepts nothing but a tick in the Select column. False tells the view that nothing was changed;
// SetSelected sends the change signal itself.
bool SiteModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != SelectColumn || role != Qt::CheckStateRole)
        return false;
    if (!Selectable(m_rows[index.row()]))
        return false;
    SetSelected(index.row(), value.toInt() == Qt::Checked);
    return true;
}

QStringList SiteModel::Addresses() const
{
    QStringList addresses;
    for (const Row& row : m_rows)
        addresses << row.address;
    return addresses;
}

// Adds the addresses not in the table yet and returns just those. One that is known, or that comes
// twice in the list, is added once at most, since m_index can name only one row for an address.
QStringList SiteModel::AddDevices(const QStringList& addresses)
{
    QStringList added;
    for (const QString& a : addresses)
        if (!m_index.contains(a) && !added.contains(a))
            added << a;
    // beginInsertRows needs at least one row, so an empty addition must stop here.
    if (added.isEmpty())
        return added;
    // The last row is inclusive: 2 devices added to 3 rows take rows 3 to 4.
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + added.size() - 1));
    for (const QString& a : added) {
        Row row;
        row.address = a;
        // The number is what the address sorts by; an address that cannot be parsed gets 0 and so
        // comes first.
        row.number = ParseIPv4Address(a).value_or(0);
        // Entered before the row is appended, so the size is the number the row is about to get.
        // The numbers stay right because rows are appended at the end and removed all together by
        // Clear.
        m_index.insert(a, int(m_rows.size()));
        m_rows << row;
    }
    endInsertRows();
    return added;
}

// Takes over what a job learned of a device. Facts without an answer change nothing, so a failed
// contact does not wipe what was known. The caller touches the row and has the warnings
// recomputed.
void SiteModel::SetFacts(Row& row, const DeviceFacts& facts)
{
    if (!facts.Answered())
        return;
    row.mac = facts.mac;
    row.name = facts.name;
    row.productCode = facts.productCode;
    row.serial = facts.serialNumber;
    // The version after the job is the newer one; a job that did not read it leaves the one from
    // before.
    row.firmware = facts.versionAfter.isEmpty() ? facts.versionBefore : facts.versionAfter;
    row.readFailure.clear();
    // The product code may show only now that this is another product, so a tick set earlier is
    // taken back.
    if (!Selectable(row))
        row.selected = false;
}

void SiteModel::SetAnswers(const QList<CDGCMDiscover::CSearchResult>& answers)
{
    QStringList addresses;
    for (const auto& a : answers)
        addresses << a.IP;
    // First, so that RowOf finds a row for every answer. The references to rows are taken after
    // it, because appending may move them in memory. If an address answers twice, the later answer
    // stays.
    AddDevices(addresses);
    for (const auto& a : answers) {
        const int i = RowOf(a.IP);
        Row& row = m_rows[i];
        row.mac = a.MAC;
        row.name = a.Name;
        row.productCode = a.ProductCode;
        row.firmware = a.FirmwareVersion;
        row.serial = a.SerialNumber;
        row.readFailure.clear();
        if (!Selectable(row))
            row.selected = false;
        Touch(i);
    }
    RecomputeWarnings();
    EmitTouched();
}

// Empties the table within a model reset, so views drop their indexes and selections. m_touched
// goes too: its row numbers would point at rows that no longer exist.
void SiteModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    m_index.clear();
    m_searchWarnings.clear();
    m_warnings.clear();
    m_results.clear();
    m_run = CRunProgress();
    m_touched.clear();
    endResetModel();
    emit WarningsChanged();
}

void SiteModel::SetSearchWarnings(const QList<SiteWarning>& warnings)
{
    m_searchWarnings = warnings;
    RecomputeWarnings();
    EmitTouched();
}

// Joins the search's warnings with those worked out from the rows, and spreads them over the rows
// they name. It touches changed rows but sends no dataChanged; the caller follows with
// EmitTouched.
void SiteModel::RecomputeWarnings()
{
    QList<InventoryRow> known;
    for (const Row& row : m_rows) {
        // A row without a MAC has not answered and has nothing to compare. It can still be flagged
        // by a search warning that names it.
        if (row.mac.isEmpty())
            continue;
        InventoryRow r;
        r.ip = row.address;
        r.mac = row.mac;
        r.name = row.name;
        r.productCode = row.productCode;
        r.firmwareVersion = row.firmware;
        r.serialNumber = row.serial;
        r.outcome = DeviceOutcome::Done;
        known << r;
    }
    const QList<SiteWarning> before = m_warnings;
    m_warnings = m_searchWarnings + InventoryWarnings(known, WindowWords);
    const auto same = [](const QList<SiteWarning>& a, const QList<SiteWarning>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.code == y.code && x.text == y.text && x.devices == y.devices;
               });
    };
    // Listeners hear of real changes only. The comparison minds the order, so the same warnings in
    // another order count as a change.
    if (!same(before, m_warnings))
        emit WarningsChanged();
    // For each device its codes and texts, in the same order, so the two lists match entry by
    // entry.
    QHash<QString, QPair<QStringList, QStringList>> byDevice;
    for (const SiteWarning& w : m_warnings)
        for (const QString& d : w.devices) {
            byDevice[d].first << w.code;
            byDevice[d].second << w.text;
        }
    for (int i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        // A device that no warning names gets two empty lists here, which clears flags from
        // earlier.
        const auto flags = byDevice.value(row.address);
        if (row.flags != flags.first || row.flagTexts != flags.second) {
            row.flags = flags.first;
            row.flagTexts = flags.second;
            Touch(i);
        }
    }
}

// The row must exist; its number is not checked. Ticking another product counts as unticking, and
// a call that changes nothing sends no signal.
void SiteModel::SetSelected(int row, bool selected)
{
    Row& r = m_rows[row];
    const bool value = selected && Selectable(r);
    if (r.selected == value)
        return;
    r.selected = value;
    emit dataChanged(index(row, SelectColumn), index(row, SelectColumn), {Qt::CheckStateRole});
}

// Ticks the given rows and unticks the rest. Numbers outside the table are ignored, and so are
// duplicates.
void SiteModel::SelectOnly(const QList<int>& rows)
{
    QList<bool> wanted(m_rows.size(), false);
    for (const int r : rows)
        if (r >= 0 && r < m_rows.size())
            wanted[r] = true;
    bool changed = false;
    for (int i = 0; i < m_rows.size(); ++i) {
        const bool value = wanted[i] && Selectable(m_rows[i]);
        if (m_rows[i].selected != value) {
            m_rows[i].selected = value;
            changed = true;
        }
    }
    // One signal for the whole column in place of one per row, however many ticks changed.
    if (changed && !m_rows.isEmpty())
        emit dataChanged(index(0, SelectColumn), index(int(m_rows.size()) - 1, SelectColumn), {Qt::CheckStateRole});
}

QStringList SiteModel::SelectedAddresses() const
{
    QStringList selected;
    for (const Row& row : m_rows)
        if (row.selected && Selectable(row))
            selected << row.address;
    // In address order, whatever order the devices were found in; Addresses keeps the order of the
    // rows.
    std::sort(selected.begin(), selected.end(), AddressLess);
    return selected;
}

int SiteModel::SelectedCount() const
{
    // The same condition as in SelectedAddresses, so the count always equals the length of that
    // list.
    return int(
        std::count_if(m_rows.begin(), m_rows.end(), [](const Row& row) { return row.selected && Selectable(row); }));
}

// The versions found among selectable devices, with how many have each. Devices whose version is
// not known are left out.
QList<QPair<QString, int>> SiteModel::FirmwareVersions() const
{
    QMap<QString, int> counts;
    for (const Row& row : m_rows)
        if (Selectable(row) && !row.firmware.isEmpty())
            ++counts[row.firmware];
    QList<QPair<QString, int>> versions;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        versions << qMakePair(it.key(), it.value());
    // The map sorts as text, which puts "1.10" before "1.9"; CompareVersions decides the final
    // order. The stable sort leaves versions it holds equal in text order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const auto& a, const auto& b) { return CompareVersions(a.first, b.first) < 0; });
    return versions;
}

QList<int> SiteModel::RowsWithFirmware(const QString& version) const
{
    QList<int> rows;
    // The exact text is compared, as in the grouping of FirmwareVersions, so the rows found for a
    // non-empty version match its count there.
    for (int i = 0; i < m_rows.size(); ++i)
        if (Selectable(m_rows[i]) && m_rows[i].firmware == version)
            rows << i;
    return rows;
}

// Stores each device's dry run; addresses without a row are skipped. The row's result has to go
// because StateText and CellText look at a result before a plan. m_results is left as it is.
void SiteModel::SetPlans(const QHash<QString, QStringList>& plans)
{
    for (auto it = plans.begin(); it != plans.end(); ++it) {
        const int i = RowOf(it.key());
        if (i < 0)
            continue;
        m_rows[i].plan = it.value();
        // The plan shows in place of an older result.
        m_rows[i].result.reset();
        Touch(i);
    }
    EmitTouched();
}

void SiteModel::ClearPlans()
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (!m_rows[i].plan.isEmpty()) {
            m_rows[i].plan.clear();
            Touch(i);
        }
    EmitTouched();
}

// Readies the model for a run and must come before its events: Apply drops events of devices that
// m_run does not know. An action clears all plans and the results of its own devices, while a read
// of properties leaves both.
void SiteModel::BeginRun(const QStringList& devices, int parallel, RunKind kind)
{
    m_run.Begin(devices, parallel);
    m_runKind = kind;
    // Set before ClearPlans, which sends signals: a view that reads cells in answer to them must
    // see the new run.
    m_runActive = true;
    if (kind == RunKind::Action) {
        ClearPlans();
        // A retry keeps the results of the devices it does not run again.
        for (const QString& d : devices)
            m_results.remove(d);
    }
    for (const QString& d : devices) {
        const int i = RowOf(d);
        if (i >= 0 && kind == RunKind::Action)
            m_rows[i].result.reset();
    }
    // Every row: the ones outside the run lose what the last run showed of them.
    for (int i = 0; i < m_rows.size(); ++i)
        Touch(i);
    EmitTouched();
}

// Counts queued devices as well as running ones, but only in an active run.
bool SiteModel::Working(const QString& device) const
{
    const CDeviceProgress* p = m_run.Device(device);
    return m_runActive && p && p->CurrentState() != CDeviceProgress::State::Finished;
}

// Events carry RunClock times, which are turned into the time of day by their distance from a pair
// of readings taken together. With the wall clock at 10:00:05.000 and an event 1200 ms old, the
// line says 10:00:03.800. Apply and RefreshTimes must therefore set m_wallNow and m_steadyNow
// before they call this. The transcript gets the time alone; the log, if there is one, gets date
// and address too.
void SiteModel::AddLine(int row, RunClock::time_point at, const QString& line, QStringList* log)
{
    const QDateTime when =
        m_wallNow.addMSecs(-std::chrono::duration_cast<std::chrono::milliseconds>(m_steadyNow - at).count());
    const QString time = when.toString(QStringLiteral("HH:mm:ss.zzz"));
    m_rows[row].transcript << QStringLiteral("%1  %2").arg(time, line);
    if (log)
        *log << QStringLiteral("%1  %2  %3").arg(when.toString(Qt::ISODateWithMs), m_rows[row].address, line);
}

// Takes one batch of events, in order, into progress, transcripts and results. True means that the
// run ended within this batch. Signals wait until the end, so a device with many events in the
// batch is redrawn once.
bool SiteModel::Apply(const std::vector<RunEvent>& events, QStringList* log)
{
    m_wallNow = QDateTime::currentDateTime();
    m_steadyNow = RunClock::now();
    bool ended = false;
    bool factsChanged = false;
    for (const RunEvent& e : events) {
        if (e.kind == RunEvent::Kind::RunFinished) {
            // The results are in the rows by now from each DeviceFinished. The run's devices are
            // touched because their texts depend on m_runActive.
            m_runActive = false;
            ended = true;
            for (int i = 0; i < m_rows.size(); ++i)
                if (m_run.Contains(m_rows[i].address))
                    Touch(i);
            continue;
        }
        // BeginRun has already set up what this event would tell.
        if (e.kind == RunEvent::Kind::RunStarted)
            continue;
        const int i = RowOf(e.device);
        CDeviceProgress* p = m_run.Device(e.device);
        // Events of a device outside the table or the run are dropped.
        if (i < 0 || !p)
            continue;
        Touch(i);
        switch (e.kind) {
        case RunEvent::Kind::DeviceStarted: p->Started(e.number, e.at); break;
        case RunEvent::Kind::Stage: p->StageReached(e.stage, e.info, e.at); break;
        case RunEvent::Kind::Progress: p->ProgressMade(e.number, e.at); break;
        case RunEvent::Kind::FileStarted: p->FileStarted(e.text, e.size, e.at); break;
        // Carries nothing to show here; it counts only as a sign that the device is answering.
        case RunEvent::Kind::Marquee: p->Answered(e.at); break;
        case RunEvent::Kind::Transcript:
            p->Answered(e.at);
            AddLine(i, e.at, e.text, log);
            break;
        case RunEvent::Kind::Diagnostic:
            p->Answered(e.at);
            AddLine(i, e.at, QStringLiteral("Note: ") + e.text, log);
            break;
        case RunEvent::Kind::OperatorMessage:
            // A message may have several lines; each gets a time of its own in the transcript, and
            // empty ones are left out.
            for (const QString& line : e.text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                AddLine(i, e.at, line.trimmed(), log);
            break;
        case RunEvent::Kind::Retrying:
            // The address and ": " are cut from the front of the failure, since the line is in the
            // device's own transcript. The delay is in whole seconds, rounded down: 2500 ms gives
            // 2.
            AddLine(i, e.at,
                    QStringLiteral("Try %1 failed: %2 Trying again in %3 s.")
                        .arg(e.number)
                        .arg(ActionableText(e.result).mid(e.device.size() + 2))
                        .arg(e.delay.count() / 1000),
                    log);
            break;
        // Nothing to do: the row takes its versions from the facts of the result in
        // DeviceFinished.
        case RunEvent::Kind::Verified: break;
        case RunEvent::Kind::DeviceFinished: {
            p->Finished(e.result, e.at);
            Row& row = m_rows[i];
            const DeviceResult& r = e.result;
            // A read of properties never becomes the row's result, so the result of an earlier
            // action stays. A failure is kept as readFailure, and a read that was skipped or
            // cancelled changes nothing.
            if (m_runKind == RunKind::ReadProperties) {
                if (r.Ok()) {
                    SetFacts(row, r.facts);
                    factsChanged = true;
                } else if (r.Failed()) {
                    row.readFailure = ActionableText(r);
                    AddLine(i, e.at, row.readFailure.mid(row.address.size() + 2), log);
                }
            } else {
                row.result = r;
                m_results.insert(e.device, r);
                // Asked of the facts and not of the outcome: a failed action may still have
                // learned something of the device.
                if (r.facts.Answered()) {
                    SetFacts(row, r.facts);
                    factsChanged = true;
                }
                const QString line = r.Failed() ? ActionableText(r).mid(row.address.size() + 2) : ResultText(r);
                AddLine(i, e.at, QStringLiteral("Result: %1 (%2)").arg(line, Seconds(p->Elapsed(e.at))), log);
            }
            break;
        }
        default: break;
        }
    }
    // Once for the batch, since every row is compared, and before EmitTouched so that new flags go
    // out with it.
    if (factsChanged)
        RecomputeWarnings();
    EmitTouched();
    return ended;
}

// Keeps the texts that depend on the time current while no events come in, so it has to be called
// regularly during a run. It also notes when a device goes silent.
void SiteModel::RefreshTimes(QStringList* log)
{
    if (!m_runActive)
        return;
    const RunClock::time_point now = RunClock::now();
    m_wallNow = QDateTime::currentDateTime();
    m_steadyNow = now;
    for (int i = 0; i < m_rows.size(); ++i) {
        const QString& address = m_rows[i].address;
        const CDeviceProgress* p = m_run.Device(address);
        if (!p || p->CurrentState() != CDeviceProgress::State::Running) {
            // A queued or finished device is not waited for, so any silence noted for it is
            // forgotten.
            m_silent.remove(address);
            continue;
        }
        // Just the columns from State to Progress, the ones whose texts change with time alone.
        emit dataChanged(index(i, StateColumn), index(i, ProgressColumn));
        // Once each time a device goes silent, in its transcript and the log.
        const int silent = p->SilentSeconds(now);
        if (silent && !m_silent.contains(address)) {
            m_silent.insert(address);
            AddLine(i, now,
                    QStringLiteral("No answer for %1 s (%2).")
                        .arg(silent)
                        .arg(p->Stage() ? StageText(*p->Stage(), p->StageDetails(), p->FileName())
                                        : QStringLiteral("starting")),
                    log);
        } else if (!silent) {
            // The device answered again, so its next silence is written down anew.
            m_silent.remove(address);
        }
    }
}

// Notes a row for the next EmitTouched. The same row may be noted many times; duplicates are
// removed there.
void SiteModel::Touch(int row)
{
    m_touched << row;
}

// Sends one dataChanged for each unbroken stretch of touched rows. Rows 5, 2, 3, 3 and 9 become 2,
// 3, 5, 9 and go out as 2 to 3, 5 and 9.
void SiteModel::EmitTouched()
{
    if (m_touched.isEmpty())
        return;
    std::sort(m_touched.begin(), m_touched.end());
    m_touched.erase(std::unique(m_touched.begin(), m_touched.end()), m_touched.end());
    int first = m_touched.first();
    int last = first;
    // Runs one step past the end, where no row is left to join, so that the last stretch is sent
    // too.
    for (qsizetype k = 1; k <= m_touched.size(); ++k) {
        if (k < m_touched.size() && m_touched[k] == last + 1) {
            last = m_touched[k];
            continue;
        }
        emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
        if (k < m_touched.size())
            first = last = m_touched[k];
    }
    m_touched.clear();
}

// Both indexes belong to the source model, which must be a SiteModel: the cast is not checked.
// Firmware is ordered by CompareVersions, as text would order the versions wrongly, and the other
// columns by their SortRole.
bool SiteSortFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const auto* model = qobject_cast<const SiteModel*>(sourceModel());
    const int column = left.column();
    const auto& a = model->RowAt(left.row());
    const auto& b = model->RowAt(right.row());
    if (column == SiteModel::FirmwareColumn) {
        if (const int c = CompareVersions(a.firmware, b.firmware); c != 0)
            return c < 0;
    } else if (column != SiteModel::AddressColumn) {
        const QVariant x = left.data(SiteModel::SortRole);
        const QVariant y = right.data(SiteModel::SortRole);
        if (x != y)
            return QVariant::compare(x, y) == QPartialOrdering::Less;
    }
    // Ties, and the address column itself, in the numerical order of the addresses.
    return a.number < b.number;
}

void SiteSortFilter::SetFilterText(const QString& text)
{
    // Spaces around the text do not count, and an unchanged filter does not make the proxy test
    // every row again.
    const QString trimmed = text.trimmed();
    if (trimmed == m_filter)
        return;
    m_filter = trimmed;
    invalidateRowsFilter();
}

// A row stays if any of its cells contains the text, in upper or lower case. As the State column
// is searched too, "failed" finds the devices that failed.
bool SiteSortFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    const QString& text = m_filter;
    if (text.isEmpty())
        return true;
    const auto* model = qobject_cast<const SiteModel*>(sourceModel());
    for (int c = 0; c < SiteModel::ColumnCount; ++c)
        if (model->CellText(sourceRow, c).contains(text, Qt::CaseInsensitive))
            return true;
    return false;
}
