// The agent page in headless Chromium (Debian's /usr/bin/chromium, driven by
// playwright-core): what an agent sees when calls come in. Run by
// test_agent_page.py, which starts the daemon and the CRM site and hands over
// one JSON argument:
//   {"mode": "test" | "measure", "pageUrl": ..., "user": "17",
//    "call": [command...], "env": {...}, "userTmpDir": ..., "screenshot": ...,
//    "calls": N, "daemonPid": PID}
// "test" plays the scenario and fails on any wrong outcome; "measure" makes N
// calls and prints the call-to-screen figures. Both print one JSON line.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { readdirSync } from "node:fs";
import { chromium } from "playwright-core";

const config = JSON.parse(process.argv[2]);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
// As root there is no sandbox to be had; the rest keeps Chromium off the
// network, which is closed here anyway.
const FLAGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"];
// A bound on waiting for what must happen, so that a fault ends the test
// rather than hanging it; never a measure of speed.
const PATIENCE_MS = 30000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function until(what, probe) {
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
        const value = await probe();
        if (value)
            return value;
        if (Date.now() > deadline)
            throw new Error("never happened: " + what);
        await sleep(20);
    }
}

// Polls are counted as they start, and their start times, as the browser
// took them, are kept once each has ended.
async function openAgentPage(context) {
    const page = await context.newPage();
    const agent = { page, polls: [], pollStarts: [], problems: [] };
    const isPoll = (request) => /[?&]xml=1&/.test(request.url());
    page.on("request", (request) => {
        if (isPoll(request))
            agent.polls.push(Date.now());
    });
    for (const ended of ["requestfinished", "requestfailed"]) {
        page.on(ended, (request) => {
            if (isPoll(request))
                agent.pollStarts.push(request.timing().startTime);
        });
    }
    page.on("pageerror", (error) => agent.problems.push("page error: " + error.message));
    page.on("console", (message) => {
        if (message.type() === "error")
            agent.problems.push("console: " + message.text());
    });
    await page.goto(config.pageUrl);
    await page.waitForSelector("#status.up", { timeout: PATIENCE_MS });
    return agent;
}

function waitForPolls(agent, count) {
    const target = agent.polls.length + count;
    return until(count + " more polls", () => agent.polls.length >= target);
}

function shownCalls(agent) {
    return agent.page.$$eval("#calls li", (lines) =>
        lines.map((line) => ({ id: line.dataset.call, shownAt: Number(line.dataset.shownAt), text: line.textContent })));
}

async function shown(agent, call) {
    return (await shownCalls(agent)).find((line) => line.id === call.id);
}

// Made while the browser goes on polling, as the CRM's telephony would.
async function makeCall(caller) {
    const { stdout } = await promisify(execFile)(config.call[0], [...config.call.slice(1), config.user, caller, "--json"],
        { env: { ...process.env, ...config.env } });
    return JSON.parse(stdout);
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

async function expectCallShown(agent, call, caller) {
    const line = await until("call " + call.id + " on the page", () => shown(agent, call));
    // How many polls the page sent after the call was in place and before it
    // showed it: at most two poll intervals' worth.
    await until("the polls before it ended", () => agent.pollStarts.length >= agent.polls.length - 1);
    const pollsAfter = agent.pollStarts.filter((at) => at > call.in_place_ms && at <= line.shownAt).length;
    assert.ok(pollsAfter <= 2, "call shown only after " + pollsAfter + " polls");
    assert.deepEqual(await popup(agent), { visible: true, call: call.id, number: caller });
    return { pollsAfter, ms: Math.round(line.shownAt - call.in_place_ms) };
}

async function scenario(context) {
    const figures = {};
    const first = await openAgentPage(context);
    await waitForPolls(first, 2);
    assert.deepEqual(await shownCalls(first), [], "a call shown before any was made");
    assert.equal((await popup(first)).visible, false);

    const call1 = await makeCall("+15550101");
    figures.first = await expectCallShown(first, call1, "+15550101");
    if (config.screenshot)
        await first.page.screenshot({ path: config.screenshot });
    // Once: later polls bring nothing new, and nothing is left on disk.
    await waitForPolls(first, 3);
    assert.equal((await shownCalls(first)).length, 1);
    assert.deepEqual(leftovers(), []);

    const call2 = await makeCall("+15550102");
    figures.second = await expectCallShown(first, call2, "+15550102");
    await waitForPolls(first, 3);
    assert.deepEqual((await shownCalls(first)).map((line) => line.id), [call2.id, call1.id]);

    // Two tabs of one agent: the call pops up in exactly one.
    const second = await openAgentPage(context);
    await waitForPolls(second, 2);
    const call3 = await makeCall("+15550103");
    await until("call 3 on either page", async () => (await shown(first, call3)) || (await shown(second, call3)));
    await waitForPolls(first, 3);
    await waitForPolls(second, 3);
    const onFirst = Boolean(await shown(first, call3)), onSecond = Boolean(await shown(second, call3));
    assert.equal(Number(onFirst) + Number(onSecond), 1, "call 3 shown on " + (onFirst + onSecond) + " pages");
    assert.deepEqual(leftovers(), []);
    figures.twoPages = { first: onFirst, second: onSecond };
    figures.polls = first.polls.length + second.polls.length;

    // The daemon stops: the page says so rather than wait for calls that
    // cannot come. What the browser logs about the failed polls is expected.
    const before = first.problems.length + second.problems.length;
    process.kill(config.daemonPid, "SIGTERM");
    await first.page.waitForSelector("#status.down", { timeout: PATIENCE_MS });
    const problems = [...first.problems, ...second.problems];
    assert.deepEqual(problems.slice(0, before), []);
    assert.ok(problems.slice(before).every((text) => /^console: Failed to load resource/.test(text)), problems.join("\n"));
    return figures;
}

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Calls at random moments of the poll beat, one at a time.
async function measure(context) {
    const agent = await openAgentPage(context);
    await waitForPolls(agent, 2);
    const latencies = [];
    for (let i = 0; i < config.calls; i++) {
        await sleep(Math.random() * 1000);
        const call = await makeCall("+1555" + String(1000000 + i));
        const line = await until("call " + i, () => shown(agent, call));
        latencies.push(line.shownAt - call.in_place_ms);
    }
    assert.deepEqual(agent.problems, []);
    const sorted = [...latencies].sort((a, b) => a - b);
    const round = (ms) => Math.round(ms * 10) / 10;
    return {
        calls: sorted.length, p50_ms: round(percentile(sorted, 50)), p90_ms: round(percentile(sorted, 90)),
        p99_ms: round(percentile(sorted, 99)), max_ms: round(sorted[sorted.length - 1]),
        min_ms: round(sorted[0]), mean_ms: round(sorted.reduce((a, b) => a + b, 0) / sorted.length),
    };
}

const browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
let status = 0;
try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const result = config.mode === "measure" ? await measure(context) : await scenario(context);
    console.log(JSON.stringify(result));
} catch (error) {
    console.error(error.stack || String(error));
    status = 1;
} finally {
    await browser.close();
}
process.exit(status);
