// The agent page's scenarios in headless Chromium: what an agent sees when
// calls come in, and fails on any wrong outcome. Run by test_agent_page.py,
// which starts the daemon and the CRM site and hands over one JSON argument
// (see harness/browser/agent_page.mjs) with, besides the page's keys:
//   {"screenshot": null | PNG, "relaySwitch": null | FILE, "webLocks": true | false,
//    "sipLog": null | FILE, "profilesDir": DIR}
// It prints the scenario's figures as one JSON line.
// With "invite" (see harness/browser/agent_page.mjs; Kamailio's log is
// sipLog) calls come from the phone system through the CRM's call hook: the
// test plays the phone system's scenario.
// webLocks false takes the Web Locks API out of every page, as in a browser
// without it: the test then plays the scenario of such a browser.
// relaySwitch, when given, is the file whose removal lets the wait= field
// through the relay that drops it (until then the daemon answers every poll
// at once).
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, unlinkSync } from "node:fs";
import {
    ASKS_TO_WAIT, DIRECT, PATIENCE_MS, WAITS, asksWait, config, holdsWaitingPoll, invite, makeCall, openAgentPage,
    runInBrowser, shown, shownCalls, sleep, until, waitForPolls,
} from "../../harness/browser/agent_page.mjs";

// After a call made at the wall-clock time madeAt, the page is listening
// again: polling on its beat, count more polls; waiting, a poll sent after
// the call is held by the daemon (and nothing more came of the call
// meanwhile).
function listeningAgain(agent, count, madeAt) {
    return WAITS ? holdsWaitingPoll(agent, 500, madeAt) : waitForPolls(agent, count);
}

// The daemon's connection processes that are still there.
function connectionProcesses() {
    const found = [];
    for (const entry of readdirSync("/proc")) {
        if (!/^[0-9]+$/.test(entry))
            continue;
        try {
            const fields = readFileSync("/proc/" + entry + "/stat", "latin1").split(")").pop().trim().split(" ");
            if (Number(fields[1]) === config.daemonPid && fields[0] !== "Z")
                found.push(Number(entry));
        } catch (gone) {
            // ended while we looked
        }
    }
    return found;
}

// The rules of when a poll waits, over every poll a page sent: the first
// asks no wait, nor does one after a failed poll; the others ask one when
// the page waits at all, and never when it polls plainly.
async function checkWaitRules(agent) {
    await until("every poll's outcome", () => agent.polls.every((poll) => !poll.ended || poll.ok !== null));
    agent.polls.forEach((poll, i) => {
        const before = agent.polls[i - 1];
        const shouldAsk = ASKS_TO_WAIT && i > 0 && before.ok === true;
        assert.equal(asksWait(poll.url), shouldAsk,
            "poll " + i + " (" + poll.url + ") after " + (before ? (before.ok ? "an answered" : "a failed") : "none"));
        // Straight from the daemon's port the browser's headers reach the
        // daemon, which finds a field anywhere: every poll names its own wait,
        // wait=0& included, so a Referer's or cookie's is never the one found.
        if (DIRECT)
            assert.match(poll.url, /[?&]wait=[0-9]+&/, "poll " + i + " names no wait of its own");
    });
}

// No two polls of the agent's tabs ask for the same address: Chromium holds
// a script element's request for an address already under way until that
// one is answered, so a tab's poll would wait behind another's wait.
function distinctAddresses(agents) {
    const urls = agents.flatMap((agent) => agent.polls.map((poll) => poll.url));
    assert.equal(new Set(urls).size, urls.length, "two polls asked for the same address");
}

// What the hook answered Kamailio for the call, as the snippet logs it, once
// it has answered count times.
function hookAnswers(call, count) {
    const token = call.id.split("@")[0];
    const lines = () => readFileSync(config.sipLog, "latin1").split("\n")
        .filter((line) => line.includes("cti hook: ") && line.includes(token));
    return until(count + " answers of the hook for " + call.id, () => lines().length >= count && lines())
        .then((found) => found.map((line) => line.split("cti hook: ")[1].split(" for extension=")[0]).sort());
}

// The users with a notification waiting, of all in the profiles directory.
function waitingAnywhere() {
    return readdirSync(config.profilesDir).filter((user) =>
        existsSync(config.profilesDir + "/" + user + "/tmp/incoming_call"));
}

