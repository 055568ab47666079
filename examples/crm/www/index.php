<?php
// The agent's page of the example CRM: shows a pop-up with the caller's
// number when an incoming call for this agent arrives.
//   /?user=17              the page for agent 17
//   &way=proxy | direct    how the page reaches zez_iredid (default: the
//                          cti_way setting): through this site's /cti/ path,
//                          or straight from the daemon's port
//   &wait=SECONDS          how long each poll asks the daemon to wait for a
//                          call, 0 to 50 (default: the client script's, 25 s);
//                          0 polls once a second without waiting
//   &missed=SECONDS        a call older than this when it reaches the page is
//                          listed as missed, without a pop-up (default 60):
//                          one that rang while the page was closed
require __DIR__ . '/../lib/crm.php';

$config = crm_config();
$user = $_GET['user'] ?? '17';
if (!preg_match('/^[0-9]{1,9}$/', $user)) {
    http_response_code(404);
    exit("No such agent.\n");
}
// The example has no passwords: opening an agent's page signs this browser
// in as that agent. A real CRM's login puts the user it has checked into the
// session in the same way; /cti/ asks the session whose calls it may pass
// (integration/cti-auth.php, which reads $_SESSION['user_id']).
session_start();
$_SESSION['user_id'] = $user;
session_write_close();
$way = $_GET['way'] ?? ($config['cti_way'] ?? 'direct');
if ($way === 'proxy') {
    $cti = '/cti/';
} else {
    $way = 'direct';
    $host = parse_url('http://' . ($_SERVER['HTTP_HOST'] ?? 'localhost'), PHP_URL_HOST);
    $cti = 'http://' . $host . ':' . (int)($config['cti_port'] ?? 0) . '/';
}
$wait = $_GET['wait'] ?? '';
if (!is_string($wait) || !preg_match('/^[0-9]{1,2}$/', $wait) || (int)$wait > 50) {
    $wait = '';
}
$missed = $_GET['missed'] ?? '60';
if (!is_string($missed) || !preg_match('/^[0-9]{1,5}$/', $missed)) {
    $missed = '60';
}
$h = fn (string $text) => htmlspecialchars($text, ENT_QUOTES);
?><!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Agent <?= $h($user) ?> · Example CRM</title>
<link rel="stylesheet" href="style.css">
<link rel="icon" href="data:,">
</head>
<body>
<header><strong>Example CRM</strong> <span>Agent <?= $h($user) ?></span></header>
<!-- The CRM server's clock as it renders the page, in ms since the epoch:
     the page judges a call's age by it, not by the agent's PC clock. -->
<main data-server-ms="<?= sprintf('%.0f', microtime(true) * 1000) ?>" data-missed-after="<?= $h($missed) ?>">
  <p id="status" data-way="<?= $h($way) ?>"<?= $wait === '' ? '' : ' data-wait="' . $h($wait) . '"' ?>>Connecting to the telephony link…</p>
  <h2>Calls</h2>
  <ol id="calls"></ol>
  <p id="no-calls">No calls yet.</p>
</main>
<div id="call-popup" role="alertdialog" aria-labelledby="call-title" hidden>
  <p id="call-title">Incoming call</p>
  <p id="call-number"></p>
  <p id="call-time"></p>
  <a id="call-record" hidden>Open the caller's record</a>
  <button id="call-dismiss" type="button">Dismiss</button>
</div>
<script src="<?= $h($cti . '?userid=' . $user . '&') ?>"></script>
<script src="agent.js"></script>
</body>
</html>
