// zez_iredid client for agent %{USER_ID}% of the CRM at %{CRM_URL}% (host %{HOST}%),
// served by the daemon on port %{PORT}%. A CRM page loads it as a script:
//   <script src="/cti/?userid=ID&"></script>              through the CRM's own
//       web server (same origin, HTTPS): polls with fetch;
//   <script src="http://CRM-HOST:PORT/?userid=ID&"></script>   straight from the
//       daemon (another origin, plain HTTP): polls with script elements, because
//       a browser hands an answer without CORS headers to neither fetch nor
//       XMLHttpRequest.
// Then ZezIredid.watch(onCall, intervalMs, onLink) calls onCall(call) once per
// call, and onLink(true or false) when the link comes up or stops answering. A
// notification is the text ctiIncomingCall({...}); and "0" means no call.
var ZezIredid = (function () {
    "use strict";
    var user = "%{USER_ID}%";
    var base = document.currentScript.src.split("?")[0];
    var sameOrigin = new URL(base).origin === location.origin;
    // Polls that may fail in a row before the link counts as down: one lost
    // poll is no outage worth showing.
    var FAILURES_FOR_DOWN = 3;
    var onCall = function () {};
    var polls = 0;

    // The poll takes the notification: whoever asks first gets it, once.
    function pollUrl() {
        return base + "?userid=" + user + "&xml=1&n=" + (++polls);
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

    // A fault in the page's own handler must neither stop the polling nor
    // pass unseen: it is thrown again on its own.
    function deliver(call) {
        try {
            onCall(call);
        } catch (fault) {
            setTimeout(function () { throw fault; });
        }
    }

    // Each poll settles to whether it was answered. An answer that is not
    // 2xx (a proxy's error page: the daemon is down, or the file is still
    // empty) is no call, and no answer.
    function pollByFetch() {
        return fetch(pollUrl(), { cache: "no-store", credentials: "same-origin" })
            .then(function (answer) {
                return answer.ok ? answer.text() : null;
            })
            .then(function (text) {
                var call = text === null ? null : callIn(text);
                if (call)
                    deliver(call);
                return text !== null;
            }, function () {
                return false;
            });
    }

    // The answer runs as a script: a notification calls ctiIncomingCall,
    // "0" is a harmless expression, and no answer at all fires onerror.
    function pollByScript() {
        return new Promise(function (done) {
            var element = document.createElement("script");
            element.src = pollUrl();
            element.onload = element.onerror = function (event) {
                element.remove();
                done(event.type === "load");
            };
            document.head.appendChild(element);
        });
    }

    // Polls on a steady beat, so a call waits at most one interval plus one
    // poll's round trip; a slow poll is never overlapped by the next.
    function watch(callback, intervalMs, onLink) {
        var interval = intervalMs || 1000;
        var poll = sameOrigin ? pollByFetch : pollByScript;
        var next = performance.now();
        var failures = 0, up = null;
        onCall = callback;
        window.ctiIncomingCall = deliver;
        (function beat() {
            poll().then(function (answered) {
                failures = answered ? 0 : failures + 1;
                var nowUp = answered ? true : failures >= FAILURES_FOR_DOWN ? false : up;
                if (nowUp !== up && onLink)
                    onLink(nowUp);
                up = nowUp;
                var now = performance.now();
                next = Math.max(next + interval, now);
                setTimeout(beat, next - now);
            });
        })();
    }

    return { watch: watch, user: user, base: base };
})();
