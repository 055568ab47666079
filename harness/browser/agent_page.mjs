// The agent page in headless Chromium (Debian's /usr/bin/chromium, driven by
// playwright-core), for the scripts that drive it: the browser test's
// scenarios (tests/browser/agent_page.mjs) and the call-to-screen benchmark
// (bench/call_to_screen.mjs). Each is run by its Python side (through
// harness/agent_page.py), which starts the daemon and the CRM site and hands
// over one JSON argument, read here as config:
//   {"pageUrl": ..., "user": "17", "call": [command...], "env": {...},
//    "userTmpDir": ..., "daemonPid": PID, "poll": "wait" | "plain",
//    "invite": null | [command...], "extension": "201", ...}
// and the script's own keys. "poll" says whether the page's polls ask to wait
// for a call; relaySwitch, when a script is given one, is the file whose
// removal lets the wait= field through the relay that drops it (until then
// the daemon answers every poll at once). "invite", when given, is the
// command that sends a SIP INVITE to Kamailio, whose shipped snippet asks the
// CRM's call hook: calls then come from the phone system, to the agent's
// extension. runInBrowser plays a script's part and prints its one JSON line.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

export const config = JSON.parse(process.argv[2]);
export const DIRECT = /[?&]way=direct/.test(config.pageUrl);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// As root there is no sandbox to be had; the rest keeps Chromium off the
// network, which is closed here anyway.
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"];
// A bound on waiting for what must happen, so that a fault ends the test
// rather than hanging it; never a measure of speed.
export const PATIENCE_MS = 30000;
// The page asks to wait; whether the daemon grants it is another matter.
export const ASKS_TO_WAIT = config.poll === "wait";
// The page's polls are held by the daemon until a call comes.
export const WAITS = ASKS_TO_WAIT && !config.relaySwitch;
export const asksWait = (url) => /[?&]wait=[1-9][0-9]*&/.test(url);

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function until(what, probe, patienceMs = PATIENCE_MS) {
    const deadline = Date.now() + patienceMs;
    for (;;) {
        const value = await probe();
        if (value)
            return value;
        if (Date.now() > deadline)
            throw new Error("never happened: " + what);
        await sleep(20);
    }
}

// Every poll as it goes out: its address and when it was sent; once it has
// ended, its start time as the browser took it, its answer's text, and
// whether it was answered (a 2xx answer: nginx's 502 or a connection refused
// is not). ok is set last.
export async function openAgentPage(context) {
    const page = await context.newPage();
    const agent = { page, polls: [], problems: [] };
    const isPoll = (request) => /[?&]xml=1&/.test(request.url());
    const underWay = new Map();
    page.on("request", (request) => {
        if (isPoll(request)) {
            const poll = { url: request.url(), sentAt: Date.now(), ended: false, startTime: null, text: null, ok: null };
            agent.polls.push(poll);
            underWay.set(request, poll);
        }
    });
    page.on("requestfinished", async (request) => {
        const poll = underWay.get(request);
        if (!poll)
            return;
        underWay.delete(request);
        Object.assign(poll, { ended: true, startTime: request.timing().startTime });
        // Asked of a page that is closing, there is no answer to be had.
        const answer = await request.response().catch(() => null);
        poll.text = answer && (await answer.text().catch(() => null));
        poll.ok = Boolean(answer && answer.ok());
    });
    page.on("requestfailed", (request) => {
        const poll = underWay.get(request);
        if (!poll)
            return;
        underWay.delete(request);
        Object.assign(poll, { ended: true, startTime: request.timing().startTime, ok: false });
    });
    page.on("pageerror", (error) => agent.problems.push("page error: " + error.message));
    page.on("console", (message) => {
        if (message.type() === "error")
            agent.problems.push("console: " + message.text());
    });
    await page.goto(config.pageUrl);
    await page.waitForSelector("#status.up", { timeout: PATIENCE_MS });
    return agent;
}

export function waitForPolls(agent, count) {
    const target = agent.polls.length + count;
    return until(count + " more polls", () => agent.polls.length >= target);
}

// The page's last poll, sent after the wall-clock time since, asked to wait
// and has been under way for ms, with nothing sent after it: the daemon
// holds it.
export function holdsWaitingPoll(agent, ms, since = 0) {
    return until("a poll waiting " + ms + " ms", () => {
        const last = agent.polls[agent.polls.length - 1];
        return last && last.sentAt > since && !last.ended && asksWait(last.url) && Date.now() - last.sentAt >= ms;
    });
}

export function shownCalls(agent) {
    return agent.page.$$eval("#calls li", (lines) =>
        lines.map((line) => ({ id: line.dataset.call, shownAt: Number(line.dataset.shownAt), text: line.textContent })));
}

export async function shown(agent, call) {
    return (await shownCalls(agent)).find((line) => line.id === call.id);
}

// Made while the browser goes on polling, as the CRM's telephony would.
// extra: more of call.php's options (--ago SECONDS).
export async function makeCall(caller, extra = []) {
    const { stdout } = await promisify(execFile)(config.call[0],
        [...config.call.slice(1), config.user, caller, "--json", ...extra], { env: { ...process.env, ...config.env } });
    return JSON.parse(stdout);
}

// An INVITE to the extension sent to Kamailio, as a phone would send it
// (twice at once with retransmit). The call's id is the INVITE's Call-ID,
// and it counts from the moment the INVITE went.
export async function invite(extension, caller, retransmit = false) {
    const { stdout } = await promisify(execFile)(config.invite[0],
        [...config.invite.slice(1), extension, caller, ...(retransmit ? ["--retransmit"] : [])]);
    const sent = JSON.parse(stdout);
    assert.deepEqual(sent.replies, retransmit ? [480, 480] : [480], "Kamailio's answers to the INVITE");
    return { id: sent.id, in_place_ms: sent.sent_ms };
}

// Plays the part (an async function of a fresh browser context, and of the
// browser for more contexts) in Chromium, prints what it returns as one JSON
// line and exits: 0, or 1 when it threw.
export async function runInBrowser(play) {
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
    let status = 0;
    try {
        const context = await browser.newContext({ ignoreHTTPSErrors: true });
        const result = await play(context, browser);
        console.log(JSON.stringify(result));
    } catch (error) {
        console.error(error.stack || String(error));
        status = 1;
    } finally {
        await browser.close();
    }
    process.exit(status);
}
