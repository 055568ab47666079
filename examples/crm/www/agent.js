// The agent page's side of an incoming call: a pop-up with the number, and
// a line in the call list. ZezIredid comes from the daemon's client script.
(function () {
    "use strict";
    var status = document.getElementById("status");
    var popup = document.getElementById("call-popup");
    var calls = document.getElementById("calls");
    // The call in the pop-up, to tell the agent's other tabs which call was
    // dismissed.
    var showing = null;

    if (typeof ZezIredid === "undefined") {
        status.textContent = "The telephony link cannot be reached.";
        status.className = "down";
        return;
    }

    function clock(date) {
        return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
    }

    // The CRM server's time now, in ms since the epoch. The agent's PC clock
    // may be minutes off: how far is learnt once, as the page starts, from
    // the server's time when it rendered the page plus how long ago that was
    // by the page's monotonic clock (counted from its first byte). From then
    // on the PC's clock, set off by that much, tells the time: unlike the
    // monotonic clock it goes on while the PC sleeps, and a call that rang
    // meanwhile is not taken for a new one on waking.
    var box = document.querySelector("main");
    var navigation = performance.getEntriesByType("navigation")[0];
    var renderedAt = navigation ? navigation.responseStart : 0;
    var serverMsAtRender = Number(box.dataset.serverMs);
    var missedAfterMs = 1000 * Number(box.dataset.missedAfter || 60);
    var pcClockBehindMs = serverMsAtRender + performance.now() - renderedAt - Date.now();
    function serverNow() {
        return Date.now() + pcClockBehindMs;
    }

    // A call rang at the CRM server's time call.at; one older than the
    // page's setting rang while no page of the agent's was open: it is over,
    // and ringing now would send the agent to a caller long gone. A call
    // without a time is taken as new.
    function missed(call) {
        var at = Date.parse(call.at);
        return isFinite(at) && isFinite(serverMsAtRender) && serverNow() - at > missedAfterMs;
    }

    // Only a link of the CRM's own site, or one over HTTP(S), is followed.
    function recordLink(call) {
        var link = typeof call.record === "string" ? call.record : "";
        return /^(\/(?![\/\\])|https?:\/\/)/.test(link) ? link : "";
    }

    function show(call) {
        // Kept for the call-to-screen figures: when the call reached the DOM.
        var shownAt = performance.timeOrigin + performance.now();
        var number = String(call.caller || "unknown number");
        var record = recordLink(call);
        var late = missed(call);
        // When it rang, as the CRM server says, shown in the agent's time zone.
        var rang = isFinite(Date.parse(call.at)) ? new Date(Date.parse(call.at)) : new Date();
        if (!late) {
            document.getElementById("call-number").textContent = number;
            document.getElementById("call-time").textContent = "at " + clock(rang);
            var link = document.getElementById("call-record");
            link.hidden = !record;
            link.href = record || "#";
            popup.dataset.call = call.id || "";
            popup.hidden = false;
            showing = call;
        }

        var line = document.createElement("li");
        line.dataset.call = call.id || "";
        line.dataset.shownAt = shownAt.toFixed(1);
        line.append(clock(rang) + "  ");
        if (record) {
            var a = document.createElement("a");
            a.href = record;
            a.textContent = number;
            line.append(a);
        } else {
            line.append(number);
        }
        if (late) {
            line.className = "missed";
            line.append("  missed");
        }
        calls.prepend(line);
        document.getElementById("no-calls").hidden = true;
    }

    // Dismissed in one of the agent's tabs, the call is dismissed in all;
    // a later call in the pop-up stays. A client script older than dismiss()
    // only hides it here.
    document.getElementById("call-dismiss").onclick = function () {
        popup.hidden = true;
        if (showing && ZezIredid.dismiss)
            ZezIredid.dismiss(showing);
    };
    function dismissed(call) {
        if (showing && call && call.id === showing.id)
            popup.hidden = true;
    }
    function link(up) {
        status.textContent = up ? "Waiting for calls (" + status.dataset.way + ", " + ZezIredid.base + ")"
                                : "The telephony link is not answering: calls cannot show.";
        status.className = up ? "up" : "down";
    }

    // The page's wait= parameter, when given, says how long a poll waits for
    // a call (0: plain polls once a second); else the client script decides.
    var options = { onDismiss: dismissed };
    if (status.dataset.wait !== undefined)
        options.waitSeconds = Number(status.dataset.wait);
    ZezIredid.watch(show, 1000, link, options);
})();
