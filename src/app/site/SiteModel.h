#pragma once

#include "QueuedRunObserver.h"

#include "commission/DeviceResult.h"
#include "commission/Inventory.h"
#include "commission/RunProgress.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QStringList>

#include <optional>

// The site window's table: one row per device, with what it said of itself, whether
// it is selected for the next action, and what the run under way or the last one did
// to it. The rows are fed by searches, typed addresses, targets files, reads of the
// properties and the runs' events; everything shown of a run comes from its typed
// events (stages, progress, results), never from the text of a line.
class SiteModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        SelectColumn,
        AddressColumn,
        MacColumn,
        NameColumn,
        ProductColumn,
        FirmwareColumn,
        SerialColumn,
        StateColumn,
        ProgressColumn,
        ResultColumn,
        ColumnCount,
    };
    enum Role
    {
        SortRole = Qt::UserRole + 1,
        PercentRole, // the progress column: the file's percent, -1 none
        FlaggedRole, // whether a site warning concerns the row
    };
    // What a run does, for what its results change in the rows.
    enum class RunKind
    {
        ReadProperties,
        Action,
    };

    struct Row
    {
        QString address;
        quint32 number = 0;                               // the address as a number, for its order
        QString mac, name, productCode, firmware, serial; // empty: not known
        bool selected = false;
        QString readFailure;                // the last read of its properties failed: why
        QStringList flags;                  // codes of the site warnings that concern it
        QStringList flagTexts;              // ... and their texts
        QStringList plan;                   // the dry run's lines for it
        std::optional<DeviceResult> result; // of the last action on it
        QStringList transcript;             // the lines of its jobs, each with its time
    };

    explicit SiteModel(QObject* parent = nullptr);

    // How the site's warnings name what the window offers.
    static const SiteWarningWords& WarningWords();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    const Row& RowAt(int row) const { return m_rows[row]; }
    // The row of the address, -1 when it is not listed.
    int RowOf(const QString& address) const { return m_index.value(address, -1); }
    QStringList Addresses() const;

    // Adds rows for the addresses not yet listed; returns those added.
    QStringList AddDevices(const QStringList& addresses);
    // The answers of a search: rows added or their properties renewed.
    void SetAnswers(const QList<CDGCMDiscover::CSearchResult>& answers);
    // Empties the table.
    void Clear();
    // The warnings of the last search, and what the rows now say (other products,
    // MAC addresses reported twice) worked out again; the rows they concern are marked.
    void SetSearchWarnings(const QList<SiteWarning>& warnings);
    QList<SiteWarning> Warnings() const { return m_warnings; }

    // Selection. A device of another product is never selected.
    static bool Selectable(const Row& row);
    void SetSelected(int row, bool selected);
    // Selects exactly the rows given (the others are cleared).
    void SelectOnly(const QList<int>& rows);
    QStringList SelectedAddresses() const; // in numerical order
    int SelectedCount() const;
    // The firmware versions the selectable rows report, with how many report each,
    // in version order.
    QList<QPair<QString, int>> FirmwareVersions() const;
    QList<int> RowsWithFirmware(const QString& version) const;

    // A dry run: the plan's lines for each device.
    void SetPlans(const QHash<QString, QStringList>& plans);
    void ClearPlans();

    // A run of these devices begins (all queued).
    void BeginRun(const QStringList& devices, int parallel, RunKind kind);
    // The run's events, in order; lines for the run's log go to log (with their time).
    // Returns whether the run's end was among them.
    bool Apply(const std::vector<RunEvent>& events, QStringList* log);
    bool RunActive() const { return m_runActive; }
    RunKind CurrentRunKind() const { return m_runKind; }
    bool InRun(const QString& device) const { return m_run.Contains(device); }
    // Whether the device is queued or running in the run under way.
    bool Working(const QString& device) const;
    RunFigures Figures() const { return m_run.Figures(RunClock::now()); }
    // The results of the last action, by address.
    const QHash<QString, DeviceResult>& Results() const { return m_results; }
    // A new action begins: the rows forget the results of the last one.
    void ClearResults();
    // Renews what changes with time alone (silence, time left) in the running rows; a
    // line for the log about each device that has just gone silent goes to log.
    void RefreshTimes(QStringList* log = nullptr);

    // Texts of a row's cells as shown.
    static QString StageText(JobStage stage, const StageInfo& info, const QString& fileName);
    static QString ResultText(const DeviceResult& result);
    QString CellText(int row, int column) const;

signals:
    // The site's warnings, or the rows they concern, have changed.
    void WarningsChanged();

private:
    void Touch(int row);
    void EmitTouched();
    void RecomputeWarnings();
    QString StateText(int row) const;
    QString ProgressText(int row) const;
    void SetFacts(Row& row, const DeviceFacts& facts);
    void AddLine(int row, RunClock::time_point at, const QString& line, QStringList* log);

    QList<Row> m_rows;
    QHash<QString, int> m_index;
    QList<SiteWarning> m_searchWarnings;
    QList<SiteWarning> m_warnings;
    CRunProgress m_run;
    RunKind m_runKind = RunKind::Action;
    bool m_runActive = false;
    QHash<QString, DeviceResult> m_results;
    QList<int> m_touched;
    QSet<QString> m_silent; // the devices shown as not answering
    // The wall-clock time of a run event: taken when the events are applied, less
    // the time since they happened.
    QDateTime m_wallNow;
    RunClock::time_point m_steadyNow;
};

// The table's order and filter: by address as numbers unless another column is
// chosen (ties in address order); the filter shows the rows any of whose cells hold
// its text, in any letter case.
class SiteSortFilter : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void SetFilterText(const QString& text);
    const QString& FilterText() const { return m_filter; }

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString m_filter;
};