// What the user's directory holds besides the notification: nothing may be
// left behind, neither the file nor a writer's or a poll's scratch file.
function leftovers() {
    return readdirSync(config.userTmpDir).filter((name) => name !== ".keep");
}

async function popup(agent) {
    return agent.page.evaluate(() => {
        const box = document.getElementById("call-popup");
        return { visible: !box.hidden, call: box.dataset.call || "", number: document.getElementById("call-number").textContent };
    });
}

// The pop-up's link to the caller's record: "" when it shows none.
function recordLink(agent) {
    return agent.page.$eval("#call-record", (link) => (link.hidden ? "" : link.getAttribute("href")));
}

// The page's clock set off by offsetMs, as on an agent's PC whose clock is
// wrong: Date and Date.now() say so, the page's monotonic clock does not.
// clockJump(ms) in the page moves it on later, as a PC's sleep does.
function clockOff(context, offsetMs) {
    return context.addInitScript((offset) => {
        const RealDate = Date;
        globalThis.clockJump = (ms) => {
            offset += ms;
        };
        globalThis.Date = class extends RealDate {
            constructor(...args) {
                if (args.length)
                    super(...args);
                else
                    super(RealDate.now() + offset);
            }
            static now() {
                return RealDate.now() + offset;
            }
        };
    }, offsetMs);
}

async function expectCallShown(agent, call, caller) {
    const line = await until("call " + call.id + " on the page", () => shown(agent, call));
    // How many polls the page sent after the call was in place and before it
    // showed it: at most two poll intervals' worth (none when a poll waited
    // for it).
    await until("the polls before it ended", () => agent.polls.slice(0, -1).every((poll) => poll.ended));
    const pollsAfter = agent.polls.filter((poll) => poll.ended && poll.startTime > call.in_place_ms &&
        poll.startTime <= line.shownAt).length;
    assert.ok(pollsAfter <= 2, "call shown only after " + pollsAfter + " polls");
    assert.deepEqual(await popup(agent), { visible: true, call: call.id, number: caller });
    return { pollsAfter, ms: Math.round(line.shownAt - call.in_place_ms) };
}

// The call shows in every tab: in the list, and in the pop-up.
async function shownInEvery(agents, call, caller) {
    for (const agent of agents) {
        await until("call " + call.id + " in every tab", () => shown(agent, call));
        assert.deepEqual(await popup(agent), { visible: true, call: call.id, number: caller });
    }
}

// How many polls, of every tab, the daemon answered with the call: one.
async function pollsThatTook(agents, call) {
    const polls = agents.flatMap((agent) => agent.polls);
    const took = () => polls.filter((poll) => poll.ok !== null && poll.text && poll.text.includes(call.id)).length;
    await until("the poll that took call " + call.id, took);
    await until("every poll's answer", () => polls.every((poll) => !poll.ended || poll.ok !== null));
    assert.equal(took(), 1, "call " + call.id + " was taken by " + took() + " polls");
    return 1;
}

// While the agent waits for calls, the leader polls for all the tabs and no
// other tab has sent a poll since the wall-clock time since: the daemon holds
// one connection process for the agent's browser, however many tabs it has
// open. Returns that count.
async function onlyLeaderPolls(agents, leader, since = 0) {
    let processes = null;
    if (WAITS) {
        await holdsWaitingPoll(leader, 500, since);
        await until("one connection process at the daemon", () => connectionProcesses().length === 1);
        processes = connectionProcesses().length;
    } else {
        await waitForPolls(leader, 3);
    }
    for (const agent of agents.filter((tab) => tab !== leader)) {
        const strays = agent.polls.filter((poll) => poll.sentAt >= since);
        assert.equal(strays.length, 0, "a tab that does not lead polled, " + strays.map((poll) =>
            (poll.sentAt - since) + " ms after: " + poll.url).join(", "));
    }
    return processes;
}

// Dismissed in one tab, the call's pop-up is gone from every tab.
async function dismissedInEvery(agents, from) {
    await from.page.click("#call-dismiss");
    for (const agent of agents)
        await until("the pop-up dismissed in every tab", async () => !(await popup(agent)).visible);
}

