// Call to screen in headless Chromium: CALLS calls, one at a time at random
// moments of the poll beat, each timed from the CRM writer's rename of its
// notification (with "invite", from the SIP INVITE's sending) to its line on
// the agent page. Run by call_to_screen.py, which starts the daemon and the
// CRM site and hands over one JSON argument (see
// harness/browser/agent_page.mjs) with, besides the page's keys,
// {"calls": N}. Prints the figures as one JSON line.
import assert from "node:assert/strict";
import {
    ASKS_TO_WAIT, WAITS, asksWait, config, holdsWaitingPoll, invite, makeCall, openAgentPage, runInBrowser, shown, sleep,
    until, waitForPolls,
} from "../harness/browser/agent_page.mjs";

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Calls at random moments of the poll beat, one at a time.
async function measure(context) {
    const agent = await openAgentPage(context);
    if (WAITS)
        await holdsWaitingPoll(agent, 500);
    else
        await waitForPolls(agent, 2);
    const latencies = [];
    for (let i = 0; i < config.calls; i++) {
        await sleep(Math.random() * 1000);
        const caller = "+1555" + String(1000000 + i);
        const call = config.invite ? await invite(config.extension, caller) : await makeCall(caller);
        const line = await until("call " + i, () => shown(agent, call));
        latencies.push(line.shownAt - call.in_place_ms);
    }
    assert.deepEqual(agent.problems, []);
    // The figures are those of the polls asked for.
    const asked = agent.polls.some((poll) => asksWait(poll.url));
    assert.equal(asked, ASKS_TO_WAIT, "polls that ask to wait: " + asked);
    const sorted = [...latencies].sort((a, b) => a - b);
    const round = (ms) => Math.round(ms * 10) / 10;
    return {
        calls: sorted.length, p50_ms: round(percentile(sorted, 50)), p90_ms: round(percentile(sorted, 90)),
        p99_ms: round(percentile(sorted, 99)), max_ms: round(sorted[sorted.length - 1]),
        min_ms: round(sorted[0]), mean_ms: round(sorted.reduce((a, b) => a + b, 0) / sorted.length),
        polls: agent.polls.length,
    };
}


await runInBrowser(measure);
