// Incoming-call watcher for user %{USER_ID}%, served by the CRM at %{CRM_URL}%
var ctiHost = "%{HOST}%";
var ctiPort = %{PORT}%;
var ctiUser = "%{USER_ID}%";
function pollIncomingCall(onCall) {
    var request = new XMLHttpRequest();
    request.open("GET", "http://" + location.hostname + ":" + ctiPort + "/?userid=" + ctiUser + "&xml=1&");
    request.onload = function () { if (request.responseText !== "0") onCall(request.responseText); };
    request.send();
}