// The leader goes while its poll waits: reloaded, crashed (its renderer
// process ends) or closed. One of the tabs that were waiting for the lock
// takes over at once, and the next call shows in every tab open (a reloaded
// one included). Returns the new leader, the tabs open, and the figures.
async function leaderGoes(leader, others, how, caller) {
    // The gone leader's waiting poll, the only one the daemon holds now.
    const heldBefore = WAITS ? connectionProcesses() : [];
    const goneAt = Date.now();
    // Until its new document is in, a reloading page's old one still runs,
    // and may send one more poll of its own as the leader it still is.
    let quietFrom = goneAt;
    if (how === "reload") {
        await leader.page.reload();
        await leader.page.waitForSelector("#status.up", { timeout: PATIENCE_MS });
        quietFrom = Date.now();
    } else if (how === "crash") {
        const crashed = new Promise((done) => leader.page.once("crash", done));
        const devtools = await leader.page.context().newCDPSession(leader.page);
        devtools.send("Page.crash").catch(() => null); // answered by no one: the page is gone
        await crashed;
    } else {
        await leader.page.close();
    }
    const open = how === "reload" ? [leader, ...others] : others;
    // The call comes once the gone tab's poll has ended at the daemon. Were
    // it there sooner, it could go to that poll: through nginx, for one, which
    // may take the answer whole and close in order before it finds that its
    // client has gone (its log then says 499), and the daemon cannot tell.
    await until("the gone tab's poll ended at the daemon",
        () => !connectionProcesses().some((pid) => heldBefore.includes(pid)));
    const call = await makeCall(caller);
    try {
        await shownInEvery(open, call, caller);
    } catch (error) {
        // Which tab's poll took the call, if any did, and what each tab sent
        // since the leader went.
        const tabs = [leader, ...others].map((agent, index) => ({
            tab: index, open: open.includes(agent),
            polls: agent.polls.filter((poll) => poll.sentAt >= goneAt - 60000).map((poll) => ({
                sentMs: poll.sentAt - goneAt, ok: poll.ok, ended: poll.ended,
                took: Boolean(poll.text && poll.text.includes(call.id)) })),
        }));
        throw new Error("the leader went (" + how + "): " + error.message + "; on disk: " +
            JSON.stringify(leftovers()) + "; tabs: " + JSON.stringify(tabs));
    }
    const leaders = others.filter((agent) => agent.polls.some((poll) => poll.sentAt >= goneAt));
    assert.equal(leaders.length, 1, leaders.length + " tabs took over");
    const next = leaders[0];
    const figures = {
        pollsThatTook: await pollsThatTook([leader, ...others], call),
        firstPollMs: next.polls.find((poll) => poll.sentAt >= goneAt).sentAt - goneAt,
    };
    const processes = await onlyLeaderPolls(open, next, quietFrom);
    if (WAITS)
        figures.idleProcesses = processes;
    assert.deepEqual(leftovers(), []);
    return { next, open, figures };
}

// A page closed while its poll waits takes no call: the connection goes,
// the daemon's process for the poll ends, and the call stays on disk for
// the next page.
async function closedPageTakesNothing(context) {
    const gone = await openAgentPage(context);
    await holdsWaitingPoll(gone, 500);
    await gone.page.close();
    // Well before its 25 s are up: it ended because the page went.
    await until("the closed page's poll ended at the daemon", () => connectionProcesses().length === 0, 15000);
    const call = await makeCall("+15550100");
    await sleep(1000);
    assert.deepEqual(leftovers(), ["incoming_call"], "the closed page's poll took the call");
    return call;
}

