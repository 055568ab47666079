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

    function show(call) {
        // Kept for the call-to-screen figures: when the call reached the DOM.
        var shownAt = performance.timeOrigin + performance.now();
        var number = String(call.caller || "unknown number");
        document.getElementById("call-number").textContent = number;
        document.getElementById("call-time").textContent = "at " + clock(new Date());
        popup.dataset.call = call.id || "";
        popup.hidden = false;
        showing = call;

        var line = document.createElement("li");
        line.dataset.call = call.id || "";
        line.dataset.shownAt = shownAt.toFixed(1);
        line.textContent = clock(new Date()) + "  " + number;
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
