<?php
// Makes an incoming call for an agent of the example CRM, as the CRM's
// telephony component would: php call.php USER_ID CALLER [--json]
// With --json it prints {"id":..., "user":..., "in_place_ms":...}, the last
// being the wall-clock time right after the notification was renamed into
// place, in milliseconds since the epoch.

require __DIR__ . '/../lib/crm.php';

$args = array_values(array_filter(array_slice($argv, 1), fn ($a) => $a !== '--json'));
$json = in_array('--json', $argv, true);
if (count($args) !== 2) {
    fwrite(STDERR, "usage: call.sh USER_ID CALLER\n");
    exit(2);
}
[$user, $caller] = $args;

$id = bin2hex(random_bytes(6));
$payload = cti_call_payload(['id' => $id, 'caller' => $caller, 'at' => date('c')]);
try {
    $ok = cti_notify(crm_profiles_dir(crm_config()), $user, $payload);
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