async function scenario(context) {
    const figures = {};
    const call0 = WAITS ? await closedPageTakesNothing(context) : null;
    const first = await openAgentPage(context);
    const earlier = [];
    if (call0) {
        // Found by the new page's first poll, which does not wait.
        figures.afterClosedPage = await expectCallShown(first, call0, "+15550100");
        earlier.push(call0.id);
    }
    if (WAITS) {
        // The next poll waits, and while it is held the page sends nothing.
        await holdsWaitingPoll(first, 3000);
    } else {
        await waitForPolls(first, 2);
        assert.equal((await popup(first)).visible, false);
    }
    assert.deepEqual((await shownCalls(first)).map((line) => line.id), earlier, "a call shown before any was made");
    if (config.relaySwitch) {
        // Every poll is answered at once: the page falls back to its beat
        // rather than polling in a loop. The count is printed; only a loop
        // (hundreds in 5 s) fails, as a busy machine makes fewer, not more.
        const from = first.polls.length;
        await sleep(5000);
        figures.pollsIn5s = first.polls.length - from;
        assert.ok(figures.pollsIn5s <= 25, figures.pollsIn5s + " polls in 5 s: the page polls in a loop");
    }

    let madeAt = Date.now();
    const call1 = await makeCall("+15550101");
    figures.first = await expectCallShown(first, call1, "+15550101");
    if (config.screenshot)
        await first.page.screenshot({ path: config.screenshot });
    // Once: later polls bring nothing new, and nothing is left on disk.
    await listeningAgain(first, 3, madeAt);
    assert.equal((await shownCalls(first)).length, earlier.length + 1);
    assert.deepEqual(leftovers(), []);

    madeAt = Date.now();
    const call2 = await makeCall("+15550102");
    figures.second = await expectCallShown(first, call2, "+15550102");
    await listeningAgain(first, 3, madeAt);
    assert.deepEqual((await shownCalls(first)).map((line) => line.id), [call2.id, call1.id, ...earlier]);

    // More tabs of the agent: the first polls for every one, and each shows
    // the link's state (openAgentPage waits for it) and every call.
    const second = await openAgentPage(context);
    const idle = { twoTabs: await onlyLeaderPolls([first, second], first) };
    madeAt = Date.now();
    const call3 = await makeCall("+15550103");
    await shownInEvery([first, second], call3, "+15550103");
    figures.twoTabs = { pollsThatTook: await pollsThatTook([first, second], call3) };
    await dismissedInEvery([first, second], second);
    await listeningAgain(first, 3, madeAt);
    assert.deepEqual(leftovers(), []);

    // The tab that polls is reloaded, then the one that took over crashes,
    // then the next is closed: each time another takes over.
    const third = await openAgentPage(context), fourth = await openAgentPage(context);
    const all = [first, second, third, fourth];
    idle.fourTabs = await onlyLeaderPolls(all, first);
    figures.handOver = {};
    let leader = first, tabs = all;
    for (const [how, caller] of [["reload", "+15550104"], ["crash", "+15550105"], ["close", "+15550106"]]) {
        const after = await leaderGoes(leader, tabs.filter((agent) => agent !== leader), how, caller);
        figures.handOver[how] = after.figures;
        leader = after.next;
        tabs = after.open;
    }
    if (WAITS)
        figures.idleProcesses = idle;

    if (config.relaySwitch) {
        // The daemon waits again: so does the leader, by itself.
        unlinkSync(config.relaySwitch);
        await holdsWaitingPoll(leader, 3000);
    }
    figures.polls = all.reduce((sum, agent) => sum + agent.polls.length, 0);

    // The daemon stops: the page says so rather than wait for calls that
    // cannot come. A stopped daemon lingers about 10 s before it exits, and
    // the polls it holds end only then. What the browser logs about the
    // failed polls is expected. A tab that does not poll learns it from the
    // one that does.
    const before = all.flatMap((agent) => agent.problems);
    assert.deepEqual(before, []);
    process.kill(config.daemonPid, "SIGTERM");
    for (const agent of tabs)
        await agent.page.waitForSelector("#status.down", { timeout: 2 * PATIENCE_MS });
    const problems = all.flatMap((agent) => agent.problems);
    assert.ok(problems.every((text) => /^console: Failed to load resource/.test(text)), problems.join("\n"));
    for (const agent of all)
        await checkWaitRules(agent);
    distinctAddresses(all);
    return figures;
}

// A browser without Web Locks: every tab polls for itself, as before tabs
// shared a poll, and a call that either takes still shows in both.
async function scenarioWithoutLocks(context) {
    await context.addInitScript(() => delete Navigator.prototype.locks);
    const tabs = [await openAgentPage(context), await openAgentPage(context)];
    assert.equal(await tabs[1].page.evaluate(() => "locks" in navigator), false, "the page still has Web Locks");
    const figures = {};
    if (WAITS) {
        for (const agent of tabs)
            await holdsWaitingPoll(agent, 500);
        await until("a connection process per tab", () => connectionProcesses().length === 2);
        figures.idleProcesses = connectionProcesses().length;
    } else {
        for (const agent of tabs)
            await waitForPolls(agent, 3);
    }
    const call = await makeCall("+15550201");
    await shownInEvery(tabs, call, "+15550201");
    figures.pollsThatTook = await pollsThatTook(tabs, call);
    await dismissedInEvery(tabs, tabs[0]);
    assert.deepEqual(leftovers(), []);
    assert.deepEqual(tabs.flatMap((agent) => agent.problems), []);
    for (const agent of tabs)
        await checkWaitRules(agent);
    distinctAddresses(tabs);
    return figures;
}

