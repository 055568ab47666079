<?php
// Makes an incoming call for an agent of the example CRM, as the CRM's
// telephony component would: php call.php USER_ID CALLER [--json] [--ago SECONDS]
// With --json it prints {"id":..., "user":..., "in_place_ms":...}, the last
// being the wall-clock time right after the notification was renamed into
// place, in milliseconds since the epoch. --ago dates the call that many
// seconds back, as one that rang while the agent's page was closed: a page
// opened now lists it as missed (after 60 s by default) instead of ringing.

require __DIR__ . '/../lib/crm.php';

$args = [];
$json = false;
$ago = 0;
for ($i = 1; $i < count($argv); $i++) {
    if ($argv[$i] === '--json') {
        $json = true;
    } elseif ($argv[$i] === '--ago' && isset($argv[$i + 1]) && ctype_digit($argv[$i + 1])) {
        $ago = (int)$argv[++$i];
    } else {
        $args[] = $argv[$i];
    }
}
if (count($args) !== 2) {
    fwrite(STDERR, "usage: call.sh USER_ID CALLER [--ago SECONDS]\n");
    exit(2);
}
[$user, $caller] = $args;

$id = bin2hex(random_bytes(6));
$call = ['id' => $id, 'caller' => $caller, 'at' => cti_time(microtime(true) - $ago)];
$record = crm_contact_link($caller);
if ($record !== null) {
    $call['record'] = $record;
}
try {
    $ok = cti_notify(crm_profiles_dir(crm_config()), $user, cti_call_payload($call));
} catch (InvalidArgumentException $refused) {
    fwrite(STDERR, $refused->getMessage() . "\n");
    exit(2);
}
$inPlace = microtime(true) * 1000;
if (!$ok) {
    fwrite(STDERR, "the notification could not be written\n");
    exit(1);
}
if ($json) {
    echo json_encode(['id' => $id, 'user' => $user, 'in_place_ms' => $inPlace]), "\n";
} else {
    echo "call $id from $caller is waiting for agent $user\n";
}
