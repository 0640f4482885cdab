/*
 * Turns a device's result into the words, advice and totals that people and scripts read. The
 * functions keep no state and leave the result they are given unchanged. MayTryAgain holds the
 * rule for a further attempt, and NotTriedAgainReason asks it first, so the decision and its
 * explanation stay in step.
 */
#include "commission/DeviceResult.h"

QString ResultWord(DeviceOutcome outcome)
{
    switch (outcome) {
    case DeviceOutcome::Done: return QStringLiteral("ok");
    case DeviceOutcome::Failed: return QStringLiteral("failed");
    case DeviceOutcome::TimedOut: return QStringLiteral("timeout");
    case DeviceOutcome::Skipped: return QStringLiteral("skipped");
    // Cancelled shares the return after the switch, which also gives a value outside the
    // enumerators a word.
    case DeviceOutcome::Cancelled: break;
    }
    return QStringLiteral("cancelled");
}

QString LeftWithText(DeviceLeftWith leftWith)
{
    switch (leftWith) {
    case DeviceLeftWith::NotStarted: return QStringLiteral("not started");
    case DeviceLeftWith::NothingStored: return QStringLiteral("stopped before anything was stored");
    case DeviceLeftWith::FilesStored:
        return QStringLiteral("stopped after whole files were stored, nothing activated: send it again");
    case DeviceLeftWith::PartialFile: return QStringLiteral("left with a partly sent file: send it again");
    case DeviceLeftWith::ActivationRequested:
        return QStringLiteral("had already been asked to activate the new firmware: it restarts into it");
    case DeviceLeftWith::PeripheralLoadRequested:
        return QStringLiteral("had already been asked to load its peripheral: the load may go on, its outcome is "
                              "unknown");
    case DeviceLeftWith::ResetRequested:
        return QStringLiteral("had already been asked to reset to its factory defaults: its address may change");
    }
    return {};
}

QString ActionableText(const DeviceResult& result)
{
    if (!result.Failed())
        return {};
    // The deadline's own text already says what happened and what to try.
    if (result.outcome == DeviceOutcome::TimedOut)
        return QStringLiteral("%1: %2").arg(result.device, result.error);
    // Only a plain failure gets here: success, skip, cancellation and timeout have returned above.
    return ActionableText(result.device, result.error, result.advice);
}

bool MayTryAgain(const DeviceResult& result)
{
    if (result.Ok() || result.outcome == DeviceOutcome::Skipped)
        return false;
    // The flags decide, not the outcome: a timeout after an activation request gives false, a job
    // cancelled with neither flag set gives true.
    return !result.activationRequested && !result.peripheralLoadRequested;
}

QString NotTriedAgainReason(const DeviceResult& result)
{
    if (result.Ok() || result.outcome == DeviceOutcome::Skipped || MayTryAgain(result))
        return {};
    if (result.activationRequested)
        return QStringLiteral("it had been asked to activate new firmware; check its version before sending it "
                              "again");
    // MayTryAgain was false and no activation was requested, so only a peripheral load remains.
    // When both were requested, the activation is the one named.
    return QStringLiteral("it had been asked to load its peripheral; check the peripheral before loading it again");
}

RunCounts CountResults(const QList<DeviceResult>& results)
{
    RunCounts c;
    for (const DeviceResult& r : results) {
        switch (r.outcome) {
        case DeviceOutcome::Done: ++c.done; break;
        case DeviceOutcome::Failed:
        // A timeout counts as a failure: one ok, one failed and one timeout give done 1, failed 2.
        case DeviceOutcome::TimedOut: ++c.failed; break;
        case DeviceOutcome::Skipped: ++c.skipped; break;
        case DeviceOutcome::Cancelled: ++c.cancelled; break;
        }
    }
    return c;
}
