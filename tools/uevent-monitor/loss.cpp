// SPDX-License-Identifier: Apache-2.0
#include "loss.h"

namespace osal::monitor {

// Tells which events were lost, from the receive counters and the gaps in SEQNUM. Session::Take
// parses each event and passes its number to Received, which reports a loss once a gap shows its
// place; Settle reports a loss still pending. Both begin with Observe, which compares the counters
// with the last ones and adds up the drops.
std::string FormatLoss(const LossReport &report)
{
    std::string line;
    if (report.dropped >= 0) {
        line = std::to_string(report.dropped) + (report.dropped == 1 ? " event" : " events") +
               " lost: the receive buffer overflowed";
    } else {
        line = "events lost: the receive buffer overflowed (how many is not known)";
    }
    if (report.haveRange) {
        line += "; among SEQNUM " + std::to_string(report.first) + " to " + std::to_string(report.last);
    }
    return line;
}

void LossAccount::Observe(const LossCounters &now)
{
    bool lost = false;
    if (now.drops >= 0 && mCounters.drops >= 0 && now.drops > mCounters.drops) {
        if (mDropped >= 0) {
            mDropped += now.drops - mCounters.drops;
        }
        lost = true;
    }
    if (now.overflows > mCounters.overflows) {
        lost = true;
    }
    if (now.drops < 0 && lost) {
        mDropped = -1;  // the kernel's count cannot tell this one
    }
    // A known count survives an unknown one: 5, unknown, 8 still yields 3 drops.
    if (now.drops >= 0 || mCounters.drops < 0) {
        mCounters.drops = now.drops;
    }
    mCounters.overflows = now.overflows;
    mPending = mPending || lost;
}

std::optional<LossReport> LossAccount::Received(std::optional<uint64_t> seqnum, const LossCounters &now)
{
    Observe(now);
    std::optional<LossReport> report;
    if (!seqnum) {
        return report;
    }
    // After 10, event 14 reports 11 to 13. A gap without a counted loss is not reported.
    if (mPending && mHaveLast && *seqnum > mLast + 1) {
        report = LossReport{mDropped > 0 ? mDropped : -1, true, mLast + 1, *seqnum - 1};
        mPending = false;
        mDropped = 0;
    }
    if (!mHaveLast || *seqnum > mLast) {
        mLast = *seqnum;
        mHaveLast = true;
    }
    return report;
}

std::optional<LossReport> LossAccount::Settle(const LossCounters &now, uint64_t kernelSeqnum)
{
    Observe(now);
    if (!mPending) {
        return std::nullopt;
    }
    LossReport report{mDropped > 0 ? mDropped : -1, false, 0, 0};
    if (mHaveLast && kernelSeqnum > mLast) {
        report.haveRange = true;
        report.first = mLast + 1;
        report.last = kernelSeqnum;
        // Moving mLast on keeps this range out of the next report.
        mLast = kernelSeqnum;
    }
    mPending = false;
    mDropped = 0;
    return report;
}

Session::Step Session::Take(std::string_view raw, const LossCounters &now)
{
    Step step;
    step.event = ParseEvent(raw);
    // Done before filtering, so hidden events advance the numbering too.
    step.loss = mLoss.Received(step.event.Seqnum(), now);
    step.shown = mFilter.Matches(step.event);
    return step;
}

}  // namespace osal::monitor