// The phone system's calls, and calls that rang while no page was open.
// Kamailio answers each INVITE at once (480: no phone here) and asks the
// CRM's call hook meanwhile, which writes the call for the extension's agent.
async function scenarioSip(context, browser) {
    const EXTENSION = config.extension, NO_AGENT = "299";
    const figures = {};
    // A call that rang five minutes ago while the agent's page was closed:
    // listed as missed when the page opens, with no pop-up. The agent's PC
    // clock is ten minutes slow, so by its own clock the call would not
    // even have rung yet.
    const slow = context;
    await clockOff(slow, -10 * 60000);
    const old = await makeCall("+15550100", ["--ago", "300"]);
    const late = await openAgentPage(slow);
    const line = await until("the missed call listed", () => shown(late, old));
    assert.match(line.text, /\+15550100 {2}missed$/, "the old call's line");
    assert.equal(await late.page.$eval("#calls li", (item) => item.className), "missed");
    assert.equal((await popup(late)).visible, false, "a missed call rang");
    assert.deepEqual(late.problems, []);
    await slow.close();

    // The PC sleeps a quarter of an hour with the page open: its clock goes
    // on, the page's monotonic clock stands still. A call that rang while it
    // slept is listed as missed on waking, not rung.
    const sleeper = await browser.newContext({ ignoreHTTPSErrors: true });
    await clockOff(sleeper, 0);
    const woken = await openAgentPage(sleeper);
    await woken.page.evaluate(() => globalThis.clockJump(15 * 60000));
    const duringSleep = await makeCall("+15550109");
    const sleptLine = await until("the call of the sleep listed", () => shown(woken, duringSleep));
    assert.match(sleptLine.text, /\+15550109 {2}missed$/, "the line of the call that rang during the sleep");
    assert.equal((await popup(woken)).visible, false, "a call that rang during the sleep rang on waking");
    await sleeper.close();

    // Now the PC's clock is ten minutes fast: by it every call would be
    // missed. A call half a minute old still rings.
    const fast = await browser.newContext({ ignoreHTTPSErrors: true });
    await clockOff(fast, 10 * 60000);
    const agent = await openAgentPage(fast);
    const recent = await makeCall("+15550101", ["--ago", "30"]);
    figures.recent = await expectCallShown(agent, recent, "+15550101");

    // An INVITE to the agent's extension: the caller pops up, with the link
    // to their record, once.
    let madeAt = Date.now();
    const known = await invite(EXTENSION, "+15550123");
    figures.invite = await expectCallShown(agent, known, "+15550123");
    assert.equal(await recordLink(agent), "/contact.php?number=%2B15550123");
    if (config.screenshot)
        await agent.page.screenshot({ path: config.screenshot });
    assert.deepEqual(await hookAnswers(known, 1), ["200 shown"]);
    await listeningAgain(agent, 3, madeAt);

    // An INVITE to an extension no agent has: the hook refuses it, and
    // nothing is written for anyone.
    const nobody = await invite(NO_AGENT, "+15550124");
    assert.deepEqual(await hookAnswers(nobody, 1), ["404 no agent has this extension"]);
    assert.deepEqual(waitingAnywhere(), []);

    // A retransmitted INVITE: the hook is asked twice and shows the call
    // once; no second notification waits for a later poll.
    madeAt = Date.now();
    const twice = await invite(EXTENSION, "+15550125", true);
    figures.retransmitted = await expectCallShown(agent, twice, "+15550125");
    assert.equal(await recordLink(agent), "", "a caller without a record has a link");
    assert.deepEqual(await hookAnswers(twice, 2), ["200 already shown", "200 shown"]);
    await listeningAgain(agent, 3, madeAt);
    assert.deepEqual(waitingAnywhere(), []);
    assert.deepEqual((await shownCalls(agent)).map((call) => call.id), [twice.id, known.id, recent.id],
        "the calls listed");
    assert.deepEqual(agent.problems, []);
    await checkWaitRules(agent);
    return figures;
}

await runInBrowser(config.invite ? scenarioSip : config.webLocks === false ? scenarioWithoutLocks : scenario);
