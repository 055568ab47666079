// zez_iredid client for agent %{USER_ID}% of the CRM at %{CRM_URL}% (host %{HOST}%),
// served by the daemon on port %{PORT}%. A CRM page loads it as a script:
//   <script src="/cti/?userid=ID&"></script>              through the CRM's own
//       web server (same origin, HTTPS): polls with fetch;
//   <script src="http://CRM-HOST:PORT/?userid=ID&"></script>   straight from the
//       daemon (another origin, plain HTTP): polls with script elements, because
//       a browser hands an answer without CORS headers to neither fetch nor
//       XMLHttpRequest.
// Then ZezIredid.watch(onCall, intervalMs, onLink, options) calls onCall(call)
// once per call, and onLink(true or false) when the link comes up or stops
// answering. A notification is the text ctiIncomingCall({...}); and "0" means
// no call. ZezIredid.dismiss(call) tells the agent's other tabs that the call
// was dismissed here: they call options.onDismiss(call).
//
// A poll asks the daemon to hold it until a call comes (wait=SECONDS&, 25 s
// by default; options.waitSeconds, 0 for plain polls): a call then shows
// within milliseconds, and an idle page sends about one poll every 25 s. The
// first poll, and the first after one that failed, do not wait, so the page
// learns at once whether the link is up. A poll that brought a call, or that
// waited at least intervalMs, is followed at once by the next; one answered
// sooner (a daemon too old to wait answers "0" at once) is followed on the
// beat of intervalMs, so against such a daemon the page polls as it always
// did, and waits again as soon as the daemon does. Polls start after the
// page's load event: a waiting script element would hold that event back.
//
// One tab of the agent polls for all of them in this browser: the one that
// holds the agent's Web Lock. The browser grants the lock to one tab at a
// time and hands it to the next tab waiting for it as soon as its holder
// goes (closed, reloaded, crashed), which then polls at once. The tab that
// polls passes each call and the link's state to the agent's other tabs of
// this CRM origin over a BroadcastChannel. Where the browser has no Web Locks
// (a page on plain HTTP, other than localhost, has none) every tab polls for
// itself, and whichever takes a call still passes it on to the others.
var ZezIredid = (function () {
    "use strict";
    var user = "%{USER_ID}%";
    var base = document.currentScript.src.split("?")[0];
    var sameOrigin = new URL(base).origin === location.origin;
    // Polls that may fail in a row before the link counts as down: one lost
    // poll is no outage worth showing.
    var FAILURES_FOR_DOWN = 3;
    // How long a poll waits unless the page says otherwise, and the longest
    // the daemon grants (it counts anything more as this).
    var WAIT_SECONDS = 25, LONGEST_WAIT_SECONDS = 50;
    // A poll still unsettled this long after its wait should have ended has
    // lost its connection unseen (a host gone without a word): it counts as
    // failed. Longer than the daemon's own limits on an answer.
    var GRACE_MS = 20000;
    // Polls start once the page has loaded (a script element's poll would
    // hold the load event, and the browser's spinner, for its whole wait),
    // or this long after, for a page with a resource that never comes.
    var LOAD_PATIENCE_MS = 10000;
    // The agent's lock and channel. The browser keeps both apart per page
    // origin already; the name adds the daemon's address and the agent, as
    // each agent's polls at each daemon are a queue of their own.
    var name = "zez_iredid " + location.origin + " " + base + " user " + user;
    var onCall = function () {}, onDismiss = function () {};
    // Each page counts its polls (n=) from a random start, so that no two
    // tabs ask for the same address: Chromium holds a script element's
    // request for an address already under way until that one is answered,
    // or 20 s, and a waiting poll would hold another tab's poll that long.
    var polls = Math.floor(Math.random() * 1e9);
    // The agent's other tabs, from watch() on; null where the browser has no
    // BroadcastChannel.
    var tabs = null;

    // The poll takes the notification: whoever asks first gets it, once.
    // wait= must come before n=, as the field runs to the next '&'. The
    // daemon finds a field anywhere in the request, and straight from its
    // port the browser's headers (a Referer, the CRM's cookies) reach it
    // too: there a poll that must not wait says so (wait=0&), so that the
    // request line's own field is the one found. Through nginx only the
    // request line reaches the daemon.
    function pollUrl(waitSeconds) {
        var wait = waitSeconds > 0 || !sameOrigin ? "wait=" + waitSeconds + "&" : "";
        return base + "?userid=" + user + "&xml=1&" + wait + "n=" + (++polls);
    }

    function callIn(text) {
        var found = /^\s*ctiIncomingCall\(([\s\S]*)\);?\s*$/.exec(text);
        if (!found)
            return null;
        try {
            return JSON.parse(found[1]);
        } catch (notJson) {
            return null;
        }
    }

    // A fault in one of the page's own handlers must neither stop the
    // polling nor pass unseen: it is thrown again on its own.
    function safely(handler, value) {
        try {
            handler(value);
        } catch (fault) {
            setTimeout(function () { throw fault; });
        }
    }

    function tell(message) {
        if (tabs)
            tabs.postMessage(message);
    }

    // A call this tab's poll took. The daemon has handed it over and will
    // not again: the other tabs hear of it first, so that a tab that goes
    // right now has passed it on.
    function deliver(call) {
        tell({ kind: "call", call: call });
        safely(onCall, call);
    }

    function dismiss(call) {
        tell({ kind: "dismiss", call: call });
    }

    // Each poll settles to { answered, call }: whether it was answered, and
    // whether that answer was a call. An answer that is not 2xx (a proxy's
    // error page: the daemon is down, or the file is still empty) is no
    // call, and no answer. A poll given up is aborted: the daemon then takes
    // nothing for it.
    function pollByFetch(waitSeconds, limitMs) {
        var abort = new AbortController();
        var timer = setTimeout(function () { abort.abort(); }, limitMs);
        return fetch(pollUrl(waitSeconds), { cache: "no-store", credentials: "same-origin", signal: abort.signal })
            .then(function (answer) {
                return answer.ok ? answer.text() : null;
            })
            .then(function (text) {
                var call = text === null ? null : callIn(text);
                if (call)
                    deliver(call);
                return { answered: text !== null, call: Boolean(call) };
            }, function () {
                return { answered: false, call: false };
            })
            .finally(function () {
                clearTimeout(timer);
            });
    }

    // The answer runs as a script: a notification calls ctiIncomingCall,
    // "0" is a harmless expression, and no answer at all fires onerror. A
    // poll given up still runs its answer should one come, and a call in it
    // is still shown.
    function pollByScript(waitSeconds, limitMs) {
        return new Promise(function (done) {
            var element = document.createElement("script");
            var calls = 0, settled = false;
            function settle(answered) {
                if (settled)
                    return;
                settled = true;
                clearTimeout(timer);
                element.remove();
                window.ctiIncomingCall = deliver;
                done({ answered: answered, call: calls > 0 });
            }
            var timer = setTimeout(function () { settle(false); }, limitMs);
            window.ctiIncomingCall = function (call) {
                calls++;
                deliver(call);
            };
            element.src = pollUrl(waitSeconds);
            element.onload = element.onerror = function (event) {
                settle(event.type === "load");
            };
            document.head.appendChild(element);
        });
    }

    function waitSecondsOf(options) {
        var seconds = options && options.waitSeconds !== undefined ? Number(options.waitSeconds) : WAIT_SECONDS;
        if (!(seconds >= 0))
            return WAIT_SECONDS;
        return Math.min(Math.floor(seconds), LONGEST_WAIT_SECONDS);
    }

    function whenLoaded(start) {
        if (document.readyState === "complete") {
            setTimeout(start);
            return;
        }
        var started = false;
        function once() {
            if (!started) {
                started = true;
                start();
            }
        }
        window.addEventListener("load", once, { once: true });
        setTimeout(once, LOAD_PATIENCE_MS);
    }

    // Polls never overlap. Without waiting (or against a daemon that does not
    // wait) they run on a steady beat, so a call waits at most one interval
    // plus one poll's round trip.
    function watch(callback, intervalMs, onLink, options) {
        var interval = intervalMs || 1000;
        var waitSeconds = waitSecondsOf(options);
        var poll = sameOrigin ? pollByFetch : pollByScript;
        // "follows" until this tab holds the agent's lock ("leads") or polls
        // for itself ("alone"); up is the link's state as last learned, from
        // this tab's polls or the leader's.
        var role = "follows", up = null;
        // Which polling loop is the live one: a loop whose role was taken
        // from it ends after its poll under way.
        var loops = 0;
        onCall = callback;
        if (options && typeof options.onDismiss === "function")
            onDismiss = options.onDismiss;
        window.ctiIncomingCall = deliver;

        function linkIs(nowUp) {
            if (nowUp === up)
                return;
            up = nowUp;
            if (role === "leads")
                tell({ kind: "link", up: up });
            if (onLink)
                safely(onLink, up);
        }

        // A new leader starts with the link's state as shared so far, and
        // with a poll that does not wait: a call that came while no tab
        // polled shows at once.
        function startPolling() {
            var next = performance.now();
            var failures = 0, answeredLast = false;
            var loop = ++loops, announced = false;
            function beat() {
                if (loop !== loops || role === "follows")
                    return;
                var wait = answeredLast ? waitSeconds : 0;
                poll(wait, wait * 1000 + GRACE_MS).then(function (outcome) {
                    answeredLast = outcome.answered;
                    failures = outcome.answered ? 0 : failures + 1;
                    linkIs(outcome.answered ? true : failures >= FAILURES_FOR_DOWN ? false : up);
                    // A tab that opened while the role was being handed on
                    // asked for the link's state with no leader to answer.
                    if (role === "leads" && !announced && up !== null) {
                        announced = true;
                        tell({ kind: "link", up: up });
                    }
                    var now = performance.now();
                    next = outcome.call ? now : Math.max(next + interval, now);
                    setTimeout(beat, next - now);
                });
            }
            beat();
        }

        function hear(event) {
            var message = event.data || {};
            if (message.kind === "call")
                safely(onCall, message.call);
            else if (message.kind === "dismiss")
                safely(onDismiss, message.call);
            else if (message.kind === "link" && role === "follows")
                linkIs(message.up === true);
            else if (message.kind === "hello" && role === "leads" && up !== null)
                tell({ kind: "link", up: up });
        }

        // Open at once: a call that comes while this page still loads shows.
        if (typeof BroadcastChannel === "function") {
            tabs = new BroadcastChannel(name);
            tabs.onmessage = hear;
            tell({ kind: "hello" });
        }
        whenLoaded(function () {
            if (!tabs || !navigator.locks) {
                role = "alone";
                startPolling();
                return;
            }
            // Held until this page goes; the browser then grants it to the
            // next tab that asked. A lock refused (a sandboxed frame) leaves
            // this tab to poll for itself. One taken from this tab (another
            // page asked with steal) leaves the polling to that page, and
            // this tab asks again, to be next when that page goes.
            (function lead() {
                navigator.locks.request(name, function () {
                    role = "leads";
                    startPolling();
                    return new Promise(function () {});
                }).catch(function () {
                    if (role === "leads") {
                        role = "follows";
                        lead();
                    } else {
                        role = "alone";
                        startPolling();
                    }
                });
            })();
        });
    }

    return { watch: watch, dismiss: dismiss, user: user, base: base };
})();
