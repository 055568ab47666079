// zez_iredid client for agent %{USER_ID}% of the CRM at %{CRM_URL}% (host %{HOST}%),
// served by the daemon on port %{PORT}%. A CRM page loads it as a script:
//   <script src="/cti/?userid=ID&"></script>              through the CRM's own
//       web server (same origin, HTTPS): polls with fetch;
//   <script src="http://CRM-HOST:PORT/?userid=ID&"></script>   straight from the
//       daemon (another origin, plain HTTP): polls with script elements, because
//       a browser hands an answer without CORS headers to neither fetch nor
//       XMLHttpRequest.
// Then ZezIredid.watch(function (call) { ... }) calls back once per call. A
// notification is the text ctiIncomingCall({...}); and "0" means no call.
var ZezIredid = (function () {
    "use strict";
    var user = "%{USER_ID}%";
    var base = document.currentScript.src.split("?")[0];
    var sameOrigin = new URL(base).origin === location.origin;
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

    // Any failure (no answer, a proxy's error page) counts as no call.
    function pollByFetch() {
        return fetch(pollUrl(), { cache: "no-store", credentials: "same-origin" })
            .then(function (answer) { return answer.ok ? answer.text() : "0"; })
            .then(function (text) {
                var call = callIn(text);
                if (call)
                    onCall(call);
            })
            .catch(function () {});
    }

    // The answer runs as a script: a notification calls ctiIncomingCall,
    // "0" is a harmless expression.
    function pollByScript() {
        return new Promise(function (done) {
            var element = document.createElement("script");
            element.src = pollUrl();
            element.onload = element.onerror = function () {
                element.remove();
                done();
            };
            document.head.appendChild(element);
        });
    }

    // Polls on a steady beat, so a call waits at most one interval plus one
    // poll's round trip; a slow poll is never overlapped by the next.
    function watch(callback, intervalMs) {
        var interval = intervalMs || 1000;
        var poll = sameOrigin ? pollByFetch : pollByScript;
        var next = performance.now();
        onCall = callback;
        window.ctiIncomingCall = function (call) { onCall(call); };
        (function beat() {
            poll().then(function () {
                var now = performance.now();
                next = Math.max(next + interval, now);
                setTimeout(beat, next - now);
            });
        })();
    }

    return { watch: watch, user: user, base: base };
})();
